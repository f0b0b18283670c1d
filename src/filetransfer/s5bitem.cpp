// The negotiation of one SOCKS5 bytestream. Sockets, connectors and tasks are
// dropped with deferred deletion: most failures are noticed inside one of
// their own signals.
#include "s5bitem.h"

#include "client.h"
#include "jt_s5b.h"
#include "s5bconnector.h"
#include "s5bserver.h"
#include "socksclient.h"
#include "socksudp.h"
#include "trace.h"

namespace XMPP {

namespace {

// Negotiates one stream as a state machine fed by task replies, connector results and socket
// signals. offerStreamHosts() sends this side's hosts and tryPeerHosts() works through the peer's,
// so links can arise in both directions; a target keeps its own outgoing link in client_out and
// the other one in client. The initiator settles the link in activateStream(), the target in
// pickActivatedStream(), and both lead to completeLink(). Failures of the two directions are
// collected in localFailed and remoteFailed and judged together. Signals emitted midway may
// release the item, hence the guard and released checks after them.
bool haveHost(const StreamHostList &list, const Jid &j)
{
    for (const StreamHost &h : list) {
        if (h.jid().compare(j))
            return true;
    }
    return false;
}

} // namespace

S5BManager::Item::Item(S5BManager *manager)
    : QObject(nullptr)
    , m(manager)
{
    reset();
}

S5BManager::Item::~Item()
{
    // Must be set before reset(), which then deletes the children directly instead of deferring
    // it.
    dying = true;
    reset();
}

template <class T> void S5BManager::Item::dispose(T *&p)
{
    if (!p)
        return;
    // With deferred deletion the object lives on for a while; disconnecting keeps its late signals
    // away from this item.
    p->disconnect(this);
    if (dying)
        delete p;
    else
        p->deleteLater();
    p = nullptr;
}

void S5BManager::Item::disposeTask(QPointer<JT_S5B> &t)
{
    if (!t)
        return;
    t->disconnect(this);
    if (dying)
        delete t.data();
    else
        t->safeDelete();
    t = nullptr;
}

void S5BManager::Item::reset()
{
    // Children go before the flags. Besides the destructor and failWith(), the manager calls this
    // on release, so it has to work in any state, with any of the pointers null.
    disposeTask(task);
    disposeTask(proxy_task);
    dispose(conn);
    dispose(proxy_conn);
    dispose(client_udp);
    dispose(client);
    dispose(client_out_udp);
    dispose(client_out);

    state = Idle;
    wantFast = false;
    targetMode = Unknown;
    fast = false;
    activated = false;
    lateProxy = false;
    connSuccess = false;
    localFailed = false;
    remoteFailed = false;
    allowIncoming = false;
    udp = false;
}

SocksClient *S5BManager::Item::takeClient()
{
    SocksClient *c = client;
    client = nullptr;
    return c;
}

SocksUDP *S5BManager::Item::takeClientUdp()
{
    SocksUDP *c = client_udp;
    client_udp = nullptr;
    return c;
}

void S5BManager::Item::failWith(int code)
{
    // The reset comes first, so the error handler finds an idle item with no sockets or tasks
    // left.
    reset();
    emit error(code);
}

void S5BManager::Item::wireSocket(SocksClient *sc)
{
    connect(sc, &ByteStream::readyRead, this, &Item::sc_readyRead);
    connect(sc, &ByteStream::bytesWritten, this, &Item::sc_bytesWritten);
    connect(sc, &ByteStream::error, this, &Item::sc_error);
}

void S5BManager::Item::startAsInitiator(
    const QString &_sid, const Jid &_self, const Jid &_peer, bool _fast, bool _udp)
{
    sid = _sid;
    self = _self;
    peer = _peer;
    // The two keys differ only in the order of the JIDs. key belongs to hosts offered from here,
    // including the own proxy; out_key belongs to the peer's hosts. The peer computes them
    // mirrored, so its out_key equals this side's key.
    key = makeKey(sid, self, peer);
    out_key = makeKey(sid, peer, self);
    wantFast = _fast;
    udp = _udp;
    trace(QString::asprintf(
        "S5BManager::Item initiating request %s [%s]\n", qPrintable(peer.full()), qPrintable(sid)));
    state = Initiator;
    offerStreamHosts();
}

void S5BManager::Item::startAsTarget(const QString &_sid, const Jid &_self, const Jid &_peer,
    const StreamHostList &hosts, const QString &iq_id, bool _fast, bool _udp)
{
    sid = _sid;
    peer = _peer;
    self = _self;
    in_hosts = hosts;
    in_id = iq_id;
    fast = _fast;
    key = makeKey(sid, self, peer);
    out_key = makeKey(sid, peer, self);
    udp = _udp;
    trace(QString::asprintf(
        "S5BManager::Item incoming request %s [%s]\n", qPrintable(peer.full()), qPrintable(sid)));
    state = Target;
    // The offer goes first because it may clear fast when there is nothing to offer, and
    // tryPeerHosts() reads that flag to decide whether proxies are held back. Without fast mode a
    // target makes no offer at all.
    if (fast)
        offerStreamHosts();
    tryPeerHosts();
}

void S5BManager::Item::offerStreamHosts()
{
    StreamHostList hosts;
    S5BServer *serv = m->server();
    // The own server is left out when the peer's list already names this JID. Otherwise each of
    // its addresses becomes one entry with the same JID and port, so two addresses give two
    // entries.
    if (serv && serv->isActive() && !haveHost(in_hosts, self)) {
        const QStringList hostList = serv->hostList();
        for (const QString &addr : hostList) {
            StreamHost h;
            h.setJid(self);
            h.setHost(addr);
            h.setPort(serv->port());
            hosts += h;
        }
    }
    if (proxy.jid().isValid())
        hosts += proxy;

    // A target with nothing to offer cannot take part in the fast mode.
    if (state == Target && hosts.isEmpty()) {
        fast = false;
        return;
    }

    // Opened before the request leaves: the peer may reach the server before its reply arrives,
    // and the manager denies clients while this is false.
    allowIncoming = true;
    task = new JT_S5B(m->client()->rootTask());
    connect(task, &Task::finished, this, &Item::jt_finished);
    task->requestStream(peer, sid, hosts, state == Initiator ? wantFast : false, udp);
    // Stored before sending, as the manager compares it with incoming request ids to recognise a
    // stream to oneself.
    out_id = task->id();
    task->go(true);
}

void S5BManager::Item::tryPeerHosts()
{
    // An empty offer counts as a failed attempt and is answered at once.
    if (in_hosts.isEmpty()) {
        reportConnectFailure();
        return;
    }

    StreamHostList list;
    // The second pass takes just the proxies. Clearing the flag here gives that pass the longer
    // time-out and makes its failure final.
    if (lateProxy) {
        for (const StreamHost &h : qAsConst(in_hosts)) {
            if (h.isProxy())
                list += h;
        }
        lateProxy = false;
    } else if ((state == Initiator || (state == Target && fast)) && !proxy.jid().isValid()) {
        // Without a proxy of our own the peer's proxies wait for a second
        // pass: a direct link, from either side, is preferred.
        bool haveProxy = false;
        for (const StreamHost &h : qAsConst(in_hosts)) {
            if (h.isProxy())
                haveProxy = true;
            else
                list += h;
        }
        // With a direct host A and a proxy P, the first pass tries A for 10 s and leaves P for a
        // later pass of 30 s. With P alone nothing is started now; jt_finished() comes back here
        // if the own offer fails.
        if (haveProxy) {
            lateProxy = true;
            if (list.isEmpty())
                return;
        }
    } else {
        list = in_hosts;
    }

    // The connector exists before the signal goes out: a release during tryingHosts() sees it and
    // answers the peer's request with an error.
    conn = new S5BConnector;
    connect(conn, &S5BConnector::result, this, &Item::conn_result);
    QPointer<Item> guard(this);
    emit tryingHosts(list);
    if (!guard || released)
        return;
    conn->connectToHosts(self, list, out_key, udp, lateProxy ? 10 : 30);
}

void S5BManager::Item::conn_result(bool ok)
{
    if (!ok) {
        dispose(conn);
        // Without held-back proxies the failure is final. With them, the second pass starts now if
        // the own offer has failed too; otherwise the item waits for jt_finished() to decide.
        if (!lateProxy)
            reportConnectFailure();
        else if (remoteFailed)
            tryPeerHosts();
        return;
    }

    // Both sockets must be taken before the connector is disposed of, since it deletes whatever it
    // still holds.
    SocksClient *sc = conn->takeSocket();
    SocksUDP *sc_udp = conn->takeDatagramChannel();
    const StreamHost h = conn->usedStreamHost();
    dispose(conn);
    connSuccess = true;
    trace(QString::asprintf("S5BManager::Item: %s [%s] successful outgoing connection\n",
        qPrintable(peer.full()), qPrintable(sid)));
    wireSocket(sc);
    m->pushTask()->replyStreamHostUsed(peer, in_id, h.jid());
    lateProxy = false;

    if (state == Initiator) {
        // The initiator's own outgoing link wins over one the peer may have made to the server
        // here, and later clients are denied.
        dispose(client_udp);
        dispose(client);
        client = sc;
        client_udp = sc_udp;
        allowIncoming = false;
        activatedStream = peer;
        activateStream();
    } else {
        client_out = sc;
        client_out_udp = sc_udp;
        pickActivatedStream();
    }
}

void S5BManager::Item::reportConnectFailure()
{
    localFailed = true;
    // The request is answered in both roles, because in fast mode the initiator receives one as
    // well.
    m->pushTask()->replyError(peer, in_id, 404, QStringLiteral("Could not connect to given hosts"));
    evaluateFailure();
}

void S5BManager::Item::evaluateFailure()
{
    if (state == Initiator) {
        // An initiator gives up only when its own offer has failed and no other direction is left:
        // the target is not fast, or its hosts failed as well. A last status of 404 becomes
        // ErrConnect, while 406, for instance, becomes ErrRefused.
        if (remoteFailed && (targetMode == NotFast || (targetMode == Fast && localFailed)))
            failWith(statusCode == 404 ? ErrConnect : ErrRefused);
    } else if (state == Target) {
        // A target outside fast mode has one direction, so the local failure suffices; in fast
        // mode its own offer must have failed too.
        if (localFailed && (!fast || remoteFailed))
            failWith(ErrConnect);
    }
}

void S5BManager::Item::jt_finished()
{
    JT_S5B *j = task;
    // Cleared at the start: sc_readyRead() and pickActivatedStream() take a null task to mean that
    // the offer has been answered.
    task = nullptr;
    if (!j)
        return;
    trace(QString::asprintf("jt_finished: state=%s, %s\n",
        state == Initiator ? "initiator" : "target", j->success() ? "ok" : "fail"));

    QPointer<Item> guard(this);
    if (state == Initiator) {
        // A fast target sends its own request before this reply, which sets the mode to Fast.
        // Still Unknown here means that none came.
        if (targetMode == Unknown) {
            targetMode = NotFast;
            emit accepted();
            if (!guard || released)
                return;
        }
        if (connSuccess) {
            activateStream();
            return;
        }
    }

    if (!j->success()) {
        trace(QString::asprintf(
            "S5BManager::Item %s [%s] error\n", qPrintable(peer.full()), qPrintable(sid)));
        remoteFailed = true;
        statusCode = j->statusCode();
        // If the first pass is over, the held-back proxies are tried now. If it is still running,
        // conn_result() sees remoteFailed and starts them later.
        if (lateProxy) {
            if (!conn)
                tryPeerHosts();
        } else if (connSuccess) {
            pickActivatedStream();
        } else {
            evaluateFailure();
        }
        return;
    }

    // The peer has connected to one of our hosts: our own attempts end.
    if (conn || lateProxy) {
        dispose(conn);
        reportConnectFailure();
        // The failure report can end the negotiation through failWith(), which leaves the state
        // Idle.
        if (!guard || released || state == Idle)
            return;
    }

    const Jid used = j->usedStreamHost();
    if (used.compare(self)) {
        // The server hands its client over through adoptIncomingClient(), so a truthful reply
        // finds the socket already here.
        if (client) {
            if (state == Initiator) {
                activatedStream = used;
                activateStream();
            } else {
                pickActivatedStream();
            }
        } else {
            trace(QString::asprintf(
                "S5BManager::Item %s claims to have connected to us, but we don't see this\n",
                qPrintable(peer.full())));
            failWith(ErrWrongHost);
        }
    } else if (proxy.jid().isValid() && used.compare(proxy.jid())) {
        // Only the proxy we offered ourselves, at the address it gave us.
        dispose(client_udp);
        dispose(client);
        allowIncoming = false;
        trace(QStringLiteral("attempting to connect to proxy"));
        proxy_conn = new S5BConnector;
        connect(proxy_conn, &S5BConnector::result, this, &Item::proxy_result);
        emit proxyConnect();
        if (!guard || released)
            return;
        // This uses key, not out_key: the peer reached the proxy with its out_key, which is the
        // same hash of sid, self and peer, so both links carry one key.
        proxy_conn->connectToHosts(self, StreamHostList { proxy }, key, udp, 30);
    } else {
        trace(QString::asprintf(
            "S5BManager::Item %s claims to have connected to a streamhost we never offered\n",
            qPrintable(peer.full())));
        failWith(ErrWrongHost);
    }
}

void S5BManager::Item::proxy_result(bool ok)
{
    trace(QString::asprintf("proxy_result: %s\n", ok ? "ok" : "fail"));
    if (!ok) {
        dispose(proxy_conn);
        failWith(ErrProxy);
        return;
    }
    SocksClient *sc = proxy_conn->takeSocket();
    SocksUDP *sc_udp = proxy_conn->takeDatagramChannel();
    dispose(proxy_conn);
    wireSocket(sc);
    client = sc;
    client_udp = sc_udp;

    trace(QStringLiteral("activating proxy stream"));
    proxy_task = new JT_S5B(m->client()->rootTask());
    connect(proxy_task, &Task::finished, this, &Item::proxy_finished);
    // Activation is requested only now that this side's link to the proxy stands as well.
    proxy_task->requestProxyActivation(proxy.jid(), sid, peer);
    proxy_task->go(true);
}

void S5BManager::Item::proxy_finished()
{
    JT_S5B *j = proxy_task;
    proxy_task = nullptr;
    if (!j)
        return;
    if (!j->success()) {
        failWith(ErrProxy);
        return;
    }
    trace(QStringLiteral("proxy stream activated"));
    // The initiator may now choose the link; the target still has to find out which one was
    // chosen.
    if (state == Initiator) {
        activatedStream = proxy.jid();
        activateStream();
    } else {
        pickActivatedStream();
    }
}

void S5BManager::Item::activateStream()
{
    trace(QStringLiteral("tryActivation"));
    if (activated) {
        trace(QStringLiteral("already activated !?"));
        return;
    }
    // A target that is not fast needs no signal, so the link is complete at once. A fast one is
    // told which link to use; over TCP completeLink() then waits until sc_bytesWritten() reports
    // the carriage return as written.
    if (targetMode == NotFast) {
        trace(QStringLiteral("tryActivation: NotFast"));
        completeLink();
    } else if (targetMode == Fast) {
        // The answer to our own offer no longer matters.
        disposeTask(task);
        // A second call returns early, so the target never gets a second carriage return, which it
        // would read as data.
        activated = true;
        if (udp) {
            m->pushTask()->sendActivation(peer, sid, activatedStream);
            // The message is all the target waits for.
            completeLink();
        } else {
            trace(QStringLiteral("sending extra CR"));
            client->write(QByteArray(1, '\r'));
        }
    }
}

void S5BManager::Item::pickActivatedStream()
{
    QList<SocksClient *> candidates;
    if (client)
        candidates += client;
    if (client_out)
        candidates += client_out;

    SocksClient *chosen = nullptr;
    for (SocksClient *sc : qAsConst(candidates)) {
        trace(QStringLiteral("checking for activation"));
        if (fast) {
            if (!udp) {
                trace(QStringLiteral("need CR"));
                if (sc->bytesAvailable() > 0) {
                    // Both branches below leave the loop, so the list is not iterated further
                    // after this removal.
                    candidates.removeAll(sc);
                    // Exactly one byte is read. If the peer sent a carriage return followed by
                    // abc, abc stays buffered for the connection.
                    const QByteArray a = sc->read(1);
                    if (a.size() == 1 && a.at(0) == '\r') {
                        chosen = sc;
                    } else {
                        // Not the activation byte: that link is dropped.
                        if (sc == client) {
                            dispose(client_udp);
                            dispose(client);
                        } else {
                            dispose(client_out_udp);
                            dispose(client_out);
                        }
                        return;
                    }
                }
            } else {
                const bool toOut = activatedStream.compare(self);
                if ((toOut && sc == client_out) || (!toOut && sc == client))
                    chosen = sc;
            }
        } else {
            trace(QStringLiteral("not fast mode, no need to wait for anything"));
            chosen = sc;
        }
        if (chosen)
            break;
    }

    if (chosen) {
        candidates.removeAll(chosen);
        SocksUDP *chosenUdp;
        if (chosen == client) {
            chosenUdp = client_udp;
            client_udp = nullptr;
            dispose(client_out_udp);
        } else {
            chosenUdp = client_out_udp;
            client_out_udp = nullptr;
            dispose(client_udp);
        }
        // Disconnected before the other link is dropped, so the chosen socket can no longer
        // trigger this item's handlers.
        chosen->disconnect(this);
        if (client && client != chosen)
            dispose(client);
        if (client_out && client_out != chosen)
            dispose(client_out);
        // Whichever link won ends up in the client pair, the only one that takeClient() and
        // takeClientUdp() hand out.
        client = chosen;
        client_udp = chosenUdp;
        client_out = nullptr;
        client_out_udp = nullptr;
        activated = true;
        if (fast)
            trace(QStringLiteral("activation success"));
    }

    if (activated)
        completeLink();
    else if ((connSuccess || localFailed) && !proxy_conn && !proxy_task)
        emit waitingForActivation();
}

void S5BManager::Item::completeLink()
{
    // The item lets go of the socket before connected() is emitted, because the receiver takes it
    // over inside that signal. Active also makes later failure checks and read notifications do
    // nothing.
    if (client)
        client->disconnect(this);
    state = Active;
    trace(QString::asprintf("S5BManager::Item %s [%s] linked successfully\n",
        qPrintable(peer.full()), qPrintable(sid)));
    emit connected();
}

void S5BManager::Item::acceptFastRequest(const StreamHostList &hosts, const QString &iq_id)
{
    targetMode = Fast;
    QPointer<Item> guard(this);
    emit accepted();
    if (!guard || released)
        return;
    // A peer that has already connected to the server here needs no link in the other direction,
    // so its offer is refused.
    if (client) {
        m->pushTask()->replyError(peer, iq_id, 406, QStringLiteral("Not acceptable"));
        return;
    }
    // From here on the replies refer to the peer's request, so its id must be stored before any
    // attempt can finish.
    in_hosts = hosts;
    in_id = iq_id;
    tryPeerHosts();
}

void S5BManager::Item::noteActivation(const Jid &streamHost)
{
    // Only a target waits for this message, and once a link is chosen a repeat must not start the
    // choice again.
    if (activated || state != Target)
        return;
    activatedStream = streamHost;
    pickActivatedStream();
}

void S5BManager::Item::adoptIncomingClient(SocksClient *sc)
{
    trace(QString::asprintf("S5BManager::Item: %s [%s] successful incoming connection\n",
        qPrintable(peer.full()), qPrintable(sid)));
    wireSocket(sc);
    // One client is enough: the next one with this key is denied by the manager.
    allowIncoming = false;
    dispose(client_udp);
    dispose(client);
    // Without a parent the socket no longer dies together with a previous owner.
    sc->setParent(nullptr);
    client = sc;
}

void S5BManager::Item::sc_readyRead()
{
    trace(QStringLiteral("sc_readyRead"));
    // While the offer or the proxy activation is open, an early byte stays in the socket;
    // jt_finished() and proxy_finished() look for it afterwards.
    if (state == Target && !task && !proxy_task)
        pickActivatedStream();
}

void S5BManager::Item::sc_bytesWritten(int)
{
    trace(QStringLiteral("sc_bytesWritten"));
    // The activation byte is the only thing this item writes, so this signal means that it has
    // gone out.
    completeLink();
}

void S5BManager::Item::sc_error(int)
{
    trace(QStringLiteral("sc_error"));
    failWith(ErrConnect);
}

} // namespace XMPP
