// In-band bytestreams: the manager keeps the connections made for incoming
// requests until someone takes them; the caller owns a taken connection.
#include "ibbmanager.h"

#include <QPointer>
#include <QRandomGenerator>

#include "client.h"
#include "jt_ibb.h"

namespace XMPP {

class IBBManager::Private
{
public:
    Client *client = nullptr;
    // Holds no ownership: connections enter through linkConnection() and leave through their own
    // reset().
    QList<IBBConnection *> active;
    QList<IBBConnection *> incoming;
    QPointer<JT_IBB> ibbServer;
};

IBBManager::IBBManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
    d->ibbServer = new JT_IBB(parent->rootTask(), true);
    connect(d->ibbServer, &JT_IBB::incomingRequest, this, &IBBManager::ibb_incomingRequest);
    connect(d->ibbServer, &JT_IBB::incomingData, this, &IBBManager::ibb_incomingData);
}

IBBManager::~IBBManager()
{
    // Must run while the private part is alive, because each destructor calls back into
    // unlinkConnection().
    qDeleteAll(d->incoming);
    d->incoming.clear();
    // Taken connections are still our children and go with us, after this
    // private part: they must not reach back into it.
    const auto children = findChildren<IBBConnection *>(QString(), Qt::FindDirectChildrenOnly);
    // Detaching edits the active list, so the loop walks a separate list of children.
    for (IBBConnection *c : children)
        c->detachFromManager();
    d->active.clear();
    delete d->ibbServer.data();
}

Client *IBBManager::client() const
{
    return d->client;
}

IBBConnection *IBBManager::takeIncomingConnection()
{
    if (d->incoming.isEmpty())
        return nullptr;
    // Oldest request first. Taking it sends nothing to the peer; accept() or close() on the
    // connection gives the answer.
    return d->incoming.takeFirst();
}

void IBBManager::addIncomingConnection(IBBConnection *c)
{
    // Queued before the signal, so a slot can take the connection at once.
    d->incoming += c;
    emit incomingReady();
}

QString IBBManager::genUniqueKey() const
{
    // Drawn from the system source: a guessable id would let a third party
    // push data into the stream.
    QString key;
    do {
        key = QStringLiteral("ibb_");
        // Four rounds of 16 random bits give 16 hex digits, lowest digit first: 0x1a2b becomes
        // "b2a1". The outer loop draws again if an active stream has the key, whoever its peer is.
        for (int g = 0; g < 4; ++g) {
            quint32 v = QRandomGenerator::system()->generate() & 0xffff;
            for (int n = 0; n < 4; ++n) {
                key += QLatin1Char("0123456789abcdef"[v & 0xf]);
                v >>= 4;
            }
        }
    } while (findActiveConnection(key, Jid()));
    return key;
}

IBBConnection *IBBManager::findActiveConnection(const QString &sid, const Jid &peer) const
{
    for (IBBConnection *c : d->active) {
        // The id alone is not enough when a peer is given: data from another sender finds no
        // stream. An empty peer matches on the id only.
        if (c->streamId() == sid && (peer.isEmpty() || c->peer().compare(peer, true)))
            return c;
    }
    return nullptr;
}

void IBBManager::acceptConnection(IBBConnection *c, const QString &iqId)
{
    d->ibbServer->sendAcceptance(c->peer(), iqId, c->streamId());
}

void IBBManager::rejectConnection(
    IBBConnection *c, const QString &iqId, int code, const QString &text)
{
    d->ibbServer->sendErrorReply(c->peer(), iqId, code, text);
}

void IBBManager::linkConnection(IBBConnection *c)
{
    if (!d->active.contains(c))
        d->active += c;
}

void IBBManager::unlinkConnection(IBBConnection *c)
{
    // Harmless for a connection that was never linked, which reset() relies on.
    d->active.removeAll(c);
}

void IBBManager::ibb_incomingRequest(const Jid &from, const QString &id, const QDomElement &comment)
{
    auto *c = new IBBConnection(this);
    // Peer, stream id and iq id must be in place before the announcement, as a slot may accept or
    // refuse straight away.
    c->initIncoming(from, genUniqueKey(), id, comment);
    addIncomingConnection(c);
}

void IBBManager::ibb_incomingData(
    const Jid &from, const QString &streamid, const QString &id, const QByteArray &data, bool close)
{
    IBBConnection *c = findActiveConnection(streamid, from);
    if (!c) {
        d->ibbServer->sendErrorReply(from, id, 404, QStringLiteral("No such stream"));
        return;
    }
    // The answer goes out before delivery, because slots run by the delivery may delete the
    // connection. It is not used after that call.
    d->ibbServer->sendAck(from, id);
    c->deliverIncomingData(data, close);
}

} // namespace XMPP
