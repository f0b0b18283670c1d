// The bytestream server. A peer gets 30 s to reach its connect request; one
// that fails any step loses its socket without a report beyond the trace.
#include "s5bserver.h"

#include <QTimer>

#include "s5bmanager.h"
#include "socksclient.h"
#include "socksserver.h"
#include "trace.h"

namespace XMPP {

// Takes ownership of the socket: the destructor deletes it unless item_result() has taken it out
// first. The item has no parent, so the server's itemList is what keeps track of it.
S5BServer::Item::Item(SocksClient *c)
    : client(c)
{
    expire = new QTimer(this);
    expire->setSingleShot(true);
    connect(expire, &QTimer::timeout, this, &Item::doError);
    connect(client, &SocksClient::incomingMethods, this, &Item::sc_incomingMethods);
    connect(client, &SocksClient::incomingConnectRequest, this, &Item::sc_incomingConnectRequest);
    connect(client, &ByteStream::error, this, &Item::sc_error);
    // One timer spans both steps. Choosing a method does not restart it; only the connect request
    // or an error stops it.
    expire->start(30000);
}

S5BServer::Item::~Item()
{
    delete client;
}

// Can run inside one of the client's own signals, so the socket is cut off and deleted later
// rather than at once. Nulling the pointer keeps the destructor from deleting it a second time.
void S5BServer::Item::doError()
{
    expire->stop();
    if (client) {
        client->disconnect(this);
        client->deleteLater();
        client = nullptr;
    }
    emit result(false);
}

void S5BServer::Item::sc_incomingMethods(int m)
{
    // m is a bit mask of the methods the peer offers, so AuthNone is picked even when others are
    // offered beside it.
    if (m & SocksClient::AuthNone)
        client->chooseMethod(SocksClient::AuthNone);
    else
        doError();
}

void S5BServer::Item::sc_incomingConnectRequest(const QString &_host, int port)
{
    // The host field carries the stream key and no real address, so the port has to be 0.
    if (port != 0) {
        doError();
        return;
    }
    expire->stop();
    host = _host;
    // From here the socket belongs to whoever handles result(), so its later signals must no
    // longer reach this item.
    client->disconnect(this);
    emit result(true);
}

void S5BServer::Item::sc_error(int)
{
    doError();
}

class S5BServer::Private
{
public:
    SocksServer serv;
    QStringList hostList;
    QList<S5BManager *> manList;
    QList<Item *> itemList;
};

S5BServer::S5BServer(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    connect(&d->serv, &SocksServer::incomingReady, this, &S5BServer::ss_incomingReady);
    connect(&d->serv, &SocksServer::incomingUDP, this, &S5BServer::ss_incomingUDP);
}

S5BServer::~S5BServer()
{
    // Managers are told while the server's members still exist. They are not owned here, unlike
    // the items, which are deleted along with their sockets.
    for (S5BManager *m : d->manList)
        m->serverDestroyed();
    d->manList.clear();
    qDeleteAll(d->itemList);
}

bool S5BServer::isActive() const
{
    return d->serv.isActive();
}

bool S5BServer::start(int port)
{
    // Stopping first lets start() be called again to move to another port.
    d->serv.stop();
    return d->serv.listen(quint16(port), true);
}

void S5BServer::stop()
{
    d->serv.stop();
}

int S5BServer::port() const
{
    return d->serv.port();
}

void S5BServer::setHostList(const QStringList &list)
{
    d->hostList = list;
}

QStringList S5BServer::hostList() const
{
    return d->hostList;
}

QList<S5BManager *> S5BServer::managerList() const
{
    return d->manList;
}

void S5BServer::writeDatagramTo(const QHostAddress &addr, int port, const QByteArray &data)
{
    d->serv.writeUDP(addr, port, data);
}

void S5BServer::link(S5BManager *m)
{
    if (!d->manList.contains(m))
        d->manList += m;
}

void S5BServer::unlink(S5BManager *m)
{
    d->manList.removeAll(m);
}

void S5BServer::ss_incomingReady()
{
    SocksClient *c = d->serv.takeIncoming();
    if (!c)
        return;
    auto *i = new Item(c);
    trace(QString::asprintf("S5BServer: incoming connection from %s:%d\n",
        qPrintable(c->peerAddress().toString()), c->peerPort()));
    connect(i, &Item::result, this, &S5BServer::item_result);
    d->itemList += i;
}

void S5BServer::ss_incomingUDP(const QString &, int, const QHostAddress &, int, const QByteArray &)
{
    // Nothing records a datagram peer yet: the datagram mode goes through a
    // stream host's own relay.
}

void S5BServer::item_result(bool ok)
{
    auto *i = qobject_cast<Item *>(sender());
    if (!i || !d->itemList.contains(i))
        return;
    trace(QString::asprintf("S5BServer item result: %d\n", ok ? 1 : 0));
    // Off the list first, so the destructor's qDeleteAll() cannot delete an item that already has
    // a deleteLater() pending.
    d->itemList.removeAll(i);
    // The item is still inside its own signal.
    i->deleteLater();
    if (!ok)
        return;

    // Clearing the item's pointer moves ownership here; otherwise the item's destructor would
    // delete the socket just handed over.
    SocksClient *c = i->client;
    i->client = nullptr;
    const QString key = i->host;
    for (S5BManager *m : d->manList) {
        if (m->findEntryByKey(key)) {
            m->takeServerClient(c, key);
            return;
        }
    }
    // No manager negotiates this key. The socket is still emitting its connect request, so it is
    // deleted later.
    c->deleteLater();
}

} // namespace XMPP
