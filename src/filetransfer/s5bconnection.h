// XMPP::S5BConnection: one SOCKS5 bytestream with a peer as the rest of the
// system sees it. The manager and its negotiation item do the work and hand
// it a connected SOCKS5 link; the connection only keeps its state and socket.
// In datagram mode it also carries datagrams with virtual ports.
#ifndef XMPP_S5BCONNECTION_H
#define XMPP_S5BCONNECTION_H

#include <QList>
#include <QObject>
#include <memory>

#include "bytestream.h"
#include "jid.h"

class SocksClient;
class SocksUDP;

namespace XMPP {

class S5BManager;

// A SOCKS5 stream host: the own addresses, a peer's, or a proxy.
class StreamHost
{
public:
    StreamHost() = default;

    const Jid &jid() const { return j; }
    const QString &host() const { return h; }
    int port() const { return p; }
    bool isProxy() const { return proxy; }
    void setJid(const Jid &jid) { j = jid; }
    void setHost(const QString &host) { h = host; }
    void setPort(int port) { p = port; }
    void setIsProxy(bool b) { proxy = b; }

private:
    Jid j;
    QString h;
    int p = -1;
    bool proxy = false;
};

// In offer order.
typedef QList<StreamHost> StreamHostList;

// One incoming stream-host offer.
class S5BRequest
{
public:
    Jid from;
    QString id;
    QString sid;
    StreamHostList hosts;
    bool fast = false;
    bool udp = false;
};

// One datagram of the datagram mode, with its virtual ports.
class S5BDatagram
{
public:
    S5BDatagram() = default;
    S5BDatagram(int source, int dest, const QByteArray &data)
        : src(source)
        , dst(dest)
        , buf(data)
    {
    }

    int sourcePort() const { return src; }
    int destPort() const { return dst; }
    const QByteArray &data() const { return buf; }

private:
    int src = 0;
    int dst = 0;
    QByteArray buf;
};

class S5BConnection : public ByteStream
{
    Q_OBJECT
public:
    enum Mode { Stream, Datagram };
    // The bytestream error codes, shared with the file transfer.
    enum Error { ErrRefused, ErrConnect, ErrProxy, ErrSocket };
    enum State { Idle, Requesting, Connecting, WaitingForAccept, Active };

    explicit S5BConnection(S5BManager *m, QObject *parent = nullptr);
    ~S5BConnection() override;

    // The SOCKS5 proxy (a JID) to use or offer; set before connectToJid or
    // accept. An invalid JID means none.
    Jid proxy() const;
    void setProxy(const Jid &proxy);

    // Starts an outgoing bytestream. Does nothing (and emits nothing) when
    // the stream id is already in use with that peer in either direction.
    void connectToJid(const Jid &peer, const QString &sid, Mode m = Stream);
    // Accepts an incoming bytestream (only while waiting for accept).
    void accept();

    int state() const;
    Jid peer() const;
    QString sid() const;
    bool isIncoming() const;
    Mode mode() const;
    S5BManager *manager() const;

    bool isOpen() const override;
    void close() override;
    void write(const QByteArray &data) override;
    QByteArray read(int bytes = 0) override;
    int bytesAvailable() const override;
    int bytesToWrite() const override;
    using ByteStream::write;

    // Datagram mode.
    void sendDatagram(const S5BDatagram &d);
    S5BDatagram takeDatagram();
    int pendingDatagramCount() const;

signals:
    void proxyQuery();
    void proxyResult(bool ok);
    void requesting();
    void accepted();
    void tryingHosts(const StreamHostList &hosts);
    void proxyConnect();
    void waitingForActivation();
    void connected();
    void datagramReady();

private slots:
    void doPending();
    void sc_connectionClosed();
    void sc_delayedCloseFinished();
    void sc_readyRead();
    void sc_bytesWritten(int);
    void sc_error(int);
    void su_packetReady(const QByteArray &buf);

private:
    friend class S5BManager;
    // Called by the manager for a peer's offer, when its negotiation has
    // produced a link, and when it failed with an item code.
    void holdForAccept(const S5BRequest &r);
    void attachLink(SocksClient *sc, SocksUDP *su);
    void failWith(int code);
    const S5BRequest &request() const;
    void reset(bool clear);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

using XMPP::StreamHostList;

Q_DECLARE_METATYPE(XMPP::StreamHost)

#endif
