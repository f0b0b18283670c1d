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
    // Outside input is bounded: deeper nesting, a larger top-level element or a
    // longer header than these is a parse error.
    static constexpr int MaxDepth = 256;
    static constexpr qint64 MaxElementBytes = 16 * 1024 * 1024;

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

    // Lowers (or raises) the byte limit of this parser; survives reset().
    void setMaxElementBytes(qint64 bytes);

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#pragma GCC diagnostic pop
