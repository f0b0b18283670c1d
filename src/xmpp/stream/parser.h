// Incremental parser of an XMPP stream: bytes in, one event at a time out.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>
#include <memory>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <QXmlAttributes>

namespace XMPP {

class Parser
{
public:
    // Outside input is bounded: deeper nesting, a larger top-level element, a
    // longer header, more attributes on one element or more nodes in one
    // top-level element than these is a parse error. The node budget follows
    // the byte limit (one node per BytesPerNode bytes), so no element under
    // the byte limit costs more than a small multiple of the limit in memory.
    // An element with n attributes costs 1 + n + n * n / AttributeWalkCost
    // nodes: code that walks its attributes takes quadratic time in QDom.
    static constexpr int MaxDepth = 256;
    static constexpr qint64 MaxElementBytes = 16 * 1024 * 1024;
    static constexpr int MaxAttributes = 512;
    static constexpr qint64 BytesPerNode = 32;
    static constexpr qint64 MaxElementNodes = MaxElementBytes / BytesPerNode;
    static constexpr qint64 AttributeWalkCost = 16;

    class Event
    {
    public:
        enum Kind { StreamOpen, StreamClose, TopElement, ParseError };

        Event();
        Event(const Event &from);
        Event &operator=(const Event &from);
        ~Event();

        bool isNull() const;
        int kind() const;

        // open and close events
        QString namespaceUri() const;
        QString localName() const;
        QString qualifiedName() const;
        // open event
        QXmlAttributes attributes() const;
        QString prefixUri(const QString &prefix = QString()) const;
        QStringList prefixNames() const;
        QStringList prefixUris() const;
        // element event; the document handle keeps the element's owner alive
        QDomElement element() const;
        QDomDocument document() const;

        QString sourceText() const;

        void setStreamOpen(const QString &ns, const QString &localName, const QString &qName,
            const QXmlAttributes &atts, const QStringList &prefixNames,
            const QStringList &prefixUris);
        void setStreamClose(const QString &ns, const QString &localName, const QString &qName);
        void setElement(const QDomElement &e);
        void setParseError();
        void setSourceText(const QString &s);

    private:
        class Private;
        std::unique_ptr<Private> d;
    };

    Parser();
    ~Parser();
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    void reset();
    void feed(const QByteArray &bytes);
    Event nextEvent();
    QByteArray unprocessedBytes() const;
    QString encodingName() const;

    // Lowers (or raises) the byte limit, and with it the node budget, of this
    // parser; survives reset().
    void setMaxElementBytes(qint64 bytes);
    qint64 maxElementBytes() const;

    // Bytes fed and not yet parsed. They pile up while nobody takes events, so
    // a driver that stops reading checks this against maxElementBytes().
    qint64 bufferedBytes() const;

    // Builds received elements in doc, which no reset replaces, instead of in
    // a document of the parser's own: an owner that keeps them needs no copy.
    void setElementDocument(const QDomDocument &doc);

    // Whether element events carry their source text (the default); without
    // it a large stanza's text is not held beside its tree. Survives reset().
    void setElementSourceText(bool keep);

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#pragma GCC diagnostic pop
