// BSocket: the ByteStream over one TCP connection. It connects to a host name
// after its own lookup, to the best target of an SRV lookup, or adopts an
// already connected descriptor.
#ifndef BSOCKET_H
#define BSOCKET_H

#include "bytestream.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <memory>

class BSocket : public ByteStream
{
    Q_OBJECT
public:
    enum State { Idle, HostLookup, Connecting, Connected, Closing };

    // Sent data left unacknowledged this long ends a connection as a network
    // error (TCP_USER_TIMEOUT), so a dead link or a frozen peer is noticed
    // by the next write (keep-alives included) instead of the kernel's
    // retransmission limit of about 15 minutes.
    static constexpr int DefaultUserTimeoutMs = 90000;
    // The value every connection made from now on gets: DefaultUserTimeoutMs,
    // or TOVI_TCP_USER_TIMEOUT_MS from the environment (1 to 3600000 ms; read
    // once, for tests that cut a link and must not wait minutes).
    static int userTimeout();

    explicit BSocket(QObject *parent = nullptr);
    ~BSocket() override;

    void connectToHost(const QString &host, quint16 port);
    void connectToServer(const QString &server, const QString &service);
    int socket() const;
    void setSocket(int descriptor);
    int state() const;

    bool isOpen() const override;
    void close() override;
    using ByteStream::write;
    void write(const QByteArray &data) override;
    QByteArray read(int bytes = 0) override;
    int bytesAvailable() const override;
    int bytesToWrite() const override;

    // A null address or 0 without a socket.
    QHostAddress localAddress() const;
    quint16 localPort() const;
    QHostAddress peerAddress() const;
    quint16 peerPort() const;

signals:
    void hostFound();
    void connected();

private slots:
    void qs_hostFound();
    void qs_connected();
    void qs_closed();
    void qs_readyRead();
    void qs_bytesWritten(qint64);
    void qs_error(QAbstractSocket::SocketError);
    void srv_done();
    void ndns_done();
    void do_connect();

private:
    void reset(bool clear = false);
    void ensureSocket();
    void applyUserTimeout();

    class Private;
    std::unique_ptr<Private> d;
};

#endif
