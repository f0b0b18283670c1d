// SocksUDP: the datagram end of a SOCKS5 UDP association. Each payload goes to
// the relay wrapped in the SOCKS5 UDP header; datagrams from the relay are
// reported as received, header included.
#ifndef SOCKSUDP_H
#define SOCKSUDP_H

#include <QHostAddress>
#include <QObject>
#include <memory>

class SocksClient;

class SocksUDP : public QObject
{
    Q_OBJECT
public:
    ~SocksUDP() override;

    void change(const QString &host, int port);
    void write(const QByteArray &data);

signals:
    void packetReady(const QByteArray &data);

private slots:
    void sn_activated();

private:
    friend class SocksClient;
    SocksUDP(SocksClient *sc, const QString &host, int port, const QHostAddress &routeAddr,
        int routePort);

    class Private;
    std::unique_ptr<Private> d;
};

#endif
