// Every slot that emits holds a SafeDeleteLock on the socket's SafeDelete, so
// a receiver may close, reconnect or delete the BSocket during the signal: a
// dropped socket is only deleted on a later turn of the event loop, and
// nothing of this object is touched after an emit.
// On a remote close the bytes the socket still holds move to the base read
// buffer, so data received before the close can still be read.
#include "bsocket.h"

#include "ndns.h"
#include "safedelete.h"
#include "srvresolver.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

int userTimeoutFromEnvironment()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TOVI_TCP_USER_TIMEOUT_MS", &ok);
    return ok && ms > 0 && ms <= 3600000 ? ms : BSocket::DefaultUserTimeoutMs;
}

} // namespace

class BSocket::Private
{
public:
    QTcpSocket *qsock = nullptr;
    int state = Idle;
    NDns ndns;
    SrvResolver srv;
    QString host;
    quint16 port = 0;
    SafeDelete sd;
};

BSocket::BSocket(QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    connect(&d->ndns, &NDns::resultsReady, this, &BSocket::ndns_done);
    connect(&d->srv, &SrvResolver::resultsReady, this, &BSocket::srv_done);
    reset();
}

BSocket::~BSocket()
{
    reset(true);
}

void BSocket::reset(bool clear)
{
    if (d->qsock) {
        disconnect(d->qsock, nullptr, this, nullptr);
        if (!clear && d->qsock->isOpen() && d->qsock->isReadable())
            appendRead(d->qsock->readAll());
        d->sd.deleteLater(d->qsock);
        d->qsock = nullptr;
    } else if (clear) {
        clearReadBuffer();
    }

    if (d->srv.isBusy())
        d->srv.stop();
    if (d->ndns.isBusy())
        d->ndns.stop();

    d->state = Idle;
}

void BSocket::ensureSocket()
{
    if (d->qsock)
        return;
    d->qsock = new QTcpSocket;
    d->qsock->setProxy(QNetworkProxy::NoProxy);
    d->qsock->setReadBufferSize(65536);
    connect(d->qsock, &QAbstractSocket::hostFound, this, &BSocket::qs_hostFound);
    connect(d->qsock, &QAbstractSocket::connected, this, &BSocket::qs_connected);
    connect(d->qsock, &QAbstractSocket::disconnected, this, &BSocket::qs_closed);
    connect(d->qsock, &QIODevice::readyRead, this, &BSocket::qs_readyRead);
    connect(d->qsock, &QIODevice::bytesWritten, this, &BSocket::qs_bytesWritten);
    connect(d->qsock, &QAbstractSocket::errorOccurred, this, &BSocket::qs_error);
}

void BSocket::connectToHost(const QString &host, quint16 port)
{
    reset(true);
    d->host = host;
    d->port = port;
    d->state = HostLookup;
    d->ndns.resolve(host);
}

void BSocket::connectToServer(const QString &server, const QString &service)
{
    reset(true);
    d->state = HostLookup;
    d->srv.resolve(server, service, QStringLiteral("tcp"));
}

int BSocket::userTimeout()
{
    static const int ms = userTimeoutFromEnvironment();
    return ms;
}

void BSocket::applyUserTimeout()
{
#ifdef TCP_USER_TIMEOUT
    const int fd = socket();
    const unsigned int ms = unsigned(userTimeout());
    if (fd != -1)
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#endif
}

int BSocket::socket() const
{
    return d->qsock ? int(d->qsock->socketDescriptor()) : -1;
}

void BSocket::setSocket(int descriptor)
{
    reset(true);
    ensureSocket();
    d->state = Connected;
    d->qsock->setSocketDescriptor(
        descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
}

int BSocket::state() const
{
    return d->state;
}

bool BSocket::isOpen() const
{
    return d->state == Connected;
}

void BSocket::close()
{
    if (d->state == Idle)
        return;
    if (d->qsock) {
        d->qsock->close();
        d->state = Closing;
        if (d->qsock->bytesToWrite() > 0)
            return; // disconnected() finishes it in qs_closed()
    }
    reset();
}

void BSocket::write(const QByteArray &data)
{
    if (d->state != Connected || !d->qsock)
        return;
    d->qsock->write(data);
}

QByteArray BSocket::read(int bytes)
{
    if (!d->qsock)
        return ByteStream::read(bytes);
    // readAll() makes a 16 KiB buffer for every read however little arrived,
    // and the caller keeps it: ask for what is there.
    if (bytes <= 0)
        bytes = int(d->qsock->bytesAvailable());
    if (bytes <= 0)
        return QByteArray();
    return d->qsock->read(bytes);
}

int BSocket::bytesAvailable() const
{
    if (d->qsock)
        return int(d->qsock->bytesAvailable());
    return ByteStream::bytesAvailable();
}

int BSocket::bytesToWrite() const
{
    if (!d->qsock)
        return 0;
    return int(d->qsock->bytesToWrite());
}

QHostAddress BSocket::localAddress() const
{
    return d->qsock ? d->qsock->localAddress() : QHostAddress();
}

quint16 BSocket::localPort() const
{
    return d->qsock ? d->qsock->localPort() : 0;
}

QHostAddress BSocket::peerAddress() const
{
    return d->qsock ? d->qsock->peerAddress() : QHostAddress();
}

quint16 BSocket::peerPort() const
{
    return d->qsock ? d->qsock->peerPort() : 0;
}

void BSocket::qs_hostFound() { }

void BSocket::qs_connected()
{
    d->state = Connected;
    applyUserTimeout();
    SafeDeleteLock s(&d->sd);
    emit connected();
}

void BSocket::qs_closed()
{
    if (d->state != Closing)
        return; // a close by the peer arrives as the remote-host-closed error
    SafeDeleteLock s(&d->sd);
    reset();
    emit delayedCloseFinished();
}

void BSocket::qs_readyRead()
{
    SafeDeleteLock s(&d->sd);
    emit readyRead();
}

void BSocket::qs_bytesWritten(qint64 x)
{
    SafeDeleteLock s(&d->sd);
    emit bytesWritten(int(x));
}

void BSocket::qs_error(QAbstractSocket::SocketError x)
{
    SafeDeleteLock s(&d->sd);
    if (x == QAbstractSocket::RemoteHostClosedError) {
        reset();
        emit connectionClosed();
        return;
    }

    // An SRV target that cannot be reached: move on to the next one.
    if (d->state == HostLookup
        && (x == QAbstractSocket::ConnectionRefusedError
            || x == QAbstractSocket::HostNotFoundError)) {
        d->srv.tryNextTarget();
        return;
    }

    reset();
    if (x == QAbstractSocket::ConnectionRefusedError)
        emit error(ErrRefused);
    else if (x == QAbstractSocket::HostNotFoundError)
        emit error(ErrHostNotFound);
    else
        emit error(ErrOther);
}

void BSocket::srv_done()
{
    SafeDeleteLock s(&d->sd);
    if (d->srv.hasFailed()) {
        emit error(ErrHostNotFound);
        return;
    }
    d->host = d->srv.foundAddress().toString();
    d->port = d->srv.foundPort();
    do_connect();
}

void BSocket::ndns_done()
{
    SafeDeleteLock s(&d->sd);
    if (d->ndns.result().isNull()) {
        emit error(ErrHostNotFound);
        return;
    }
    d->host = d->ndns.resultText();
    d->state = Connecting;
    do_connect();
}

void BSocket::do_connect()
{
    ensureSocket();
    d->qsock->connectToHost(d->host, d->port, QIODevice::ReadWrite);
}
