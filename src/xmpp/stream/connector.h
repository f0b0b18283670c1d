// XMPP::Connector, the route to the server as the client stream sees it, and
// XMPP::AdvancedConnector, its one implementation: a fixed host, the SRV
// targets of "xmpp-client", or the domain itself (5223 with TLS, then 5222).
// The interface and its implementation travel together in this pair.
#ifndef XMPP_CONNECTOR_H
#define XMPP_CONNECTOR_H

#include <QHostAddress>
#include <QObject>
#include <memory>

class ByteStream;

namespace XMPP {

class Connector : public QObject
{
    Q_OBJECT
public:
    explicit Connector(QObject *parent = nullptr);
    ~Connector() override;

    virtual void connectToServer(const QString &server) = 0;
    virtual ByteStream *stream() const = 0;
    virtual void done() = 0;

    bool useSSL() const;
    bool havePeerAddress() const;
    QHostAddress peerAddress() const;
    quint16 peerPort() const;

signals:
    void connected();
    void error();

protected:
    // For the implementation to fill in before it emits connected(), when receivers read useSSL()
    // and the peer address.
    void setUseSSL(bool b);
    void setPeerAddressNone();
    void setPeerAddress(const QHostAddress &addr, quint16 port);

private:
    bool ssl = false;
    bool haveaddr = false;
    QHostAddress addr;
    quint16 port = 0;
};

class AdvancedConnector : public Connector
{
    Q_OBJECT
public:
    // The first value is 0, which errorCode() also returns before any failure, so a code means
    // something only after error(). ErrStream is the one error that follows connected().
    enum Error {
        ErrConnectionRefused,
        ErrHostNotFound,
        ErrProxyConnect,
        ErrProxyNeg,
        ErrProxyAuth,
        ErrStream
    };

    // Proxy settings of the route to the server.
    class Proxy
    {
    public:
        // None connects directly. HttpConnect and HttpPoll skip the SRV lookup; Socks goes through
        // the same lookups as None.
        enum { None, HttpConnect, HttpPoll, Socks };

        int type() const { return t; }
        QString host() const { return v_host; }
        QString url() const { return v_url; }
        int port() const { return v_port; }
        QString user() const { return v_user; }
        QString pass() const { return v_pass; }
        int pollInterval() const { return v_poll; }

        void setHttpConnect(const QString &host, int port);
        // host may be empty, in which case url alone gives the route and port is unused.
        void setHttpPoll(const QString &host, int port, const QString &url);
        void setSocks(const QString &host, int port);
        void setUserPass(const QString &user, const QString &pass);
        void setPollInterval(int secs);

    private:
        int t = None;
        QString v_host;
        QString v_url;
        int v_port = 0;
        QString v_user;
        QString v_pass;
        int v_poll = 30;
    };

    explicit AdvancedConnector(QObject *parent = nullptr);
    ~AdvancedConnector() override;

    void setProxy(const Proxy &proxy);

    // A non-empty host rules out the SRV lookup, the fallback and the probe; polling does not take
    // its route from it.
    void setOptHostPort(const QString &host, quint16 port);
    // Used only when the SRV lookup brings no targets, in place of the domain and its probe.
    void setOptFallbackHostPort(const QString &host, quint16 port);
    void setOptProbe(bool b);
    // Applies to a fixed host or to polling; other routes leave useSSL() to the probe.
    void setOptSSL(bool b);

    void connectToServer(const QString &server) override;
    // Null unless the connector is connected. The connector keeps ownership and done() deletes the
    // stream, so a caller must not hold the pointer past that.
    ByteStream *stream() const override;
    void done() override;

    int errorCode() const;
    void lookUpHost();
    void setStreamPollInterval(int secs);

signals:
    void srvLookup(const QString &server);
    void srvResult(bool success);
    void httpSyncStarted();
    void httpSyncFinished();

private slots:
    void dns_done();
    void srv_done();
    void bs_connected();
    void bs_error(int);
    void http_syncStarted();
    void http_syncFinished();

private:
    void cleanup();
    void connectNextSrvTarget();
    void startConnection();
    void fail(int code);
    void dropStream();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
