// The client stream owns the negotiation machine and runs its processing loop:
// each step's event is acted on, each need is served (bytes to write, TLS,
// compression, SASL, a password), and the machine is advanced again when the
// layer below reports what it waited for. Every signal is delivered directly;
// the ones after which the owner may delete the stream are guarded.
//
// Four rules beyond the plain loop: stanzas received before a close or an
// error (of the machine, a layer or the connector) reach the reader before
// that close or error is reported; bytes that wait unread are bounded; our own
// close ends TLS with its close alert before the connection goes; and no trace
// line shows credentials.
#include "clientstream.h"

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <deque>

#include "bytestream.h"
#include "connector.h"
#include "coreprotocol.h"
#include "secretblanker.h"
#include "securestream.h"
#include "simplesasl.h"
#include "tlshandler.h"
#include "trace.h"
#include "xmppns.h"

namespace XMPP {

namespace {

const char *const NS_CLIENT = NS::Client;

// How long our close waits for the TLS session to end before the connection
// closes regardless.
const int TlsCloseTimeoutMs = 1000;

// Stream-error condition numbers of the machine, grouped as the owner sees them.
int negotiationCondition(int c)
{
    switch (c) {
    case 4: // host-gone
        return ClientStream::HostGone;
    case 5: // host-unknown
        return ClientStream::HostUnknown;
    case 14: // remote-connection-failed
        return ClientStream::RemoteConnectionFailed;
    case 17: // see-other-host
        return ClientStream::SeeOtherHost;
    case 22: // unsupported-version
        return ClientStream::UnsupportedVersion;
    default:
        return -1;
    }
}

int streamCondition(int c)
{
    switch (c) {
    case 2:
        return ClientStream::Conflict;
    case 3:
        return ClientStream::ConnectionTimeout;
    case 7:
        return ClientStream::InternalServerError;
    case 8:
        return ClientStream::InvalidFrom;
    case 11: // invalid-xml
    case 16: // restricted-xml
    case 23: // xml-not-well-formed
        return ClientStream::InvalidXml;
    case 13:
        return ClientStream::PolicyViolation;
    case 15:
        return ClientStream::ResourceConstraint;
    case 18:
        return ClientStream::SystemShutdown;
    default:
        return ClientStream::GenericStreamError;
    }
}

// SASL failure numbers of the machine to authentication conditions.
int saslFailureCondition(int c)
{
    switch (c) {
    case 2: // invalid-authzid
        return ClientStream::InvalidAuthzid;
    case 3: // invalid-mechanism
        return ClientStream::InvalidMech;
    case 4: // mechanism-too-weak
        return ClientStream::MechTooWeak;
    case 5: // not-authorized
        return ClientStream::NotAuthorized;
    case 6: // temporary-auth-failure
        return ClientStream::TemporaryAuthFailure;
    default:
        return ClientStream::GenericAuthError;
    }
}

} // namespace

class ClientStream::Private
{
public:
    Jid jid;
    QString server;
    bool legacyOnly = false;
    bool requireMutualAuth = false;
    int allowPlain = NoAllowPlain;
    bool haveLocalAddr = false;
    QHostAddress localAddr;
    quint16 localPort = 0;
    int minSSF = 0;
    int maxSSF = 0;
    QString preferredMech;
    bool allowBind = true;

    // Not owned: an owner may delete them before the stream, in any order.
    QPointer<Connector> conn;
    QPointer<ByteStream> bs;
    QPointer<TLSHandler> tlsHandler;
    QCA::SASL *sasl = nullptr;
    SecureStream *ss = nullptr;
    CoreProtocol client;
    // Standard-output traces of each direction: a secret may span two reads.
    SecretBlanker sendTrace, recvTrace;

    QString lang;
    int mode = 0;
    int state = 0;
    int notify = 0;
    int saslSSF = 0;
    bool noTlsWarningGiven = false;
    bool tlsStarted = false;
    bool saslSucceeded = false; // the server sent <success/>
    bool saslAuthed = false; // the mechanism reported success
    bool awaitSaslFinal = false;
    bool saslLayerPending = false; // <success/> seen, waiting for the mechanism
    bool saslStepPending = false; // a challenge is with the mechanism
    bool connectionFailed = false; // the connection below ended in an error
    bool doAuth = true;
    // Compression under TLS lets an observer learn message contents from their
    // compressed length: no stream asks for it unless told to.
    bool requestCompression = false;

    int errCond = 0;
    QString errText;
    QDomElement errAppSpec;

    std::deque<Stanza> in; // moved in and out, never copied

    QTimer noopTimer;
    int noop_time = 0;
    // Runs while our close waits for the TLS session to end.
    QTimer tlsCloseTimer;
};

enum { Idle, Connecting, WaitVersion, WaitTLS, NeedParams, Active, Closing };

ClientStream::ClientStream(Connector *conn, TLSHandler *tlsHandler, QObject *parent)
    : Stream(parent)
    , d(new Private)
{
    d->conn = conn;
    connect(d->conn, &Connector::connected, this, &ClientStream::cr_connected);
    connect(d->conn, &Connector::error, this, &ClientStream::cr_error);
    // The connection goes with the connector (it owns the byte stream), and
    // a running TLS layer with its handler: drop what is left of it quietly.
    connect(d->conn, &QObject::destroyed, this, [this] {
        if (d->bs || d->ss)
            reset();
    });
    d->tlsHandler = tlsHandler;
    if (tlsHandler) {
        connect(tlsHandler, &QObject::destroyed, this, [this] {
            if (d->tlsStarted)
                reset();
        });
    }
    connect(&d->noopTimer, &QTimer::timeout, this, &ClientStream::doNoop);
    d->tlsCloseTimer.setSingleShot(true);
    connect(&d->tlsCloseTimer, &QTimer::timeout, this, &ClientStream::closeFinished);
}

ClientStream::~ClientStream()
{
    reset(false);
}

void ClientStream::reset(bool all)
{
    d->state = Idle;
    d->notify = 0;
    d->saslSSF = 0;
    d->noTlsWarningGiven = false;
    d->tlsStarted = false;
    d->saslSucceeded = false;
    d->saslAuthed = false;
    d->awaitSaslFinal = false;
    d->saslLayerPending = false;
    d->saslStepPending = false;
    d->connectionFailed = false;
    d->noopTimer.stop();
    d->tlsCloseTimer.stop();

    // The secure stream tolerates deletion inside its own signals; the SASL
    // object may be inside one of its own, so it goes on the next turn.
    delete d->ss;
    d->ss = nullptr;
    if (d->sasl) {
        d->sasl->disconnect(this);
        d->sasl->deleteLater();
        d->sasl = nullptr;
    }

    if (d->bs) {
        d->bs->disconnect(this);
        d->bs->close();
        d->bs = nullptr;
    }
    if (d->conn)
        d->conn->done();

    d->client.reset();

    if (all)
        d->in.clear();
}

Jid ClientStream::jid() const
{
    return d->jid;
}

void ClientStream::connectToServer(const Jid &jid, bool auth)
{
    reset(true);
    d->state = Connecting;
    d->jid = jid;
    d->doAuth = auth;
    d->server = d->jid.domain();
    d->sendTrace.reset();
    d->recvTrace.reset();
    if (!d->conn) {
        reset();
        emit error(ErrConnection);
        return;
    }
    d->conn->connectToServer(d->server);
}

bool ClientStream::isActive() const
{
    return d->state != Idle;
}

bool ClientStream::isAuthenticated() const
{
    return d->state == Active;
}

int ClientStream::saslSSF() const
{
    return d->saslSSF;
}

void ClientStream::setUsername(const QString &s)
{
    if (d->sasl)
        d->sasl->setUsername(s);
}

void ClientStream::setPassword(const QString &s)
{
    if (d->client.legacyMode) {
        d->client.setPassword(s);
    } else if (d->sasl) {
        d->sasl->setPassword(QCA::SecureArray(s.toUtf8()));
    }
}

void ClientStream::setRealm(const QString &s)
{
    if (d->sasl)
        d->sasl->setRealm(s);
}

void ClientStream::setAuthzid(const QString &s)
{
    if (d->sasl)
        d->sasl->setAuthzid(s);
}

void ClientStream::continueAfterParams()
{
    if (d->state != NeedParams)
        return;
    d->state = Connecting;
    if (d->client.legacyMode)
        processNext();
    else if (d->sasl)
        d->sasl->continueAfterParams();
}

void ClientStream::setLang(const QString &s)
{
    d->lang = s;
}

void ClientStream::setAllowPlain(int a)
{
    d->allowPlain = a;
}

void ClientStream::setRequireMutualAuth(bool b)
{
    d->requireMutualAuth = b;
}

void ClientStream::setSSFRange(int low, int high)
{
    d->minSSF = low;
    d->maxSSF = high;
}

void ClientStream::setLegacyOnly(bool b)
{
    d->legacyOnly = b;
}

void ClientStream::setSASLMechanism(const QString &s)
{
    d->preferredMech = s;
}

void ClientStream::setLocalAddr(const QHostAddress &addr, quint16 port)
{
    d->haveLocalAddr = true;
    d->localAddr = addr;
    d->localPort = port;
}

void ClientStream::setCompress(bool b)
{
    d->requestCompression = b;
}

void ClientStream::setAllowBind(bool b)
{
    d->allowBind = b;
}

void ClientStream::setNoopTime(int mills)
{
    d->noop_time = mills;
    if (d->state != Active)
        return;
    if (d->noop_time == 0) {
        d->noopTimer.stop();
        return;
    }
    d->noopTimer.start(d->noop_time);
}

QDomDocument &ClientStream::doc() const
{
    return d->client.document;
}

QString ClientStream::baseNS() const
{
    return QLatin1String(NS_CLIENT);
}

bool ClientStream::isLegacy() const
{
    return d->client.legacyMode;
}

void ClientStream::close()
{
    if (d->state == Active) {
        d->state = Closing;
        d->client.requestClose();
        processNext();
    } else if (d->state != Idle && d->state != Closing) {
        reset();
    }
}

bool ClientStream::stanzaAvailable() const
{
    return !d->in.empty();
}

Stanza ClientStream::read()
{
    if (d->in.empty())
        return Stanza();
    Stanza s = std::move(d->in.front());
    d->in.pop_front();
    return s;
}

void ClientStream::write(const Stanza &s)
{
    if (d->state != Active || s.isNull())
        return;
    d->client.queueStanza(s.element());
    processNext();
}

void ClientStream::writeRendered(const Stanza &s, const QString &text)
{
    if (d->state != Active || s.isNull())
        return;
    d->client.queueStanza(s.element(), text);
    processNext();
}

void ClientStream::writeDirect(const QString &s)
{
    if (d->state != Active)
        return;
    trace("writeDirect");
    d->client.queueDirect(s);
    processNext();
}

int ClientStream::errorCondition() const
{
    return d->errCond;
}

QString ClientStream::errorText() const
{
    return d->errText;
}

QDomElement ClientStream::errorAppSpec() const
{
    return d->errAppSpec;
}

// ----------------------------------------------------------------------------
// Traces

void ClientStream::reportXml()
{
    for (const XmlProtocol::TransferItem &i : d->client.transferItems) {
        if (i.isExternal)
            continue;
        QString str;
        if (i.isText) {
            if (i.text.trimmed().isEmpty())
                continue;
            str = i.text;
        } else {
            str = d->client.renderElement(i.element, false);
        }
        str = SecretBlanker::blankXml(str);
        if (i.isSent)
            emit outgoingXml(str);
        else
            emit incomingXml(str);
    }
}

// ----------------------------------------------------------------------------
// Connector and layers

void ClientStream::cr_connected()
{
    // A route that speaks TLS from the first byte cannot be used without a
    // handler for it.
    if (d->conn->useSSL() && !d->tlsHandler) {
        reset();
        d->errCond = TLSFail;
        emit error(ErrTLS);
        return;
    }

    d->bs = d->conn->stream();
    connect(d->bs, &ByteStream::connectionClosed, this, &ClientStream::bs_connectionClosed);
    connect(d->bs, &ByteStream::delayedCloseFinished, this, &ClientStream::bs_delayedCloseFinished);

    const QByteArray spare = d->bs->read();

    d->ss = new SecureStream(d->bs);
    connect(d->ss, &ByteStream::readyRead, this, &ClientStream::ss_readyRead);
    connect(d->ss, &ByteStream::bytesWritten, this, &ClientStream::ss_bytesWritten);
    connect(d->ss, &SecureStream::tlsHandshaken, this, &ClientStream::ss_tlsHandshaken);
    connect(d->ss, &SecureStream::tlsClosed, this, &ClientStream::ss_tlsClosed);
    connect(d->ss, &ByteStream::error, this, &ClientStream::ss_error);

    d->client.startClient(
        d->jid, d->legacyOnly, d->conn->useSSL(), d->doAuth, d->requestCompression);
    d->client.setAllowTls(d->tlsHandler != nullptr);
    d->client.setBindResource(d->allowBind);
    d->client.setAllowPlain(
        d->allowPlain == AllowPlain || (d->allowPlain == AllowPlainOverTLS && d->conn->useSSL()));
    d->client.setLang(d->lang);

    QPointer<QObject> self = this;
    emit connected();
    if (!self)
        return;

    if (d->conn->useSSL()) {
        d->tlsStarted = true;
        d->ss->addTLSHandlerLayer(d->tlsHandler, d->server, spare);
    } else {
        d->client.addIncoming(spare);
        processNext();
    }
}

void ClientStream::cr_error()
{
    if (d->ss) {
        // The connection was up: it ends as a close does, as a network error.
        d->connectionFailed = true;
        connectionEnded();
        return;
    }
    reset();
    if (!flushIncoming())
        return;
    emit error(ErrConnection);
}

void ClientStream::bs_connectionClosed()
{
    connectionEnded();
}

// Every byte received before the end goes through the layers and the machine
// before the end is reported, so a stream error among them is the error
// reported. The last records may still be inside the security layers.
void ClientStream::connectionEnded()
{
    // Without a stack, or with our own close done but for TLS, nothing more
    // is read.
    if (!d->ss || d->tlsCloseTimer.isActive()) {
        ss_incomingDrained();
        return;
    }
    QPointer<QObject> self = this;
    QPointer<SecureStream> ss = d->ss;
    connect(ss, &SecureStream::incomingDrained, this, &ClientStream::ss_incomingDrained,
        Qt::UniqueConnection);
    const bool waiting = ss->closeIncoming();
    if (!self || !ss)
        return; // what came last ended the stream
    if (waiting) {
        trace("Connection closed, layers still decoding");
        return;
    }
    ss_incomingDrained();
}

void ClientStream::ss_incomingDrained()
{
    if (d->tlsCloseTimer.isActive()) {
        closeFinished();
        return;
    }
    const bool failed = d->connectionFailed;
    reset();
    if (!flushIncoming())
        return;
    if (failed)
        emit error(ErrConnection);
    else
        emit connectionClosed();
}

void ClientStream::bs_delayedCloseFinished() { }

void ClientStream::closeFinished()
{
    reset();
    if (!flushIncoming())
        return;
    emit delayedCloseFinished();
}

void ClientStream::bs_error(int) { }

void ClientStream::ss_readyRead()
{
    const QByteArray a = d->ss->read();
    tracef("ClientStream: recv: %d [%s]\n", int(a.size()), d->recvTrace.traceForm(a).constData());
    // Our close is done but for TLS: nobody reads any more.
    if (d->tlsCloseTimer.isActive())
        return;
    if (d->saslLayerPending) {
        // The restarted stream's bytes follow those already kept for it.
        d->client.leftover += a;
        return;
    }
    d->client.addIncoming(a);
    if (d->notify & CoreProtocol::NotifyReceive) {
        trace("We needed data, so let's process it");
        QPointer<QObject> self = this;
        processNext();
        if (!self)
            return;
    }
    // While the machine is not reading (a warning or a credential request
    // waits for the owner, SASL is pending, our close waits for its bytes to
    // leave) what arrives piles up unparsed: past what one element may hold,
    // the stream ends as if that element were too large.
    if (d->state != Idle && d->client.inputOverLimit()) {
        trace("Too much unread data");
        reset();
        if (!flushIncoming())
            return;
        emit error(ErrParse);
    }
}

void ClientStream::ss_bytesWritten(int bytes)
{
    d->client.confirmWritten(bytes);
    if (d->notify & CoreProtocol::NotifySend) {
        trace("We were waiting for data to be written, so let's process");
        processNext();
    }
}

void ClientStream::ss_tlsHandshaken()
{
    QPointer<QObject> self = this;
    emit securityLayerActivated(LayerTLS);
    if (!self)
        return;
    processNext();
}

void ClientStream::ss_tlsClosed()
{
    if (d->tlsCloseTimer.isActive()) {
        closeFinished();
        return;
    }
    reset();
    if (!flushIncoming())
        return;
    emit connectionClosed();
}

void ClientStream::ss_error(int x)
{
    reset();
    if (!flushIncoming())
        return;
    if (x == SecureStream::ErrTLS) {
        d->errCond = TLSFail;
        emit error(ErrTLS);
    } else {
        emit error(ErrSecurityLayer);
    }
}

// ----------------------------------------------------------------------------
// SASL

void ClientStream::sasl_clientFirstStep(bool, const QByteArray &ba)
{
    d->client.setSaslFirst(d->sasl->mechanism(), ba);
    processNext();
}

void ClientStream::sasl_nextStep(const QByteArray &stepData)
{
    if (d->saslSucceeded) {
        // After <success/> there is nothing more to send: a mechanism that
        // still has something to say is not done. An empty step comes before
        // the mechanism's own success (Cyrus), or its error.
        if (d->awaitSaslFinal && !stepData.isEmpty())
            saslServerUnproven();
        return;
    }
    if (!d->saslStepPending)
        return;
    d->saslStepPending = false;
    d->client.setSaslNext(stepData);
    processNext();
}

void ClientStream::sasl_needParams(const QCA::SASL::Params &p)
{
    tracef("need params: %d,%d,%d,%d\n", p.needUsername() ? 1 : 0, p.canSendAuthzid() ? 1 : 0,
        p.needPassword() ? 1 : 0, p.canSendRealm() ? 1 : 0);
    if (!p.needUsername() && !p.needPassword() && !p.canSendRealm()) {
        d->sasl->continueAfterParams();
        return;
    }
    d->state = NeedParams;
    emit needAuthParams(p.needUsername(), p.needPassword(), p.canSendRealm());
}

void ClientStream::sasl_authCheck(const QString &, const QString &) { }

void ClientStream::sasl_authenticated()
{
    trace("sasl authed!!");
    d->saslSSF = d->sasl->ssf();
    d->saslAuthed = true;
    if (d->saslStepPending) {
        // Finished on a challenge with nothing left to say: an empty response.
        d->saslStepPending = false;
        d->client.setSaslNext(QByteArray());
        processNext();
        return;
    }
    if (!d->awaitSaslFinal)
        return;
    d->awaitSaslFinal = false;
    if (d->saslLayerPending) {
        d->saslLayerPending = false;
        if (!startSaslLayer())
            return;
    }
    processNext();
}

void ClientStream::sasl_error()
{
    const int c = d->sasl->authCondition();
    tracef("sasl error: %d\n", c);
    int x;
    switch (c) {
    case QCA::SASL::NoMechanism:
        x = NoMech;
        break;
    case QCA::SASL::BadProtocol:
        x = BadProto;
        break;
    case QCA::SASL::BadServer:
        x = BadServ;
        break;
    case QCA::SASL::TooWeak:
        x = MechTooWeak;
        break;
    default:
        x = GenericAuthError;
        break;
    }
    reset();
    d->errCond = x;
    emit error(ErrAuth);
}

// ----------------------------------------------------------------------------
// Keep-alive and delivery

void ClientStream::doNoop()
{
    if (d->state != Active)
        return;
    trace("doPing");
    d->client.queueKeepAlive();
    processNext();
}

void ClientStream::doReadyRead()
{
    emit readyRead();
}

// Before a close or an error is reported, the reader gets the stanzas that
// arrived with it. False when a slot deleted the stream.
bool ClientStream::flushIncoming()
{
    if (d->in.empty())
        return true;
    QPointer<QObject> self = this;
    emit readyRead();
    return !self.isNull();
}

// ----------------------------------------------------------------------------
// The processing loop

void ClientStream::processNext()
{
    QPointer<QObject> self = this;
    while (true) {
        trace("Processing step...");
        const bool ok = d->client.advance();
        reportXml();
        if (!self)
            return;

        if (ok) {
            d->notify = 0;
            switch (d->client.eventKind) {
            case CoreProtocol::EventError:
                tracef("Error! Code=%d\n", d->client.errorKind);
                handleError();
                return;
            case CoreProtocol::EventSend: {
                const QByteArray a = d->client.takeOutgoing();
                tracef("Need Send: {%s}\n", d->sendTrace.traceForm(a).constData());
                d->ss->write(a);
                break;
            }
            case CoreProtocol::EventStreamOpened:
                trace("Break (RecvOpen)");
                if (d->client.legacyMode) {
                    d->state = WaitVersion;
                    emit warning(WarnOldVersion);
                    return;
                }
                break;
            case CoreProtocol::EventPeerClosed:
                trace("DocumentClosed");
                reset();
                if (!flushIncoming())
                    return;
                emit connectionClosed();
                return;
            case CoreProtocol::EventClosed:
                trace("Closed");
                // Our end tag is out; a TLS session ends with its own close
                // before the connection does, or the peer sees it cut.
                if (d->ss && d->ss->closeTLSLayer()) {
                    d->tlsCloseTimer.start(TlsCloseTimeoutMs);
                    return;
                }
                closeFinished();
                return;
            case CoreProtocol::EventFeatures:
                trace("Break (Features)");
                if (!d->noTlsWarningGiven && !d->tlsStarted && !d->client.features.tlsOffered) {
                    d->noTlsWarningGiven = true;
                    d->state = WaitTLS;
                    emit warning(WarnNoTLS);
                    return;
                }
                break;
            case CoreProtocol::EventSaslSucceeded:
                trace("Break SASL Success");
                d->saslSucceeded = true;
                break;
            case CoreProtocol::EventStanzaReady: {
                trace("StanzaReady");
                Stanza s = createStanza(d->client.takeStanza());
                if (!s.isNull())
                    d->in.push_back(std::move(s));
                break;
            }
            case CoreProtocol::EventStanzaSent:
                trace("StanzasSent");
                emit stanzaWritten();
                if (!self)
                    return;
                break;
            case CoreProtocol::EventReady:
                trace("Done!");
                d->jid = d->client.boundJid();
                d->state = Active;
                setNoopTime(d->noop_time);
                emit authenticated();
                if (!self)
                    return;
                break;
            default:
                break;
            }
        } else {
            const bool cont = handleNeed();
            if (!self)
                return;
            if (!d->in.empty())
                QTimer::singleShot(0, this, &ClientStream::doReadyRead);
            if (!cont)
                return;
        }
    }
}

bool ClientStream::handleNeed()
{
    const int need = d->client.needKind;
    if (need == CoreProtocol::NeedWait) {
        d->notify = d->client.notifyFlags;
        if (d->notify & CoreProtocol::NotifySend)
            trace("More data needs to be written to process next step");
        if (d->notify & CoreProtocol::NotifyReceive)
            trace("More data is needed to process next step");
        return false;
    }

    d->notify = 0;
    switch (need) {
    case CoreProtocol::NeedTls:
        trace("Need StartTLS");
        if (!d->tlsHandler) { // deleted since the connection began
            reset();
            d->errCond = TLSFail;
            emit error(ErrTLS);
            return false;
        }
        d->tlsStarted = true;
        d->ss->addTLSHandlerLayer(d->tlsHandler, d->server, d->client.leftover);
        return false;
    case CoreProtocol::NeedCompression:
        trace("Need compress");
        d->ss->addCompressionLayer(d->client.leftover);
        return true;
    case CoreProtocol::NeedSaslStart: {
        trace("Need SASL First Step");
        if (!QCA::isSupported("sasl"))
            QCA::insertProvider(new QCASimpleSASL, 0);

        d->sasl = new QCA::SASL(this);
        connect(d->sasl, &QCA::SASL::clientStarted, this, &ClientStream::sasl_clientFirstStep);
        connect(d->sasl, &QCA::SASL::nextStep, this, &ClientStream::sasl_nextStep);
        connect(d->sasl, &QCA::SASL::needParams, this, &ClientStream::sasl_needParams);
        connect(d->sasl, &QCA::SASL::authenticated, this, &ClientStream::sasl_authenticated);
        connect(d->sasl, &QCA::SASL::error, this, &ClientStream::sasl_error);

        if (d->haveLocalAddr)
            d->sasl->setLocalAddress(d->localAddr.toString(), d->localPort);
        if (d->conn->havePeerAddress())
            d->sasl->setRemoteAddress(d->conn->peerAddress().toString(), d->conn->peerPort());

        int auth_flags = 0;
        if (d->allowPlain == AllowPlain || (d->allowPlain == AllowPlainOverTLS && d->tlsStarted))
            auth_flags |= QCA::SASL::AllowPlain;
        if (d->requireMutualAuth)
            auth_flags |= QCA::SASL::RequireMutualAuth;
        d->sasl->setConstraints(QCA::SASL::AuthFlags(auth_flags), d->minSSF, d->maxSSF);

        const QStringList mechlist = d->preferredMech.isEmpty() ? d->client.features.saslMechanisms
                                                                : QStringList(d->preferredMech);
        d->sasl->startClient(QStringLiteral("xmpp"), QUrl::toAce(d->server), mechlist,
            QCA::SASL::AllowClientSendFirst);
        return false;
    }
    case CoreProtocol::NeedSaslStep:
        trace("Need SASL Next Step");
        if (d->saslSucceeded) {
            // The server's last data came with <success/> (RFC 6120): the
            // mechanism verifies the server with it, and the loop resumes
            // when it reports success.
            if (d->saslAuthed)
                return true;
            d->awaitSaslFinal = true;
        } else {
            d->saslStepPending = true;
        }
        d->sasl->putStep(d->client.saslData());
        return false;
    case CoreProtocol::NeedSaslLayer:
        // <success/> alone proves nothing: a server that does not know the
        // password can send it. The mechanism has the last word; it gets the
        // (empty) final data, and fails when it lacks the server's proof.
        if (!d->saslAuthed) {
            d->saslLayerPending = true;
            d->awaitSaslFinal = true;
            d->sasl->putStep(QByteArray());
            return false;
        }
        return startSaslLayer();
    case CoreProtocol::NeedPassword:
        trace("Need Password");
        d->state = NeedParams;
        emit needAuthParams(false, true, false);
        return false;
    default:
        return true;
    }
}

// False when the loop must stop (a slot deleted the stream).
bool ClientStream::startSaslLayer()
{
    disconnect(d->sasl, &QCA::SASL::error, this, &ClientStream::sasl_error);
    // Only a mechanism that negotiated a security strength wraps the stream;
    // without one there is no layer and the bytes pass straight on.
    if (d->saslSSF > 0) {
        d->ss->addSASLLayer(d->sasl, d->client.leftover);
        QPointer<QObject> self = this;
        emit securityLayerActivated(LayerSASL);
        if (!self)
            return false;
    } else if (!d->client.leftover.isEmpty()) {
        d->client.addIncoming(d->client.leftover);
    }
    return true;
}

// The server claimed success that the mechanism does not confirm.
void ClientStream::saslServerUnproven()
{
    trace("sasl: the server did not prove itself");
    reset();
    d->errCond = BadServ;
    emit error(ErrAuth);
}

void ClientStream::handleError()
{
    const int c = d->client.errorKind;
    const int cond = d->client.streamErrorCondition;
    switch (c) {
    case CoreProtocol::ErrorParse:
        reset();
        if (!flushIncoming())
            return;
        emit error(ErrParse);
        return;
    case CoreProtocol::ErrorProtocol:
        reset();
        if (!flushIncoming())
            return;
        emit error(ErrProtocol);
        return;
    case CoreProtocol::ErrorStream: {
        const QString text = d->client.streamErrorText;
        const QDomElement appSpec = d->client.streamErrorAppSpec;
        reset();
        d->errText = text;
        d->errAppSpec = appSpec;
        if (!flushIncoming())
            return;
        const int neg = negotiationCondition(cond);
        if (neg != -1) {
            d->errCond = neg;
            emit error(ErrNeg);
        } else {
            d->errCond = streamCondition(cond);
            emit error(ErrStream);
        }
        return;
    }
    case CoreProtocol::ErrorStartTls:
        reset();
        d->errCond = TLSStart;
        emit error(ErrTLS);
        return;
    case CoreProtocol::ErrorAuth: {
        int r;
        if (d->client.legacyMode)
            r = cond == 401 ? NotAuthorized : GenericAuthError;
        else
            r = saslFailureCondition(cond);
        reset();
        d->errCond = r;
        emit error(ErrAuth);
        return;
    }
    case CoreProtocol::ErrorBind: {
        reset();
        if (cond == 1) {
            d->errCond = BindNotAllowed;
            emit error(ErrBind);
        } else if (cond == 2) {
            d->errCond = BindConflict;
            emit error(ErrBind);
        } else {
            emit error(ErrProtocol);
        }
        return;
    }
    case CoreProtocol::ErrorPlainRefused:
        reset();
        d->errCond = NoMech;
        emit error(ErrAuth);
        return;
    case CoreProtocol::ErrorCompression:
        // The server refused the compression it offered: no layer can be set up.
        reset();
        emit error(ErrSecurityLayer);
        return;
    default:
        // An error the machine did not classify must still end the login.
        reset();
        emit error(ErrProtocol);
        return;
    }
}

void ClientStream::continueAfterWarning()
{
    if (d->state == WaitVersion) {
        if (!d->noTlsWarningGiven && !d->tlsStarted) {
            d->noTlsWarningGiven = true;
            d->state = WaitTLS;
            emit warning(WarnNoTLS);
            return;
        }
        d->state = Connecting;
        processNext();
    } else if (d->state == WaitTLS) {
        d->state = Connecting;
        processNext();
    }
}

} // namespace XMPP
