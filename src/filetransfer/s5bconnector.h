// XMPP::S5BConnector: opens SOCKS5 links to a list of stream hosts at once,
// keeps the first that succeeds and gives up after a time-out. In datagram
// mode each attempt also initialises its UDP channel by sending the own JID
// every 5 s, at most five times, until the stream host confirms.
#ifndef XMPP_S5BCONNECTOR_H
#define XMPP_S5BCONNECTOR_H

#include <QObject>
#include <QTimer>
#include <memory>

#include "s5bconnection.h"

class SocksClient;
class SocksUDP;

namespace XMPP {

class S5BConnector : public QObject
{
    Q_OBJECT
public:
    class Item;

    explicit S5BConnector(QObject *parent = nullptr);
    ~S5BConnector() override;

    void connectToHosts(
        const Jid &self, const StreamHostList &hosts, const QString &key, bool udp, int timeout);
    SocksClient *takeSocket();
    SocksUDP *takeDatagramChannel();
    StreamHost usedStreamHost() const;
    // A UDP-success message from a stream host.
    void confirmUdp(const Jid &from);
    void stopAll();

signals:
    void result(bool ok);

private slots:
    void item_result(bool ok);
    void t_timeout();

private:
    class Private;
    std::unique_ptr<Private> d;
};

// One attempt at one stream host.
class S5BConnector::Item : public QObject
{
    Q_OBJECT
public:
    Item(const Jid &self, const StreamHost &host, const QString &key, bool udp);
    ~Item() override;

    void start();
    void udpSuccess();
    // Stops the timer and drops the channel and the socket.
    void cleanup();

    SocksClient *client = nullptr;
    SocksUDP *client_udp = nullptr;
    StreamHost host;
    QString key;
    bool udp = false;
    int udp_tries = 0;
    QTimer t;
    Jid jid;

signals:
    void result(bool ok);

private slots:
    void sc_connected();
    void sc_error(int);
    void trySendUDP();

private:
    void success();
};

} // namespace XMPP

#endif
