// The connector's proxy routes: the proxy settings value, the route each proxy
// type takes, and the error map, against real proxies, our polling server and
// scripted proxies where a reply must be exact.
#include <QSignalSpy>
#include <QtTest>

#include "connector.h"
#include "httpconnect.h"
#include "httppoll.h"
#include "scriptedpeer.h"
#include "socksclient.h"
#include "testbed.h"
#include "waitoutcome.h"

using XMPP::AdvancedConnector;

namespace {

// -1 for connected(), else the connector's error code.
int outcome(AdvancedConnector &c, int ms = 10000)
{
    // Success is -1 because 0 is a real error code, ErrConnectionRefused. Negative results pass
    // through unchanged; the others are replaced by errorCode(), read once the wait is over.
    const int r = waitOutcome(&c, &XMPP::Connector::connected, &XMPP::Connector::error, ms);
    return r >= 0 ? c.errorCode() : r;
}

} // namespace

class tst_ConnectorProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void proxyValue();
    void httpConnectRoute_data();
    void httpConnectRoute();
    void errorMap_data();
    void errorMap();
    void noAlternativeAfterProxyFailure_data();
    void noAlternativeAfterProxyFailure();
    void socksThroughDante();
    void httpPoll();
    void httpPollProxyAuth();
    void optionsIgnoredWhileConnecting();

private:
    testbed::Peer *dns = nullptr;
    testbed::Peer *echo = nullptr;
    testbed::Peer *dante = nullptr;
    testbed::Peer *squid = nullptr;
    testbed::Peer *poll = nullptr;
};

void tst_ConnectorProxy::initTestCase()
{
    // A plain return, not TESTBED_REQUIRE_NETNS(): the scripted tests still run without the peers.
    if (!testbed::inNetns())
        return;
    // Two SRV targets, a with priority 0 and b with 5, give noAlternativeAfterProxyFailure() a
    // next target to move on to or to leave alone.
    dns = new testbed::Peer(
        { "dns", "--srv", "_xmpp-client._tcp.example.test,a.example.test,5222,0,0", "--srv",
            "_xmpp-client._tcp.example.test,b.example.test,5222,5,0", "--host",
            "a.example.test,127.0.0.1", "--host", "b.example.test,127.0.0.1", "--resolv" });
    echo = new testbed::Peer({ "echo", "echo" });
    dante = new testbed::Peer({ "proxies", "dante" });
    // Started with a login: httpPoll() supplies it, httpPollProxyAuth() leaves it out and expects
    // to be turned away.
    squid = new testbed::Peer({ "proxies", "squid", "--user", "alice", "--password", "s3cret" });
    poll = new testbed::Peer({ "pollserver" });
    QVERIFY(dns->ok() && echo->ok() && dante->ok() && squid->ok() && poll->ok());
}

void tst_ConnectorProxy::cleanupTestCase()
{
    delete poll;
    delete squid;
    delete dante;
    delete echo;
    delete dns; // last: it holds the resolv.conf mount
}

void tst_ConnectorProxy::proxyValue()
{
    AdvancedConnector::Proxy p;
    QCOMPARE(p.type(), int(AdvancedConnector::Proxy::None));
    QCOMPARE(p.pollInterval(), 30);
    QCOMPARE(p.port(), 0);
    p.setHttpPoll("proxy", 3128, "http://poll.example/");
    p.setUserPass("u", "p");
    p.setPollInterval(5);
    AdvancedConnector::Proxy copy = p;
    QCOMPARE(copy.type(), int(AdvancedConnector::Proxy::HttpPoll));
    QCOMPARE(copy.host(), QString("proxy"));
    QCOMPARE(copy.port(), 3128);
    QCOMPARE(copy.url(), QString("http://poll.example/"));
    QCOMPARE(copy.user(), QString("u"));
    QCOMPARE(copy.pass(), QString("p"));
    QCOMPARE(copy.pollInterval(), 5);
    // Changing the type keeps the login: the user set for HttpPoll is still there after setSocks()
    // and setHttpConnect().
    p.setSocks("s", 1080);
    QCOMPARE(p.type(), int(AdvancedConnector::Proxy::Socks));
    p.setHttpConnect("h", 8080);
    QCOMPARE(p.type(), int(AdvancedConnector::Proxy::HttpConnect));
    QCOMPARE(p.user(), QString("u"));
}

// HTTP CONNECT: no SRV lookup, no name lookup; the tunnel names the domain in
// its ASCII form on 5222, or the fixed target.
void tst_ConnectorProxy::httpConnectRoute_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("fixedHost");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<QByteArray>("requestLine");

    QTest::newRow("domain-with-srv-records")
        << "example.test"
        << "" << false << QByteArray("CONNECT example.test:5222 HTTP/1.0");
    // The literal is split because a \x escape takes every hex digit that follows: unsplit, the c
    // of cher would be read into \xbc.
    QTest::newRow("idn-domain") << QString::fromUtf8("b\xc3\xbc"
                                                     "cher.example")
                                << "" << false
                                << QByteArray("CONNECT xn--bcher-kva.example:5222 HTTP/1.0");
    // Port 5223 in this request line comes from setOptHostPort() in the test body, so the two
    // change together.
    QTest::newRow("fixed-target-ssl")
        << "example.test"
        << "xmpp.example.test" << true << QByteArray("CONNECT xmpp.example.test:5223 HTTP/1.0");
}

void tst_ConnectorProxy::httpConnectRoute()
{
    QFETCH(QString, domain);
    QFETCH(QString, fixedHost);
    QFETCH(bool, ssl);
    QFETCH(QByteArray, requestLine);

    ScriptedPeer proxy;
    proxy.reply = "HTTP/1.0 200 Connection established\r\n\r\n";
    // Waits for the blank line that ends an HTTP request head, so the request line has arrived in
    // full before the reply goes out.
    proxy.triggerText = "\r\n\r\n";
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setHttpConnect("127.0.0.1", proxy.port());
    c.setProxy(p);
    if (!fixedHost.isEmpty()) {
        c.setOptHostPort(fixedHost, 5223);
        c.setOptSSL(ssl);
    }
    QSignalSpy srv(&c, &AdvancedConnector::srvLookup);
    c.connectToServer(domain);
    QCOMPARE(outcome(c), -1);
    QCOMPARE(srv.size(), 0);
    QVERIFY2(proxy.received.startsWith(requestLine + "\r\n"), proxy.received.constData());
    QCOMPARE(c.useSSL(), ssl);
    // The socket's far end is the proxy, and its address is not passed off as the server's.
    QVERIFY(!c.havePeerAddress());
    QVERIFY(qobject_cast<HttpConnect *>(c.stream()));
}

// Stream codes through a proxy: refused and host-not-found as without one,
// everything else a proxy failure.
void tst_ConnectorProxy::errorMap_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("script"); // empty: the proxy cannot be reached
    QTest::addColumn<int>("code");

    const int http = AdvancedConnector::Proxy::HttpConnect;
    const int socks = AdvancedConnector::Proxy::Socks;
    QTest::newRow("http-503-refused") << http << QByteArray("HTTP/1.0 503 Unavailable\r\n\r\n")
                                      << int(AdvancedConnector::ErrConnectionRefused);
    QTest::newRow("http-404-host-not-found")
        << http << QByteArray("HTTP/1.0 404 No\r\n\r\n") << int(AdvancedConnector::ErrHostNotFound);
    QTest::newRow("http-403-negotiation")
        << http << QByteArray("HTTP/1.0 403 No\r\n\r\n") << int(AdvancedConnector::ErrProxyNeg);
    QTest::newRow("http-407-auth")
        << http << QByteArray("HTTP/1.0 407 Auth\r\n\r\n") << int(AdvancedConnector::ErrProxyAuth);
    QTest::newRow("http-unreachable")
        << http << QByteArray() << int(AdvancedConnector::ErrProxyConnect);
    // Both SOCKS5 replies in one string: 05 02 chooses the user and password method, 01 01 answers
    // the login with a status other than 0, a failure.
    QTest::newRow("socks-auth") << socks << QByteArray("\x05\x02\x01\x01", 4)
                                << int(AdvancedConnector::ErrProxyAuth);
    QTest::newRow("socks-no-method")
        << socks << QByteArray("\x05\xff", 2) << int(AdvancedConnector::ErrProxyNeg);
    QTest::newRow("socks-unreachable")
        << socks << QByteArray() << int(AdvancedConnector::ErrProxyConnect);
}

void tst_ConnectorProxy::errorMap()
{
    QFETCH(int, type);
    QFETCH(QByteArray, script);
    QFETCH(int, code);

    ScriptedPeer proxy;
    proxy.reply = script;
    // An HTTP request head ends in a blank line that can be waited for; the SOCKS greeting has no
    // such text, so the peer goes by trigger.
    proxy.trigger = type == AdvancedConnector::Proxy::Socks ? 4 : 1;
    if (type == AdvancedConnector::Proxy::HttpConnect)
        proxy.triggerText = "\r\n\r\n";
    // For an empty script the connector is sent to a closed port, so the ScriptedPeer takes no
    // part in the unreachable rows.
    const int port = script.isEmpty() ? closedPort() : proxy.port();
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    if (type == AdvancedConnector::Proxy::Socks)
        p.setSocks("127.0.0.1", port);
    else
        p.setHttpConnect("127.0.0.1", port);
    // A login has to be set for the socks-auth row, whose reply chooses the user and password
    // method.
    p.setUserPass("alice", "pw");
    c.setProxy(p);
    // A fixed numeric target spares the SOCKS rows an SRV or address lookup, so they need no DNS
    // peer.
    c.setOptHostPort("127.0.0.1", 5222);
    c.connectToServer("example.test");
    QCOMPARE(outcome(c), code);
    QCOMPARE(c.stream(), nullptr);
}

// SOCKS5 keeps the SRV route: a proxy failure ends it at the first target, a
// refused target moves on to the next.
void tst_ConnectorProxy::noAlternativeAfterProxyFailure_data()
{
    QTest::addColumn<QByteArray>("script");
    // How many connections the proxy must have seen: 1 if the failure ends the route at a, 2 if b
    // is tried too.
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("code");
    QTest::newRow("auth-failure-stops")
        << QByteArray("\x05\x02\x01\x01", 4) << 1 << int(AdvancedConnector::ErrProxyAuth);
    QTest::newRow("negotiation-failure-stops")
        << QByteArray("\x05\x07", 2) << 1 << int(AdvancedConnector::ErrProxyNeg);
    // No login asked for (05 00), then a connect reply of 10 bytes with code 05, connection
    // refused: 2 + 10 = 12. The length is spelled out because a plain C string would end at the
    // first zero byte, leaving 1 byte.
    QTest::newRow("refused-target-tries-next") << QByteArray("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0",
        12) << 2 << int(AdvancedConnector::ErrConnectionRefused);
}

void tst_ConnectorProxy::noAlternativeAfterProxyFailure()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QByteArray, script);
    QFETCH(int, attempts);
    QFETCH(int, code);

    ScriptedPeer proxy;
    proxy.reply = script;
    proxy.trigger = 4;
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setSocks("127.0.0.1", proxy.port());
    p.setUserPass("alice", "pw");
    c.setProxy(p);
    QSignalSpy srv(&c, &AdvancedConnector::srvResult);
    c.connectToServer("example.test");
    QCOMPARE(outcome(c), code);
    QCOMPARE(srv.size(), 1);
    QCOMPARE(srv.first().first().toBool(), true);
    // Leaves time for an unwanted second connection to reach the proxy, which would make accepted
    // 2 where 1 is expected.
    QTest::qWait(50);
    QCOMPARE(proxy.accepted, attempts);
}

void tst_ConnectorProxy::socksThroughDante()
{
    TESTBED_REQUIRE_NETNS();
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setSocks("127.0.0.1", dante->port());
    c.setProxy(p);
    c.setOptHostPort("127.0.0.1", quint16(echo->port()));
    c.connectToServer("example.test");
    QCOMPARE(outcome(c), -1);
    QVERIFY(!c.havePeerAddress());
    QVERIFY(!c.useSSL());
    ByteStream *s = c.stream();
    QVERIFY(qobject_cast<SocksClient *>(s));
    s->write("<stream:stream/>");
    QByteArray got;
    // The macro evaluates its expression again on each try, so got collects an echo that arrives
    // in pieces; a read with nothing new adds nothing.
    QTRY_COMPARE((got += s->read()), QByteArray("<stream:stream/>"));
    c.done();
}

void tst_ConnectorProxy::httpPoll()
{
    TESTBED_REQUIRE_NETNS();
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setHttpPoll(
        "127.0.0.1", squid->port(), QString("http://127.0.0.1:%1/http-poll/").arg(poll->port()));
    p.setUserPass("alice", "s3cret");
    // 7 differs from the default of 30, so finding it in the stream shows that the proxy setting
    // was passed on.
    p.setPollInterval(7);
    c.setProxy(p);
    c.setOptSSL(true);
    QSignalSpy started(&c, &AdvancedConnector::httpSyncStarted);
    QSignalSpy finished(&c, &AdvancedConnector::httpSyncFinished);
    c.connectToServer("example.test");
    QCOMPARE(outcome(c), -1);
    QVERIFY(c.useSSL());
    QVERIFY(!c.havePeerAddress());
    QCOMPARE(started.size(), 1);
    QCOMPARE(finished.size(), 1);
    auto *s = qobject_cast<HttpPoll *>(c.stream());
    QVERIFY(s);
    QCOMPARE(s->pollIntervalSeconds(), 7);
    c.setStreamPollInterval(3);
    QCOMPARE(s->pollIntervalSeconds(), 3);
    s->write("<presence/>");
    QByteArray got;
    QTRY_COMPARE((got += s->read()), QByteArray("<presence/>"));
    // The second request both carried the write and brought the echo back; a separate poll for it
    // would have made three.
    QCOMPARE(started.size(), 2);
    c.done();
}

void tst_ConnectorProxy::httpPollProxyAuth()
{
    TESTBED_REQUIRE_NETNS();
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setHttpPoll(
        "127.0.0.1", squid->port(), QString("http://127.0.0.1:%1/http-poll/").arg(poll->port()));
    c.setProxy(p);
    c.connectToServer("example.test");
    QCOMPARE(outcome(c), int(AdvancedConnector::ErrProxyAuth));
}

void tst_ConnectorProxy::optionsIgnoredWhileConnecting()
{
    ScriptedPeer proxy;
    proxy.reply = "HTTP/1.0 200 OK\r\n\r\n";
    proxy.triggerText = "\r\n\r\n";
    AdvancedConnector c;
    AdvancedConnector::Proxy p;
    p.setHttpConnect("127.0.0.1", proxy.port());
    c.setProxy(p);
    c.connectToServer("example.test");
    AdvancedConnector::Proxy other;
    other.setSocks("127.0.0.1", closedPort());
    // The attempt is still open here, as nothing has waited for it yet. Had this value been taken,
    // the closed SOCKS port would give an error instead of -1.
    c.setProxy(other);
    QCOMPARE(outcome(c), -1);
    QVERIFY(qobject_cast<HttpConnect *>(c.stream()));
}

QTEST_GUILESS_MAIN(tst_ConnectorProxy)
#include "tst_connectorproxy.moc"
