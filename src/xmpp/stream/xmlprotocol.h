// XMPP::XmlProtocol: the transport-free core of an XML stream. A driver feeds
// bytes, calls advance() and acts on the event or need each step reports.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QObject>
#include <QString>

#include "parser.h"

namespace XMPP {

class XmlProtocol : public QObject
{
public:
    // What a step that returned false waits for (more in BasicProtocol).
    enum { NeedWait = 0 };
    // With NeedWait: call advance() again once written bytes are confirmed
    // (NotifySend) or bytes arrive (NotifyReceive).
    enum { NotifySend = 0x01, NotifyReceive = 0x02 };
    // What a step that returned true reports (more in BasicProtocol).
    enum { EventError = 0, EventSend, EventStreamOpened, EventPeerClosed, EventClosed };
    enum { ErrorParse = 0 };
    enum { StateWriteHeader = 0, StateAwaitHeader, StateOpen, StateClosing };
    enum { TrackRaw = 0, TrackClose, TrackCustom };

    class TransferItem
    {
    public:
        TransferItem() = default;
        TransferItem(const QString &text, bool sent, bool external = false);
        TransferItem(const QDomElement &element, bool sent, bool external = false);

        bool isSent = false;
        bool isText = false;
        bool isExternal = false;
        QString text;
        QDomElement element;
        QDomDocument owner; // keeps a received element's document alive
    };

    class TrackItem
    {
    public:
        int kind;
        int id;
        int size;
    };

    XmlProtocol();
    ~XmlProtocol() override;

    virtual void reset();

    void addIncoming(const QByteArray &bytes);
    QByteArray takeOutgoing();
    void confirmWritten(int bytes);
    bool advance();
    QString encodingName() const;
    QString renderElement(const QDomElement &e, bool clip = false);

    // More bytes wait unparsed than one element may hold: a driver that is
    // not advancing the protocol (waiting for its owner) ends the stream.
    bool inputOverLimit() const;

    int needKind = NeedWait;
    int eventKind = EventError;
    int errorKind = ErrorParse;
    int notifyFlags = 0;
    QList<TransferItem> transferItems;

    static QString escapeStrayGt(const QString &s);

protected:
    virtual QDomElement streamRoot() = 0;
    virtual void onStreamHeader(const Parser::Event &e) = 0;
    virtual bool onParseError() = 0;
    virtual bool onCloseWritten() = 0;
    virtual bool readsParserNow() = 0;
    virtual bool waitsForElement();
    virtual bool step(const QDomElement &e) = 0;
    virtual void itemDelivered(int id, int size);

    void startOutgoing();
    void startIncoming();
    bool close();
    QByteArray restartStream();
    int writeText(const QString &text, int id, bool external);
    int writeXml(const QDomElement &e, int id, bool external, bool clip,
        const QDomElement &traceElement = QDomElement());
    int writeRenderedXml(const QDomElement &e, const QString &text, int id, bool external);
    void markIncomingExternal();
    int queueText(const QString &text, int kind, int id);
    int queueBytes(const QByteArray &bytes, int kind, int id);
    void writeHeader();
    void writeFooter();
    bool runStep(const Parser::Event &e);
    QDomElement pruneNamespaces(const QDomElement &e);

    bool incoming = false;
    QDomDocument renderDocument;
    QDomElement rootCopy;
    QString openTagText;
    QString closeTagText;
    int streamState = StateWriteHeader;
    bool peerClosed = false;
    bool closeSent = false;
    Parser parser;
    QByteArray outBuffer;
    QList<TrackItem> trackItems;

private:
    bool advanceOnce();
    bool lastReadWasElement = false;
};

} // namespace XMPP
