// NDns against dnsmasq (tests/testbed/testbed/dns.py), with /etc/resolv.conf
// of the private namespace pointed at it.
#include <QSignalSpy>
#include <QtTest>

#include "ndns.h"
#include "testbed.h"

class tst_NDns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void resolve_data();
    void resolve();
    void secondResolveReplacesFirst();
    void stopEmitsNothing();
    void resolveAgainFromResultsReady();
    void deleteWhileWorkerBlocks();
    void unreachableNameserverFailsAtOnce();
    void quitWaitsForRunningLookups();

private:
    testbed::Peer *dns = nullptr;
};

void tst_NDns::initTestCase()
{
    TESTBED_REQUIRE_NETNS();
    dns = new testbed::Peer({ "dns", "--resolv", "--host", "a.example.test,127.0.0.2", "--host",
        "b.example.test,127.0.0.3" });
    QVERIFY(dns->ok());
}

void tst_NDns::cleanupTestCase()
{
    delete dns;
}

void tst_NDns::resolve_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address"); // empty: not found
    QTest::newRow("A record") << "a.example.test"
                              << "127.0.0.2";
    QTest::newRow("IPv4 literal resolves to itself") << "127.0.0.9"
                                                     << "127.0.0.9";
    QTest::newRow("hosts file") << "localhost"
                                << "127.0.0.1";
    QTest::newRow("NXDOMAIN") << "missing.example.test" << QString();
    QTest::newRow("empty name") << "" << QString();
}

void tst_NDns::resolve()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    NDns n;
    QSignalSpy ready(&n, &NDns::resultsReady);
    n.resolve(host);
    QVERIFY(n.isBusy());
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(!n.isBusy());
    QCOMPARE(n.resultText(), address);
    QCOMPARE(n.result().isNull(), address.isEmpty());
    if (!address.isEmpty())
        QCOMPARE(n.result(), QHostAddress(address));
}

void tst_NDns::secondResolveReplacesFirst()
{
    NDns n;
    QSignalSpy ready(&n, &NDns::resultsReady);
    n.resolve("a.example.test");
    n.resolve("b.example.test");
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(n.resultText(), QString("127.0.0.3"));
    QTest::qWait(200); // the first worker has ended by now; its result is dropped
    QCOMPARE(ready.count(), 1);
    QCOMPARE(n.resultText(), QString("127.0.0.3"));
}

void tst_NDns::stopEmitsNothing()
{
    NDns n;
    QSignalSpy ready(&n, &NDns::resultsReady);
    n.resolve("a.example.test");
    n.stop();
    QVERIFY(!n.isBusy());
    // A later lookup of another object drains the worker queue behind it.
    NDns other;
    QSignalSpy otherReady(&other, &NDns::resultsReady);
    other.resolve("b.example.test");
    QTRY_COMPARE(otherReady.count(), 1);
    QTest::qWait(50);
    QCOMPARE(ready.count(), 0);
    QVERIFY(n.result().isNull());
}

// The manager is gone when the last result is delivered; a lookup started
// from that result makes a new one.
void tst_NDns::resolveAgainFromResultsReady()
{
    NDns n;
    QStringList got;
    connect(&n, &NDns::resultsReady, this, [&] {
        got << n.resultText();
        if (got.size() == 1)
            n.resolve("b.example.test");
    });
    n.resolve("a.example.test");
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got, (QStringList { "127.0.0.2", "127.0.0.3" }));
    QVERIFY(!n.isBusy());
}

// The worker sits in gethostbyname (a nameserver that never answers) when its
// NDns goes away: nothing may touch the deleted object (ASan), and the next
// lookup runs once that worker has let go of the resolver.
void tst_NDns::deleteWhileWorkerBlocks()
{
    testbed::Peer silent({ "dns", "--silent", "--listen", "127.0.0.5", "--resolv",
        "--resolv-options", "timeout:1 attempts:1" });
    QVERIFY(silent.ok());

    NDns *n = new NDns;
    int fired = 0;
    connect(n, &NDns::resultsReady, this, [&] { ++fired; });
    n->resolve("blocked.example.test");
    QTest::qWait(200);
    QVERIFY(n->isBusy());
    delete n;

    NDns next;
    QSignalSpy ready(&next, &NDns::resultsReady);
    next.resolve("127.0.0.9");
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    QCOMPARE(next.resultText(), QString("127.0.0.9"));
    QCOMPARE(fired, 0);
}

void tst_NDns::unreachableNameserverFailsAtOnce()
{
    testbed::Peer none({ "dns", "--unreachable", "--listen", "127.0.0.6", "--resolv" });
    QVERIFY(none.ok());
    NDns n;
    QSignalSpy ready(&n, &NDns::resultsReady);
    QElapsedTimer t;
    t.start();
    n.resolve("a.example.test");
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
    QVERIFY(n.result().isNull());
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
}

// The application does not finish quitting before every running lookup has
// delivered its result (the worker would otherwise be destroyed running).
void tst_NDns::quitWaitsForRunningLookups()
{
    testbed::Peer silent({ "dns", "--silent", "--listen", "127.0.0.11", "--resolv",
        "--resolv-options", "timeout:1 attempts:1" });
    QVERIFY(silent.ok());
    NDns n;
    QSignalSpy ready(&n, &NDns::resultsReady);
    n.resolve("blocked.example.test");
    QTimer::singleShot(100, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    QCOMPARE(ready.count(), 1);
    QVERIFY(n.result().isNull());
    QVERIFY(!n.isBusy());
}

QTEST_GUILESS_MAIN(tst_NDns)
#include "tst_ndns.moc"
