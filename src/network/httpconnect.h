// HttpConnect: a ByteStream through an HTTP proxy's CONNECT tunnel. From the
// proxy's 200 reply on, bytes pass through unchanged.
#ifndef HTTPCONNECT_H
#define HTTPCONNECT_H

#include "bytestream.h"

#include <memory>

// Gives a connection made through a proxy the ByteStream interface: connectToHost() takes the
// proxy's address and the target's together. Socket events come in through the private sock_
// slots, and connected() is the signal added to those of the base class.
class HttpConnect : public ByteStream
{
    Q_OBJECT
public:
    enum Error {
        // The values are ByteStream's own, so a code compares equal through either enum.
        // HttpHeader::refusal() looks these names up in the class it is given.
        ErrConnectionRefused = ErrRefused,
        ErrHostNotFound = ByteStream::ErrHostNotFound,
        ErrProxyConnect = ByteStream::ErrProxyConnect,
        ErrProxyNeg = ByteStream::ErrProxyNeg,
        ErrProxyAuth = ByteStream::ErrProxyAuth
    };

    explicit HttpConnect(QObject *parent = nullptr);
    ~HttpConnect() override;

    void setAuth(const QString &user, const QString &pass = QString());
    void connectToHost(const QString &proxyHost, int proxyPort, const QString &host, int port);

    bool isOpen() const override;
    void close() override;
    void write(const QByteArray &data) override;
    QByteArray read(int bytes = 0) override;
    int bytesAvailable() const override;
    int bytesToWrite() const override;

signals:
    void connected();

private slots:
    void sock_connected();
    void sock_connectionClosed();
    void sock_delayedCloseFinished();
    void sock_readyRead();
    void sock_bytesWritten(int);
    void sock_error(int);

private:
    class Private;
    std::unique_ptr<Private> d;

    void reset(bool clear = false);
    void fail(int code);
};

#endif
