// SocksServer: a SOCKS5 listener. Each accepted connection becomes a
// server-role SocksClient that the owner takes and answers; with UDP on, the
// same port number also receives SOCKS5 UDP datagrams.
#ifndef SOCKSSERVER_H
#define SOCKSSERVER_H

#include <QHostAddress>
#include <QObject>
#include <memory>

class SocksClient;

class SocksServer : public QObject
{
    Q_OBJECT
public:
    explicit SocksServer(QObject *parent = nullptr);
    ~SocksServer() override;

    bool isActive() const;
    bool listen(quint16 port, bool udp = false);
    void stop();
    int port() const;
    QHostAddress address() const;
    SocksClient *takeIncoming();

    void writeUDP(const QHostAddress &addr, int port, const QByteArray &data);

signals:
    void incomingReady();
    void incomingUDP(const QString &host, int port, const QHostAddress &addr, int sourcePort,
        const QByteArray &data);

private slots:
    void connectionReady(int);
    void connectionError();
    void sn_activated();

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif
