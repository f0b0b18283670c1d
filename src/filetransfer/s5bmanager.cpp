// SOCKS5 bytestreams: the manager keeps the incoming connections that wait to
// be taken and the active ones; the negotiation fills in around this core.
#include "s5bmanager.h"

#include <QPointer>

#include "client.h"
#include "s5bserver.h"
#include "socksclient.h"

namespace XMPP {

namespace {

struct ServerEntry
{
    QString key;
    bool udp = false;
    bool allowIncoming = true;
    S5BServer *relatedServer = nullptr;
    QPointer<SocksClient> client;
};

} // namespace

class S5BManager::Private
{
public:
    Client *client = nullptr;
    S5BServer *serv = nullptr;
    QList<S5BConnection *> incoming;
    QList<QPointer<S5BConnection>> active;
    QList<ServerEntry> entries;

    ServerEntry *findEntry(const QString &key)
    {
        for (ServerEntry &e : entries) {
            if (e.key == key)
                return &e;
        }
        return nullptr;
    }
};

S5BManager::S5BManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
}

S5BManager::~S5BManager()
{
    attachToServer(nullptr);
    for (const ServerEntry &e : d->entries)
        delete e.client.data();
    qDeleteAll(d->incoming);
}

Client *S5BManager::client() const
{
    return d->client;
}

S5BConnection *S5BManager::takeIncomingConnection()
{
    if (d->incoming.isEmpty())
        return nullptr;
    S5BConnection *c = d->incoming.takeFirst();
    d->active += c;
    return c;
}

void S5BManager::addIncomingConnection(S5BConnection *c)
{
    d->incoming += c;
    emit incomingReady();
}

void S5BManager::attachToServer(S5BServer *s)
{
    if (d->serv == s)
        return;
    if (d->serv)
        d->serv->unlink(this);
    d->serv = s;
    if (d->serv)
        d->serv->link(this);
}

S5BServer *S5BManager::server() const
{
    return d->serv;
}

void S5BManager::serverDestroyed()
{
    d->serv = nullptr;
    for (ServerEntry &e : d->entries)
        e.relatedServer = nullptr;
}

void S5BManager::addServerKey(const QString &key, bool udp)
{
    if (d->findEntry(key))
        return;
    ServerEntry e;
    e.key = key;
    e.udp = udp;
    d->entries += e;
}

void S5BManager::removeServerKey(const QString &key)
{
    for (int n = 0; n < d->entries.size(); ++n) {
        if (d->entries[n].key == key) {
            delete d->entries[n].client.data();
            d->entries.removeAt(n);
            return;
        }
    }
}

bool S5BManager::findEntryByKey(const QString &key) const
{
    return d->findEntry(key) != nullptr;
}

void S5BManager::takeServerClient(SocksClient *sc, const QString &key)
{
    ServerEntry *e = d->findEntry(key);
    if (!e || !e->allowIncoming) {
        sc->requestDeny();
        sc->deleteLater();
        return;
    }
    if (e->udp)
        sc->grantUDPAssociate(QString(), 0);
    else
        sc->grantConnect();
    e->relatedServer = d->serv;
    e->allowIncoming = false;
    sc->setParent(this);
    e->client = sc;
    emit serverClientAdopted(key);
}

SocksClient *S5BManager::takeAdoptedClient(const QString &key)
{
    ServerEntry *e = d->findEntry(key);
    if (!e || !e->client)
        return nullptr;
    SocksClient *sc = e->client;
    e->client = nullptr;
    sc->setParent(nullptr);
    return sc;
}

} // namespace XMPP
