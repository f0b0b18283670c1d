// XMPP::S5BManager: the SOCKS5 bytestream manager of one client. It keeps the
// incoming connections that wait to be taken, and the stream keys for which
// the bytestream server it is attached to may hand it a peer's socket.
#ifndef XMPP_S5BMANAGER_H
#define XMPP_S5BMANAGER_H

#include <QList>
#include <QObject>
#include <memory>

#include "s5bconnection.h"

class SocksClient;

namespace XMPP {

class Client;
class S5BServer;

class S5BManager : public QObject
{
    Q_OBJECT
public:
    explicit S5BManager(Client *);
    ~S5BManager() override;

    Client *client() const;
    S5BConnection *takeIncomingConnection();

    // Queues a connection made for an incoming request and announces it;
    // the manager owns it until it is taken.
    void addIncomingConnection(S5BConnection *c);

    // Attaches to a bytestream server (null detaches); the server then asks
    // this manager about every stream key a peer connects with.
    void attachToServer(S5BServer *s);
    S5BServer *server() const;

    // A stream key for which a peer may connect to the server; udp asks for
    // the datagram mode. Removing it (or adopting one socket) ends that.
    void addServerKey(const QString &key, bool udp = false);
    void removeServerKey(const QString &key);
    bool findEntryByKey(const QString &key) const;
    // The server hands over a peer's socket that asked for key: granted when
    // the key still allows incoming, else denied and deleted.
    void takeServerClient(SocksClient *sc, const QString &key);
    // The adopted socket of key (owned by the caller from then on).
    SocksClient *takeAdoptedClient(const QString &key);

signals:
    void incomingReady();
    void serverClientAdopted(const QString &key);

private:
    friend class S5BServer;
    void serverDestroyed();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
