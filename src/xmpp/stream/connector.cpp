// The connector tries one alternative at a time and reports exactly one
// connected() or error() per connectToServer(). Receivers may delete it from
// any of its signals, so every emit is the last thing a slot does, and the
// streams it drops go through deferred deletion: they may be the sender whose
// signal is being delivered.
#include "connector.h"

#include "bsocket.h"
#include "httpconnect.h"
#include "httppoll.h"
#include "ndns.h"
#include "safedelete.h"
#include "socksclient.h"
#include "srvresolver.h"
#include "trace.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace XMPP {

Connector::Connector(QObject *parent)
    : QObject(parent)
{
}

Connector::~Connector() = default;

bool Connector::useSSL() const
{
    return ssl;
}

bool Connector::havePeerAddress() const
{
    return haveaddr;
}

QHostAddress Connector::peerAddress() const
{
    return addr;
}

quint16 Connector::peerPort() const
{
    return port;
}

void Connector::setUseSSL(bool b)
{
    ssl = b;
}

void Connector::setPeerAddressNone()
{
    haveaddr = false;
    addr = QHostAddress();
    port = 0;
}

void Connector::setPeerAddress(const QHostAddress &a, quint16 p)
{
    haveaddr = true;
    addr = a;
    port = p;
}

void AdvancedConnector::Proxy::setHttpConnect(const QString &host, int port)
{
    t = HttpConnect;
    v_host = host;
    v_port = port;
}

// host may stay empty: connectToServer() then hands url to connectToUrl() and port is not used.
void AdvancedConnector::Proxy::setHttpPoll(const QString &host, int port, const QString &url)
{
    t = HttpPoll;
    v_host = host;
    v_port = port;
    v_url = url;
}

void AdvancedConnector::Proxy::setSocks(const QString &host, int port)
{
    t = Socks;
    v_host = host;
    v_port = port;
}

void AdvancedConnector::Proxy::setUserPass(const QString &user, const QString &pass)
{
    v_user = user;
    v_pass = pass;
}

void AdvancedConnector::Proxy::setPollInterval(int secs)
{
    v_poll = secs;
}

// State of one attempt plus the caller's options. cleanup() resets the first group; the opt_
// fields, proxy, server, host and port outlive it, so a second connectToServer() runs with the
// same settings.
class AdvancedConnector::Private
{
public:
    enum Mode { Idle, Connecting, Connected };

    int mode = Idle;
    ByteStream *bs = nullptr;
    NDns dns;
    SrvResolver srv;
    QString server;
    QString opt_fbhost;
    int opt_fbport = 0;
    QString opt_host;
    int opt_port = 0;
    bool opt_probe = false;
    bool opt_ssl = false;
    Proxy proxy;
    QString host;
    int port = 0;
    QList<SrvResolver::Server> servers;
    int errorCode = 0;
    bool automatic = false;
    bool using_srv = false;
    bool will_be_ssl = false;
    int probe_mode = -1;
};

AdvancedConnector::AdvancedConnector(QObject *parent)
    : Connector(parent)
    , d(new Private)
{
    connect(&d->dns, &NDns::resultsReady, this, &AdvancedConnector::dns_done);
    connect(&d->srv, &SrvResolver::resultsReady, this, &AdvancedConnector::srv_done);
}

AdvancedConnector::~AdvancedConnector()
{
    cleanup();
}

// Brings the object back to Idle from any point. Pending lookups are stopped because dns_done()
// and srv_done() do not check the mode themselves. errorCode is left alone, so done() does not
// erase the last error.
void AdvancedConnector::cleanup()
{
    d->mode = Private::Idle;
    if (d->dns.isBusy())
        d->dns.stop();
    if (d->srv.isBusy())
        d->srv.stop();
    if (d->bs) {
        // Signals are cut before the deferred deletion: the stream lives on until then and could
        // otherwise call bs_error() for an attempt that is over.
        d->bs->disconnect(this);
        SafeDelete::deleteSingle(d->bs);
        d->bs = nullptr;
    }
    d->servers.clear();
    d->automatic = false;
    d->using_srv = false;
    d->will_be_ssl = false;
    d->probe_mode = -1;
    setUseSSL(false);
    setPeerAddressNone();
}

void AdvancedConnector::setProxy(const Proxy &proxy)
{
    // Options are frozen while an attempt runs. bs_connected() casts the stream by proxy type, so
    // a change halfway would make that cast wrong.
    if (d->mode != Private::Idle)
        return;
    d->proxy = proxy;
}

void AdvancedConnector::setOptHostPort(const QString &host, quint16 port)
{
    if (d->mode != Private::Idle)
        return;
    d->opt_host = host;
    d->opt_port = port;
}

void AdvancedConnector::setOptFallbackHostPort(const QString &host, quint16 port)
{
    if (d->mode != Private::Idle)
        return;
    d->opt_fbhost = host;
    d->opt_fbport = port;
}

void AdvancedConnector::setOptProbe(bool b)
{
    if (d->mode != Private::Idle)
        return;
    d->opt_probe = b;
}

void AdvancedConnector::setOptSSL(bool b)
{
    if (d->mode != Private::Idle)
        return;
    d->opt_ssl = b;
}

void AdvancedConnector::connectToServer(const QString &server)
{
    // Without an idle connector or a server name the call returns with no signal at all. After
    // connected(), done() has to come before the next attempt; after a failed one, fail() has
    // already made the connector idle.
    if (d->mode != Private::Idle || server.isEmpty())
        return;
    d->errorCode = 0;
    d->mode = Private::Connecting;
    // The ASCII form is what lookups and proxies get: bücher.example becomes
    // xn--bcher-kva.example, and a name that cannot be encoded comes back empty.
    d->server = QString::fromLatin1(QUrl::toAce(server));

    if (d->server.isEmpty()) {
        // Not a host name IDNA can encode: nothing to look up. Reported on the
        // next turn, as every other outcome is, so the caller has returned.
        QPointer<AdvancedConnector> self(this);
        // done() or a new connectToServer() may run before the timer fires; the mode and the empty
        // name tell whether this failure still belongs to the current attempt.
        QTimer::singleShot(0, this, [this, self] {
            if (self && d->mode == Private::Connecting && d->server.isEmpty())
                fail(ErrHostNotFound);
        });
        return;
    }

    if (d->proxy.type() == Proxy::HttpPoll) {
        // The polling URL is the whole route: the domain and ports play no part.
        auto *s = new ::HttpPoll;
        d->bs = s;
        connect(s, &::HttpPoll::connected, this, &AdvancedConnector::bs_connected);
        connect(s, &::HttpPoll::syncStarted, this, &AdvancedConnector::http_syncStarted);
        connect(s, &::HttpPoll::syncFinished, this, &AdvancedConnector::http_syncFinished);
        connect(s, &ByteStream::error, this, &AdvancedConnector::bs_error);
        if (!d->proxy.user().isEmpty())
            s->setAuth(d->proxy.user(), d->proxy.pass());
        s->setPollInterval(d->proxy.pollInterval());
        if (d->proxy.host().isEmpty())
            s->connectToUrl(d->proxy.url());
        else
            s->connectToHost(d->proxy.host(), d->proxy.port(), d->proxy.url());
        return;
    }

    if (d->proxy.type() == Proxy::HttpConnect) {
        // The proxy resolves the name: no lookup, no SRV.
        if (!d->opt_host.isEmpty()) {
            d->host = d->opt_host;
            d->port = d->opt_port;
        } else {
            d->host = d->server;
            d->port = 5222;
        }
        startConnection();
        return;
    }

    if (!d->opt_host.isEmpty()) {
        d->host = d->opt_host;
        d->port = d->opt_port;
        d->dns.resolve(d->host);
        return;
    }

    d->automatic = true;
    // The emit below is not the last step, so self has to tell whether a receiver deleted the
    // connector before d is used again.
    QPointer<AdvancedConnector> self(this);
    emit srvLookup(d->server);
    if (!self)
        return;
    d->srv.resolveSrvOnly(d->server, "xmpp-client", "tcp");
}

void AdvancedConnector::srv_done()
{
    QPointer<AdvancedConnector> self(this);
    trace("srv_done1");
    d->servers = d->srv.servers();
    if (d->servers.isEmpty()) {
        emit srvResult(false);
        if (!self)
            return;
        trace("srv_done1.1");
        d->using_srv = false;
        // A fallback host replaces the domain and its probe: probe_mode stays -1, so a refusal
        // there ends the attempt even with opt_probe set.
        if (!d->opt_fbhost.isEmpty()) {
            d->host = d->opt_fbhost;
            d->port = d->opt_fbport;
        } else {
            d->host = d->server;
            if (d->opt_probe) {
                trace("srv_done1.1.1");
                // Probe order: 5223 with will_be_ssl true first; if that is refused, bs_error()
                // sets 5222 and false.
                d->probe_mode = 0;
                d->port = 5223;
                d->will_be_ssl = true;
            } else {
                trace("srv_done1.1.2");
                d->probe_mode = 1;
                d->port = 5222;
            }
        }
        d->dns.resolve(d->host);
        return;
    }

    emit srvResult(true);
    if (!self)
        return;
    d->using_srv = true;
    connectNextSrvTarget();
}

// Takes the head of servers, so callers must come with a non-empty list. With targets A and B, A
// leaves the list here, its failure brings B, and B's failure finds an empty list and ends the
// attempt.
void AdvancedConnector::connectNextSrvTarget()
{
    trace("trying next srv");
    const SrvResolver::Server s = d->servers.takeFirst();
    d->host = s.name;
    d->port = s.port;
    d->dns.resolve(d->host);
}

void AdvancedConnector::dns_done()
{
    const QHostAddress addr = d->dns.result();
    // A failed lookup ends the attempt only when nothing else is left: with an unresolved first
    // SRV target of two, the second is looked up at once, and after the last one the error is a
    // refusal rather than host-not-found.
    if (addr.isNull()) {
        trace("dns1");
        if (d->proxy.type() != Proxy::None) {
            // The proxy resolves the name itself.
            trace("dns1.1");
            startConnection();
        } else if (d->using_srv) {
            trace("dns1.2");
            if (d->servers.isEmpty()) {
                trace("dns1.2.1");
                fail(ErrConnectionRefused);
            } else {
                trace("dns1.2.2");
                connectNextSrvTarget();
            }
        } else {
            trace("dns1.3");
            fail(ErrHostNotFound);
        }
        return;
    }
    trace("dns2");
    d->host = addr.toString();
    startConnection();
}

// Creates the stream the proxy type asks for and keeps it in d->bs until bs_connected() or
// bs_error() answers. d->bs must be null on entry, as the old pointer is overwritten; dropStream()
// or cleanup() sees to that. HttpPoll never gets here, being finished in connectToServer().
void AdvancedConnector::startConnection()
{
    trace(QString::asprintf("trying %s:%d", qPrintable(d->host), d->port));
    if (d->proxy.type() == Proxy::HttpConnect) {
        trace("do_connect2");
        auto *s = new ::HttpConnect;
        d->bs = s;
        connect(s, &::HttpConnect::connected, this, &AdvancedConnector::bs_connected);
        connect(s, &ByteStream::error, this, &AdvancedConnector::bs_error);
        if (!d->proxy.user().isEmpty())
            s->setAuth(d->proxy.user(), d->proxy.pass());
        s->connectToHost(d->proxy.host(), d->proxy.port(), d->host, d->port);
    } else if (d->proxy.type() == Proxy::Socks) {
        trace("do_connect3");
        auto *s = new SocksClient;
        d->bs = s;
        connect(s, &SocksClient::connected, this, &AdvancedConnector::bs_connected);
        connect(s, &ByteStream::error, this, &AdvancedConnector::bs_error);
        if (!d->proxy.user().isEmpty())
            s->setAuth(d->proxy.user(), d->proxy.pass());
        s->connectToHost(d->proxy.host(), d->proxy.port(), d->host, d->port, false);
    } else {
        trace("do_connect1");
        auto *s = new BSocket;
        d->bs = s;
        connect(s, &BSocket::connected, this, &AdvancedConnector::bs_connected);
        connect(s, &ByteStream::error, this, &AdvancedConnector::bs_error);
        s->connectToHost(d->host, quint16(d->port));
    }
}

void AdvancedConnector::bs_connected()
{
    // Only a direct connection knows the server's address; through a proxy havePeerAddress() stays
    // false. The cast holds because startConnection() creates a BSocket for Proxy::None.
    if (d->proxy.type() == Proxy::None) {
        auto *s = static_cast<BSocket *>(d->bs);
        setPeerAddress(s->peerAddress(), s->peerPort());
    }
    // useSSL() has to be right before connected() is emitted. opt_ssl counts for a fixed host or
    // for polling; on the domain route the 5223 probe alone turns it on.
    if ((!d->opt_host.isEmpty() && d->opt_ssl) || d->will_be_ssl
        || (d->proxy.type() == Proxy::HttpPoll && d->opt_ssl))
        setUseSSL(true);
    d->mode = Private::Connected;
    emit connected();
}

void AdvancedConnector::bs_error(int x)
{
    // An error after connected() belongs to the running stream: it is kept, together with the
    // mode, so stream() still returns it until done() is called.
    if (d->mode == Private::Connected) {
        d->errorCode = ErrStream;
        emit error();
        return;
    }

    trace("bse1");
    int code;
    bool proxyFailure = false;
    if (d->proxy.type() == Proxy::None) {
        code = x == ByteStream::ErrHostNotFound ? ErrHostNotFound : ErrConnectionRefused;
    } else if (x == ByteStream::ErrRefused) {
        code = ErrConnectionRefused;
    } else if (x == ByteStream::ErrHostNotFound) {
        code = ErrHostNotFound;
    } else {
        proxyFailure = true;
        code = x == ByteStream::ErrProxyNeg ? ErrProxyNeg
            : x == ByteStream::ErrProxyAuth ? ErrProxyAuth
                                            : ErrProxyConnect;
    }

    // A proxy fault would hit the next target just as well, so it is reported at once with its own
    // code. Otherwise the order is remaining SRV targets, then the 5223 to 5222 step.
    if (d->automatic && !proxyFailure) {
        if (d->using_srv && !d->servers.isEmpty()) {
            trace("bse1.1");
            dropStream();
            connectNextSrvTarget();
            return;
        }
        if (d->opt_probe && d->probe_mode == 0) {
            trace("bse1.2");
            dropStream();
            d->probe_mode = 1;
            d->port = 5222;
            d->will_be_ssl = false;
            // d->host still holds what the first try used, so only the port differs and no lookup
            // is repeated.
            startConnection();
            return;
        }
        trace("bse1.3");
        // All alternatives are used up, so whichever error the last one gave is reported as a
        // refusal.
        fail(ErrConnectionRefused);
        return;
    }
    fail(code);
}

void AdvancedConnector::dropStream()
{
    if (!d->bs)
        return;
    d->bs->disconnect(this);
    SafeDelete::deleteSingle(d->bs);
    d->bs = nullptr;
}

// cleanup() comes first so that a receiver of error() finds an idle connector and may call
// connectToServer() again right there; the code is stored before the signal, for that receiver to
// read.
void AdvancedConnector::fail(int code)
{
    cleanup();
    d->errorCode = code;
    emit error();
}

ByteStream *AdvancedConnector::stream() const
{
    return d->mode == Private::Connected ? d->bs : nullptr;
}

void AdvancedConnector::done()
{
    cleanup();
}

int AdvancedConnector::errorCode() const
{
    return d->errorCode;
}

void AdvancedConnector::lookUpHost()
{
    d->dns.resolve(d->host);
}

void AdvancedConnector::setStreamPollInterval(int secs)
{
    if (!d->bs)
        return;
    const QByteArray name = d->bs->metaObject()->className();
    if (name == "XMPP::HttpPoll" || name == "HttpPoll")
        static_cast<::HttpPoll *>(d->bs)->setPollInterval(secs);
}

void AdvancedConnector::http_syncStarted()
{
    emit httpSyncStarted();
}

void AdvancedConnector::http_syncFinished()
{
    emit httpSyncFinished();
}

} // namespace XMPP
