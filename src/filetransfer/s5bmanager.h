// XMPP::S5BManager: the SOCKS5 bytestream negotiation of one client. It takes
// the peers' offers (keeping the incoming connections until they are taken),
// registers the outgoing ones, runs one negotiation item per stream id and
// hands each finished link to its connection. Attached to a bytestream server
// it shares that server's stream-key space with the other managers on it.
#ifndef XMPP_S5BMANAGER_H
#define XMPP_S5BMANAGER_H

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <memory>

#include "s5bconnection.h"

class SocksClient;

namespace XMPP {

class Client;
class JT_PushS5B;
class S5BServer;

class S5BManager : public QObject
{
    Q_OBJECT
public:
    class Item;
    class Entry;

    // The client is also the parent.
    explicit S5BManager(Client *);
    ~S5BManager() override;

    Client *client() const;

    // A new idle connection; the caller owns it.
    S5BConnection *createConnection();
    // The oldest incoming connection that waits to be taken (the caller owns
    // it from then on), or null.
    S5BConnection *takeIncomingConnection();
    // Queues a connection made for an incoming request and announces it; the
    // manager owns it until it is taken.
    void addIncomingConnection(S5BConnection *c);

    // A fresh stream id ("s5b_" and 16 hex digits, from the system's random
    // source) whose key is in use in neither direction.
    QString genUniqueSID(const Jid &peer) const;
    bool isAcceptableSID(const Jid &peer, const QString &sid) const;

    // Leaves the current server (if any) and joins the given one (null:
    // none).
    void attachToServer(S5BServer *s);
    S5BServer *server() const;

    // The stream key of (sid, a, b): SHA-1 of sid, a's and b's full JIDs, in
    // lower-case hex. With a the initiator it is the protocol's hash.
    static QString makeKey(const QString &sid, const Jid &a, const Jid &b);
    // A random stream id of the form above.
    static QString makeSID();
    // The namespace of the fast-mode flag, the proxy flag and the
    // activation message.
    static QString extensionNS();

    // Used by the server: the entry negotiating a stream key (null when
    // none), and the hand-over of a peer's socket that asked for it.
    Entry *findEntryByKey(const QString &key) const;
    void takeServerClient(SocksClient *sc, const QString &key);

signals:
    void incomingReady();

private slots:
    void ps_incoming(const S5BRequest &req);
    void ps_incomingUDPSuccess(const Jid &from, const QString &dstaddr);
    void ps_incomingActivate(const Jid &from, const QString &sid, const Jid &streamHost);
    void item_accepted();
    void item_tryingHosts(const StreamHostList &list);
    void item_proxyConnect();
    void item_waitingForActivation();
    void item_connected();
    void item_error(int);
    void query_finished();

private:
    friend class S5BConnection;
    friend class S5BServer;
    friend class Item;

    // Called by the connections.
    void registerOutgoing(S5BConnection *c);
    void acceptConnection(S5BConnection *c);
    void rejectConnection(S5BConnection *c);
    void releaseConnection(S5BConnection *c);
    void sendDatagramViaServer(S5BConnection *c, const QByteArray &buf);

    // Called by the items.
    JT_PushS5B *pushTask() const;
    void serverDestroyed();

    Entry *findEntry(S5BConnection *c) const;
    Entry *findEntry(Item *i) const;
    Entry *findEntryBySID(const Jid &peer, const QString &sid) const;
    Entry *findServerEntryByKey(const QString &key) const;
    bool shouldOfferOwnProxy(Entry *e) const;
    void startProxyQuery(Entry *e);
    void startNegotiation(Entry *e);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
