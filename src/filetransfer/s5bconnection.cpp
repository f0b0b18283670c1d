// One SOCKS5 bytestream. The negotiation belongs to the manager and its item;
// the connection keeps the link they hand over and reports its events.
#include "s5bconnection.h"

#include <QPointer>
#include <QTimer>

#include "s5bmanager.h"
#include "socksclient.h"
#include "socksudp.h"
#include "trace.h"

namespace XMPP {

namespace {

// Carries one bytestream from request or offer to an open link and back to idle. An outgoing
// stream starts in connectToJid, an incoming one in holdForAccept followed by accept; both then
// wait until the manager calls attachLink with a socket or failWith with a code. From then on the
// socket's signals are passed on under this object's own state, and datagrams are packed and
// unpacked with a four-byte port header. Each way out runs through reset, which also releases the
// connection from the manager.
int liveCount = 0;
// Only goes up, unlike the count, so a number in the trace stays with one connection.
int nextSerial = 0;

} // namespace

class S5BConnection::Private
{
public:
    // A connection may outlive its manager (its owner is the caller).
    QPointer<S5BManager> m;
    // Owned here once attached; it can outlast the Active state, until reset(true) or another
    // socket replaces it.
    SocksClient *sc = nullptr;
    SocksUDP *su = nullptr;
    int state = Idle;
    Jid peer;
    QString sid;
    bool incoming = false;
    // Events found in attachLink that still wait for doPending.
    bool notifyRead = false;
    bool notifyClose = false;
    int id = 0;
    S5BRequest req;
    Jid proxy;
    Mode mode = Stream;
    QList<S5BDatagram> dglist;
};

S5BConnection::S5BConnection(S5BManager *m, QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    d->m = m;
    d->id = nextSerial++;
    ++liveCount;
    trace(QString::asprintf("S5BConnection[%d]: constructing, count=%d, %p\n", d->id, liveCount,
        static_cast<void *>(this)));
    reset(false);
}

S5BConnection::~S5BConnection()
{
    reset(true);
    --liveCount;
    trace(QString::asprintf("S5BConnection[%d]: destructing, count=%d\n", d->id, liveCount));
}

// With clear false the socket and the queued datagrams survive, so data that arrived before a
// close can still be read. The proxy, the mode and the request are kept in both cases.
void S5BConnection::reset(bool clear)
{
    if (d->m)
        d->m->releaseConnection(this);
    // The channel belongs to the socket's object tree: it goes first.
    delete d->su;
    d->su = nullptr;
    if (clear) {
        delete d->sc;
        d->sc = nullptr;
        d->dglist.clear();
    }
    d->state = Idle;
    d->peer = Jid();
    d->sid = QString();
    d->incoming = false;
    // A doPending call already scheduled finds both flags down and does nothing.
    d->notifyRead = false;
    d->notifyClose = false;
}

Jid S5BConnection::proxy() const
{
    return d->proxy;
}

// Survives the reset at the start of connectToJid, which is why it can be set beforehand.
void S5BConnection::setProxy(const Jid &proxy)
{
    d->proxy = proxy;
}

void S5BConnection::connectToJid(const Jid &peer, const QString &sid, Mode m)
{
    // Runs before the stream id is checked, so even a refused call ends the previous stream and
    // leaves the state Idle.
    reset(true);
    if (!d->m || !d->m->isAcceptableSID(peer, sid))
        return;
    d->peer = peer;
    d->sid = sid;
    d->state = Requesting;
    d->mode = m;
    trace(QString::asprintf("S5BConnection[%d]: connecting %s [%s]\n", d->id,
        qPrintable(d->peer.full()), qPrintable(d->sid)));
    d->m->registerOutgoing(this);
}

void S5BConnection::accept()
{
    if (d->state != WaitingForAccept || !d->m)
        return;
    // Changed before the manager is called, so a second accept does nothing.
    d->state = Connecting;
    trace(QString::asprintf("S5BConnection[%d]: accepting %s [%s]\n", d->id,
        qPrintable(d->peer.full()), qPrintable(d->sid)));
    d->m->acceptConnection(this);
}

void S5BConnection::close()
{
    if (d->state == Idle)
        return;
    // Only an offer still waiting is rejected. While Requesting or Connecting, the release inside
    // reset is all the manager is told.
    if (d->state == WaitingForAccept) {
        if (d->m)
            d->m->rejectConnection(this);
    } else if (d->state == Active) {
        d->sc->close();
    }
    trace(QString::asprintf("S5BConnection[%d]: closing %s [%s]\n", d->id,
        qPrintable(d->peer.full()), qPrintable(d->sid)));
    reset(false);
}

int S5BConnection::state() const
{
    return d->state;
}

Jid S5BConnection::peer() const
{
    return d->peer;
}

QString S5BConnection::sid() const
{
    return d->sid;
}

bool S5BConnection::isIncoming() const
{
    return d->incoming;
}

S5BConnection::Mode S5BConnection::mode() const
{
    return d->mode;
}

S5BManager *S5BConnection::manager() const
{
    return d->m;
}

const S5BRequest &S5BConnection::request() const
{
    return d->req;
}

bool S5BConnection::isOpen() const
{
    return d->state == Active;
}

void S5BConnection::write(const QByteArray &buf)
{
    if (d->state == Active && d->mode == Stream && d->sc)
        d->sc->write(buf);
}

QByteArray S5BConnection::read(int bytes)
{
    // The state is not checked, so bytes left in the socket after a close remain readable.
    return d->sc ? d->sc->read(bytes) : QByteArray();
}

int S5BConnection::bytesAvailable() const
{
    return d->sc ? d->sc->bytesAvailable() : 0;
}

int S5BConnection::bytesToWrite() const
{
    return d->state == Active && d->sc ? d->sc->bytesToWrite() : 0;
}

void S5BConnection::holdForAccept(const S5BRequest &r)
{
    d->state = WaitingForAccept;
    d->incoming = true;
    d->req = r;
    d->peer = r.from;
    d->sid = r.sid;
    d->mode = r.udp ? Datagram : Stream;
}

void S5BConnection::attachLink(SocksClient *sc, SocksUDP *su)
{
    // The same socket may be attached again and must then not be deleted.
    if (d->sc != sc) {
        delete d->su;
        d->su = nullptr;
        delete d->sc;
    }
    d->sc = sc;
    // Detached from its former parent, so that only this connection decides when it is deleted.
    sc->setParent(nullptr);
    connect(sc, &ByteStream::connectionClosed, this, &S5BConnection::sc_connectionClosed);
    connect(sc, &ByteStream::delayedCloseFinished, this, &S5BConnection::sc_delayedCloseFinished);
    connect(sc, &ByteStream::readyRead, this, &S5BConnection::sc_readyRead);
    connect(sc, &ByteStream::bytesWritten, this, &S5BConnection::sc_bytesWritten);
    connect(sc, &ByteStream::error, this, &S5BConnection::sc_error);

    if (su) {
        d->su = su;
        connect(su, &SocksUDP::packetReady, this, &S5BConnection::su_packetReady);
    }

    d->state = Active;
    trace(QString::asprintf("S5BConnection[%d]: %s [%s] <<< success >>>\n", d->id,
        qPrintable(d->peer.full()), qPrintable(d->sid)));

    // The socket may have bytes or its close waiting already: those are
    // reported after connected(), from the event loop.
    if (sc->bytesAvailable()) {
        trace(QString::asprintf("Stream has %d bytes in it.\n", sc->bytesAvailable()));
        d->notifyRead = true;
    }
    if (!sc->isOpen()) {
        trace(QStringLiteral("Stream was closed before S5B request finished?"));
        d->notifyClose = true;
    }
    if (d->notifyRead || d->notifyClose)
        QTimer::singleShot(0, this, &S5BConnection::doPending);
    emit connected();
}

// The reset comes before the signal, so a slot sees an idle connection and may start a new one.
// Codes other than 0 to 3 emit nothing.
void S5BConnection::failWith(int code)
{
    reset(true);
    if (code == 0)
        emit error(ErrRefused);
    else if (code == 1 || code == 2)
        emit error(ErrConnect);
    else if (code == 3)
        emit error(ErrProxy);
}

void S5BConnection::doPending()
{
    if (d->notifyRead) {
        // Scheduled before the read is reported; the next round finds only the close flag and
        // delivers the close.
        if (d->notifyClose)
            QTimer::singleShot(0, this, &S5BConnection::doPending);
        sc_readyRead();
    } else if (d->notifyClose) {
        sc_connectionClosed();
    }
}

void S5BConnection::sc_connectionClosed()
{
    // The pending read is delivered first, then the close.
    if (d->notifyRead) {
        trace(QStringLiteral("closed while pending read"));
        d->notifyClose = true;
        return;
    }
    d->notifyClose = false;
    reset(false);
    emit connectionClosed();
}

void S5BConnection::sc_delayedCloseFinished()
{
    emit delayedCloseFinished();
}

void S5BConnection::sc_readyRead()
{
    d->notifyRead = false;
    if (d->mode == Datagram) {
        // The TCP link of a datagram stream carries nothing for us.
        d->sc->read();
        return;
    }
    emit readyRead();
}

void S5BConnection::sc_bytesWritten(int x)
{
    emit bytesWritten(x);
}

void S5BConnection::sc_error(int)
{
    // Keeps the socket, which is still emitting this signal.
    reset(false);
    emit error(ErrSocket);
}

void S5BConnection::su_packetReady(const QByteArray &buf)
{
    if (buf.size() < 4)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(buf.constData());
    // High byte first: 0x01 0x02 gives 1 * 256 + 2 = 258. The unsigned pointer keeps bytes above
    // 0x7f from turning negative.
    const int source = (p[0] << 8) | p[1];
    const int dest = (p[2] << 8) | p[3];
    d->dglist += S5BDatagram(source, dest, buf.mid(4));
    emit datagramReady();
}

void S5BConnection::sendDatagram(const S5BDatagram &dg)
{
    QByteArray buf;
    buf.reserve(4 + dg.data().size());
    // The same layout su_packetReady reads. Only the low 16 bits of a port are sent.
    buf += char((dg.sourcePort() >> 8) & 0xff);
    buf += char(dg.sourcePort() & 0xff);
    buf += char((dg.destPort() >> 8) & 0xff);
    buf += char(dg.destPort() & 0xff);
    buf += dg.data();
    if (d->su)
        d->su->write(buf);
    else if (d->m)
        d->m->sendDatagramViaServer(this, buf);
}

// An empty queue gives a default datagram with both ports 0, so check pendingDatagramCount first.
S5BDatagram S5BConnection::takeDatagram()
{
    return d->dglist.isEmpty() ? S5BDatagram() : d->dglist.takeFirst();
}

int S5BConnection::pendingDatagramCount() const
{
    return d->dglist.size();
}

} // namespace XMPP
