#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include "httppoll.h"
#include "scriptedpeer.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "waitoutcome.h"

namespace {

int outcome(HttpPoll &c, int ms = 10000)
{
    return waitOutcome(&c, &HttpPoll::connected, &ByteStream::error, ms);
}

QByteArray bodyOf(const QByteArray &request)
{
    const int n = request.indexOf("\r\n\r\n");
    return n < 0 ? QByteArray() : request.mid(n + 4);
}

} // namespace

class tst_HttpPoll : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void keyChain();
    void requestBody_data();
    void requestBody();
    void firstRequest_data();
    void firstRequest();
    void connectReply_data();
    void connectReply();
    void unsafeUrlRefused_data();
    void unsafeUrlRefused();
    void replyBodyBounded();

    void pollServer_data();
    void pollServer();
    void proxyWantsCredentials();
    void pollsWhenIdleAndClosesAfterOutput();

private:
    testbed::Peer *poll = nullptr;
    testbed::Peer *squid = nullptr;
    testbed::Peer *tinyproxy = nullptr;
};

void tst_HttpPoll::initTestCase()
{
    if (!testbed::inNetns())
        return;
    poll = new testbed::Peer({ "pollserver" });
    squid = new testbed::Peer({ "proxies", "squid", "--user", "alice", "--password", "s3cret" });
    tinyproxy = new testbed::Peer({ "proxies", "tinyproxy" });
    QVERIFY(poll->ok() && squid->ok() && tinyproxy->ok());
}

void tst_HttpPoll::cleanupTestCase()
{
    delete tinyproxy;
    delete squid;
    delete poll;
}

void tst_HttpPoll::keyChain()
{
    QCOMPARE(HttpPoll::chainKey(0, "abc"), QString("abc"));
    QCOMPARE(HttpPoll::chainKey(1, "abc"), QString("qZk+NkcGgWq6PiVxeFDCbJzQ2J0="));
    QCOMPARE(HttpPoll::chainKey(3, "abc"), HttpPoll::chainKey(1, HttpPoll::chainKey(2, "abc")));
    // The seed is Latin-1 text of arbitrary bytes.
    const QString seed = QString::fromLatin1("\xff\x00\x80", 3);
    QCOMPARE(HttpPoll::chainKey(1, seed),
        QString::fromLatin1(
            QCryptographicHash::hash(QByteArray("\xff\x00\x80", 3), QCryptographicHash::Sha1)
                .toBase64()));
}

void tst_HttpPoll::requestBody_data()
{
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("newKey");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("first") << "0"
                           << "K63"
                           << "" << QByteArray("0;K63,");
    QTest::newRow("data") << "s1"
                          << "K62"
                          << "" << QByteArray("s1;K62,<x/>");
    QTest::newRow("renewal") << "s1"
                             << "K0"
                             << "N63" << QByteArray("s1;K0;N63,<x/>");
}

void tst_HttpPoll::requestBody()
{
    QFETCH(QString, ident);
    QFETCH(QString, key);
    QFETCH(QString, newKey);
    QFETCH(QByteArray, expected);
    const QByteArray data = ident == "0" ? QByteArray() : QByteArray("<x/>");
    QCOMPARE(HttpPoll::buildRequestBody(ident, key, newKey, data), expected);
}

// The first request, straight to the server and through a proxy.
void tst_HttpPoll::firstRequest_data()
{
    QTest::addColumn<bool>("viaProxy");
    QTest::newRow("direct") << false;
    QTest::newRow("proxy") << true;
}

void tst_HttpPoll::firstRequest()
{
    QFETCH(bool, viaProxy);
    ScriptedPeer peer;
    peer.reply = "HTTP/1.0 200 OK\r\nSet-Cookie: ID=abc\r\n\r\n";
    peer.triggerText = ",";
    peer.closeAfter = true;
    HttpPoll p;
    p.setAuth("alice", "pw");
    const QString url = QString("http://127.0.0.1:%1/poll?x=1").arg(peer.port());
    if (viaProxy)
        p.connectToHost("127.0.0.1", peer.port(), url);
    else
        p.connectToUrl(url);
    QCOMPARE(outcome(p), -1);
    QVERIFY(p.isOpen());
    const QByteArray req = peer.received;
    QVERIFY2(QRegularExpression("^0;[A-Za-z0-9+/]{27}=,$")
                 .match(QString::fromLatin1(bodyOf(req)))
                 .hasMatch(),
        req.constData());
    if (viaProxy) {
        QVERIFY(req.startsWith("POST " + url.toLatin1() + " HTTP/1.0\r\n"));
        QVERIFY(req.contains("\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\n"));
    } else {
        QVERIFY(req.startsWith("POST /poll?x=1 HTTP/1.0\r\n"));
        QVERIFY(!req.contains("Proxy-Authorization"));
    }
    QVERIFY(req.contains("\r\nHost: 127.0.0.1\r\n"));
    QVERIFY(req.contains("\r\nContent-Length: 31\r\n"));
}

void tst_HttpPoll::connectReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("result");
    QTest::newRow("no-ID") << QByteArray("HTTP/1.0 200 OK\r\nSet-Cookie: X=1\r\n\r\n") << 0;
    QTest::newRow("error-id") << QByteArray("HTTP/1.0 200 OK\r\nSet-Cookie: ID=-3:0\r\n\r\n") << 0;
    QTest::newRow("0:0-before-connected")
        << QByteArray("HTTP/1.0 200 OK\r\nSet-Cookie: ID=0:0\r\n\r\n") << 0;
    QTest::newRow("407") << QByteArray("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n") << 14;
    QTest::newRow("503") << QByteArray("HTTP/1.0 503 Service Unavailable\r\n\r\n") << 10;
    // A reply cut off inside its header is an error, not an empty success.
    QTest::newRow("closed-mid-header")
        << QByteArray("HTTP/1.0 200 OK\r\nSet-Cookie: ID=abc\r\n") << 13;
    QTest::newRow("closed-without-reply") << QByteArray() << 13;
}

void tst_HttpPoll::connectReply()
{
    // Every outcome once more with a receiver that deletes the stream.
    for (bool del : { false, true }) {
        QFETCH(QByteArray, reply);
        QFETCH(int, result);
        ScriptedPeer peer;
        peer.reply = reply;
        peer.triggerText = ",";
        peer.closeAfter = true;
        if (del) {
            QPointer<HttpPoll> p = new HttpPoll;
            connect(p, &ByteStream::error, this, [&] { delete p.data(); });
            p->connectToUrl(QString("http://127.0.0.1:%1/").arg(peer.port()));
            QTRY_VERIFY(p.isNull());
            continue;
        }
        HttpPoll p;
        p.connectToUrl(QString("http://127.0.0.1:%1/").arg(peer.port()));
        QCOMPARE(outcome(p), result);
        QVERIFY(!p.isOpen());
    }
}

// The reply body is kept whole until the server closes: past the cap the
// reply is invalid, before it the bytes arrive as usual.
void tst_HttpPoll::replyBodyBounded()
{
    const QByteArray head = "HTTP/1.0 200 OK\r\nSet-Cookie: ID=abc:1\r\n\r\n";
    for (const int size : { HttpProxyPost::MaxBodyBytes, HttpProxyPost::MaxBodyBytes + 1 }) {
        ScriptedPeer peer;
        peer.reply = head + QByteArray(size, ' ');
        peer.triggerText = ",";
        peer.closeAfter = true;
        HttpPoll p;
        QSignalSpy ready(&p, &ByteStream::readyRead);
        p.connectToUrl(QString("http://127.0.0.1:%1/").arg(peer.port()));
        if (size > HttpProxyPost::MaxBodyBytes) {
            QCOMPARE(outcome(p), int(HttpPoll::ErrProxyNeg));
            QCOMPARE(ready.size(), 0);
        } else {
            QCOMPARE(outcome(p), -1);
            QTRY_COMPARE(ready.size(), 1);
            QCOMPARE(p.bytesAvailable(), size);
            p.close();
        }
    }
}

void tst_HttpPoll::unsafeUrlRefused_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("crlf-in-url") << "http://host.example/poll HTTP/1.0\r\nX-Injected: 1\r\n";
    QTest::newRow("space-in-url") << "http://host.example/a b";
}

void tst_HttpPoll::unsafeUrlRefused()
{
    QFETCH(QString, url);
    ScriptedPeer peer;
    peer.reply = "HTTP/1.0 200 OK\r\nSet-Cookie: ID=abc\r\n\r\n";
    peer.triggerText = ",";
    HttpPoll p;
    p.connectToHost("127.0.0.1", peer.port(), url);
    QCOMPARE(outcome(p), 13);
    QTest::qWait(20);
    QCOMPARE(peer.received, QByteArray());
}

// Our XEP-0025 server, straight and behind real proxies: an echo per exchange,
// bytesWritten only after the reply, a key chain that the server checks and
// that renews past 64 requests, and the server's close.
void tst_HttpPoll::pollServer_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::newRow("direct") << "";
    QTest::newRow("squid") << "squid";
    QTest::newRow("tinyproxy") << "tinyproxy";
}

void tst_HttpPoll::pollServer()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, proxy);
    const QString url = QString("http://127.0.0.1:%1/http-poll/").arg(poll->port());
    HttpPoll p;
    if (proxy == "squid") {
        p.setAuth("alice", "s3cret");
        p.connectToHost("127.0.0.1", squid->port(), url);
    } else if (proxy == "tinyproxy") {
        p.connectToHost("127.0.0.1", tinyproxy->port(), url);
    } else {
        p.connectToUrl(url);
    }
    QCOMPARE(outcome(p), -1);

    QSignalSpy written(&p, &ByteStream::bytesWritten);
    QSignalSpy closed(&p, &ByteStream::connectionClosed);
    QSignalSpy err(&p, &ByteStream::error);
    const int exchanges = 70;
    for (int i = 0; i < exchanges && err.isEmpty(); ++i) {
        const QByteArray msg = "<message n='" + QByteArray::number(i) + "'/>";
        p.write(msg);
        if (i == 0)
            QCOMPARE(written.size(), 0); // not before the reply
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < msg.size() && err.isEmpty() && t.elapsed() < 5000) {
            QTest::qWait(1);
            got += p.read();
        }
        QCOMPARE(got, msg);
        QCOMPARE(written.size(), i + 1);
        QCOMPARE(written.last().first().toInt(), msg.size());
    }
    QCOMPARE(err.size(), 0);

    p.write("QUIT");
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(!p.isOpen());

    QFile f(poll->str("stats"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject stats = QJsonDocument::fromJson(f.readAll()).object();
    int renewed = -1;
    for (const QJsonValue &v : stats) {
        const QJsonObject s = v.toObject();
        if (s.value("requests").toInt() == exchanges + 2) {
            renewed = s.value("renewals").toInt();
            QCOMPARE(s.value("key_errors").toInt(), 0);
            QVERIFY(s.value("closed").toBool());
        }
    }
    QCOMPARE(renewed, 1);
}

void tst_HttpPoll::proxyWantsCredentials()
{
    TESTBED_REQUIRE_NETNS();
    HttpPoll p;
    p.connectToHost("127.0.0.1", squid->port(), QString("http://127.0.0.1:%1/").arg(poll->port()));
    QCOMPARE(outcome(p), 14);
}

// With nothing to send a request still goes out each interval; a close with
// output pending ends after the exchange that carries it. Neither the proxy
// credentials nor the session id of the server's cookie is traced on the way.
void tst_HttpPoll::pollsWhenIdleAndClosesAfterOutput()
{
    TESTBED_REQUIRE_NETNS();
    QByteArray out;
    {
        StdoutCapture capture;
        HttpPoll p;
        p.setAuth("alice", "s3cret");
        p.setPollInterval(1);
        QSignalSpy started(&p, &HttpPoll::syncStarted);
        p.connectToHost("127.0.0.1", squid->port(),
            QString("http://127.0.0.1:%1/http-poll/").arg(poll->port()));
        const int r = outcome(p);
        QCOMPARE(r, -1);
        QCOMPARE(started.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, 3000);

        QSignalSpy closed(&p, &ByteStream::delayedCloseFinished);
        QSignalSpy written(&p, &ByteStream::bytesWritten);
        p.write("<last/>");
        p.close();
        QVERIFY(p.isOpen());
        QTRY_COMPARE(closed.size(), 1);
        QCOMPARE(written.size(), 1);
        QVERIFY(!p.isOpen());
        out = capture.text();
    }
    QVERIFY(out.contains("HttpPoll: Connecting to 127.0.0.1"));
    QVERIFY2(out.contains("HttpProxyPost: * [Set-Cookie:]"), out.constData());
    QVERIFY2(!out.contains("ID="), out.constData());
    for (const QByteArray &secret : { QByteArray("s3cret"), QByteArray("alice:s3cret").toBase64() })
        QVERIFY2(!out.contains(secret), out.constData());
}

QTEST_GUILESS_MAIN(tst_HttpPoll)
#include "tst_httppoll.moc"
