// XMPP::ClientStream: the client end of one XMPP connection. It drives the
// negotiation machine over the connector's byte stream and a SecureStream, and
// turns the machine's events into signals for its owner.
#ifndef XMPP_CLIENTSTREAM_H
#define XMPP_CLIENTSTREAM_H

#include <QHostAddress>
#include <QtCrypto>

#include <memory>

#include "stream.h"

namespace XMPP {

// Declaring the name is enough while this header holds only pointers to it; code that calls its
// methods or connects to its signals needs the full definition.
class Connector;
class TLSHandler;

class ClientStream : public Stream
{
    Q_OBJECT
public:
    enum Error {
        ErrParse,
        ErrProtocol,
        ErrStream,
        // Numbering jumps here, so 3 to 9 stay unused: ErrStream is 2, ErrNeg is 11 and ErrBind is
        // 15. A value inserted below this one shifts those after it.
        ErrConnection = 10,
        ErrNeg,
        ErrTLS,
        ErrAuth,
        ErrSecurityLayer,
        ErrBind
    };
    enum Warning { WarnOldVersion, WarnNoTLS };
    enum AllowPlainType { NoAllowPlain, AllowPlain, AllowPlainOverTLS };
    // This and the other condition enums count from 0, so a bare int is ambiguous without knowing
    // which enum applies: 1 is Conflict here, but HostUnknown, TLSFail, NoMech or BindConflict in
    // the others.
    enum StreamCond {
        GenericStreamError,
        Conflict,
        ConnectionTimeout,
        InternalServerError,
        InvalidFrom,
        InvalidXml,
        PolicyViolation,
        ResourceConstraint,
        SystemShutdown
    };
    enum NegCond {
        HostGone,
        HostUnknown,
        RemoteConnectionFailed,
        SeeOtherHost,
        UnsupportedVersion
    };
    enum TLSCond { TLSStart, TLSFail };
    enum AuthCond {
        GenericAuthError,
        NoMech,
        BadProto,
        BadServ,
        EncryptionRequired,
        InvalidAuthzid,
        InvalidMech,
        InvalidRealm,
        MechTooWeak,
        NotAuthorized,
        TemporaryAuthFailure
    };
    enum BindCond { BindNotAllowed, BindConflict };
    enum SecurityLayer { LayerTLS, LayerSASL };

    // Neither conn nor tlsHandler is owned. Either may be deleted before the
    // stream: a connection that depended on it ends then, without a signal.
    ClientStream(Connector *conn, TLSHandler *tlsHandler = nullptr, QObject *parent = nullptr);
    // The body has to be defined where Private is a complete type, because destroying the
    // unique_ptr deletes a Private.
    ~ClientStream() override;

    Jid jid() const;
    void connectToServer(const Jid &jid, bool auth = true);
    bool isActive() const;
    bool isAuthenticated() const;
    int saslSSF() const;

    // authentication
    void setUsername(const QString &s);
    void setPassword(const QString &s);
    void setRealm(const QString &s);
    void setAuthzid(const QString &s);
    void continueAfterParams();

    // options
    void setLang(const QString &s);
    // The parameter is a plain int, so the compiler does not hold callers to the AllowPlainType
    // values 0 to 2.
    void setAllowPlain(int a);
    void setRequireMutualAuth(bool b);
    void setSSFRange(int low, int high);
    void setLegacyOnly(bool b);
    void setSASLMechanism(const QString &s);
    // The port is 16 bits wide, so a larger int is narrowed before the call: 65536 arrives as 0.
    void setLocalAddr(const QHostAddress &addr, quint16 port);
    void setCompress(bool b);
    void setAllowBind(bool b);
    void setNoopTime(int mills);

    // Stream
    QDomDocument &doc() const override;
    QString baseNS() const override;
    bool isLegacy() const override;
    void close() override;
    bool stanzaAvailable() const override;
    Stanza read() override;
    void write(const Stanza &s) override;
    void writeRendered(const Stanza &s, const QString &text) override;
    int errorCondition() const override;
    QString errorText() const override;
    QDomElement errorAppSpec() const override;

    void writeDirect(const QString &s);

signals:
    void connected();
    // A plain int can cross a queued connection without registering a metatype; the receiver has
    // to convert it back to the enum itself.
    void securityLayerActivated(int);
    void needAuthParams(bool user, bool pass, bool realm);
    void authenticated();
    void warning(int);
    void incomingXml(const QString &s);
    void outgoingXml(const QString &s);

public slots:
    void continueAfterWarning();

private slots:
    // Private limits direct C++ calls only. Connections reach these slots through the meta-object,
    // and a SLOT() string with an outdated name or signature fails at run time, not at compile
    // time.
    void cr_connected();
    void cr_error();

    void bs_connectionClosed();
    void ss_incomingDrained();
    void bs_delayedCloseFinished();
    void bs_error(int);

    void ss_readyRead();
    void ss_bytesWritten(int);
    void ss_tlsHandshaken();
    void ss_tlsClosed();
    void ss_error(int);

    void sasl_clientFirstStep(bool, const QByteArray &);
    void sasl_nextStep(const QByteArray &stepData);
    // Params is nested in QCA::SASL and cannot be forward declared, which is why this header needs
    // QtCrypto.
    void sasl_needParams(const QCA::SASL::Params &);
    void sasl_authCheck(const QString &user, const QString &authzid);
    void sasl_authenticated();
    void sasl_error();

    void doNoop();
    void doReadyRead();
    void closeFinished();

private:
    class Private;
    // Sole owner of the state, which also keeps fields added to Private from changing the layout
    // of ClientStream.
    std::unique_ptr<Private> d;

    void reset(bool all = false);
    void processNext();
    void connectionEnded();
    bool handleNeed();
    bool startSaslLayer();
    void saslServerUnproven();
    void handleError();
    bool flushIncoming();
    void reportXml();
};

} // namespace XMPP

#endif
