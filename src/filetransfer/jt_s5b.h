// The stanzas of SOCKS5 bytestreams. JT_S5B sends one of this side's three
// requests (a stream-host offer, a proxy address query, a proxy activation)
// and reads its answer; JT_PushS5B takes the peers' offers and the two
// notification messages, and sends this side's answers.
#ifndef XMPP_JT_S5B_H
#define XMPP_JT_S5B_H

#include <memory>

#include "iqrequesttask.h"
#include "jid.h"
#include "s5bconnection.h"

namespace XMPP {

class JT_S5B : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_S5B(Task *parent);
    ~JT_S5B() override;

    void requestStream(const Jid &to, const QString &sid, const StreamHostList &hosts, bool fast,
        bool udp = false);
    void requestProxyAddress(const Jid &proxy);
    void requestProxyActivation(const Jid &proxy, const QString &sid, const Jid &target);

    // Idle or timed out, the task takes nothing.
    bool take(const QDomElement &) override;

    // The "streamhost-used" of an offer's answer (empty when it had none).
    Jid usedStreamHost() const;
    // The proxy's address from a proxy query's answer.
    StreamHost proxyStreamHost() const;

protected:
    void onGo() override;
    void onDisconnect() override;
    Jid requestTo() const override;
    // Both stop the proxy query's timer.
    void onResult(const QDomElement &x) override;
    void onError(const QDomElement &x) override;

private slots:
    void t_timeout();

private:
    class Private;
    std::unique_ptr<Private> d;
};

class JT_PushS5B : public Task
{
    Q_OBJECT
public:
    explicit JT_PushS5B(Task *parent);
    ~JT_PushS5B() override;

    bool take(const QDomElement &) override;

    void replyStreamHostUsed(const Jid &to, const QString &id, const Jid &streamHost);
    // The legacy code and text, plus the type and condition the code maps to.
    void replyError(const Jid &to, const QString &id, int code, const QString &text);
    void sendActivation(const Jid &to, const QString &sid, const Jid &streamHost);
    void sendUdpSuccess(const Jid &to, const QString &dstaddr);

signals:
    void incoming(const S5BRequest &req);
    void incomingUDPSuccess(const Jid &from, const QString &dstaddr);
    void incomingActivate(const Jid &from, const QString &sid, const Jid &streamHost);
};

} // namespace XMPP

#endif
