// XMPP::S5BServer: the listening side of SOCKS5 bytestreams. It accepts a
// peer's SOCKS5 connection, waits for its connect request, and hands the
// socket to the first attached manager that negotiates the requested host
// (the stream key).
#ifndef XMPP_S5BSERVER_H
#define XMPP_S5BSERVER_H

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>

class SocksClient;

namespace XMPP {

class S5BManager;

class S5BServer : public QObject
{
    Q_OBJECT
public:
    class Item;

    explicit S5BServer(QObject *parent = nullptr);
    ~S5BServer() override;

    bool isActive() const;
    bool start(int port);
    void stop();
    int port() const;
    void setHostList(const QStringList &);
    QStringList hostList() const;
    QList<S5BManager *> managerList() const;

    void writeDatagramTo(const QHostAddress &addr, int port, const QByteArray &data);

private slots:
    void ss_incomingReady();
    void ss_incomingUDP(const QString &host, int port, const QHostAddress &addr, int sourcePort,
        const QByteArray &data);
    void item_result(bool);

private:
    friend class S5BManager;
    void link(S5BManager *);
    void unlink(S5BManager *);

    class Private;
    std::unique_ptr<Private> d;
};

// One accepted peer until it has asked for a host (or failed).
class S5BServer::Item : public QObject
{
    Q_OBJECT
public:
    explicit Item(SocksClient *c);
    ~Item() override;

    SocksClient *client = nullptr;
    QString host;

signals:
    void result(bool);

private slots:
    void doError();
    void sc_incomingMethods(int m);
    void sc_incomingConnectRequest(const QString &_host, int port);
    void sc_error(int);

private:
    QTimer *expire = nullptr;
};

} // namespace XMPP

#endif
