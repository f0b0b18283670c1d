// HttpPoll: a ByteStream carried over HTTP polling (XEP-0025): each exchange is
// one HTTP/1.0 POST with the connection id, a key of a one-way key chain and
// the bytes to send; the reply body holds the bytes received. HttpProxyPost is
// the one POST underneath, straight to the web server or through a proxy; it
// has no other user, so the two share this header.
#ifndef HTTPPOLL_H
#define HTTPPOLL_H

#include "bytestream.h"

#include <memory>

class HttpPoll : public ByteStream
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

    explicit HttpPoll(QObject *parent = nullptr);
    ~HttpPoll() override;

    void setAuth(const QString &user, const QString &pass = QString());
    void connectToUrl(const QString &url);
    void connectToHost(const QString &proxyHost, int proxyPort, const QString &url);

    int pollIntervalSeconds() const;
    void setPollInterval(int seconds);

    bool isOpen() const override;
    void close() override;

    // The key chain: chainKey(0) is the seed, chainKey(n) the Base64 SHA-1 of
    // chainKey(n - 1) in Latin-1.
    static QString chainKey(int n, const QString &seed);
    static QByteArray buildRequestBody(
        const QString &ident, const QString &key, const QString &newKey, const QByteArray &block);

signals:
    void connected();
    void syncStarted();
    void syncFinished();

protected:
    int tryWrite() override;

private slots:
    void http_result();
    void http_error(int);
    void do_sync();

private:
    class Private;
    std::unique_ptr<Private> d;

    void reset(bool clear = false);
    void newKeyChain();
    QString takeKey(bool *last);
};

class HttpProxyPost : public QObject
{
    Q_OBJECT
public:
    enum Error {
        ErrConnectionRefused,
        ErrHostNotFound,
        ErrSocket,
        ErrProxyConnect,
        ErrProxyNeg,
        ErrProxyAuth
    };

    // A longer reply body is an invalid reply (ErrProxyNeg).
    static constexpr int MaxBodyBytes = 16 * 1024 * 1024;

    explicit HttpProxyPost(QObject *parent = nullptr);
    ~HttpProxyPost() override;

    void setProxyAuth(const QString &user, const QString &pass);
    bool isBusy() const;
    void abort();
    void sendPost(const QString &host, int port, const QString &url, const QByteArray &data,
        bool asProxy = true);
    QByteArray replyBody() const;
    QString replyHeader(const QString &name) const;

signals:
    void result();
    void error(int);

private slots:
    void sock_connected();
    void sock_connectionClosed();
    void sock_readyRead();
    void sock_error(int);

private:
    class Private;
    std::unique_ptr<Private> d;

    void reset(bool clear = false);
    void fail(int code);
    // false once the reply has failed and the request was reset
    bool processData(const QByteArray &block);
};

#endif
