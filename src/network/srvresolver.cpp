// The SRV query runs on QDnsLookup, which has no time limit of its own: the
// resolver's timer bounds it. A query that fails for any reason (no records,
// NXDOMAIN, no reachable nameserver) counts as "no SRV records" at once, so a
// machine without DNS falls back to its plain route without waiting.
// Weights only break ties in the order; there is no random choice by weight.
#include "srvresolver.h"

#include "ndns.h"
#include "safedelete.h"

#include <QDnsLookup>
#include <QTimer>

// Runs one SRV query and then, unless only the records are wanted, looks up its targets one at a
// time until a name resolves. start() resets the state and sends the query, qdns_done() fills the
// sorted servers list, and ndns_done() takes targets off its front. What remains in that list is
// what tryNextTarget() goes on with. Failure is reported by calling stop(), which clears the
// results and sets failed, and then emitting resultsReady().
class SrvResolver::Private
{
public:
    QDnsLookup *query = nullptr;
    NDns ndns;
    bool failed = true;
    QHostAddress resultAddress;
    quint16 resultPort = 0;
    bool srvOnly = false;
    QString srv;
    QList<Server> servers;
    QTimer t;
    SafeDelete sd;
    int timeout = 15000;
};

SrvResolver::SrvResolver(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    connect(&d->ndns, &NDns::resultsReady, this, &SrvResolver::ndns_done);
    d->t.setSingleShot(true);
    connect(&d->t, &QTimer::timeout, this, &SrvResolver::t_timeout);
    stop();
}

SrvResolver::~SrvResolver()
{
    stop();
}

void SrvResolver::resolve(const QString &server, const QString &service, const QString &protocol)
{
    start(server, service, protocol, false);
}

void SrvResolver::resolveSrvOnly(
    const QString &server, const QString &service, const QString &protocol)
{
    start(server, service, protocol, true);
}

void SrvResolver::start(
    const QString &server, const QString &service, const QString &protocol, bool srvOnly)
{
    stop();
    // This has to follow stop(), which sets failed; from here hasFailed() stays false until some
    // path ends in stop() again.
    d->failed = false;
    d->srvOnly = srvOnly;
    // Service "xmpp-client", protocol "tcp" and server "example.org" give
    // "_xmpp-client._tcp.example.org".
    d->srv
        = QLatin1Char('_') + service + QLatin1String("._") + protocol + QLatin1Char('.') + server;
    d->t.start(d->timeout);
    d->query = new QDnsLookup;
    connect(d->query, &QDnsLookup::finished, this, &SrvResolver::qdns_done);
    d->query->setType(QDnsLookup::SRV);
    d->query->setName(d->srv);
    d->query->lookup();
}

void SrvResolver::tryNextTarget()
{
    // After a full resolution the list holds only untried targets, because ndns_done() has removed
    // those already looked up. Once it is empty, resultsReady() is emitted from within this call.
    if (!d->servers.isEmpty()) {
        lookUpFirstTarget();
        return;
    }
    stop();
    emit resultsReady();
}

void SrvResolver::stop()
{
    if (d->t.isActive())
        d->t.stop();
    if (d->query) {
        disconnect(d->query, nullptr, this, nullptr);
        d->sd.deleteLater(d->query);
        d->query = nullptr;
    }
    if (d->ndns.isBusy())
        d->ndns.stop();
    d->resultAddress = QHostAddress();
    d->resultPort = 0;
    d->servers.clear();
    d->srv.clear();
    d->failed = true;
}

bool SrvResolver::isBusy() const
{
    return d->query || d->ndns.isBusy();
}

QList<SrvResolver::Server> SrvResolver::servers() const
{
    return d->servers;
}

bool SrvResolver::hasFailed() const
{
    return d->failed;
}

QHostAddress SrvResolver::foundAddress() const
{
    return d->resultAddress;
}

quint16 SrvResolver::foundPort() const
{
    return d->resultPort;
}

void SrvResolver::setTimeout(int msecs)
{
    // A query already running keeps its old limit; start() reads the value for the next one.
    d->timeout = msecs;
}

int SrvResolver::timeout() const
{
    return d->timeout;
}

QList<SrvResolver::Server> SrvResolver::sortServers(QList<Server> list)
{
    QList<Server> out;
    while (!list.isEmpty()) {
        // Each pass moves the smallest remaining pair to out; the strict comparisons let the
        // earlier of two equal pairs win. As (priority, weight), the list (10,5), (5,20), (5,0)
        // becomes (5,0), (5,20), (10,5).
        int best = 0;
        for (int n = 1; n < list.size(); ++n) {
            const Server &s = list[n];
            const Server &b = list[best];
            if (s.priority < b.priority || (s.priority == b.priority && s.weight < b.weight))
                best = n;
        }
        out.append(list.takeAt(best));
    }
    return out;
}

void SrvResolver::lookUpFirstTarget()
{
    d->ndns.resolve(d->servers.first().name);
}

void SrvResolver::qdns_done()
{
    if (!d->query || !d->query->isFinished())
        return;

    d->t.stop();
    SafeDeleteLock s(&d->sd);

    QList<Server> list;
    if (d->query->type() == QDnsLookup::SRV && d->query->error() == QDnsLookup::NoError) {
        const QList<QDnsServiceRecord> records = d->query->serviceRecords();
        for (const QDnsServiceRecord &r : records) {
            Server srv;
            srv.name = r.target();
            srv.priority = r.priority();
            srv.weight = r.weight();
            srv.port = r.port();
            list.append(srv);
        }
    }
    disconnect(d->query, nullptr, this, nullptr);
    // This slot runs inside the query's own finished() signal, so the object is handed to sd
    // instead of being deleted on the spot.
    d->sd.deleteLater(d->query);
    d->query = nullptr;

    if (list.isEmpty()) {
        stop();
        emit resultsReady();
        return;
    }

    d->servers = sortServers(list);
    if (d->srvOnly)
        emit resultsReady();
    else
        lookUpFirstTarget();
}

void SrvResolver::ndns_done()
{
    SafeDeleteLock s(&d->sd);

    if (d->servers.isEmpty()) // stopped meanwhile
        return;
    const QHostAddress r = d->ndns.result();
    // The answer belongs to the first entry, so its port is read before the entry goes. With
    // targets a:5222 and b:5223, if a has no address, b is looked up next and its address is
    // paired with 5223.
    const quint16 port = d->servers.first().port;
    d->servers.removeFirst();

    if (r.isNull()) {
        if (d->servers.isEmpty()) {
            stop();
            emit resultsReady();
        } else {
            lookUpFirstTarget();
        }
        return;
    }

    d->resultAddress = r;
    d->resultPort = port;
    emit resultsReady();
}

void SrvResolver::t_timeout()
{
    SafeDeleteLock s(&d->sd);
    // The timer runs only during the SRV query. stop() disconnects that query, so a late answer
    // cannot cause a second resultsReady().
    stop();
    emit resultsReady();
}
