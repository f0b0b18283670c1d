// XMPP::BasicProtocol: what every XMPP stream has whatever its negotiation:
// the header attributes, stream errors, the send queue, stanza confirmation and
// the close handshake. It also fixes the numbers reported to the driver.
#pragma once

#include <QStringList>

#include "xmlprotocol.h"

namespace XMPP {

// Sits between the XML framing of XmlProtocol and a concrete negotiation, which a subclass
// supplies through protocolStep. The driver resets the object, stores input through the queue and
// SASL setters, and advances it in a loop, reading eventKind after a true result and needKind
// after a false one. Details of a failure stay in the public stream error fields until the next
// reset.
class BasicProtocol : public XmlProtocol
{
public:
    // needKind (besides NeedWait)
    enum {
        NeedTls = 11,
        // The client stream adds this layer and goes on at once, whereas for NeedTls it leaves the
        // loop until the handshake is reported.
        NeedCompression = 12,
        NeedSaslStart = 13,
        NeedSaslStep = 14,
        NeedSaslLayer = 15,
        NeedPassword = 20
    };
    // eventKind (besides those of XmlProtocol)
    enum {
        EventFeatures = 10,
        EventSaslSucceeded = 11,
        EventStanzaReady = 12,
        EventStanzaSent = 13,
        EventReady = 14
    };
    // errorKind (besides ErrorParse)
    enum {
        ErrorProtocol = 10,
        ErrorStream = 11,
        ErrorStartTls = 12,
        ErrorCompression = 13,
        ErrorAuth = 14,
        ErrorBind = 15,
        ErrorPlainRefused = 20
    };
    // stream error conditions
    enum {
        BadFormat,
        BadNamespacePrefix,
        Conflict,
        ConnectionTimeout,
        HostGone,
        HostUnknown,
        ImproperAddressing,
        InternalServerError,
        InvalidFrom,
        InvalidId,
        InvalidNamespace,
        InvalidXml,
        // Carries a prefix because unscoped enumerators share the class scope, where the SASL list
        // already has NotAuthorized.
        StreamNotAuthorized,
        PolicyViolation,
        RemoteConnectionFailed,
        ResourceConstraint,
        RestrictedXml,
        SeeOtherHost,
        SystemShutdown,
        UndefinedCondition,
        UnsupportedEncoding,
        UnsupportedStanzaType,
        UnsupportedVersion,
        XmlNotWellFormed
    };
    // SASL failure conditions
    enum {
        Aborted,
        IncorrectEncoding,
        InvalidAuthzid,
        InvalidMechanism,
        MechanismTooWeak,
        NotAuthorized,
        TemporaryAuthFailure
    };

    class SendItem
    {
    public:
        QDomElement stanza;
        QString text; // with a stanza: its rendering, when the owner made one

        // Consulted only when the stanza is null and the text empty; step tests the three kinds in
        // that order.
        bool keepAlive = false;
    };

    BasicProtocol();
    ~BasicProtocol() override;

    void reset() override;

    void queueStanza(const QDomElement &e, const QString &rendered = QString());
    void queueDirect(const QString &text);
    void queueKeepAlive();
    QDomElement takeStanza();
    void requestClose();

    void setSaslFirst(const QString &mechanism, const QByteArray &data);
    void setSaslNext(const QByteArray &data);
    QByteArray saslData() const;
    QString saslMechanism() const;
    void setSaslDone();
    void setOfferedMechanisms(const QStringList &mechanisms);

    bool isReady() const;
    void setReady(bool b);

    static int streamConditionFromName(const QString &name);
    static QString streamConditionName(int condition);
    static int saslConditionFromName(const QString &name);
    static QString saslConditionName(int condition);

    QDomDocument document;
    QString to;
    QString from;
    QString id;
    QString lang;
    // Both stay zero until the first reset, and streamRoot leaves out the version attribute while
    // they are.
    int versionMajor = 0;
    int versionMinor = 0;
    // -1 means no known condition, since 0 is BadFormat. The client stream reads it according to
    // errorKind: 5 is host-unknown with ErrorStream but not-authorized with ErrorAuth.
    int streamErrorCondition = -1;
    QString streamErrorText;
    QDomElement streamErrorAppSpec;
    QString redirectHost;
    // Bytes received beyond the point where a new layer starts; the client stream passes them to
    // that layer, or feeds them back when SASL adds none.
    QByteArray leftover;

protected:
    QDomElement streamRoot() override;
    void onStreamHeader(const Parser::Event &e) override;
    bool onParseError() override;
    bool onCloseWritten() override;
    bool step(const QDomElement &e) override;
    void itemDelivered(int id, int size) override;

    // An empty result, the default, leaves the default namespace out of the header.
    virtual QString streamNamespace();
    virtual QStringList extraPrefixes();
    virtual void onPeerHeader(const Parser::Event &e);
    // Reached only when step has no failure, close, received stream error, confirmation or queued
    // item to deal with.
    virtual bool protocolStep(const QDomElement &e) = 0;

    void scheduleStreamError(
        int condition, const QString &text = QString(), const QDomElement &appSpec = QDomElement());
    void readStreamError(const QDomElement &e);
    void writeStreamError(
        int condition, const QString &text = QString(), const QDomElement &appSpec = QDomElement());
    bool writeStreamErrorAndClose(
        int condition, const QString &text = QString(), const QDomElement &appSpec = QDomElement());
    static QDomElement firstChildElement(const QDomElement &e);
    void scheduleRedirect(int condition, const QString &host);

    QString saslMech;
    QStringList offeredMechanisms;
    // Shared by both directions: the mechanism's output is stored here, and the server's data is
    // read from here for its next step.
    QByteArray saslBytes;
    bool saslDone = false;
    QDomElement receivedStanza;
    QList<SendItem> sendQueue;
    bool closeRequested = false;
    bool failPending = false;
    bool errorWritten = false;
    bool ready = false;
    // Stanzas handed to the writer but not yet confirmed; each confirmation moves one to
    // stanzasWritten, which step counts down as it reports them.
    int stanzasPending = 0;
    int stanzasWritten = 0;
};

} // namespace XMPP
