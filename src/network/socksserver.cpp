// Accepted clients wait in a list until taken; one that fails first is dropped
// on the event loop, never inside its own error() emission.
#include "socksserver.h"
#include "servsock.h"
#include "socksclient.h"
#include "socksclient_p.h"

#include <QList>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>

// Turns each socket the ServSock accepts into a SocksClient, queues it and emits incomingReady();
// takeIncoming() then hands out the oldest one and schedules its serve(). With UDP on, a
// QUdpSocket bound to the listener's port number feeds parsed datagrams to incomingUDP(), and
// writeUDP() sends from that same socket. listen() begins with stop(), which deletes the UDP
// socket and stops the listener but leaves clients already waiting in the list.
class SocksServer::Private
{
public:
    ServSock serv;
    QList<SocksClient *> incomingConns;
    QUdpSocket *sd = nullptr;
};

SocksServer::SocksServer(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    connect(&d->serv, &ServSock::connectionReady, this, &SocksServer::connectionReady);
}

SocksServer::~SocksServer()
{
    stop();
    // The member is emptied before the deletions, so an error() raised by a dying client finds no
    // entry in connectionError() and is not followed by a deleteLater().
    const QList<SocksClient *> list = d->incomingConns;
    d->incomingConns.clear();
    qDeleteAll(list);
}

bool SocksServer::isActive() const
{
    return d->serv.isActive();
}

bool SocksServer::listen(quint16 port, bool udp)
{
    stop();
    if (!d->serv.listen(port))
        return false;
    if (udp) {
        d->sd = new QUdpSocket(this);
        d->sd->setProxy(QNetworkProxy::NoProxy);
        // The port the listener really got: with port 0 it is chosen by the system.
        if (!d->sd->bind(QHostAddress::AnyIPv4, quint16(d->serv.port()))) {
            // Without its UDP half the listener is given up too, so a false return leaves neither
            // running.
            delete d->sd;
            d->sd = nullptr;
            d->serv.stop();
            return false;
        }
        connect(d->sd, &QUdpSocket::readyRead, this, &SocksServer::sn_activated);
    }
    return true;
}

void SocksServer::stop()
{
    delete d->sd;
    d->sd = nullptr;
    d->serv.stop();
}

int SocksServer::port() const
{
    return d->serv.port();
}

QHostAddress SocksServer::address() const
{
    return d->serv.address();
}

SocksClient *SocksServer::takeIncoming()
{
    if (d->incomingConns.isEmpty())
        return nullptr;
    SocksClient *c = d->incomingConns.takeFirst();
    disconnect(c, &ByteStream::error, this, &SocksServer::connectionError);
    // Serving starts after the caller has connected its own slots.
    QMetaObject::invokeMethod(c, "serve", Qt::QueuedConnection);
    return c;
}

void SocksServer::writeUDP(const QHostAddress &addr, int port, const QByteArray &data)
{
    if (d->sd)
        d->sd->writeDatagram(data, addr, quint16(port));
}

void SocksServer::connectionReady(int s)
{
    auto *c = new SocksClient(s, this);
    connect(c, &ByteStream::error, this, &SocksServer::connectionError);
    d->incomingConns.append(c);
    emit incomingReady();
}

void SocksServer::connectionError()
{
    auto *c = qobject_cast<SocksClient *>(sender());
    // removeOne() fails for a client already taken or already dropped, so a second error() never
    // schedules another deletion.
    if (!c || !d->incomingConns.removeOne(c))
        return;
    c->deleteLater();
}

void SocksServer::sn_activated()
{
    // A slot on incomingUDP() can delete this server or call stop(), so each turn tests self
    // before touching d, and then d->sd.
    QPointer<SocksServer> self(this);
    // Bounded: readyRead is not repeated for datagrams left unread.
    for (int n = 0; n < 1024 && self && d->sd && d->sd->hasPendingDatagrams(); ++n) {
        QByteArray buf(8192, Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 got = d->sd->readDatagram(buf.data(), buf.size(), &from, &fromPort);
        if (got < 0)
            break;
        buf.truncate(int(got));
        QString host;
        quint16 port = 0;
        QByteArray payload;
        if (!Socks::readUdpDatagram(buf, &host, &port, &payload))
            continue;
        emit incomingUDP(host, port, from, fromPort, payload);
    }
    // With 1500 datagrams waiting, 1024 are read now and the rest in a later event loop turn,
    // which lets other events in between.
    if (self && d->sd && d->sd->hasPendingDatagrams())
        QTimer::singleShot(0, this, &SocksServer::sn_activated);
}
