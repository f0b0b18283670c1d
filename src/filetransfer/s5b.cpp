// SOCKS5 bytestreams: the manager keeps the incoming connections that wait to
// be taken and the active ones; the negotiation fills in around this core.
#include "s5b.h"

#include "client.h"

#include <QPointer>

namespace XMPP {

class S5BConnection::Private
{
public:
    S5BManager *m = nullptr;
    Jid peer;
    QString sid;
};

S5BConnection::S5BConnection(S5BManager *m, QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    d->m = m;
}

S5BConnection::~S5BConnection() = default;

Jid S5BConnection::peer() const
{
    return d->peer;
}

QString S5BConnection::sid() const
{
    return d->sid;
}

S5BManager *S5BConnection::manager() const
{
    return d->m;
}

void S5BConnection::close() { }

class S5BManager::Private
{
public:
    Client *client = nullptr;
    QList<S5BConnection *> incoming;
    QList<QPointer<S5BConnection>> active;
};

S5BManager::S5BManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
}

S5BManager::~S5BManager()
{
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

} // namespace XMPP
