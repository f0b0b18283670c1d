// SOCKS5 bytestreams: the manager routes the peers' offers and notifications
// to the negotiation items, and the items' results to the connections.
#include "s5bmanager.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>

#include "client.h"
#include "jt_s5b.h"
#include "s5bconnector.h"
#include "s5bitem.h"
#include "s5bserver.h"
#include "socksclient.h"
#include "trace.h"

namespace XMPP {

// Keeps an Entry for each outgoing or taken incoming connection and uses it to route peer
// messages, server clients and item signals. Outgoing streams enter through registerOutgoing();
// incoming ones wait in incomingConns until takeIncomingConnection() gives them an entry and
// acceptConnection() moves them on. Either kind may pass through a proxy query before
// startNegotiation() creates the item, whose sockets item_connected() finally hands to the
// connection. Handlers may release a connection while a signal is being emitted, which deletes its
// entry, so the code looks the entry up in activeList again before going on.
class S5BManager::Entry
{
public:
    S5BConnection *c = nullptr;
    // Null until startNegotiation(); lookups by peer or key have to allow for that.
    Item *i = nullptr;
    QString sid;
    QPointer<JT_S5B> query;
    // Filled only when the proxy query succeeds, then copied into the item.
    StreamHost proxyInfo;
    // Guarded, because the server can disappear while the stream lives on.
    QPointer<S5BServer> relatedServer;
    bool udp_init = false;
    QHostAddress udp_addr;
    int udp_port = 0;
};

class S5BManager::Private
{
public:
    Client *client = nullptr;
    // Not owned; serverDestroyed() clears it when the server goes away.
    S5BServer *serv = nullptr;
    QList<Entry *> activeList;
    QList<S5BConnection *> incomingConns;
    JT_PushS5B *ps = nullptr;
};

S5BManager::S5BManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
    // For queued connections and signal spies of tryingHosts.
    qRegisterMetaType<StreamHostList>("StreamHostList");
    d->ps = new JT_PushS5B(d->client->rootTask());
    connect(d->ps, &JT_PushS5B::incoming, this, &S5BManager::ps_incoming);
    connect(d->ps, &JT_PushS5B::incomingUDPSuccess, this, &S5BManager::ps_incomingUDPSuccess);
    connect(d->ps, &JT_PushS5B::incomingActivate, this, &S5BManager::ps_incomingActivate);
}

S5BManager::~S5BManager()
{
    // Leaving the server comes first, so it no longer counts this manager among those it serves
    // while the entries go.
    attachToServer(nullptr);
    // The lists are copied and emptied before anything is deleted, so a releaseConnection()
    // arriving meanwhile finds no entry and cannot disturb the loops.
    const QList<S5BConnection *> pending = d->incomingConns;
    d->incomingConns.clear();
    qDeleteAll(pending);
    delete d->ps;
    d->ps = nullptr;
    const QList<Entry *> entries = d->activeList;
    d->activeList.clear();
    for (Entry *e : entries) {
        delete e->i;
        delete e->query.data();
        delete e;
    }
}

Client *S5BManager::client() const
{
    return d->client;
}

JT_PushS5B *S5BManager::pushTask() const
{
    return d->ps;
}

QString S5BManager::extensionNS()
{
    return QStringLiteral("http://tovi.im/protocol/s5b-ext");
}

QString S5BManager::makeKey(const QString &sid, const Jid &a, const Jid &b)
{
    // The order of the JIDs matters: swapping a and b gives the key of the other direction. The
    // result is 40 hexadecimal digits.
    const QByteArray str = (sid + a.full() + b.full()).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(str, QCryptographicHash::Sha1).toHex());
}

QString S5BManager::makeSID()
{
    // From the system's source: a predictable id would let a third party
    // claim a shared proxy's key first.
    QString s = QStringLiteral("s5b_");
    for (int i = 0; i < 4; ++i) {
        const quint32 r = QRandomGenerator::system()->generate() & 0xFFFF;
        // Each round adds four digits, lowest first: 0x1a2b becomes b2a1. Four rounds give 16
        // digits after the prefix.
        for (int n = 0; n < 4; ++n)
            s += QString::asprintf("%x", (r >> (n * 4)) & 0x0F);
    }
    return s;
}

S5BConnection *S5BManager::createConnection()
{
    return new S5BConnection(this);
}

S5BConnection *S5BManager::takeIncomingConnection()
{
    if (d->incomingConns.isEmpty())
        return nullptr;
    // The oldest request comes first. Its entry has no item yet, but it already reserves the
    // session id against further requests from the same peer.
    S5BConnection *c = d->incomingConns.takeFirst();
    auto *e = new Entry;
    e->c = c;
    e->sid = c->sid();
    d->activeList += e;
    return c;
}

void S5BManager::addIncomingConnection(S5BConnection *c)
{
    d->incomingConns += c;
    emit incomingReady();
}

void S5BManager::attachToServer(S5BServer *s)
{
    // Attaching the same server again must not unlink and relink it.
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
    // No unlink here: the server is already going away, and only the pointer has to be forgotten.
    d->serv = nullptr;
}

QString S5BManager::genUniqueSID(const Jid &peer) const
{
    QString sid;
    do {
        // Repeats until neither direction's key is in use for this peer.
        sid = makeSID();
    } while (!isAcceptableSID(peer, sid));
    return sid;
}

bool S5BManager::isAcceptableSID(const Jid &peer, const QString &sid) const
{
    const Jid self = d->client->jid();
    const QString key = makeKey(sid, self, peer);
    const QString key_out = makeKey(sid, peer, self);
    if (d->serv) {
        // A server may serve several managers, and an arriving client is identified by its key
        // alone, so the id must be free in all of them and in both directions.
        const QList<S5BManager *> list = d->serv->managerList();
        for (S5BManager *m : list) {
            if (m->findServerEntryByKey(key) || m->findServerEntryByKey(key_out))
                return false;
        }
        return true;
    }
    return !findServerEntryByKey(key) && !findServerEntryByKey(key_out);
}

S5BManager::Entry *S5BManager::findEntry(S5BConnection *c) const
{
    for (Entry *e : qAsConst(d->activeList)) {
        if (e->c == c)
            return e;
    }
    return nullptr;
}

S5BManager::Entry *S5BManager::findEntry(Item *i) const
{
    for (Entry *e : qAsConst(d->activeList)) {
        if (e->i == i)
            return e;
    }
    return nullptr;
}

S5BManager::Entry *S5BManager::findEntryBySID(const Jid &peer, const QString &sid) const
{
    for (Entry *e : qAsConst(d->activeList)) {
        // Entries without an item are passed over; ps_incoming() checks those separately.
        if (e->i && e->i->peer.compare(peer) && e->i->sid == sid)
            return e;
    }
    return nullptr;
}

S5BManager::Entry *S5BManager::findServerEntryByKey(const QString &key) const
{
    // An entry holds both directions' keys of its stream, with or without
    // an item yet.
    const Jid self = d->client->jid();
    for (Entry *e : qAsConst(d->activeList)) {
        if (e->i) {
            if (e->i->key == key || e->i->out_key == key)
                return e;
        } else if (makeKey(e->sid, self, e->c->peer()) == key
            || makeKey(e->sid, e->c->peer(), self) == key) {
            return e;
        }
    }
    return nullptr;
}

S5BManager::Entry *S5BManager::findEntryByKey(const QString &key) const
{
    for (Entry *e : qAsConst(d->activeList)) {
        // Only key is compared, not out_key: clients at the server here come from the peer, which
        // uses the key of hosts offered from this side.
        if (e->i && e->i->key == key)
            return e;
    }
    return nullptr;
}

void S5BManager::takeServerClient(SocksClient *sc, const QString &key)
{
    Entry *e = findEntryByKey(key);
    // The item accepts a client only between sending its offer and getting a link; an unknown key,
    // an early client or a second one is denied.
    if (!e || !e->i->allowIncoming) {
        sc->requestDeny();
        sc->deleteLater();
        return;
    }
    // The grant has to match the kind of stream that was negotiated. It is sent before the item
    // takes the socket over.
    if (e->i->udp)
        sc->grantUDPAssociate(QString(), 0);
    else
        sc->grantConnect();
    // Remembered for sendDatagramViaServer(), which writes through this server even if another one
    // is attached later.
    e->relatedServer = d->serv;
    e->i->adoptIncomingClient(sc);
}

void S5BManager::ps_incoming(const S5BRequest &req)
{
    trace(QString::asprintf("S5BManager: incoming from %s\n", qPrintable(req.from.full())));

    bool ok = false;
    bool pending = false;
    for (S5BConnection *c : qAsConst(d->incomingConns)) {
        // A repeated request for a stream that still waits to be taken is refused with 406.
        if (c->peer().compare(req.from) && c->sid() == req.sid)
            pending = true;
    }
    if (!pending) {
        Entry *e = findEntryBySID(req.from, req.sid);
        if (e) {
            // With a stream to oneself the own request comes back with the id the item sent. The
            // existing entry is the initiator's, so a separate incoming connection is still
            // created for the target side.
            if (req.from.compare(d->client->jid()) && req.id == e->i->out_id) {
                trace(QStringLiteral("ALLOWED: loopback"));
                // Falls through to the creation of a connection, unlike the fast-mode case, which
                // hands the hosts to the existing item and returns.
                ok = true;
            } else if (e->i->state == Item::Initiator && e->i->targetMode == Item::Unknown) {
                trace(QStringLiteral("ALLOWED: fast-mode"));
                e->i->acceptFastRequest(req.hosts, req.id);
                return;
            }
        } else {
            // A stream that is taken but not negotiating yet holds its id
            // as well.
            bool held = false;
            for (Entry *x : qAsConst(d->activeList)) {
                if (!x->i && x->c->peer().compare(req.from) && x->sid == req.sid)
                    held = true;
            }
            if (!held) {
                trace(QStringLiteral("ALLOWED: we don't have it"));
                ok = true;
            }
        }
    }
    if (!ok) {
        d->ps->replyError(req.from, req.id, 406, QStringLiteral("SID in use"));
        return;
    }

    auto *c = new S5BConnection(this);
    c->holdForAccept(req);
    addIncomingConnection(c);
}

void S5BManager::ps_incomingUDPSuccess(const Jid &from, const QString &key)
{
    // The stream host confirms the key its attempt named: the outgoing key
    // towards the peer's hosts, the own key towards the own proxy.
    for (Entry *e : qAsConst(d->activeList)) {
        if (!e->i)
            continue;
        if (e->i->out_key == key && e->i->conn) {
            // Confirming can finish the attempt and, through its signals, change activeList, so
            // the loop must not continue after it.
            e->i->conn->confirmUdp(from);
            return;
        }
        if (e->i->key == key) {
            if (e->i->conn)
                e->i->conn->confirmUdp(from);
            else if (e->i->proxy_conn)
                e->i->proxy_conn->confirmUdp(from);
            return;
        }
    }
}

void S5BManager::ps_incomingActivate(const Jid &from, const QString &sid, const Jid &streamHost)
{
    // The lookup needs both sender and session id, so only the stream's own peer can activate it.
    Entry *e = findEntryBySID(from, sid);
    if (e && e->i)
        e->i->noteActivation(streamHost);
}

void S5BManager::registerOutgoing(S5BConnection *c)
{
    // Registering the same connection twice would start a second negotiation for it.
    if (findEntry(c))
        return;
    auto *e = new Entry;
    e->c = c;
    e->sid = c->sid();
    d->activeList += e;
    if (c->proxy().isValid())
        startProxyQuery(e);
    else
        startNegotiation(e);
}

void S5BManager::startProxyQuery(Entry *e)
{
    QPointer<S5BManager> self(this);
    emit e->c->proxyQuery();
    // Only the pointer value is compared here: the handler may have deleted the entry, so it must
    // not be read before this test.
    if (!self || !d->activeList.contains(e))
        return;
    trace(QString::asprintf("querying proxy: [%s]\n", qPrintable(e->c->proxy().full())));
    e->query = new JT_S5B(d->client->rootTask());
    connect(e->query, &Task::finished, this, &S5BManager::query_finished);
    e->query->requestProxyAddress(e->c->proxy());
    e->query->go(true);
}

void S5BManager::query_finished()
{
    auto *query = qobject_cast<JT_S5B *>(sender());
    Entry *e = nullptr;
    for (Entry *x : qAsConst(d->activeList)) {
        if (x->query == query) {
            e = x;
            break;
        }
    }
    // Both tests are needed: a null sender would match the empty query pointer of an entry that
    // has none.
    if (!e || !query)
        return;
    // Cleared before proxyResult() is emitted, so that a release from its handler leaves this
    // finishing task alone.
    e->query = nullptr;

    const bool ok = query->success();
    if (ok) {
        e->proxyInfo = query->proxyStreamHost();
        trace(QStringLiteral("query finished: ")
            + QString::asprintf(
                "host/ip=[%s] port=[%d]\n", qPrintable(e->proxyInfo.host()), e->proxyInfo.port()));
    } else {
        trace(QStringLiteral("query finished: fail"));
    }

    QPointer<S5BManager> self(this);
    emit e->c->proxyResult(ok);
    if (!self || !d->activeList.contains(e))
        return;
    // A failed query does not stop the stream; it is negotiated without an own proxy.
    startNegotiation(e);
}

bool S5BManager::shouldOfferOwnProxy(Entry *e) const
{
    const Jid proxy = e->c->proxy();
    if (!proxy.isValid())
        return false;
    for (const StreamHost &h : e->c->request().hosts) {
        // One proxy in the peer's offer, or the own proxy's JID in it, makes another offer
        // needless.
        if (h.isProxy() || h.jid().compare(proxy))
            return false;
    }
    return true;
}

void S5BManager::acceptConnection(S5BConnection *c)
{
    Entry *e = findEntry(c);
    if (!e)
        return;
    // A target sends an offer only in fast mode, so without it the address of an own proxy would
    // be of no use.
    if (c->request().fast && shouldOfferOwnProxy(e))
        startProxyQuery(e);
    else
        startNegotiation(e);
}

void S5BManager::rejectConnection(S5BConnection *c)
{
    d->ps->replyError(c->peer(), c->request().id, 406, QStringLiteral("Not acceptable"));
}

void S5BManager::releaseConnection(S5BConnection *c)
{
    // A connection deleted before it was taken leaves the pending list.
    d->incomingConns.removeAll(c);

    Entry *e = findEntry(c);
    if (!e)
        return;
    // A live connector means the peer's request is still unanswered. This has to come before
    // reset(), which clears both pointer and flags.
    if (e->i && e->i->conn)
        d->ps->replyError(e->i->peer, e->i->in_id, 406, QStringLiteral("Not acceptable"));
    d->activeList.removeAll(e);
    if (e->i) {
        // The item may be inside one of its own signals.
        e->i->disconnect(this);
        // The flag stops item code that is waiting for an emit to return, and reset() drops its
        // sockets now, although the item itself is deleted later.
        e->i->released = true;
        e->i->reset();
        e->i->deleteLater();
    }
    if (e->query) {
        e->query->disconnect(this);
        e->query->safeDelete();
    }
    // The entry goes at once, so callers that hold it across a signal must check activeList before
    // using it.
    delete e;
}

void S5BManager::startNegotiation(Entry *e)
{
    auto *i = new Item(this);
    // The entry must know the item before it starts, since signals emitted during the start are
    // matched to the entry by their sender.
    e->i = i;
    // Set before the start as well: the first offer and the decision to hold back the peer's
    // proxies both depend on it.
    i->proxy = e->proxyInfo;
    connect(i, &Item::accepted, this, &S5BManager::item_accepted);
    connect(i, &Item::tryingHosts, this, &S5BManager::item_tryingHosts);
    connect(i, &Item::proxyConnect, this, &S5BManager::item_proxyConnect);
    connect(i, &Item::waitingForActivation, this, &S5BManager::item_waitingForActivation);
    connect(i, &Item::connected, this, &S5BManager::item_connected);
    connect(i, &Item::error, this, &S5BManager::item_error);

    S5BConnection *c = e->c;
    if (c->isIncoming()) {
        const S5BRequest &r = c->request();
        i->startAsTarget(e->sid, d->client->jid(), c->peer(), r.hosts, r.id, r.fast, r.udp);
    } else {
        QPointer<S5BConnection> guard(c);
        i->startAsInitiator(
            e->sid, d->client->jid(), c->peer(), true, c->mode() == S5BConnection::Datagram);
        // requesting() follows the start of the request, and only if the connection and its entry
        // are both still there.
        if (guard && d->activeList.contains(e))
            emit c->requesting();
    }
}

void S5BManager::sendDatagramViaServer(S5BConnection *c, const QByteArray &buf)
{
    Entry *e = findEntry(c);
    if (!e || !e->udp_init || !e->relatedServer)
        return;
    e->relatedServer->writeDatagramTo(e->udp_addr, e->udp_port, buf);
}

void S5BManager::item_accepted()
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    if (e)
        emit e->c->accepted();
}

void S5BManager::item_tryingHosts(const StreamHostList &list)
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    if (e)
        emit e->c->tryingHosts(list);
}

void S5BManager::item_proxyConnect()
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    if (e)
        emit e->c->proxyConnect();
}

void S5BManager::item_waitingForActivation()
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    if (e)
        emit e->c->waitingForActivation();
}

void S5BManager::item_connected()
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    if (!e)
        return;
    // Both sockets leave the item first, so a release caused by attachLink() cannot dispose of
    // them through reset().
    SocksClient *sc = e->i->takeClient();
    SocksUDP *su = e->i->takeClientUdp();
    e->c->attachLink(sc, su);
}

void S5BManager::item_error(int x)
{
    Entry *e = findEntry(qobject_cast<Item *>(sender()));
    // The item has already reset itself, so only the connection is left to be told.
    if (e)
        e->c->failWith(x);
}

} // namespace XMPP
