// SocksClient: a ByteStream that speaks SOCKS5 (RFC 1928, username/password of
// RFC 1929). In the client role it negotiates with a proxy and then carries the
// target's bytes; in the server role (made by SocksServer from an accepted
// socket) it reports the peer's offer, credentials and request to its owner and
// answers as the owner decides.
#ifndef SOCKSCLIENT_H
#define SOCKSCLIENT_H

#include "bytestream.h"

#include <QHostAddress>
#include <memory>

class SocksUDP;

class SocksClient : public ByteStream
{
    Q_OBJECT
public:
    enum Error {
        ErrConnectionRefused = ErrRefused,
        ErrHostNotFound = ByteStream::ErrHostNotFound,
        ErrProxyConnect = ByteStream::ErrProxyConnect,
        ErrProxyNeg = ByteStream::ErrProxyNeg,
        ErrProxyAuth = ByteStream::ErrProxyAuth
    };
    enum Method { AuthNone = 0x0001, AuthUsername = 0x0002 };
    enum Request { ReqConnect, ReqUDPAssociate };

    // Server role: what the peer may send before its request is granted (the
    // three records of a handshake take at most 1 KB). More is an error.
    static constexpr int MaxPendingBytes = 64 * 1024;

    explicit SocksClient(QObject *parent = nullptr);
    SocksClient(int descriptor, QObject *parent);
    ~SocksClient() override;

    bool isIncoming() const;

    // client role
    void setAuth(const QString &user, const QString &pass = QString());
    void connectToHost(const QString &proxyHost, int proxyPort, const QString &host, int port,
        bool udpMode = false);

    // server role
    void chooseMethod(int method);
    void authGrant(bool granted);
    void requestDeny();
    void grantConnect();
    void grantUDPAssociate(const QString &relayHost, int relayPort);

    bool isOpen() const override;
    void close() override;
    void write(const QByteArray &data) override;
    QByteArray read(int bytes = 0) override;
    int bytesAvailable() const override;
    int bytesToWrite() const override;

    QHostAddress peerAddress() const;
    quint16 peerPort() const;

    QString udpAddress() const;
    quint16 udpPort() const;
    SocksUDP *createUDP(
        const QString &host, int port, const QHostAddress &routeAddr, int routePort);

signals:
    void connected();
    void incomingMethods(int);
    void incomingAuth(const QString &user, const QString &pass);
    void incomingConnectRequest(const QString &host, int port);
    void incomingUDPAssociateRequest();

private slots:
    void sock_connected();
    void sock_connectionClosed();
    void sock_delayedCloseFinished();
    void sock_readyRead();
    void sock_bytesWritten(int);
    void sock_error(int);
    void serve();

private:
    class Private;
    std::unique_ptr<Private> d;

    void init();
    void resetConnection(bool clear = false);
    void writeToProxy(const QByteArray &block);
    void sendRequest();
    void receiveAsClient(const QByteArray &block);
    void receiveAsServer(const QByteArray &block);
    void continueAsServer();
    void writeReply(unsigned char code, const QString &host, int port);
};

#endif
