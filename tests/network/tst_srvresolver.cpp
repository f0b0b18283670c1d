// SrvResolver: the ordering on its own, then real lookups against dnsmasq and
// against nameservers that answer late or never (tests/testbed/testbed/dns.py).
#include <QSignalSpy>
#include <QtTest>

#include "srvresolver.h"
#include "testbed.h"

using Server = SrvResolver::Server;

namespace {

// Takes plain ints so that table rows can use bare literals. The casts narrow to 16 bits, so
// values must lie in 0 to 65535. The default port only fills the field in the ordering rows, where
// ports are not compared.
Server srv(const QString &name, int priority, int weight, int port = 5222)
{
    Server s;
    s.name = name;
    s.priority = quint16(priority);
    s.weight = quint16(weight);
    s.port = quint16(port);
    return s;
}

// Keeps the list's order, which is what the callers compare.
QStringList names(const QList<Server> &list)
{
    QStringList out;
    for (const Server &s : list)
        out << s.name;
    return out;
}

} // namespace

class tst_SrvResolver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void sortServers_data();
    void sortServers();

    void srvOnly_data();
    void srvOnly();
    void firstTargetThatResolves();
    void tryNextTarget();
    void failures_data();
    void failures();
    void unreachableNameserverFailsAtOnce();
    void limitAgainstSilentNameserver();
    void stopBeforeLateAnswer();
    void lateAnswerWithinLimit();

private:
    // Serves the records for all lookups, so it has to live until cleanupTestCase(). It stays null
    // outside the network namespace, where deleting it does nothing.
    testbed::Peer *dns = nullptr;
};

void tst_SrvResolver::initTestCase()
{
    if (!testbed::inNetns())
        return; // the ordering runs anywhere; the lookups skip
    // The owner name is this prefix plus the domain. It has to match the "xmpp-client" and "tcp"
    // the lookups pass: for order.test that is _xmpp-client._tcp.order.test.
    const QString x = "_xmpp-client._tcp.";
    // Each --srv value reads owner, target, port, priority, weight, so "5002,0,20" is port 5002 at
    // priority 0 and weight 20. Every target has its own port, which lets a test tell from the
    // port which record was used. A target without a --host entry is one that does not resolve.
    dns = new testbed::Peer({
        "dns",
        "--resolv",
        // Four targets: tried (0,10), (0,20), then the two (10,5).
        "--srv",
        x + "order.test,p10a.order.test,5001,10,5",
        "--srv",
        x + "order.test,p0w20.order.test,5002,0,20",
        "--srv",
        x + "order.test,p0w10.order.test,5003,0,10",
        "--srv",
        x + "order.test,p10b.order.test,5004,10,5",
        // The best target does not resolve; the next one does.
        "--srv",
        x + "fall.test,nx.fall.test,5101,0,0",
        "--srv",
        x + "fall.test,ok.fall.test,5102,5,0",
        "--host",
        "ok.fall.test,127.0.0.2",
        "--srv",
        x + "multi.test,a.multi.test,5201,0,0",
        "--srv",
        x + "multi.test,b.multi.test,5202,1,0",
        "--host",
        "a.multi.test,127.0.0.2",
        "--host",
        "b.multi.test,127.0.0.3",
        "--srv",
        x + "dead.test,nx1.dead.test,5301,0,0",
        "--srv",
        x + "dead.test,nx2.dead.test,5302,1,0",
        // An IDN domain: bücher.test in ACE form.
        "--srv",
        x + "xn--bcher-kva.test,xmpp.xn--bcher-kva.test,5401,0,0",
        "--host",
        "slow.test,127.0.0.4",
    });
    // A failure here keeps Qt Test from running any test function, the ordering ones included.
    QVERIFY(dns->ok());
}

void tst_SrvResolver::cleanupTestCase()
{
    delete dns;
}

void tst_SrvResolver::sortServers_data()
{
    QTest::addColumn<QList<Server>>("in");
    QTest::addColumn<QStringList>("out");
    QTest::newRow("empty") << QList<Server>() << QStringList();
    QTest::newRow("priority first, weight second, stable") << QList<Server> { srv("a", 10, 5),
        srv("b", 0, 20), srv("c", 0, 10), srv("d", 10, 5) } << QStringList { "c", "b", "a", "d" };
    // Weight is a plain ascending sort key here, with no weighted random draw: 0 comes before 100.
    QTest::newRow("lower weight wins on equal priority") << QList<Server> { srv("heavy", 1, 100),
        srv("light", 1, 0) } << QStringList { "light", "heavy" };
    // w9 has the larger weight but priority 1 against 2, so weight is looked at only between equal
    // priorities.
    QTest::newRow("priority beats weight")
        << QList<Server> { srv("w0", 2, 0), srv("w9", 1, 9) } << QStringList { "w9", "w0" };
    QTest::newRow("equal pairs keep their order") << QList<Server> { srv("x", 3, 3), srv("y", 3, 3),
        srv("z", 3, 3) } << QStringList { "x", "y", "z" };
}

void tst_SrvResolver::sortServers()
{
    QFETCH(QList<Server>, in);
    QFETCH(QStringList, out);
    QCOMPARE(names(SrvResolver::sortServers(in)), out);
}

void tst_SrvResolver::srvOnly_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QList<int>>("ports");
    QTest::newRow("ordered by priority, then weight")
        << "order.test"
        << QStringList { "p0w10.order.test", "p0w20.order.test", "p10a.order.test",
               "p10b.order.test" }
        << QList<int> { 5003, 5002, 5001, 5004 };
    // The domain goes in as Unicode and the target comes back in ACE form. The literal is split
    // because a hex escape takes every hex digit after it: \xbc followed by c would be read as
    // \xbcc.
    QTest::newRow("IDN domain") << QString::fromUtf8("b\xc3\xbc"
                                                     "cher.test")
                                << QStringList { "xmpp.xn--bcher-kva.test" } << QList<int> { 5401 };
}

void tst_SrvResolver::srvOnly()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, domain);
    QFETCH(QStringList, targets);
    QFETCH(QList<int>, ports);
    SrvResolver r;
    QVERIFY(r.hasFailed()); // a new resolver reports failed
    // The spy is connected before the lookup starts, so even a report made inside the call would
    // be counted.
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    r.resolveSrvOnly(domain, "xmpp-client", "tcp");
    QVERIFY(r.isBusy());
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(!r.hasFailed());
    QVERIFY(!r.isBusy());
    // A local copy, so the equal pair can be put in a fixed order. Ports arriving as 5003, 5002,
    // 5004, 5001 become 5003, 5002, 5001, 5004; whole entries are swapped, so names and ports stay
    // matched. The size test keeps index 2 in range for the one-record row.
    QList<Server> list = r.servers();
    // DNS gives records in no set order, and QDnsLookup shuffles those of
    // equal priority: the two equal (10, 5) targets may come either way.
    if (list.size() == 4 && list[2].name == "p10b.order.test")
        list.swapItemsAt(2, 3);
    QCOMPARE(names(list), targets);
    QList<int> got;
    for (const Server &s : list)
        got << s.port;
    QCOMPARE(got, ports);
    // The records-only lookup stops at the list and resolves no target.
    QVERIFY(r.foundAddress().isNull());
}

// nx.fall.test has priority 0 and is tried first, but has no address. The resolver moves on to
// ok.fall.test by itself and reports once, for the success only.
void tst_SrvResolver::firstTargetThatResolves()
{
    TESTBED_REQUIRE_NETNS();
    SrvResolver r;
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    r.resolve("fall.test", "xmpp-client", "tcp");
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(!r.hasFailed());
    QCOMPARE(r.foundAddress(), QHostAddress("127.0.0.2"));
    QCOMPARE(r.foundPort(), quint16(5102));
    // Both targets have been used up, the failed one as well as the found one.
    QVERIFY(r.servers().isEmpty());
}

void tst_SrvResolver::tryNextTarget()
{
    TESTBED_REQUIRE_NETNS();
    SrvResolver r;
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    r.resolve("multi.test", "xmpp-client", "tcp");
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(r.foundAddress(), QHostAddress("127.0.0.2"));
    QCOMPARE(r.foundPort(), quint16(5201));
    // servers() now holds just the targets not yet tried.
    QCOMPARE(names(r.servers()), QStringList { "b.multi.test" });

    r.tryNextTarget();
    QTRY_COMPARE(ready.count(), 2);
    QVERIFY(!r.hasFailed());
    QCOMPARE(r.foundAddress(), QHostAddress("127.0.0.3"));
    QCOMPARE(r.foundPort(), quint16(5202));

    r.tryNextTarget(); // none left: fails at once
    // Compared without waiting: the event loop has not run since the call, so the signal must have
    // been emitted inside it. The checks below show that the previous address and port are cleared
    // too.
    QCOMPARE(ready.count(), 3);
    QVERIFY(r.hasFailed());
    QVERIFY(r.foundAddress().isNull());
    QCOMPARE(r.foundPort(), quint16(0));
}

void tst_SrvResolver::failures_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("srvOnly");
    QTest::newRow("no SRV records") << "nothing.test" << false;
    QTest::newRow("no SRV records, records only") << "nothing.test" << true;
    // Neither target has an address; the single report comes after both have been tried.
    QTest::newRow("no target resolves") << "dead.test" << false;
    // The address of slow.test does not make up for the missing SRV record.
    QTest::newRow("domain with an A record only") << "slow.test" << true;
}

void tst_SrvResolver::failures()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, domain);
    QFETCH(bool, srvOnly);
    SrvResolver r;
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    if (srvOnly)
        r.resolveSrvOnly(domain, "xmpp-client", "tcp");
    else
        r.resolve(domain, "xmpp-client", "tcp");
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(r.hasFailed());
    QVERIFY(r.servers().isEmpty());
    QVERIFY(r.foundAddress().isNull());
    // Runs the event loop a little longer, so that a second report would show up in the count.
    QTest::qWait(50);
    QCOMPARE(ready.count(), 1);
}

// Without a reachable nameserver the lookup counts as "no SRV records" at
// once, well inside the 15 s limit, so the caller falls back to its plain route.
void tst_SrvResolver::unreachableNameserverFailsAtOnce()
{
    TESTBED_REQUIRE_NETNS();
    testbed::Peer none({ "dns", "--unreachable", "--listen", "127.0.0.7", "--resolv" });
    QVERIFY(none.ok());
    SrvResolver r;
    QCOMPARE(r.timeout(), 15000);
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    QElapsedTimer t;
    t.start();
    // order.test has records on the shared server, so the failure cannot come from an unknown
    // name.
    r.resolve("order.test", "xmpp-client", "tcp");
    // The wait is far longer than the 3 s allowed below, so a slow failure still gets to the last
    // check, which prints the time it took.
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 14000);
    QVERIFY(r.hasFailed());
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
}

void tst_SrvResolver::limitAgainstSilentNameserver()
{
    TESTBED_REQUIRE_NETNS();
    // The resolver library gives up after 2 s; the limit must end it first.
    testbed::Peer silent({ "dns", "--silent", "--listen", "127.0.0.8", "--resolv",
        "--resolv-options", "timeout:2 attempts:1" });
    QVERIFY(silent.ok());
    SrvResolver r;
    r.setTimeout(300);
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    QElapsedTimer t;
    t.start();
    r.resolveSrvOnly("order.test", "xmpp-client", "tcp");
    QTRY_COMPARE(ready.count(), 1);
    // 1500 ms lies between the 300 ms limit and the library's 2 s, so only the limit can have
    // ended the lookup this early.
    QVERIFY(t.elapsed() < 1500);
    QVERIFY(r.hasFailed());
    QVERIFY(!r.isBusy());
    QTest::qWait(2500); // the query ends meanwhile: no second report
    QCOMPARE(ready.count(), 1);
}

void tst_SrvResolver::stopBeforeLateAnswer()
{
    TESTBED_REQUIRE_NETNS();
    testbed::Peer late({ "dns", "--delay", "0.8", "--upstream", "127.0.0.1", "--listen",
        "127.0.0.9", "--resolv", "--resolv-options", "timeout:3 attempts:1" });
    QVERIFY(late.ok());
    // Stops both kinds of lookup while the SRV answer is still outstanding, each with a new
    // resolver.
    for (bool srvOnly : { true, false }) {
        SrvResolver r;
        QSignalSpy ready(&r, &SrvResolver::resultsReady);
        if (srvOnly)
            r.resolveSrvOnly("order.test", "xmpp-client", "tcp");
        else
            r.resolve("multi.test", "xmpp-client", "tcp");
        // 200 ms is well before the 0.8 s answer. With the 1200 ms after stop(), about 1.4 s pass
        // in all, so the answer falls into the second wait.
        QTest::qWait(200);
        QVERIFY(r.isBusy());
        r.stop();
        QVERIFY(!r.isBusy());
        QVERIFY(r.hasFailed());
        QTest::qWait(1200); // the answer has arrived by now
        // stop() leaves the resolver failed but emits nothing, unlike a lookup that runs into its
        // limit.
        QCOMPARE(ready.count(), 0);
    }
}

void tst_SrvResolver::lateAnswerWithinLimit()
{
    TESTBED_REQUIRE_NETNS();
    // Forwards to the shared server, whose multi.test records give the expected address, and holds
    // each answer back for 0.5 s.
    testbed::Peer late({ "dns", "--delay", "0.5", "--upstream", "127.0.0.1", "--listen",
        "127.0.0.10", "--resolv", "--resolv-options", "timeout:3 attempts:1" });
    QVERIFY(late.ok());
    SrvResolver r;
    // Longer than the 0.5 s delay, so the SRV answer arrives within the limit.
    r.setTimeout(2000);
    QSignalSpy ready(&r, &SrvResolver::resultsReady);
    r.resolve("multi.test", "xmpp-client", "tcp");
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 5000);
    QVERIFY(!r.hasFailed());
    QCOMPARE(r.foundAddress(), QHostAddress("127.0.0.2"));
    // The address lookup has no limit of its own: it took another 0.5 s and
    // still counts, although the SRV answer came late too.
}

// Runs the tests under a QCoreApplication: the lookups and timed waits need an event loop, but no
// display.
QTEST_GUILESS_MAIN(tst_SrvResolver)
#include "tst_srvresolver.moc"
