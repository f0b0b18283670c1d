/*
 * Drives AdvancedConnector over sockets and DNS inside a private network namespace and checks
 * which route a connect takes and how it ends. initTestCase() starts the echo servers, then a DNS
 * peer whose records point at them, so the routing tests depend on those addresses, ports and
 * priorities. Outcome copies a connector's state at the moment it signals, while the test spins
 * the event loop until a result is in. Later tests cover reuse after done(), deletion from inside
 * a signal and a stream that breaks after the hand-over.
 */
#include <QtTest>

#include "bytestream.h"
#include "connector.h"
#include "testbed.h"

using XMPP::AdvancedConnector;

namespace {
// Ports inside the private namespace: 5222 listens, 5223 and Refused do not.
const int Refused = 5299;
// Set from the second echo peer's reply in initTestCase(). Rows in routes_data() write -2 for it
// and routes() swaps the real port in.
int g_alt = 0; // a second listening port, for SRV targets

// The lambdas capture this, so an Outcome must stay at its address and live as long as its
// connector can still signal.
struct Outcome
{
    explicit Outcome(AdvancedConnector *c)
    {
        QObject::connect(c, &AdvancedConnector::connected, c, [this, c] {
            ++connected;
            ssl = c->useSSL();
            port = c->peerPort();
            haveStream = c->stream() != nullptr;
        });
        QObject::connect(c, &AdvancedConnector::error, c, [this, c] {
            ++errors;
            code = c->errorCode();
        });
    }
    // Counts add up over several connects, so this stays true after a first result; a second
    // connect has to wait for its own count, as ignoredWhileConnecting() does with 2.
    bool done() const { return connected + errors > 0; }
    // code starts at -1 because 0 is a real error code, the one for a refused connection.
    int connected = 0, errors = 0, code = -1, port = 0;
    bool ssl = false, haveStream = false;
};
} // namespace

class tst_Connector : public QObject
{
    Q_OBJECT
    QList<QJsonObject> peers;
    QString dnsLog;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void routes_data();
    void routes();
    void fixedHost_data();
    void fixedHost();
    void idnDomainInAceForm();
    void ignoredWhileConnecting();
    void deleteInsideSrvLookup();
    void deleteInsideError();
    void streamFailureAfterHandOver();
};

void tst_Connector::initTestCase()
{
    TESTBED_REQUIRE_NETNS();
    const QJsonObject main = testbed::run({ "echo", "echo", "--port", "5222" });
    QVERIFY(main.contains("pid"));
    // Added as soon as it is known to run: if a later QVERIFY returns early, cleanupTestCase()
    // still stops it.
    peers << main;
    const QJsonObject alt = testbed::run({ "echo", "echo" });
    QVERIFY(alt.contains("pid"));
    peers << alt;
    g_alt = alt.value("port").toInt();
    const QJsonObject legacy
        = testbed::run({ "echo", "echo", "--host", "127.0.0.3", "--port", "5223" });
    QVERIFY(legacy.contains("pid"));
    peers << legacy;

    const QString refused = QString::number(Refused), altPort = QString::number(g_alt);
    // The numbers after the target are port, priority and weight, and the lowest priority value is
    // tried first: for srv.test that is 5299 with 0, then g_alt with 5.
    const QJsonObject dns = testbed::run({ "dns", "--resolv",
        // A refuses, B (lower priority) answers
        "--srv", "_xmpp-client._tcp.srv.test,a.srv.test," + refused + ",0,0", "--srv",
        "_xmpp-client._tcp.srv.test,b.srv.test," + altPort + ",5,0", "--host",
        "a.srv.test,127.0.0.1", "--host", "b.srv.test,127.0.0.1",
        // every target refuses
        "--srv", "_xmpp-client._tcp.allfail.test,a.srv.test," + refused + ",0,0", "--srv",
        "_xmpp-client._tcp.allfail.test,b.srv.test," + refused + ",1,0",
        // the first target has no address, the last one neither
        "--srv", "_xmpp-client._tcp.noaddr.test,nx1.noaddr.test,5222,0,0", "--srv",
        "_xmpp-client._tcp.noaddr.test,b.srv.test," + altPort + ",1,0", "--srv",
        "_xmpp-client._tcp.lastnx.test,nx2.lastnx.test,5222,0,0",
        // no SRV: the domain itself
        "--host", "probe.test,127.0.0.1", "--host", "dead.test,127.0.0.2", "--host",
        "legacy.test,127.0.0.3", "--srv",
        "_xmpp-client._tcp.xn--bcher-kva.test,b.srv.test," + altPort + ",0,0" });
    QVERIFY(dns.contains("pid"));
    peers << dns;
    dnsLog = dns.value("log").toString();
}

void tst_Connector::cleanupTestCase()
{
    for (int i = peers.size() - 1; i >= 0; --i) // the resolv.conf mount goes first
        testbed::stop(peers.at(i));
}

void tst_Connector::routes_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("probe");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("port"); // or the error code
    QTest::addColumn<bool>("ssl");

    // probe is on, yet g_alt without TLS is expected: the SRV records decide the route.
    QTest::newRow("SRV falls through a refused target")
        << "srv.test" << true << true << -2 << false;
    QTest::newRow("every SRV target refused") << "allfail.test" << true << false << 0 << false;
    QTest::newRow("SRV target without address is skipped")
        << "noaddr.test" << false << true << -2 << false;
    // A last target without an address ends in 0, the same code as a refusal, not in 1.
    QTest::newRow("last SRV target without address")
        << "lastnx.test" << false << false << 0 << false;
    QTest::newRow("probe: 5223 refused, then 5222")
        << "probe.test" << true << true << 5222 << false;
    QTest::newRow("probe: 5223 answers, TLS from the first byte")
        << "legacy.test" << true << true << 5223 << true;
    QTest::newRow("no probe: 5222 straight away") << "probe.test" << false << true << 5222 << false;
    QTest::newRow("probe: both refused") << "dead.test" << true << false << 0 << false;
    QTest::newRow("domain not found") << "nowhere.test" << true << false << 1 << false;
}

void tst_Connector::routes()
{
    QFETCH(QString, domain);
    QFETCH(bool, probe);
    QFETCH(bool, connects);
    QFETCH(int, port);
    QFETCH(bool, ssl);
    if (port == -2)
        port = g_alt;

    AdvancedConnector c;
    c.setOptProbe(probe);
    Outcome o(&c);
    QSignalSpy srvLookup(&c, &AdvancedConnector::srvLookup);
    c.connectToServer(domain);
    QTRY_VERIFY_WITH_TIMEOUT(o.done(), 15000);
    // A second signal, say from an abandoned attempt, would arrive in this pause and raise the sum
    // checked below.
    QTest::qWait(50); // exactly one outcome
    QCOMPARE(srvLookup.count(), 1);
    QCOMPARE(o.connected + o.errors, 1);
    QCOMPARE(o.connected == 1, connects);
    if (connects) {
        QCOMPARE(o.port, port);
        QCOMPARE(o.ssl, ssl);
        QVERIFY(o.haveStream);
        QVERIFY(c.havePeerAddress());
        QCOMPARE(
            c.peerAddress(), QHostAddress(domain == "legacy.test" ? "127.0.0.3" : "127.0.0.1"));
    } else {
        QCOMPARE(o.code, port);
        QVERIFY(!c.stream());
    }
}

void tst_Connector::fixedHost_data()
{
    QTest::addColumn<bool>("ssl");
    QTest::newRow("legacy SSL") << true;
    QTest::newRow("plain") << false;
}

void tst_Connector::fixedHost()
{
    QFETCH(bool, ssl);
    AdvancedConnector c;
    c.setOptHostPort("b.srv.test", quint16(g_alt));
    // Both rows use the same host and port, so useSSL() can differ just through this option.
    c.setOptSSL(ssl);
    Outcome o(&c);
    QSignalSpy srvLookup(&c, &AdvancedConnector::srvLookup);
    c.connectToServer("srv.test");
    QTRY_VERIFY_WITH_TIMEOUT(o.done(), 15000);
    QCOMPARE(o.connected, 1);
    QCOMPARE(o.port, g_alt);
    QCOMPARE(o.ssl, ssl);
    QCOMPARE(srvLookup.count(), 0); // a fixed host needs no SRV

    // a fixed host that does not resolve is "host not found"
    AdvancedConnector bad;
    bad.setOptHostPort("missing.test", 5222);
    Outcome ob(&bad);
    bad.connectToServer("srv.test");
    QTRY_VERIFY_WITH_TIMEOUT(ob.done(), 15000);
    QCOMPARE(ob.code, int(AdvancedConnector::ErrHostNotFound));
    // a refused fixed host is 0
    AdvancedConnector ref;
    ref.setOptHostPort("127.0.0.1", Refused);
    Outcome orf(&ref);
    ref.connectToServer("srv.test");
    QTRY_VERIFY_WITH_TIMEOUT(orf.done(), 15000);
    QCOMPARE(orf.code, int(AdvancedConnector::ErrConnectionRefused));
}

void tst_Connector::idnDomainInAceForm()
{
    AdvancedConnector c;
    Outcome o(&c);
    QSignalSpy srvLookup(&c, &AdvancedConnector::srvLookup);
    c.connectToServer(QString::fromUtf8("b\u00fccher.test"));
    QTRY_VERIFY_WITH_TIMEOUT(o.done(), 15000);
    QCOMPARE(o.connected, 1);
    QCOMPARE(o.port, g_alt);
    QCOMPARE(srvLookup.at(0).at(0).toString(), QString("xn--bcher-kva.test"));
    QFile log(dnsLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("_xmpp-client._tcp.xn--bcher-kva.test"));
    // c3 bc is the UTF-8 form of the u with diaeresis: finding it would mean a query went out
    // unconverted.
    QVERIFY(!text.contains("b\xc3\xbc"));
}

void tst_Connector::ignoredWhileConnecting()
{
    AdvancedConnector c;
    Outcome o(&c);
    c.connectToServer(QString()); // empty: nothing starts
    QTest::qWait(20);
    QVERIFY(!o.done());

    c.connectToServer("srv.test");
    // These calls would show in the result if they counted: probe.test ends on 5222 and the
    // refused fixed host in an error, while srv.test ends on g_alt.
    c.connectToServer("probe.test"); // ignored
    c.setOptHostPort("127.0.0.1", quint16(Refused)); // ignored
    c.setOptProbe(true); // ignored
    QTRY_VERIFY_WITH_TIMEOUT(o.done(), 15000);
    QTest::qWait(50);
    QCOMPARE(o.connected, 1);
    QCOMPARE(o.port, g_alt);

    // after done() it is idle again and takes options
    c.done();
    QVERIFY(!c.stream());
    // Without this option srv.test would lead to g_alt again, so port 5222 below shows that it was
    // taken.
    c.setOptHostPort("127.0.0.1", 5222);
    c.connectToServer("srv.test");
    QTRY_COMPARE_WITH_TIMEOUT(o.connected, 2, 15000);
    QCOMPARE(o.port, 5222);
}

void tst_Connector::deleteInsideSrvLookup()
{
    QPointer<AdvancedConnector> c = new AdvancedConnector;
    int after = 0;
    // srvLookup is emitted inside connectToServer(), so the connector is gone before that call
    // returns, and it must not touch its members after the emit.
    connect(c.data(), &AdvancedConnector::srvLookup, this, [&] { delete c.data(); });
    connect(c.data(), &AdvancedConnector::connected, this, [&] { ++after; });
    connect(c.data(), &AdvancedConnector::error, this, [&] { ++after; });
    c->connectToServer("srv.test");
    QVERIFY(c.isNull());
    QTest::qWait(300);
    QCOMPARE(after, 0);
}

void tst_Connector::deleteInsideError()
{
    QPointer<AdvancedConnector> c = new AdvancedConnector;
    c->setOptProbe(true);
    // Here the delete happens in the event loop, after 5223 and 5222 were both refused; c turning
    // null is what ends the wait.
    connect(c.data(), &AdvancedConnector::error, this, [&] { delete c.data(); });
    c->connectToServer("dead.test");
    QTRY_VERIFY_WITH_TIMEOUT(c.isNull(), 15000);
    QTest::qWait(50); // the dropped sockets go on the next turn
}

void tst_Connector::streamFailureAfterHandOver()
{
    AdvancedConnector c;
    c.setOptHostPort("127.0.0.1", 5222);
    Outcome o(&c);
    c.connectToServer("probe.test");
    QTRY_COMPARE_WITH_TIMEOUT(o.connected, 1, 15000);
    ByteStream *s = c.stream();
    QVERIFY(s);
    // The connector still listens to the stream's error signal after the hand-over and passes it
    // on as ErrStream within this call, so no wait is needed.
    emit s->error(ByteStream::ErrOther); // as the socket reports a broken connection
    QCOMPARE(o.errors, 1);
    QCOMPARE(o.code, int(AdvancedConnector::ErrStream));
    QCOMPARE(c.stream(), s); // the client stream still owns it until done()
}

QTEST_GUILESS_MAIN(tst_Connector)
#include "tst_connector.moc"
