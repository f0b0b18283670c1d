// BSocket against socat peers on loopback (tests/testbed/testbed/echo.py).
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "bsocket.h"
#include "testbed.h"
#include "waitoutcome.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// What echo.py's "send" peer sends: byte i is i % 251.
QByteArray pattern(int n)
{
    // Left uninitialized because the loop below writes every byte. The period 251 shares no factor
    // with power-of-two block sizes, so a lost or repeated block shows up in a comparison: byte
    // 4096 is 80, not 0 again.
    QByteArray a(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        a[i] = char(i % 251);
    return a;
}

// In milliseconds. initTestCase() passes it to BSocket through the environment, and
// deadLinkEndsAsError() expects the same value back from BSocket and from the kernel.
const int UserTimeoutMs = 1500;

// Every packet on loopback dropped (or let through again), without a sign to
// either end.
bool dropLoopback(bool drop)
{
    // A pfifo with limit 0 has no room for a single packet, so each one is dropped while the
    // interface itself stays up. Deleting the root qdisc brings normal delivery back, so every
    // successful call with true needs a later one with false.
    const QStringList args = drop
        ? QStringList { "qdisc", "add", "dev", "lo", "root", "pfifo", "limit", "0" }
        : QStringList { "qdisc", "del", "dev", "lo", "root" };
    // execute() blocks until tc ends and gives a negative value if it could not be started or
    // crashed, so a missing tc also comes back as false.
    return QProcess::execute(QStringLiteral("tc"), args) == 0;
}

void runDeferredDeletes()
{
    // Objects given to deleteLater() normally wait for control to return to an event loop. Naming
    // the event type delivers those deletions right here, and the null receiver means for all
    // objects of this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Hands each accepted descriptor out instead of wrapping it.
class DescriptorServer : public QTcpServer
{
public:
    // Raw descriptors in order of arrival. The server neither wraps nor closes them, so whoever
    // takes one out must see to closing it.
    QList<qintptr> pending;

protected:
    // The base version would create a QTcpSocket that owns the descriptor, and then no other
    // object could adopt it.
    void incomingConnection(qintptr d) override { pending << d; }
};

} // namespace

// The peer processes are started once in initTestCase() and shared by all the test functions,
// which run in the order of their declaration. That order matters for the DNS log, which collects
// the queries of every test so far and is read by connectToServerBySrv().
class tst_BSocket : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void echoByHost();
    void writeBeforeConnectedIsDropped();
    void errors_data();
    void errors();
    void unreadDataSurvivesPeerClose_data();
    void unreadDataSurvivesPeerClose();
    void closeWithPendingOutput();
    void closeWithNothingPending();
    void receiverDeletesOrCloses_data();
    void receiverDeletesOrCloses();
    void adoptDescriptor();
    void connectToServerBySrv();
    void connectToServerWithoutSrv();
    void deadLinkEndsAsError();

private:
    // Each stays null until initTestCase() has reached it; cleanupTestCase() deletes them.
    testbed::Peer *dns = nullptr;
    testbed::Peer *echo = nullptr;
    testbed::Peer *small = nullptr;
    testbed::Peer *big = nullptr;
    testbed::Peer *sink = nullptr;
};

void tst_BSocket::initTestCase()
{
    TESTBED_REQUIRE_NETNS();
    // Read once, at the first connection: a dead link costs seconds here.
    qputenv("TOVI_TCP_USER_TIMEOUT_MS", QByteArray::number(UserTimeoutMs));
    echo = new testbed::Peer({ "echo", "echo" });
    small = new testbed::Peer({ "echo", "send", "--bytes", "1000" });
    // 307200 bytes, well above the socket's read buffer, for the large row of
    // unreadDataSurvivesPeerClose().
    big = new testbed::Peer({ "echo", "send", "--bytes", QString::number(300 * 1024) });
    // Stores what each connection sent in a file of its directory named after the client's port;
    // closeWithPendingOutput() reads it back.
    sink = new testbed::Peer({ "echo", "sink" });
    QVERIFY(echo->ok() && small->ok() && big->ok() && sink->ok());

    // SRV targets of echo.test, best first: one that refuses, one whose name
    // does not resolve, then the echo peer.
    const QString x = "_xmpp-client._tcp.echo.test,";
    // The fields after the service name are target, port, priority and weight; the lowest priority
    // is tried first, here 0, 1, 2. Only nx.echo.test gets no --host entry, which is what makes it
    // unresolvable. The echo peer must already be running, since its port goes into the last
    // record.
    dns = new testbed::Peer({ "dns", "--resolv", "--srv",
        x + "refusing.echo.test," + QString::number(closedPort()) + ",0,0", "--srv",
        x + "nx.echo.test,5222,1,0", "--srv",
        x + "live.echo.test," + QString::number(echo->port()) + ",2,0", "--host",
        "refusing.echo.test,127.0.0.1", "--host", "live.echo.test,127.0.0.1" });
    QVERIFY(dns->ok());
}

void tst_BSocket::cleanupTestCase()
{
    // Deleting a null pointer does nothing, so peers that were never created need no check.
    delete echo;
    delete small;
    delete big;
    delete sink;
    delete dns;
}

void tst_BSocket::cleanup()
{
    // Runs after each test function and each data row, so that objects one of them left to
    // deleteLater() are gone before the next starts.
    runDeferredDeletes();
}

void tst_BSocket::echoByHost()
{
    BSocket bs;
    QCOMPARE(bs.peerAddress(), QHostAddress());
    QCOMPARE(bs.localPort(), quint16(0));
    QCOMPARE(bs.socket(), -1);

    QSignalSpy connected(&bs, &BSocket::connected);
    bs.connectToHost("127.0.0.1", quint16(echo->port()));
    // Checked before the event loop has run again, so the state is still the first one, even
    // though the host is a literal address.
    QCOMPARE(bs.state(), int(BSocket::HostLookup));
    QTRY_COMPARE(connected.count(), 1);
    QVERIFY(bs.isOpen());
    QCOMPARE(bs.state(), int(BSocket::Connected));
    QCOMPARE(bs.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(bs.peerPort(), quint16(echo->port()));
    QCOMPARE(bs.localAddress(), QHostAddress(QHostAddress::LocalHost));
    QVERIFY(bs.localPort() != 0);
    QVERIFY(bs.socket() >= 0);

    QSignalSpy written(&bs, &ByteStream::bytesWritten);
    const QByteArray msg = pattern(5000);
    bs.write(msg);
    QByteArray got;
    // Connecting after the write loses nothing: the echo can only be noticed once QTRY_COMPARE
    // runs the event loop.
    connect(&bs, &ByteStream::readyRead, this, [&] { got += bs.read(); });
    QTRY_COMPARE(got.size(), msg.size());
    QCOMPARE(got, msg);
    // The 5000 bytes may be reported in several signals, so only the sum is fixed, not the number
    // of signals.
    int sum = 0;
    for (const QList<QVariant> &args : written)
        sum += args.at(0).toInt();
    QCOMPARE(sum, msg.size());
}

void tst_BSocket::writeBeforeConnectedIsDropped()
{
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    bs.connectToHost("127.0.0.1", quint16(echo->port()));
    bs.write("early");
    // The early bytes are not queued for later either; otherwise they would be counted here.
    QCOMPARE(bs.bytesToWrite(), 0);
    QTRY_COMPARE(connected.count(), 1);
    bs.write("late");
    QTRY_COMPARE(bs.bytesAvailable(), 4);
    QTest::qWait(100); // "early" would arrive with it
    QCOMPARE(bs.read(-1), QByteArray("late"));
}

void tst_BSocket::errors_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << "127.0.0.1" << int(ByteStream::ErrRefused);
    QTest::newRow("unknown host") << "no-such-host.echo.test" << int(ByteStream::ErrHostNotFound);
}

void tst_BSocket::errors()
{
    QFETCH(QString, host);
    QFETCH(int, code);
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    QSignalSpy error(&bs, &ByteStream::error);
    // The port only matters to the refused row; the unknown host fails before any port is tried.
    bs.connectToHost(host, closedPort());
    QTRY_COMPARE(error.count(), 1);
    QCOMPARE(error.at(0).at(0).toInt(), code);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!bs.isOpen());
    // The state after the error is checked for the refused row alone.
    if (code == ByteStream::ErrRefused)
        QCOMPARE(bs.state(), int(BSocket::Idle));
}

void tst_BSocket::unreadDataSurvivesPeerClose_data()
{
    QTest::addColumn<bool>("large");
    QTest::addColumn<int>("chunk"); // bytes read per readyRead; 0 reads nothing
    QTest::newRow("1000 bytes, none read before the close") << false << 0;
    QTest::newRow("1000 bytes, some read") << false << 100;
    // More than the socket's 64 KiB read buffer: what it holds at the close
    // must reach the read buffer whole.
    QTest::newRow("300 KiB, read in 4 KiB steps") << true << 4096;
}

void tst_BSocket::unreadDataSurvivesPeerClose()
{
    QFETCH(bool, large);
    QFETCH(int, chunk);
    testbed::Peer *peer = large ? big : small;
    // The size comes from the peer's own report, so the expected data follows the --bytes it was
    // started with.
    const QByteArray want = pattern(peer->info.value("bytes").toInt());

    BSocket bs;
    QByteArray got;
    QSignalSpy closed(&bs, &ByteStream::connectionClosed);
    QSignalSpy error(&bs, &ByteStream::error);
    connect(&bs, &ByteStream::readyRead, this, [&] {
        // With chunk 0 the slot takes nothing, and all 1000 bytes must still be in the read buffer
        // after the close.
        if (chunk)
            got += bs.read(chunk);
    });
    bs.connectToHost("127.0.0.1", quint16(peer->port()));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    QCOMPARE(error.count(), 0);
    QCOMPARE(bs.state(), int(BSocket::Idle));
    // What the slot took and what is left must add up to the whole. If the row with chunk 100 gets
    // a single readyRead, 900 bytes remain here. The object is already Idle, yet its buffer must
    // still be readable.
    QCOMPARE(bs.bytesAvailable(), want.size() - got.size());
    got += bs.read();
    QCOMPARE(got.size(), want.size());
    QVERIFY(got == want);
    QCOMPARE(bs.bytesAvailable(), 0);
}

void tst_BSocket::closeWithPendingOutput()
{
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    QSignalSpy finished(&bs, &ByteStream::delayedCloseFinished);
    QSignalSpy error(&bs, &ByteStream::error);
    bs.connectToHost("127.0.0.1", quint16(sink->port()));
    QTRY_COMPARE(connected.count(), 1);
    // The sink names its file after our port, which has to be asked for while the connection still
    // exists.
    const QString file = sink->str("dir") + "/" + QString::number(bs.localPort());

    const QByteArray data = pattern(1024 * 1024);
    bs.write(data);
    // Makes sure that close() really finds output waiting; without any it would go straight to
    // Idle, as in closeWithNothingPending().
    QVERIFY(bs.bytesToWrite() > 0);
    bs.close();
    QCOMPARE(bs.state(), int(BSocket::Closing));
    QVERIFY(!bs.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(bs.state(), int(BSocket::Idle));

    // delayedCloseFinished speaks for our end only. The sink is a separate process and may create
    // its file later, hence the second wait.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 10000);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray arrived = f.readAll();
    QCOMPARE(arrived.size(), data.size());
    QVERIFY(arrived == data);
    // Leaves time for a second delayedCloseFinished or a late error to show up.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(error.count(), 0);
}

void tst_BSocket::closeWithNothingPending()
{
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    QSignalSpy finished(&bs, &ByteStream::delayedCloseFinished);
    QSignalSpy closed(&bs, &ByteStream::connectionClosed);
    bs.connectToHost("127.0.0.1", quint16(echo->port()));
    QTRY_COMPARE(connected.count(), 1);
    bs.close();
    QCOMPARE(bs.state(), int(BSocket::Idle));
    QTest::qWait(100);
    // Neither count can be negative, so a sum of 0 means that neither signal came.
    QCOMPARE(finished.count() + closed.count(), 0);
}

// A receiver that deletes or closes the stream from its slot must not crash
// the emitter (run under ASan).
void tst_BSocket::receiverDeletesOrCloses_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("target"); // echo, refused, unknown, closing
    QTest::addColumn<bool>("remove"); // delete, else close()
    QTest::newRow("delete in readyRead") << "readyRead"
                                         << "echo" << true;
    QTest::newRow("close in readyRead") << "readyRead"
                                        << "echo" << false;
    QTest::newRow("delete in bytesWritten") << "bytesWritten"
                                            << "echo" << true;
    QTest::newRow("delete in connected") << "connected"
                                         << "echo" << true;
    QTest::newRow("delete in error, refused") << "error"
                                              << "refused" << true;
    QTest::newRow("delete in error, host not found") << "error"
                                                     << "unknown" << true;
    QTest::newRow("delete in connectionClosed") << "connectionClosed"
                                                << "closing" << true;
}

void tst_BSocket::receiverDeletesOrCloses()
{
    QFETCH(QString, signal);
    QFETCH(QString, target);
    QFETCH(bool, remove);

    // Becomes null as soon as act deletes the object, which is how the checks below see that it is
    // gone.
    QPointer<BSocket> bs = new BSocket;
    int fired = 0;
    auto act = [&] {
        ++fired;
        if (remove)
            delete bs.data();
        else
            bs->close();
    };
    if (signal == "readyRead")
        connect(bs.data(), &ByteStream::readyRead, this, act);
    else if (signal == "bytesWritten")
        connect(bs.data(), &ByteStream::bytesWritten, this, act);
    else if (signal == "connected")
        connect(bs.data(), &BSocket::connected, this, act);
    else if (signal == "error")
        connect(bs.data(), &ByteStream::error, this, act);
    else
        connect(bs.data(), &ByteStream::connectionClosed, this, act);
    // Gives the echo peer something to return, which sets off bytesWritten and readyRead. Slots
    // run in the order they were connected, so in the "connected" row act deletes the stream
    // before this ping is due.
    connect(bs.data(), &BSocket::connected, this, [&] {
        if (bs)
            bs->write("ping");
    });

    if (target == "echo")
        bs->connectToHost("127.0.0.1", quint16(echo->port()));
    else if (target == "closing")
        bs->connectToHost("127.0.0.1", quint16(small->port()));
    else if (target == "refused")
        bs->connectToHost("127.0.0.1", closedPort());
    else
        bs->connectToHost("no-such-host.echo.test", 5222);

    QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 10000);
    if (remove) {
        QVERIFY(bs.isNull());
    } else {
        QCOMPARE(bs->state(), int(BSocket::Idle));
    }
    QTest::qWait(100); // the dropped socket goes on a later turn of the loop
    QCOMPARE(fired, 1);
    // Frees the stream of the row that only closed it; in the others the pointer is null by now
    // and nothing happens.
    delete bs.data();
}

void tst_BSocket::adoptDescriptor()
{
    DescriptorServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    // Keeps a proxy configured for the application from being used for this loopback connection.
    client.setProxy(QNetworkProxy::NoProxy);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_COMPARE(server.pending.size(), 1);
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);

    BSocket bs;
    // takeFirst() removes the descriptor from the list as it is handed on, so only one object is
    // responsible for it.
    bs.setSocket(int(server.pending.takeFirst()));
    QCOMPARE(bs.state(), int(BSocket::Connected));
    QVERIFY(bs.isOpen());
    // Seen from the accepting side, the peer's port is the one the client was given when it
    // connected.
    QCOMPARE(bs.peerPort(), client.localPort());

    client.write("hello");
    QTRY_COMPARE(bs.bytesAvailable(), 5);
    QCOMPARE(bs.read(), QByteArray("hello"));
    bs.write("back");
    QTRY_COMPARE(client.bytesAvailable(), qint64(4));
    QCOMPARE(client.readAll(), QByteArray("back"));

    QSignalSpy closed(&bs, &ByteStream::connectionClosed);
    client.write("bye");
    client.flush();
    client.disconnectFromHost();
    QTRY_COMPARE(closed.count(), 1);
    // Data that arrived just ahead of the close must still be readable after connectionClosed.
    QCOMPARE(bs.read(), QByteArray("bye"));
}

// End to end: SRV lookup through dnsmasq, past a refusing target and one
// that does not resolve, to the socat echo.
void tst_BSocket::connectToServerBySrv()
{
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    QSignalSpy error(&bs, &ByteStream::error);
    bs.connectToServer("echo.test", "xmpp-client");
    QCOMPARE(bs.state(), int(BSocket::HostLookup));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
    // The two targets that failed on the way must not be reported, because a later one worked.
    QCOMPARE(error.count(), 0);
    QCOMPARE(bs.peerPort(), quint16(echo->port()));

    // The targets were tried best first, each once.
    QFile log(dns->str("log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList asked;
    const QList<QByteArray> lines = log.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // "query[A] " is 9 characters long, so from "query[A] live.echo.test from ..." the text
        // after it, up to the next space, is the name. SRV and AAAA queries don't match. The name
        // no-such-host is left out because earlier tests asked this same server for it; a new test
        // that looks up another name below echo.test before this one would break the list.
        const int at = line.indexOf("query[A] ");
        if (at >= 0 && line.contains(".echo.test") && !line.contains("no-such-host"))
            asked << QString::fromLatin1(line.mid(at + 9).split(' ').value(0));
    }
    QCOMPARE(asked, (QStringList { "refusing.echo.test", "nx.echo.test", "live.echo.test" }));

    const QByteArray msg("<stream:stream to='echo.test'>");
    bs.write(msg);
    QTRY_COMPARE(bs.bytesAvailable(), msg.size());
    QCOMPARE(bs.read(), msg);
}

void tst_BSocket::connectToServerWithoutSrv()
{
    BSocket bs;
    QSignalSpy error(&bs, &ByteStream::error);
    // This name has an address and the echo peer would accept on its own port, but no SRV record
    // exists for it. The lookup must end in an error and not fall back to the address.
    bs.connectToServer("live.echo.test", "xmpp-client");
    QTRY_COMPARE(error.count(), 1);
    QCOMPARE(error.at(0).at(0).toInt(), int(ByteStream::ErrHostNotFound));
}

// Data left unacknowledged past the user timeout ends the connection as a
// network error; before, a silently cut link kept it open for the kernel's
// 15 minutes of retransmissions.
void tst_BSocket::deadLinkEndsAsError()
{
    QCOMPARE(BSocket::userTimeout(), UserTimeoutMs);
    BSocket bs;
    QSignalSpy connected(&bs, &BSocket::connected);
    bs.connectToHost("127.0.0.1", quint16(echo->port()));
    QTRY_COMPARE(connected.count(), 1);
    unsigned int ms = 0;
    socklen_t len = sizeof ms;
    // Asks the kernel itself, to prove that the value was set on the socket and not merely read
    // from the environment.
    QCOMPARE(::getsockopt(bs.socket(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len), 0);
    QCOMPARE(int(ms), UserTimeoutMs);

    QSignalSpy err(&bs, &ByteStream::error);
    QSignalSpy closed(&bs, &ByteStream::connectionClosed);
    // Only now, because the handshake needed a working loopback. The bytes written below can then
    // never be acknowledged.
    QVERIFY(dropLoopback(true));
    QElapsedTimer t;
    t.start();
    bs.write("anyone there?");
    // Either signal ends the wait, so a wrong one is noticed at once and not after 20 seconds. The
    // result is kept, not checked here: a failed check returns from the function and would leave
    // loopback cut off for whatever runs next.
    const bool ended = waitUntil([&] { return !err.isEmpty() || !closed.isEmpty(); }, 20000);
    // Taken before tc runs again, so that its run time doesn't count.
    const qint64 took = t.elapsed();
    QVERIFY(dropLoopback(false));
    QVERIFY(ended);
    QCOMPARE(closed.count(), 0);
    QCOMPARE(err.at(0).at(0).toInt(), int(ByteStream::ErrOther));
    // The clock started before the write, so an error in under 1500 ms cannot come from the user
    // timeout. The upper bound is the 20 seconds of the wait above.
    QVERIFY2(took >= UserTimeoutMs, QByteArray::number(took).constData());
    QCOMPARE(bs.state(), int(BSocket::Idle));
}

QTEST_GUILESS_MAIN(tst_BSocket)
#include "tst_bsocket.moc"
