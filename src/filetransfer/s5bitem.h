// XMPP::S5BManager::Item: the negotiation of one SOCKS5 bytestream, as the
// initiator or the target. It sends this side's stream-host offer, tries the
// peer's hosts, connects to and activates the own proxy when the peer chose
// it, runs the fast mode and hands one connected socket to the manager.
#ifndef XMPP_S5BITEM_H
#define XMPP_S5BITEM_H

#include <QObject>
#include <QPointer>

#include "s5bmanager.h"

class SocksClient;
class SocksUDP;

namespace XMPP {

class JT_S5B;
class S5BConnector;

class S5BManager::Item : public QObject
{
    Q_OBJECT
public:
    enum { Idle, Initiator, Target, Active };
    enum Error { ErrRefused, ErrConnect, ErrWrongHost, ErrProxy };
    enum { Unknown, Fast, NotFast };

    explicit Item(S5BManager *manager);
    ~Item() override;

    void reset();
    void startAsInitiator(
        const QString &sid, const Jid &self, const Jid &peer, bool fast, bool udp);
    void startAsTarget(const QString &sid, const Jid &self, const Jid &peer,
        const StreamHostList &hosts, const QString &iq_id, bool fast, bool udp);
    void acceptFastRequest(const StreamHostList &hosts, const QString &iq_id);
    void noteActivation(const Jid &streamHost);
    void adoptIncomingClient(SocksClient *sc);

    // The primary socket and its datagram channel, handed to the connection
    // after connected(); both fields are cleared.
    SocksClient *takeClient();
    SocksUDP *takeClientUdp();

    S5BManager *m = nullptr;
    int state = Idle;
    QString sid, key, out_key, out_id, in_id;
    Jid self, peer;
    StreamHostList in_hosts;
    QPointer<JT_S5B> task, proxy_task;
    SocksClient *client = nullptr, *client_out = nullptr;
    SocksUDP *client_udp = nullptr, *client_out_udp = nullptr;
    S5BConnector *conn = nullptr, *proxy_conn = nullptr;
    bool wantFast = false;
    StreamHost proxy;
    int targetMode = Unknown;
    bool fast = false;
    bool activated = false;
    bool lateProxy = false;
    bool connSuccess = false;
    bool localFailed = false, remoteFailed = false;
    bool allowIncoming = false;
    bool udp = false;
    int statusCode = 0;
    Jid activatedStream;

signals:
    void accepted();
    void tryingHosts(const StreamHostList &list);
    void proxyConnect();
    void waitingForActivation();
    void connected();
    void error(int);

private slots:
    void jt_finished();
    void conn_result(bool ok);
    void proxy_result(bool ok);
    void proxy_finished();
    void sc_readyRead();
    void sc_bytesWritten(int);
    void sc_error(int);

private:
    void offerStreamHosts();
    void tryPeerHosts();
    void reportConnectFailure();
    void evaluateFailure();
    void activateStream();
    void pickActivatedStream();
    void completeLink();
    void wireSocket(SocksClient *sc);
    void failWith(int code);
    template <class T> void dispose(T *&p);
    void disposeTask(QPointer<JT_S5B> &t);

public:
    // Set by the manager when it lets the item go: whatever the item was
    // doing stops, even before its deferred deletion.
    bool released = false;
    // Set by the destructor: children are deleted at once.
    bool dying = false;
};

} // namespace XMPP

#endif
