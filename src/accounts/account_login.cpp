// The login of an account: server choice, TLS, the stream's questions, the
// session, the roster and initial presence, logout and clean-up.
//
// Every login ends the same way: "Offline", the error (if any), then a
// deferred clean-up, because the stream whose signal reports the end is
// deleted there. A login reports its end once: later signals of the dying
// stream, and a logout before the clean-up has run, add nothing.
#include "account.h"

#include <QTimer>
#include <QtCrypto>

#include <sys/stat.h>

#include "account_p.h"
#include "bsocket.h"
#include "client.h"
#include "clientstream.h"
#include "connector.h"
#include "jt_session.h"
#include "qcatlshandler.h"
#include "serveritemsinfo.h"
#include "toviagents.h"
#include "trace.h"

using accountdetail::post;

namespace {

// The bundle the crypto library reads its system store from on Debian.
const char SystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Reading the system's trusted roots parses the whole bundle (tens of
// milliseconds), so they are read again only when the bundle file has changed
// (another file, size or time), not at every login. Never freed: the copy must
// not outlive the crypto library's clean-up at exit.
const QCA::CertificateCollection &trustedRoots()
{
    static QCA::CertificateCollection *roots = nullptr;
    static struct stat seen = {};
    struct stat now = {};
    const bool known = ::stat(SystemBundle, &now) == 0;
    if (!roots || !known || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino
        || now.st_size != seen.st_size || now.st_mtim.tv_sec != seen.st_mtim.tv_sec
        || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
        if (!roots)
            roots = new QCA::CertificateCollection;
        *roots = QCA::systemStore();
        seen = now;
    }
    return *roots;
}

// The provider's server, and the mail domains whose accounts log in there.
const char ProviderHost[] = "xmpp.tovi.example";
const char *const PartnerMailDomains[] = { "tovi.example", "mail.tovi.example", "partner1.example",
    "partner2.example", "partner3.example", "partner4.example", "partner5.example",
    "partner6.example", "partner7.example" };

bool isPartnerMailDomain(const QString &domain)
{
    for (const char *d : PartnerMailDomains)
        if (domain.compare(QLatin1String(d), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// How long a closing connection may take to finish: the stream's end tag,
// then the TLS close, which waits up to a second for the server.
const int CloseTimeoutMs = 2000;

// Holds the connection of a login that ends while its stream is up until the
// stream has finished its close (or CloseTimeoutMs have passed): deleting it
// at once would drop what is still on its way out, the logout's presence
// among it, and the server would see the connection cut. It has no parent and
// deletes itself, so an account removed meanwhile does not cut it short.
class ConnectionCloser : public QObject
{
public:
    ConnectionCloser(XMPP::ClientStream *cs, QCA::TLS *tls, XMPP::AdvancedConnector *conn)
        : cs(cs)
        , tls(tls)
        , conn(conn)
    {
        connect(cs, &XMPP::Stream::delayedCloseFinished, this, &ConnectionCloser::finish);
        connect(cs, &XMPP::Stream::connectionClosed, this, &ConnectionCloser::finish);
        connect(cs, &XMPP::Stream::error, this, &ConnectionCloser::finish);
        QTimer::singleShot(CloseTimeoutMs, this, &ConnectionCloser::finish);
    }
    ~ConnectionCloser() override
    {
        delete cs;
        delete tls;
        delete conn;
    }

private:
    // Runs inside the stream's signal: the deletion waits for the next turn.
    void finish()
    {
        if (!done)
            deleteLater();
        done = true;
    }

    XMPP::ClientStream *cs;
    QCA::TLS *tls;
    XMPP::AdvancedConnector *conn;
    bool done = false;
};

} // namespace

void Account::setStatus(
    const QString &show, const QString &statusText, bool saveToServer, bool alsoSaveStatusMessage)
{
    const int code = statusForShow(show);
    if (active && endReported) {
        // The login has ended and is only waiting for its clean-up.
        if (code == Offline)
            return;
        cleanup();
    }
    if (!active) {
        if (code != Offline)
            login(code, statusText);
        return;
    }
    if (code == Offline)
        logout();
    else
        applyStatus(code, statusText, saveToServer, alsoSaveStatusMessage);
}

void Account::login(int code, const QString &statusText)
{
    trace("Logging in...");
    status_ = code;
    statusMessage_ = statusText;
    endReported = false;
    ++loginSerial;

    connector = new XMPP::AdvancedConnector(nullptr);
    const XMPP::Jid loginJid = jid_.withResource(resource_);
    if (!host_.isEmpty()) {
        connector->setOptHostPort(host_, useSSL_ ? 5223 : 5222);
        connector->setOptSSL(useSSL_);
    } else if (isPartnerMailDomain(jid_.domain())) {
        connector->setOptHostPort(QString::fromLatin1(ProviderHost), 5222);
        connector->setOptSSL(false);
    } else {
        connector->setOptProbe(true);
    }

    if (host_.isEmpty() || useSSL_) {
        if (QCA::isSupported("tls")) {
            tls = new QCA::TLS(nullptr);
            tls->setTrustedCertificates(trustedRoots());
            tlsHandler = new XMPP::QCATLSHandler(tls);
            connect(
                tlsHandler, &XMPP::QCATLSHandler::tlsHandshaken, this, &Account::tls_handshaken);
        } else {
            trace("Can't enable the security layer because TOVI Dovovuver wasn't compiled with TLS "
                  "support!");
        }
    }

    stream = new XMPP::ClientStream(connector, tlsHandler, nullptr);
    stream->setAllowPlain(XMPP::ClientStream::AllowPlainOverTLS);
    stream->setLang(QStringLiteral("en"));
    stream->setLegacyOnly(false);
    stream->setNoopTime(55000);
    connect(stream, &XMPP::ClientStream::connected, this, &Account::cs_connected);
    connect(stream, &XMPP::ClientStream::securityLayerActivated, this,
        &Account::cs_securityLayerActivated);
    connect(stream, &XMPP::ClientStream::needAuthParams, this, &Account::cs_needAuthParams);
    connect(stream, &XMPP::ClientStream::authenticated, this, &Account::cs_authenticated);
    connect(stream, &XMPP::Stream::connectionClosed, this, &Account::cs_connectionClosed);
    connect(stream, &XMPP::Stream::delayedCloseFinished, this, &Account::cs_delayedCloseFinished);
    connect(stream, &XMPP::ClientStream::warning, this, &Account::cs_warning);
    connect(stream, &XMPP::Stream::error, this, &Account::cs_error);

    active = true;
    client_->connectToServer(stream, loginJid, true);
}

void Account::logout()
{
    trace("Logging out...");
    saveServiceCaches();
    client_->setPresence(XMPP::Status(QString(), QStringLiteral("Logged out"), 0, false));
    endReported = true;
    post(&KpxApi::notify_statusUpdated, uuid_, QStringLiteral("Offline"), QString());
    scheduleCleanup();
}

void Account::applyStatus(
    int code, const QString &statusText, bool saveToServer, bool alsoSaveStatusMessage)
{
    status_ = code;
    statusMessage_ = statusText;
    if (!online || endReported)
        return;
    XMPP::Status s = presenceForStatus(code, statusText);
    decoratePresence(s);
    client_->setPresence(s);
    post(&KpxApi::notify_statusUpdated, uuid_, showForStatus(code), statusText);
    if (saveToServer)
        saveStatusToServer(
            s.show(), alsoSaveStatusMessage ? statusText : QString(), alsoSaveStatusMessage);
}

void Account::failLogin(const QString &errorName, int kind, int number, bool report)
{
    if (endReported)
        return;
    endReported = true;
    post(&KpxApi::notify_statusUpdated, uuid_, QStringLiteral("Offline"), QString());
    if (report)
        post(&KpxApi::notify_connectionError, uuid_, errorName, kind, number);
    scheduleCleanup();
}

void Account::scheduleCleanup()
{
    // Tied to this login: a clean-up run early for a new login must not let
    // the old timer end that new login.
    const int serial = loginSerial;
    QTimer::singleShot(0, this, [this, serial] {
        if (serial == loginSerial && active)
            cleanup();
    });
}

void Account::cleanup()
{
    if (theApi)
        theApi->accountCleanup(this);
    active = false;
    online = false;
    endReported = false;
    closeConnection();
    deleteLoginObjects();
    client_->clearRosterSubsyncDomains();
}

void Account::closeConnection()
{
    const bool flush = stream && stream->isActive();
    client_->close(false);
    if (!flush)
        return;
    stream->disconnect(this);
    if (tlsHandler)
        tlsHandler->disconnect(this);
    new ConnectionCloser(stream, tls, connector);
    stream = nullptr;
    tls = nullptr;
    tlsHandler = nullptr;
    connector = nullptr;
}

void Account::teardownLogin()
{
    if (!connector && !stream && !tls && !finishConnectTimer && !serverItemsInfo && !toviAgents)
        return;
    active = false;
    online = false;
    endReported = false;
    ++loginSerial;
    closeConnection();
    deleteLoginObjects(false);
    client_->clearRosterSubsyncDomains();
}

void Account::deleteLoginObjects(bool notify)
{
    sessionTask = nullptr;
    delete stream;
    stream = nullptr;
    delete tls; // takes the handler with it
    tls = nullptr;
    tlsHandler = nullptr;
    delete connector;
    connector = nullptr;
    delete finishConnectTimer;
    finishConnectTimer = nullptr;
    delete toviAgents;
    toviAgents = nullptr;
    delete serverItemsInfo;
    serverItemsInfo = nullptr;
    deleteLoginServices(notify);
}

void Account::tls_handshaken()
{
    if (!active || !tlsHandler || sender() != tlsHandler)
        return;
    if (tls->peerIdentityResult() == QCA::TLS::Valid) {
        trace("TOVI Dovovuver: Successful TLS handshake.");
        tlsHandler->continueAfterHandshake();
        return;
    }
    failLogin(QStringLiteral("TLSError"), XMPP::ClientStream::ErrTLS, -1, true);
}

void Account::cs_connected()
{
    if (!fromStream())
        return;
    auto *bs = connector ? qobject_cast<BSocket *>(connector->stream()) : nullptr;
    if (!bs)
        return;
    const QString local = bs->localAddress().toString();
    const QString peer = bs->peerAddress().toString();
    setStreamHosts(local);
    post(&KpxApi::notify_accountConnectedToServer, uuid_, local, peer);
}

void Account::cs_securityLayerActivated(int layer)
{
    trace(layer == XMPP::ClientStream::LayerTLS
            ? "TOVI Dovovuver: Security layer activated (TLS)"
            : "TOVI Dovovuver: Security layer activated (SASL)");
}

void Account::cs_needAuthParams(bool need_user, bool need_pass, bool need_realm)
{
    if (!fromStream())
        return;
    if (need_user)
        stream->setUsername(jid_.node());
    if (need_pass)
        stream->setPassword(password);
    if (need_realm)
        stream->setRealm(jid_.domain());
    stream->continueAfterParams();
}

void Account::cs_warning(int)
{
    if (fromStream())
        stream->continueAfterWarning();
}

void Account::cs_authenticated()
{
    if (!fromStream())
        return;
    const XMPP::Jid bound = stream->jid();
    if (!bound.isEmpty()) {
        jid_ = XMPP::Jid(bound.bare());
        resource_ = bound.resource();
    }
    if (stream->isLegacy()) {
        sessionStarted();
        return;
    }
    auto *task = new XMPP::JT_Session(client_->rootTask());
    sessionTask = task;
    connect(task, &XMPP::Task::finished, this, &Account::sessionStart_finished);
    task->go(true);
}

void Account::sessionStart_finished()
{
    auto *task = qobject_cast<XMPP::JT_Session *>(sender());
    if (!task || task != sessionTask || !active || endReported)
        return;
    sessionTask = nullptr;
    if (task->success()) {
        sessionStarted();
        return;
    }
    failLogin(
        task->statusString(), task->statusCode(), task->statusCode(), task->statusCode() != 0);
}

void Account::sessionStarted()
{
    if (!active || endReported)
        return;
    delete toviAgents;
    toviAgents = nullptr;
    delete serverItemsInfo;
    serverItemsInfo = new ServerItemsInfo(jid_.domain(), client_->rootTask());
    connect(serverItemsInfo, &ServerItemsInfo::serverItemsUpdated, this,
        &Account::serverItemsInfo_serverItemsUpdated);
    connect(serverItemsInfo, &ServerItemsInfo::serverItemInfoUpdated, this,
        &Account::serverItemsInfo_serverItemInfoUpdated);
    toviAgents = new ToviAgents(serverItemsInfo, client_->rootTask());
    connect(
        toviAgents, &ToviAgents::toviAgentsUpdated, this, &Account::toviAgents_toviAgentsUpdated);

    delete finishConnectTimer;
    finishConnectTimer = new QTimer(this);
    connect(finishConnectTimer, &QTimer::timeout, this, &Account::finishConnectAndGetRoster);
    finishConnectTimer->setSingleShot(true);
    // A coarse timer may fire up to 5% early.
    finishConnectTimer->setTimerType(Qt::PreciseTimer);
    finishConnectTimer->start(5000);

    serverItemsInfo->refresh();
}

void Account::finishConnectAndGetRoster()
{
    if (!active || endReported)
        return;
    client_->start(jid_.domain(), jid_.node(), password, resource_);
    client_->rosterRequest();
}

void Account::client_rosterRequestFinished(bool success, int, const QString &)
{
    rosterFetched();
    if (!success || !active || endReported)
        return;
    online = true;
    applyStatus(status_, statusMessage_, false, true);
}

void Account::cs_connectionClosed()
{
    if (!fromStream() || endReported)
        return;
    trace("TOVI Dovovuver: connection closed");
    failLogin(QStringLiteral("ConnectionClosed"), 0, 0, true);
}

void Account::cs_delayedCloseFinished() { }

bool Account::fromStream() const
{
    return active && stream && sender() == stream;
}

void Account::cs_error(int kind)
{
    if (!fromStream())
        return;
    int number = -1;
    const char *name = stream_error_name_from_error_codes(kind, &number, stream, connector);
    failLogin(QString::fromLatin1(name), kind, number, true);
}

const char *Account::stream_error_name_from_error_codes(
    int error_kind, int *ret_error_nr, XMPP::ClientStream *cs, XMPP::AdvancedConnector *conn)
{
    using CS = XMPP::ClientStream;
    int nr = -1;
    if (error_kind == CS::ErrConnection)
        nr = conn ? conn->errorCode() : -1;
    else
        nr = cs ? cs->errorCondition() : -1;
    if (ret_error_nr)
        *ret_error_nr = nr;

    switch (error_kind) {
    case CS::ErrParse:
    case CS::ErrProtocol:
    case CS::ErrStream:
        switch (nr) {
        case CS::Conflict:
            return "StreamConflict";
        case CS::ConnectionTimeout:
            return "ConnectionTimeout";
        case CS::InternalServerError:
            return "InternalServerError";
        case CS::SystemShutdown:
            return "SystemShutdown";
        default:
            return "GenericStreamError";
        }
    case CS::ErrConnection:
        switch (nr) {
        case XMPP::AdvancedConnector::ErrConnectionRefused:
            return "ConnectionRefused";
        case XMPP::AdvancedConnector::ErrHostNotFound:
            return "HostNotFound";
        case XMPP::AdvancedConnector::ErrProxyConnect:
        case XMPP::AdvancedConnector::ErrProxyNeg:
            return "ProxyConnectionError";
        case XMPP::AdvancedConnector::ErrProxyAuth:
            return "ProxyAuthenticationError";
        default:
            return "GenericStreamError";
        }
    case CS::ErrNeg:
        return nr == CS::HostGone || nr == CS::HostUnknown ? "UnknownHost" : "NegotiationError";
    case CS::ErrTLS:
        return "TLSError";
    case CS::ErrAuth:
        return nr == CS::TemporaryAuthFailure ? "TemporaryAuthenticationFailure"
                                              : "AuthenticationError";
    case CS::ErrSecurityLayer:
        return "SecurityLayerError";
    case CS::ErrBind:
        return "ResourceBindingError";
    default:
        return "GenericStreamError";
    }
}

void Account::client_xmlIncoming(const QString &xml)
{
    if (theApi)
        theApi->notify_accountXmlIO(uuid_, true, xml);
}

void Account::client_xmlOutgoing(const QString &xml)
{
    if (theApi)
        theApi->notify_accountXmlIO(uuid_, false, xml);
}
