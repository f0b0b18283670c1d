#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include "servsock.h"
#include "socksclient.h"
#include "socksclient_p.h"
#include "socksserver.h"
#include "socksudp.h"
#include "testbed.h"

Q_DECLARE_METATYPE(QHostAddress)

namespace {

QByteArray port16(int p)
{
    QByteArray a;
    a.append(char(p >> 8));
    a.append(char(p & 0xff));
    return a;
}

// The owner side of a served connection: answers every step as configured and
// plays a one-reply HTTP server once the tunnel is granted.
class Owner : public QObject
{
public:
    SocksClient *c = nullptr;
    int methods = -1;
    QString user, pass, host;
    int port = -1;
    bool grantAuth = true;
    bool deny = false;
    QByteArray got;

    explicit Owner(SocksClient *client)
        : c(client)
    {
        connect(c, &SocksClient::incomingMethods, this, [this](int m) {
            methods = m;
            c->chooseMethod(
                m & SocksClient::AuthUsername ? SocksClient::AuthUsername : SocksClient::AuthNone);
        });
        connect(c, &SocksClient::incomingAuth, this, [this](const QString &u, const QString &p) {
            user = u;
            pass = p;
            c->authGrant(grantAuth);
        });
        connect(c, &SocksClient::incomingConnectRequest, this, [this](const QString &h, int p) {
            host = h;
            port = p;
            if (deny)
                c->requestDeny();
            else
                c->grantConnect();
        });
        connect(c, &ByteStream::readyRead, this, [this] {
            got += c->read();
            if (got.contains("\r\n\r\n"))
                c->write("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nserved");
        });
    }
};

// Runs curl through our server; returns its exit code and standard output.
int curl(const QStringList &args, QByteArray *out)
{
    QProcess p;
    p.start("/usr/bin/curl", QStringList { "-s", "--max-time", "5" } + args);
    if (!p.waitForStarted(5000))
        return -1;
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 10000)
        QTest::qWait(5);
    *out = p.readAllStandardOutput();
    return p.exitCode();
}

} // namespace

class tst_SocksServer : public QObject
{
    Q_OBJECT
private slots:
    void servSockPort();
    void listenFailsWithNothingLeftOpen();
    void takeIncomingOrder();
    void serverNegotiation_data();
    void serverNegotiation();
    void pendingBytesBounded();
    void curlAsClient_data();
    void curlAsClient();
    void incomingUdp_data();
    void incomingUdp();
    void writeUdp();
    void socksUdp();
};

void tst_SocksServer::servSockPort()
{
    ServSock s;
    QCOMPARE(s.port(), -1);
    QVERIFY(!s.isActive());
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    QVERIFY(!s.listen(holder.serverPort()));
    QCOMPARE(s.port(), -1);
    QVERIFY(s.listen(0));
    QVERIFY(s.port() > 0);
    s.stop();
    QCOMPARE(s.port(), -1);
}

void tst_SocksServer::listenFailsWithNothingLeftOpen()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    SocksServer s;
    QVERIFY(!s.listen(holder.localPort(), true));
    QVERIFY(!s.isActive());
    QCOMPARE(s.port(), -1);
    QVERIFY(s.listen(0, false));
    QVERIFY(s.isActive());
}

void tst_SocksServer::takeIncomingOrder()
{
    SocksServer s;
    QVERIFY(s.listen(0));
    QCOMPARE(s.takeIncoming(), nullptr);
    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, quint16(s.port()));
    QVERIFY(a.waitForConnected(3000));
    QSignalSpy ready(&s, &SocksServer::incomingReady);
    QTRY_COMPARE(ready.size(), 1);
    b.connectToHost(QHostAddress::LocalHost, quint16(s.port()));
    QVERIFY(b.waitForConnected(3000));
    QTRY_COMPARE(ready.size(), 2);
    SocksClient *first = s.takeIncoming();
    SocksClient *second = s.takeIncoming();
    QVERIFY(first && second && first->isIncoming());
    QCOMPARE(first->peerPort(), a.localPort());
    QCOMPARE(second->peerPort(), b.localPort());
    QCOMPARE(s.takeIncoming(), nullptr);
}

// Raw offers and requests from a plain socket: what the owner hears and what
// the peer gets back.
void tst_SocksServer::serverNegotiation_data()
{
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<int>("error"); // -1 none
    QTest::addColumn<QString>("host"); // requested, when granted
    QTest::addColumn<QByteArray>("reply"); // what the peer receives

    const QByteArray noAuth("\x05\x01\x00", 3);
    QTest::newRow("connect-by-name")
        << noAuth + QByteArray("\x05\x01\x00\x03\x04host", 9) + port16(80) << -1 << "host"
        << QByteArray("\x05\x00\x05\x00\x00\x03\x04host", 11) + port16(80);
    QTest::newRow("connect-by-ipv4")
        << noAuth + QByteArray("\x05\x01\x00\x01\x0a\x00\x00\x01", 8) + port16(80) << -1
        << "10.0.0.1" << QByteArray("\x05\x00\x05\x00\x00\x01\x0a\x00\x00\x01", 10) + port16(80);
    QTest::newRow("17-methods") << QByteArray("\x05\x11", 2) + QByteArray(17, '\0') << 13 << ""
                                << QByteArray();
    QTest::newRow("version-4") << QByteArray("\x04\x01\x00", 3) << 13 << "" << QByteArray();
    // An unknown address type is denied, never read on as a port and data.
    QTest::newRow("unknown-address-type")
        << noAuth + QByteArray("\x05\x01\x00\x07\x00\x50GET", 9) << -1 << ""
        << QByteArray("\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0", 12);
    QTest::newRow("bind-command-denied")
        << noAuth + QByteArray("\x05\x02\x00\x01\x0a\x00\x00\x01", 8) + port16(80) << -1 << ""
        << QByteArray("\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0", 12);
}

void tst_SocksServer::serverNegotiation()
{
    QFETCH(QByteArray, send);
    QFETCH(int, error);
    QFETCH(QString, host);
    QFETCH(QByteArray, reply);

    SocksServer s;
    QVERIFY(s.listen(0));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, quint16(s.port()));
    QVERIFY(peer.waitForConnected(3000));
    QSignalSpy ready(&s, &SocksServer::incomingReady);
    QTRY_COMPARE(ready.size(), 1);
    SocksClient *c = s.takeIncoming();
    QSignalSpy err(c, &ByteStream::error);
    Owner owner(c);
    peer.write(send);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) {
        QTest::qWait(10);
        got += peer.readAll();
    }
    QCOMPARE(err.isEmpty() ? -1 : err.first().first().toInt(), error);
    QCOMPARE(owner.host, host);
    if (!reply.isEmpty())
        QCOMPARE(got, reply);
    QCOMPARE(c->isOpen(), !host.isEmpty());
}

// A peer that keeps sending while its connection waits to be taken, or while
// the owner has not answered, is dropped instead of buffered without end.
void tst_SocksServer::pendingBytesBounded()
{
    const QByteArray flood(SocksClient::MaxPendingBytes + 1, 'x');
    SocksServer s;
    QVERIFY(s.listen(0));
    QSignalSpy ready(&s, &SocksServer::incomingReady);

    QTcpSocket waiting; // never taken
    waiting.connectToHost(QHostAddress::LocalHost, quint16(s.port()));
    QVERIFY(waiting.waitForConnected(3000));
    QTRY_COMPARE(ready.size(), 1);
    waiting.write(flood);
    QTRY_COMPARE(waiting.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(s.takeIncoming(), nullptr);

    QTcpSocket unanswered; // taken, but its offer is not answered
    unanswered.connectToHost(QHostAddress::LocalHost, quint16(s.port()));
    QVERIFY(unanswered.waitForConnected(3000));
    QTRY_COMPARE(ready.size(), 2);
    SocksClient *c = s.takeIncoming();
    QVERIFY(c);
    QSignalSpy offers(c, &SocksClient::incomingMethods);
    QSignalSpy err(c, &ByteStream::error);
    unanswered.write(QByteArray("\x05\x01\x00", 3) + flood);
    QTRY_COMPARE(err.size(), 1);
    QCOMPARE(err.first().first().toInt(), int(SocksClient::ErrProxyNeg));
    QCOMPARE(offers.size(), 1);
    QTRY_COMPARE(unanswered.state(), QAbstractSocket::UnconnectedState);
    delete c;
}

// curl drives the server role over the real SOCKS5 wire, with and without
// RFC 1929 credentials.
void tst_SocksServer::curlAsClient_data()
{
    QTest::addColumn<QString>("proxyUrl");
    QTest::addColumn<bool>("grantAuth");
    QTest::addColumn<bool>("deny");
    QTest::addColumn<bool>("served");

    QTest::newRow("no-auth") << "socks5h://127.0.0.1:%1" << true << false << true;
    QTest::newRow("user-pass") << "socks5h://carol:p%C3%A4ss@127.0.0.1:%1" << true << false << true;
    QTest::newRow("auth-refused") << "socks5h://carol:wrong@127.0.0.1:%1" << false << false
                                  << false;
    QTest::newRow("request-denied") << "socks5h://127.0.0.1:%1" << true << true << false;
}

void tst_SocksServer::curlAsClient()
{
    QFETCH(QString, proxyUrl);
    QFETCH(bool, grantAuth);
    QFETCH(bool, deny);
    QFETCH(bool, served);

    SocksServer s;
    QVERIFY(s.listen(0));
    std::unique_ptr<Owner> owner;
    connect(&s, &SocksServer::incomingReady, this, [&] {
        owner.reset(new Owner(s.takeIncoming()));
        owner->grantAuth = grantAuth;
        owner->deny = deny;
    });
    QByteArray out;
    const int rc = curl({ "-x", proxyUrl.arg(s.port()), "http://target.example:8080/x" }, &out);
    QVERIFY(owner);
    QCOMPARE(rc == 0, served);
    QCOMPARE(owner->host, QString(grantAuth ? "target.example" : ""));
    if (proxyUrl.contains('@')) {
        QCOMPARE(owner->user, QString("carol"));
        QVERIFY(owner->methods & SocksClient::AuthUsername);
    }
    if (served) {
        QCOMPARE(out, QByteArray("served"));
        QCOMPARE(owner->port, 8080);
        QVERIFY(owner->got.startsWith("GET /x HTTP/1.1\r\n"));
        if (proxyUrl.contains('@'))
            QCOMPARE(owner->pass, QString::fromUtf8("p\xc3\xa4ss"));
    }
}

void tst_SocksServer::incomingUdp_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("payloadSize");

    QTest::newRow("ipv4") << QByteArray("\0\0\0\x01\x0a\0\0\x02", 8) + port16(9) + "abc" << true
                          << "10.0.0.2" << 9 << 3;
    QTest::newRow("name") << QByteArray("\0\0\0\x03\x03"
                                        "abc",
                                 8)
            + port16(0) + "xyz"
                          << true << "abc" << 0 << 3;
    QByteArray v6("\0\0\0\x04", 4);
    v6 += QByteArray(15, '\0') + '\x01';
    QTest::newRow("ipv6") << v6 + port16(7) << true << "::1" << 7 << 0;
    QTest::newRow("unknown-type") << QByteArray("\0\0\0\x09\x00\x07hello", 11) << false << "" << 0
                                  << 0;
    QTest::newRow("short-name") << QByteArray("\0\0\0\x03\x05"
                                              "ab",
        7) << false << "" << 0 << 0;
    QTest::newRow("too-short") << QByteArray("\0\0\0", 3) << false << "" << 0 << 0;
    QTest::newRow("9000-bytes-cut-to-8192") << QByteArray("\0\0\0\x03\x01"
                                                          "a",
                                                   6)
            + port16(1) + QByteArray(9000 - 8, 'p')
                                            << true << "a" << 1 << 8192 - 8;
}

void tst_SocksServer::incomingUdp()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, delivered);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, payloadSize);

    qRegisterMetaType<QHostAddress>();
    SocksServer s;
    QVERIFY(s.listen(0, true));
    QSignalSpy udp(&s, &SocksServer::incomingUDP);
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress(QHostAddress::LocalHost), 0));
    sender.writeDatagram(datagram, QHostAddress::LocalHost, quint16(s.port()));
    // A valid marker datagram after it proves the first one was handled.
    sender.writeDatagram(
        QByteArray("\0\0\0\x03\x01m", 6) + port16(1), QHostAddress::LocalHost, quint16(s.port()));
    QTRY_COMPARE(udp.size(), delivered ? 2 : 1);
    if (!delivered)
        return;
    const QList<QVariant> a = udp.first();
    QCOMPARE(a.at(0).toString(), host);
    QCOMPARE(a.at(1).toInt(), port);
    QVERIFY(a.at(2).value<QHostAddress>().isEqual(
        QHostAddress::LocalHost, QHostAddress::TolerantConversion));
    QCOMPARE(a.at(3).toInt(), int(sender.localPort()));
    QCOMPARE(a.at(4).toByteArray().size(), payloadSize);
}

void tst_SocksServer::writeUdp()
{
    SocksServer s;
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    s.writeUDP(QHostAddress::LocalHost, peer.localPort(), "lost"); // no device yet: nothing
    QVERIFY(s.listen(0, true));
    s.writeUDP(QHostAddress::LocalHost, peer.localPort(), "hello");
    QTRY_VERIFY(peer.hasPendingDatagrams());
    QByteArray buf(64, '\0');
    QCOMPARE(peer.readDatagram(buf.data(), buf.size()), qint64(5));
    QCOMPARE(buf.left(5), QByteArray("hello"));
    QVERIFY(!peer.hasPendingDatagrams());
}

// The datagram end of an association: the header it writes, datagrams queued
// before the event loop runs, and a stranger's datagram.
void tst_SocksServer::socksUdp()
{
    QUdpSocket relay;
    QVERIFY(relay.bind(QHostAddress(QHostAddress::LocalHost), 0));
    SocksClient client;
    SocksUDP *u = client.createUDP("abc", 0, QHostAddress::LocalHost, relay.localPort());
    QCOMPARE(u->parent(), &client);
    u->write("xyz");
    QTRY_VERIFY(relay.hasPendingDatagrams());
    QByteArray buf(100, '\0');
    QHostAddress from;
    quint16 fromPort = 0;
    const qint64 n = relay.readDatagram(buf.data(), buf.size(), &from, &fromPort);
    QCOMPARE(buf.left(int(n)),
        QByteArray("\0\0\0\x03\x03"
                   "abc\0\0xyz",
            13));

    u->change("de", 513);
    u->write("");
    QTRY_VERIFY(relay.hasPendingDatagrams());
    const qint64 n2 = relay.readDatagram(buf.data(), buf.size());
    QCOMPARE(buf.left(int(n2)),
        QByteArray("\0\0\0\x03\x02"
                   "de\x02\x01",
            9));

    QSignalSpy packets(u, &SocksUDP::packetReady);
    // From an address that is not the relay's: dropped.
    QUdpSocket stranger;
    QVERIFY(stranger.bind(QHostAddress("127.0.0.2"), 0));
    stranger.writeDatagram("spoofed", from, fromPort);
    QVERIFY(stranger.waitForBytesWritten(1000) || true);
    QTest::qWait(50);
    for (const char *p : { "one", "two", "three" })
        relay.writeDatagram(p, from, fromPort);
    QTRY_COMPARE(packets.size(), 3);
    QTest::qWait(50);
    QCOMPARE(packets.size(), 3);
    QCOMPARE(packets.at(0).first().toByteArray(), QByteArray("one"));
    QCOMPARE(packets.at(2).first().toByteArray(), QByteArray("three"));
}

QTEST_GUILESS_MAIN(tst_SocksServer)
#include "tst_socksserver.moc"
