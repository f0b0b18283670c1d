// The stream-host connector. Attempts run side by side; a host that refuses
// only ends its own attempt, and the time-out ends them all.
#include "s5bconnector.h"

#include <QPointer>

#include "socksclient.h"
#include "socksudp.h"
#include "trace.h"

namespace XMPP {

// Races one SOCKS5 attempt per stream host and keeps the first link that works. connectToHosts()
// starts the attempts, and each reports through its result signal to item_result(), which moves
// the winner's sockets into the private state until takeSocket() and takeDatagramChannel() fetch
// them. In datagram mode a TCP link alone is not enough: the attempt succeeds once confirmUdp()
// reaches it. Sockets that are not taken still belong to the connector and are deleted by
// stopAll().
S5BConnector::Item::Item(const Jid &self, const StreamHost &_host, const QString &_key, bool _udp)
    : host(_host)
    , key(_key)
    , udp(_udp)
    , jid(self)
{
    client = new SocksClient;
    connect(client, &SocksClient::connected, this, &Item::sc_connected);
    connect(client, &ByteStream::error, this, &Item::sc_error);
    connect(&t, &QTimer::timeout, this, &Item::trySendUDP);
}

S5BConnector::Item::~Item()
{
    cleanup();
}

void S5BConnector::Item::start()
{
    client->connectToHost(host.host(), host.port(), key, 0, udp);
}

void S5BConnector::Item::udpSuccess()
{
    // The repeats end before the channel changes from the 1 it was created with to 0, so whoever
    // takes it gets it already switched.
    t.stop();
    client_udp->change(key, 0);
    success();
}

void S5BConnector::Item::sc_connected()
{
    if (!udp) {
        success();
        return;
    }
    // Datagrams go to the stream host's address at the TCP link's port.
    client_udp = client->createUDP(key, 1, client->peerAddress(), client->peerPort());
    udp_tries = 0;
    t.start(5000);
    trySendUDP();
}

void S5BConnector::Item::sc_error(int)
{
    trace(QString::asprintf("S5BConnector[%s]: error\n", qPrintable(host.host())));
    cleanup();
    emit result(false);
}

void S5BConnector::Item::trySendUDP()
{
    // The sends fall at 0, 5, 10, 15 and 20 s; the call at 25 s finds the count at 5 and fails the
    // attempt, unless the connector's own time-out came first.
    if (udp_tries == 5) {
        t.stop();
        cleanup();
        emit result(false);
        return;
    }
    client_udp->write(jid.full().toUtf8());
    ++udp_tries;
}

void S5BConnector::Item::success()
{
    trace(QString::asprintf("S5BConnector[%s]: success\n", qPrintable(host.host())));
    // The socket is about to change hands; a later error on it must not run this attempt's
    // cleanup().
    client->disconnect(this);
    emit result(true);
}

void S5BConnector::Item::cleanup()
{
    // Runs again from the destructor, so each pointer is nulled once its object is dropped.
    t.stop();
    delete client_udp;
    client_udp = nullptr;
    if (client) {
        client->disconnect(this);
        // A failing socket may still be inside its own signal.
        client->deleteLater();
        client = nullptr;
    }
}

class S5BConnector::Private
{
public:
    SocksClient *active = nullptr;
    SocksUDP *active_udp = nullptr;
    QList<Item *> itemList;
    StreamHost activeHost;
    QTimer t;
};

S5BConnector::S5BConnector(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    d->t.setSingleShot(true);
    connect(&d->t, &QTimer::timeout, this, &S5BConnector::t_timeout);
}

S5BConnector::~S5BConnector()
{
    stopAll();
}

void S5BConnector::stopAll()
{
    d->t.stop();
    delete d->active_udp;
    d->active_udp = nullptr;
    delete d->active;
    d->active = nullptr;
    // An attempt may be the sender of the signal being handled.
    for (Item *i : qAsConst(d->itemList)) {
        i->disconnect(this);
        i->cleanup();
        i->deleteLater();
    }
    d->itemList.clear();
}

void S5BConnector::connectToHosts(
    const Jid &self, const StreamHostList &hosts, const QString &key, bool udp, int timeout)
{
    stopAll();
    trace(QString::asprintf("S5BConnector: starting [%p]!\n", static_cast<void *>(this)));
    for (const StreamHost &h : hosts) {
        auto *i = new Item(self, h, key, udp);
        connect(i, &Item::result, this, &S5BConnector::item_result);
        d->itemList += i;
        i->start();
    }
    // With an empty host list no attempt exists, and only this timer ends the run, with
    // result(false).
    d->t.start(timeout * 1000);
}

SocksClient *S5BConnector::takeSocket()
{
    SocksClient *c = d->active;
    d->active = nullptr;
    return c;
}

SocksUDP *S5BConnector::takeDatagramChannel()
{
    SocksUDP *c = d->active_udp;
    d->active_udp = nullptr;
    return c;
}

StreamHost S5BConnector::usedStreamHost() const
{
    return d->activeHost;
}

void S5BConnector::confirmUdp(const Jid &from)
{
    for (Item *i : qAsConst(d->itemList)) {
        // An attempt without a channel has no TCP link yet and cannot be the one confirmed. The
        // return is needed as well: success empties the list being iterated.
        if (i->host.jid().compare(from) && i->client_udp) {
            i->udpSuccess();
            return;
        }
    }
}

void S5BConnector::item_result(bool ok)
{
    auto *i = qobject_cast<Item *>(sender());
    if (!i || !d->itemList.contains(i))
        return;
    if (ok) {
        // The winner's pointers are moved out first, because the loop below runs cleanup() on the
        // winner too and would delete its sockets.
        d->active = i->client;
        i->client = nullptr;
        d->active_udp = i->client_udp;
        i->client_udp = nullptr;
        d->activeHost = i->host;
        for (Item *o : qAsConst(d->itemList)) {
            o->disconnect(this);
            o->cleanup();
            o->deleteLater();
        }
        d->itemList.clear();
        d->t.stop();
        trace(QString::asprintf("S5BConnector: complete! [%p]\n", static_cast<void *>(this)));
        emit result(true);
    } else {
        d->itemList.removeAll(i);
        i->disconnect(this);
        i->deleteLater();
        // One refusal stays silent while other attempts run; only the last one to fail reports.
        if (d->itemList.isEmpty()) {
            d->t.stop();
            trace(QString::asprintf("S5BConnector: failed! [%p]\n", static_cast<void *>(this)));
            emit result(false);
        }
    }
}

void S5BConnector::t_timeout()
{
    stopAll();
    trace(QStringLiteral("S5BConnector: failed! (timeout)"));
    emit result(false);
}

} // namespace XMPP
