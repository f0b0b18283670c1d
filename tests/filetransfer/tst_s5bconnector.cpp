// The stream-host connector on loopback: attempts run side by side, the first
// granted link wins, refusals only end their own attempt, and hosts that never
// answer end with the time-out.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <memory>

#include "s5bconnector.h"
#include "socksclient.h"
#include "socksserver.h"

using namespace XMPP;

namespace {

// Has the 40 hex digits of a destination key, but its value is free: the host below grants any
// name and only records it for comparison.
const QString Key = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// A SOCKS5 stream host that grants the key (after a delay) and keeps the link.
struct GrantingHost : QObject
{
    SocksServer serv;
    int delayMs = 0;
    QString requested;
    // Owns the link from the connect request on, so it stays open as long as the host object does.
    std::unique_ptr<SocksClient> peer;
    explicit GrantingHost(int delay = 0)
        : delayMs(delay)
    {
        serv.listen(0);
        connect(&serv, &SocksServer::incomingReady, this, [this] {
            SocksClient *c = serv.takeIncoming();
            connect(c, &SocksClient::incomingMethods, c,
                [c](int) { c->chooseMethod(SocksClient::AuthNone); });
            connect(
                c, &SocksClient::incomingConnectRequest, this, [this, c](const QString &h, int) {
                    requested = h;
                    // Even with a delay of 0 the grant waits for the event loop, so peer is set
                    // before the other side learns of it. With c as context the timer is dropped
                    // if the link goes first.
                    QTimer::singleShot(delayMs, c, [c] { c->grantConnect(); });
                    peer.reset(c);
                });
        });
    }
    StreamHost host(const QString &jid) const
    {
        StreamHost h;
        h.setJid(Jid(jid));
        h.setHost(QStringLiteral("127.0.0.1"));
        h.setPort(serv.port());
        return h;
    }
};

// Borrows a free port just long enough to learn its number. Once s is gone nothing listens there,
// so a connection is refused at once.
StreamHost closedHost(const QString &jid)
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    StreamHost h;
    h.setJid(Jid(jid));
    h.setHost(QStringLiteral("127.0.0.1"));
    h.setPort(s.serverPort());
    return h; // closed again when s goes
}

} // namespace

class TestS5BConnector : public QObject
{
    Q_OBJECT

private slots:
    void firstGrantWins()
    {
        // The 2 s delay lets both closed hosts refuse long before the grant; a connector that gave
        // up at the first refusal would report failure here.
        GrantingHost good(2000);
        S5BConnector conn;
        QSignalSpy res(&conn, &S5BConnector::result);
        conn.connectToHosts(Jid("me@example.com/r"),
            { closedHost("a@x"), good.host("good@x/r"), closedHost("b@x") }, Key, false, 30);
        QTRY_COMPARE_WITH_TIMEOUT(res.count(), 1, 5000);
        QVERIFY(res.at(0).at(0).toBool());
        QCOMPARE(good.requested, Key);
        QCOMPARE(conn.usedStreamHost().jid().full(), QString("good@x/r"));
        std::unique_ptr<SocksClient> sc(conn.takeSocket());
        QVERIFY(sc && sc->isOpen());
        // The socket is handed out once, with its ownership; a second call gets null.
        QVERIFY(!conn.takeSocket());
        sc->write("hi");
        QTRY_COMPARE(good.peer->bytesAvailable(), 2);
        // Gives a late second result time to show up before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(res.count(), 1);
    }

    void allRefuse()
    {
        S5BConnector conn;
        QSignalSpy res(&conn, &S5BConnector::result);
        QElapsedTimer t;
        t.start();
        conn.connectToHosts(Jid("me@example.com/r"),
            { closedHost("a@x"), closedHost("b@x"), closedHost("c@x") }, Key, false, 30);
        QTRY_COMPARE_WITH_TIMEOUT(res.count(), 1, 5000);
        QVERIFY(!res.at(0).at(0).toBool());
        // The failure comes with the last refusal and doesn't wait for the 30 s time-out.
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(!conn.takeSocket());
    }

    // Hosts that take the connection and never speak.
    void silentHostsTimeOut()
    {
        QTcpServer silent;
        // The system completes the TCP connection by itself, so the attempts get a link on which
        // no SOCKS answer follows.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        StreamHost h;
        h.setJid(Jid("silent@x"));
        h.setHost("127.0.0.1");
        h.setPort(silent.serverPort());
        S5BConnector conn;
        QSignalSpy res(&conn, &S5BConnector::result);
        QElapsedTimer t;
        t.start();
        // The last argument is the time-out in seconds. The same host twice gives two attempts
        // that both stay pending until then.
        conn.connectToHosts(Jid("me@example.com/r"), { h, h }, Key, false, 2);
        QTRY_COMPARE_WITH_TIMEOUT(res.count(), 1, 5000);
        QVERIFY(!res.at(0).at(0).toBool());
        // Allows 100 ms of timer tolerance below the 2 s.
        QVERIFY(t.elapsed() >= 1900);
    }
};

QTEST_GUILESS_MAIN(TestS5BConnector)
#include "tst_s5bconnector.moc"
