#include <QSignalSpy>
#include <QtTest>

#include "scriptedpeer.h"
#include "socksclient.h"
#include "socksclient_p.h"
#include "socksudp.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "waitoutcome.h"

namespace {

QByteArray port16(int p)
{
    QByteArray a;
    a.append(char(p >> 8));
    a.append(char(p & 0xff));
    return a;
}

// Waits for connected() or error(int); returns the error code, -1 for connected.
int outcome(SocksClient &c, int ms = 10000)
{
    return waitOutcome(&c, &SocksClient::connected, &ByteStream::error, ms);
}

QByteArray echoThrough(ByteStream &s, const QByteArray &data)
{
    QByteArray got;
    s.write(data);
    QElapsedTimer t;
    t.start();
    while (got.size() < data.size() && t.elapsed() < 10000) {
        QTest::qWait(5);
        got += s.read();
    }
    return got;
}

} // namespace

class tst_SocksClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void readRequest_data();
    void readRequest();
    void makeRequest_data();
    void makeRequest();

    void clientNegotiation_data();
    void clientNegotiation();
    void proxyUnreachable();
    void deletedInsideSignals_data();
    void deletedInsideSignals();

    void realProxies_data();
    void realProxies();
    void bytesWrittenExcludesNegotiation();
    void credentialsNeverTraced();
    void danteUdpAssociate();

private:
    testbed::Peer *echo = nullptr;
    testbed::Peer *udpEcho = nullptr;
    testbed::Peer *micro = nullptr;
    testbed::Peer *microAuth = nullptr;
    testbed::Peer *dante = nullptr;
    testbed::Peer *danteAuth = nullptr;
};

void tst_SocksClient::initTestCase()
{
    if (!testbed::inNetns())
        return;
    echo = new testbed::Peer({ "echo", "echo" });
    udpEcho = new testbed::Peer({ "proxies", "udp-echo" });
    micro = new testbed::Peer({ "proxies", "microsocks" });
    microAuth
        = new testbed::Peer({ "proxies", "microsocks", "--user", "alice", "--password", "s3cret" });
    dante = new testbed::Peer({ "proxies", "dante" });
    danteAuth = new testbed::Peer({ "proxies", "dante", "--user", "bob", "--password", "hunter2" });
    QVERIFY(echo->ok() && udpEcho->ok() && micro->ok() && microAuth->ok() && dante->ok()
        && danteAuth->ok());
}

void tst_SocksClient::cleanupTestCase()
{
    for (testbed::Peer *p : { echo, udpEcho, micro, microAuth, dante, danteAuth })
        delete p;
}

// Replies and requests, read from a buffer that grows one byte at a time and
// from the whole record at once, with a trailing byte that must stay put.
void tst_SocksClient::readRequest_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("ipv4") << QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + port16(5222) << 1
                          << 1 << "127.0.0.1" << 5222;
    QTest::newRow("name") << QByteArray("\x05\x00\x00\x03\x07", 5) + "example" + port16(80) << 1
                          << 3 << "example" << 80;
    QTest::newRow("empty-name") << QByteArray("\x05\x00\x00\x03\x00", 5) + port16(7) << 1 << 3 << ""
                                << 7;
    QByteArray v6("\x05\x00\x00\x04", 4);
    v6 += QByteArray(15, '\0') + '\x01';
    QTest::newRow("ipv6") << v6 + port16(1) << 1 << 4 << "::1" << 1;
    // An unknown type must not be read as "port at offset 4" followed by data.
    QTest::newRow("unknown-type") << QByteArray("\x05\x00\x00\x05\x12\x34hello", 11) << -1 << 5
                                  << "" << 0;
    QTest::newRow("type-0") << QByteArray("\x05\x00\x00\x00\x00\x00", 6) << -1 << 0 << "" << 0;
}

void tst_SocksClient::readRequest()
{
    QFETCH(QByteArray, record);
    QFETCH(int, result);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);

    for (int n = 0; n < record.size(); ++n) {
        QByteArray buf = record.left(n);
        SPS_CONNREQ s;
        const int r = Socks::readSocksRequest(&buf, &s);
        if (result < 0 && n >= 4) {
            QCOMPARE(r, int(Socks::Malformed));
            continue;
        }
        QCOMPARE(r, int(Socks::Incomplete));
        QCOMPARE(buf, record.left(n)); // nothing consumed
    }
    QByteArray buf = record + 'X';
    SPS_CONNREQ s;
    QCOMPARE(Socks::readSocksRequest(&buf, &s), result);
    if (result < 0)
        return;
    QCOMPARE(buf, QByteArray("X"));
    QCOMPARE(s.address_type, type);
    QCOMPARE(type == 3 ? s.host : s.addr.toString(), host);
    QCOMPARE(int(s.port), port);
}

void tst_SocksClient::makeRequest_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("expected");

    QByteArray v6("\x05\x01\x00\x04", 4);
    v6 += QByteArray(15, '\0') + '\x01' + port16(5222);
    QTest::newRow("ipv6-is-22-bytes") << "::1" << v6;
    QTest::newRow("ipv4") << "10.1.2.3"
                          << QByteArray("\x05\x01\x00\x01\x0a\x01\x02\x03", 8) + port16(5222);
    QTest::newRow("name") << "abc"
                          << QByteArray("\x05\x01\x00\x03\x03"
                                        "abc",
                                 8)
            + port16(5222);
    QTest::newRow("empty-host") << "" << QByteArray("\x05\x01\x00\x01\0\0\0\0\0\0", 10);
    // 254 ASCII bytes and a 2-byte character: cut before the character.
    const QString longName = QString(254, 'a') + QChar(0xe4);
    QTest::newRow("cut-at-character")
        << longName
        << QByteArray("\x05\x01\x00\x03", 4) + char(254) + QByteArray(254, 'a') + port16(5222);
}

void tst_SocksClient::makeRequest()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, expected);
    QCOMPARE(Socks::makeSocksRequest(0x01, host, 5222), expected);
}

// The client role against a scripted proxy whose whole answer is ready after
// the method offer: every step must parse from one read and from single bytes.
void tst_SocksClient::clientNegotiation_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("byteByByte");
    QTest::addColumn<bool>("withUser");
    QTest::addColumn<int>("result"); // -1 connected, else the error code
    QTest::addColumn<QByteArray>("data");

    const QByteArray ok = QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + port16(1080);
    const QByteArray okName = QByteArray("\x05\x00\x00\x03\x04host", 9) + port16(1080);
    for (bool bytes : { false, true }) {
        const char *m = bytes ? "/bytes" : "/whole";
        auto row = [&](const char *name) { return &QTest::newRow(qPrintable(QString(name) + m)); };
        *row("no-auth-then-data") << QByteArray("\x05\x00", 2) + ok + "early" << bytes << false
                                  << -1 << QByteArray("early");
        *row("name-reply") << QByteArray("\x05\x00", 2) + okName << bytes << false << -1
                           << QByteArray();
        *row("user-pass") << QByteArray("\x05\x02\x01\x00", 4) + ok << bytes << true << -1
                          << QByteArray();
        *row("auth-refused") << QByteArray("\x05\x02\x01\x01", 4) << bytes << true << 14
                             << QByteArray();
        *row("auth-bad-version") << QByteArray("\x05\x02\x02\x00", 4) << bytes << true << 13
                                 << QByteArray();
        *row("no-acceptable-method")
            << QByteArray("\x05\xff", 2) << bytes << false << 13 << QByteArray();
        *row("bad-version") << QByteArray("\x04\x00", 2) << bytes << false << 13 << QByteArray();
        *row("unknown-method") << QByteArray("\x05\x01", 2) << bytes << false << 13 << QByteArray();
        *row("code-4-host-unreachable") << QByteArray("\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0", 12)
                                        << bytes << false << 11 << QByteArray();
        *row("code-5-refused") << QByteArray("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12) << bytes
                               << false << 10 << QByteArray();
        *row("code-1-failure") << QByteArray("\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0", 12) << bytes
                               << false << 13 << QByteArray();
        *row("unknown-address-type") << QByteArray("\x05\x00\x05\x00\x00\x09\x00\x50"
                                                   "data",
            12) << bytes << false << 13
                                     << QByteArray();
    }
}

void tst_SocksClient::clientNegotiation()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, byteByByte);
    QFETCH(bool, withUser);
    QFETCH(int, result);
    QFETCH(QByteArray, data);

    ScriptedPeer peer;
    peer.reply = script;
    peer.trigger = 4;
    peer.byteByByte = byteByByte;
    SocksClient c;
    if (withUser)
        c.setAuth("alice", "pw");
    QSignalSpy ready(&c, &ByteStream::readyRead);
    QSignalSpy err(&c, &ByteStream::error);
    c.connectToHost("127.0.0.1", peer.port(), "target.example", 5222);
    QCOMPARE(outcome(c), result);
    QCOMPARE(c.isOpen(), result == -1);
    if (!data.isEmpty()) {
        QByteArray got;
        QTRY_COMPARE((got += c.read()), data);
    } else {
        QTest::qWait(20);
        QCOMPARE(c.bytesAvailable(), 0);
    }
    QVERIFY(err.size() <= 1);
    QVERIFY(peer.received.startsWith(QByteArray("\x05\x02\x00\x02", 4)));
    if (withUser)
        QVERIFY(peer.received.contains(QByteArray("\x01\x05"
                                                  "alice\x02pw",
            10)));
}

void tst_SocksClient::proxyUnreachable()
{
    quint16 closedPort;
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        closedPort = s.serverPort();
    }
    SocksClient c;
    c.connectToHost("127.0.0.1", closedPort, "x", 1);
    QCOMPARE(outcome(c), 12);

    // The proxy hangs up in the middle of the negotiation.
    ScriptedPeer peer;
    peer.reply = QByteArray("\x05\x00", 2);
    peer.trigger = 4;
    peer.closeAfter = true;
    c.connectToHost("127.0.0.1", peer.port(), "x", 1);
    QCOMPARE(outcome(c), 13);
}

// The connector deletes the stream inside connected() and error(int).
void tst_SocksClient::deletedInsideSignals_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("onConnected");
    QTest::newRow("in-connected-with-trailing-data") << QByteArray(
        "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01"
        "data",
        16) << true;
    QTest::newRow("in-error") << QByteArray("\x05\xff", 2) << false;
    QTest::newRow("in-error-on-close") << QByteArray("\x05\x00", 2) << false;
}

void tst_SocksClient::deletedInsideSignals()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, onConnected);
    ScriptedPeer peer;
    peer.reply = script;
    peer.trigger = 4;
    peer.closeAfter = !onConnected;
    checkDeletedInsideSignal<SocksClient>(this, peer, onConnected);
}

void tst_SocksClient::realProxies_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<int>("result");

    QTest::newRow("microsocks") << "micro"
                                << ""
                                << "" << -1;
    QTest::newRow("microsocks-user") << "microAuth"
                                     << "alice"
                                     << "s3cret" << -1;
    QTest::newRow("microsocks-wrong-password") << "microAuth"
                                               << "alice"
                                               << "nope" << 14;
    // It picks username/password from the offer; empty credentials are refused.
    QTest::newRow("microsocks-no-credentials") << "microAuth"
                                               << ""
                                               << "" << 14;
    QTest::newRow("dante") << "dante"
                           << ""
                           << "" << -1;
    QTest::newRow("dante-user") << "danteAuth"
                                << "bob"
                                << "hunter2" << -1;
    QTest::newRow("dante-wrong-password") << "danteAuth"
                                          << "bob"
                                          << "nope" << 14;
}

void tst_SocksClient::realProxies()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, proxy);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(int, result);

    testbed::Peer *p = proxy == "micro" ? micro
        : proxy == "microAuth"          ? microAuth
        : proxy == "dante"              ? dante
                                        : danteAuth;
    SocksClient c;
    if (!user.isEmpty())
        c.setAuth(user, pass);
    c.connectToHost("127.0.0.1", p->port(), "127.0.0.1", echo->port());
    QCOMPARE(outcome(c), result);
    if (result != -1)
        return;
    QCOMPARE(echoThrough(c, "ping through socks\n"), QByteArray("ping through socks\n"));
    c.close();
}

void tst_SocksClient::bytesWrittenExcludesNegotiation()
{
    TESTBED_REQUIRE_NETNS();
    SocksClient c;
    c.setAuth("alice", "s3cret");
    QSignalSpy written(&c, &ByteStream::bytesWritten);
    c.connectToHost("127.0.0.1", microAuth->port(), "127.0.0.1", echo->port());
    QCOMPARE(outcome(c), -1);
    QCOMPARE(written.size(), 0);
    QCOMPARE(echoThrough(c, "12345"), QByteArray("12345"));
    int total = 0;
    for (const QList<QVariant> &args : written)
        total += args.first().toInt();
    QCOMPARE(total, 5);
}

void tst_SocksClient::credentialsNeverTraced()
{
    TESTBED_REQUIRE_NETNS();
    QByteArray out;
    {
        StdoutCapture capture;
        SocksClient c;
        c.setAuth("alice", "s3cret");
        c.connectToHost("127.0.0.1", microAuth->port(), "127.0.0.1", echo->port());
        const int r = outcome(c);
        out = capture.text();
        QCOMPARE(r, -1);
    }
    QVERIFY(out.contains("SocksClient: Authenticating [Username] ..."));
    QVERIFY(!out.contains("s3cret"));
    QVERIFY(!out.contains("alice"));
}

// UDP ASSOCIATE with dante and a datagram round trip through its relay.
void tst_SocksClient::danteUdpAssociate()
{
    TESTBED_REQUIRE_NETNS();
    SocksClient c;
    c.connectToHost("127.0.0.1", dante->port(), "127.0.0.1", 0, true);
    QCOMPARE(outcome(c), -1);
    QVERIFY(c.udpPort() != 0);
    // Data writes are dropped on the control connection of an association.
    c.write("ignored");
    QCOMPARE(c.bytesToWrite(), 0);

    QHostAddress relay(c.udpAddress());
    if (relay.isNull() || relay == QHostAddress::AnyIPv4)
        relay = c.peerAddress();
    SocksUDP *udp = c.createUDP("127.0.0.1", udpEcho->port(), relay, c.udpPort());
    QSignalSpy packets(udp, &SocksUDP::packetReady);
    udp->write("datagram one");
    QTRY_COMPARE_WITH_TIMEOUT(packets.size(), 1, 5000);
    QByteArray got = packets.first().first().toByteArray();
    QString host;
    quint16 port = 0;
    QByteArray payload;
    QVERIFY(Socks::readUdpDatagram(got, &host, &port, &payload));
    QCOMPARE(payload, QByteArray("datagram one"));
    QCOMPARE(int(port), udpEcho->port());
}

QTEST_GUILESS_MAIN(tst_SocksClient)
#include "tst_socksclient.moc"
