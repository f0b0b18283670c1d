// In-band bytestreams: the manager keeps the connections made for incoming
// requests until someone takes them; the caller owns a taken connection.
#include "ibb.h"

#include "client.h"

namespace XMPP {

class IBBConnection::Private
{
public:
    IBBManager *m = nullptr;
    Jid peer;
    QString sid;
};

IBBConnection::IBBConnection(IBBManager *m)
    : ByteStream(m)
    , d(new Private)
{
    d->m = m;
}

IBBConnection::~IBBConnection() = default;

Jid IBBConnection::peer() const
{
    return d->peer;
}

QString IBBConnection::streamid() const
{
    return d->sid;
}

IBBManager *IBBConnection::manager() const
{
    return d->m;
}

void IBBConnection::close() { }

class IBBManager::Private
{
public:
    Client *client = nullptr;
    QList<IBBConnection *> incoming;
};

IBBManager::IBBManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
}

IBBManager::~IBBManager()
{
    qDeleteAll(d->incoming);
}

Client *IBBManager::client() const
{
    return d->client;
}

IBBConnection *IBBManager::takeIncomingConnection()
{
    if (d->incoming.isEmpty())
        return nullptr;
    return d->incoming.takeFirst();
}

void IBBManager::addIncomingConnection(IBBConnection *c)
{
    d->incoming += c;
    emit incomingReady();
}

} // namespace XMPP
