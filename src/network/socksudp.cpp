// Only datagrams whose source address is the relay's are reported: anyone who
// can reach the local port could otherwise inject data into the association.
#include "socksudp.h"
#include "socksclient.h"
#include "socksclient_p.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>

namespace {

// Compares addresses with IPv4-mapped IPv6 forms folded to IPv4.
bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

} // namespace

class SocksUDP::Private
{
public:
    QUdpSocket sd;
    SocksClient *sc = nullptr;
    QHostAddress routeAddr;
    int routePort = 0;
    QString host;
    int port = 0;
};

SocksUDP::SocksUDP(
    SocksClient *sc, const QString &host, int port, const QHostAddress &routeAddr, int routePort)
    : QObject(sc)
    , d(new Private)
{
    d->sc = sc;
    d->host = host;
    d->port = port;
    d->routeAddr = routeAddr;
    d->routePort = routePort;
    d->sd.setProxy(QNetworkProxy::NoProxy);
    d->sd.bind(
        QHostAddress(routeAddr.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                           : QHostAddress::AnyIPv4),
        0);
    connect(&d->sd, &QUdpSocket::readyRead, this, &SocksUDP::sn_activated);
}

SocksUDP::~SocksUDP() = default;

void SocksUDP::change(const QString &host, int port)
{
    d->host = host;
    d->port = port;
}

void SocksUDP::write(const QByteArray &data)
{
    d->sd.writeDatagram(Socks::makeUdpDatagram(d->host, quint16(d->port), data), d->routeAddr,
        quint16(d->routePort));
}

void SocksUDP::sn_activated()
{
    QPointer<SocksUDP> self(this);
    // Bounded: readyRead is not repeated for datagrams left unread.
    for (int n = 0; n < 1024 && self && d->sd.hasPendingDatagrams(); ++n) {
        QByteArray buf(8192, Qt::Uninitialized);
        QHostAddress from;
        const qint64 got = d->sd.readDatagram(buf.data(), buf.size(), &from);
        if (got < 0)
            break;
        if (!sameAddress(from, d->routeAddr))
            continue;
        buf.truncate(int(got));
        emit packetReady(buf);
    }
    if (self && d->sd.hasPendingDatagrams())
        QTimer::singleShot(0, this, &SocksUDP::sn_activated);
}
