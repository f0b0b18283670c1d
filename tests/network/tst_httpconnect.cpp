#include <QSignalSpy>
#include <QtTest>

#include "httpconnect.h"
#include "httpconnect_p.h"
#include "scriptedpeer.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "waitoutcome.h"

namespace {

// Waits for connected() or error(int); returns the error code, -1 for connected.
int outcome(HttpConnect &c, int ms = 10000)
{
    return waitOutcome(&c, &HttpConnect::connected, &ByteStream::error, ms);
}

} // namespace

class tst_HttpConnect : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void header_data();
    void header();
    void reply_data();
    void reply();
    void request_data();
    void request();
    void proxyUnreachable();
    void deletedInsideSignals_data();
    void deletedInsideSignals();

    void realProxies_data();
    void realProxies();
    void bytesWrittenExcludesRequest();
    void credentialsNeverTraced();

private:
    testbed::Peer *echo = nullptr;
    QMap<QString, testbed::Peer *> proxies;
};

void tst_HttpConnect::initTestCase()
{
    if (!testbed::inNetns())
        return;
    echo = new testbed::Peer({ "echo", "echo" });
    QVERIFY(echo->ok());
    for (const char *kind : { "tinyproxy", "squid", "ncat" }) {
        proxies[kind]
            = new testbed::Peer({ "proxies", kind, "--user", "alice", "--password", "s3cret" });
        QVERIFY2(proxies[kind]->ok(), kind);
    }
}

void tst_HttpConnect::cleanupTestCase()
{
    qDeleteAll(proxies);
    delete echo;
}

// The header reader fed one byte at a time and all at once.
void tst_HttpConnect::header_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("cookie");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("200-with-body") << QByteArray("HTTP/1.0 200 OK\r\nSet-Cookie: ID=12\r\n\r\nbody")
                                   << 1 << 200 << "ID=12" << QByteArray("body");
    QTest::newRow("name-any-case-value-trimmed")
        << QByteArray("HTTP/1.1 200 OK\r\nset-COOKIE:  \tID=7; path=/\r\n\r\n") << 1 << 200
        << "ID=7; path=/" << QByteArray();
    QTest::newRow("message-with-spaces")
        << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n") << 1 << 407 << ""
        << QByteArray();
    QTest::newRow("no-message") << QByteArray("HTTP/1.0 200\r\n\r\n") << 1 << -1 << ""
                                << QByteArray();
    QTest::newRow("over-64k") << QByteArray("HTTP/1.0 200 OK\r\nX: ") + QByteArray(70000, 'x')
            + "\r\n\r\n" << -1 << 0
                              << "" << QByteArray();
    QTest::newRow("many-lines-over-64k")
        << QByteArray("HTTP/1.0 200 OK\r\n") + QByteArray("X: y\r\n").repeated(12000) + "\r\n"
        << -1 << 0 << "" << QByteArray();
}

void tst_HttpConnect::header()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(int, code);
    QFETCH(QString, cookie);
    QFETCH(QByteArray, rest);

    for (bool bytes : { false, true }) {
        QByteArray buf;
        QStringList lines;
        int consumed = 0;
        int r = HttpHeader::Incomplete;
        if (bytes) {
            for (int i = 0; i < text.size() && r == HttpHeader::Incomplete; ++i) {
                buf += text[i];
                r = HttpHeader::takeLines(&buf, &lines, &consumed);
            }
        } else {
            buf = text;
            r = HttpHeader::takeLines(&buf, &lines, &consumed);
        }
        QCOMPARE(r, result);
        if (result != 1)
            continue;
        if (!bytes)
            QCOMPARE(buf, rest);
        QString proto, msg;
        int c = 0;
        const bool ok = HttpHeader::parseStatusLine(lines.first(), &proto, &c, &msg);
        QCOMPARE(ok ? c : -1, code);
        QCOMPARE(HttpHeader::value(lines, "Set-Cookie"), cookie);
    }
}

// Replies of a scripted proxy, whole and byte by byte.
void tst_HttpConnect::reply_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("byteByByte");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("data");

    for (bool bytes : { false, true }) {
        const char *m = bytes ? "/bytes" : "/whole";
        auto row = [&](const char *name) { return &QTest::newRow(qPrintable(QString(name) + m)); };
        *row("200-then-stream-bytes") << QByteArray("HTTP/1.0 200 OK\r\nVia: x\r\n\r\n<stream>")
                                      << bytes << false << -1 << QByteArray("<stream>");
        *row("407") << QByteArray("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n") << bytes
                    << false << 14 << QByteArray();
        *row("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n") << bytes << false << 11
                    << QByteArray();
        *row("403") << QByteArray("HTTP/1.0 403 Forbidden\r\n\r\n") << bytes << false << 13
                    << QByteArray();
        *row("503") << QByteArray("HTTP/1.0 503 Service Unavailable\r\n\r\n") << bytes << false
                    << 10 << QByteArray();
        *row("500") << QByteArray("HTTP/1.0 500 Oops\r\n\r\n") << bytes << false << 13
                    << QByteArray();
        *row("one-space") << QByteArray("HTTP/1.0 200\r\n\r\n") << bytes << false << 13
                          << QByteArray();
        *row("closed-mid-header") << QByteArray("HTTP/1.0 200 OK\r\n") << bytes << true << 13
                                  << QByteArray();
    }
    QTest::newRow("closed-before-reply") << QByteArray() << false << true << 13 << QByteArray();
    QTest::newRow("header-over-64k")
        << QByteArray("HTTP/1.0 200 OK\r\n") + QByteArray("X: y\r\n").repeated(12000) << false
        << false << 13 << QByteArray();
}

void tst_HttpConnect::reply()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, byteByByte);
    QFETCH(bool, closeAfter);
    QFETCH(int, result);
    QFETCH(QByteArray, data);

    ScriptedPeer peer;
    peer.reply = script;
    peer.triggerText = "\r\n\r\n";
    peer.byteByByte = byteByByte;
    peer.closeAfter = closeAfter;
    HttpConnect c;
    c.connectToHost("127.0.0.1", peer.port(), "xmpp.example", 5222);
    QCOMPARE(outcome(c), result);
    QCOMPARE(c.isOpen(), result == -1);
    if (!data.isEmpty()) {
        QByteArray got;
        QTRY_COMPARE((got += c.read()), data);
    }
}

// What goes into the CONNECT request, and what never does.
void tst_HttpConnect::request_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("expected"); // empty: refused, nothing sent

    QTest::newRow("name") << "xmpp.example"
                          << ""
                          << QByteArray("CONNECT xmpp.example:5222 HTTP/1.0\r\n"
                                        "Pragma: no-cache\r\n\r\n");
    QTest::newRow("basic-auth") << "xmpp.example"
                                << "alice"
                                << QByteArray("CONNECT xmpp.example:5222 HTTP/1.0\r\n"
                                              "Proxy-Authorization: Basic YWxpY2U6c2VjcsOpdA==\r\n"
                                              "Pragma: no-cache\r\n\r\n");
    QTest::newRow("ipv6-in-brackets") << "2001:db8::1"
                                      << ""
                                      << QByteArray("CONNECT [2001:db8::1]:5222 HTTP/1.0\r\n"
                                                    "Pragma: no-cache\r\n\r\n");
    QTest::newRow("crlf-injection") << "evil\r\nX-Injected: 1"
                                    << "" << QByteArray();
    QTest::newRow("space") << "a b"
                           << "" << QByteArray();
    QTest::newRow("nul") << QString("a") + QChar(0) + "b"
                         << "" << QByteArray();
    QTest::newRow("tab") << "a\tb"
                         << "" << QByteArray();
}

void tst_HttpConnect::request()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QByteArray, expected);

    ScriptedPeer peer;
    peer.reply = "HTTP/1.0 200 OK\r\n\r\n";
    peer.triggerText = "\r\n\r\n";
    HttpConnect c;
    if (!user.isEmpty())
        c.setAuth(user, QString::fromUtf8("secr\xc3\xa9t"));
    c.connectToHost("127.0.0.1", peer.port(), host, 5222);
    QCOMPARE(outcome(c), expected.isEmpty() ? 13 : -1);
    QTest::qWait(20);
    QCOMPARE(peer.received, expected);
}

void tst_HttpConnect::proxyUnreachable()
{
    HttpConnect c;
    c.connectToHost("127.0.0.1", closedPort(), "xmpp.example", 5222);
    QCOMPARE(outcome(c), 12);
}

// The connector deletes the stream inside connected() and error(int).
void tst_HttpConnect::deletedInsideSignals_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("onConnected");
    QTest::newRow("in-connected-with-trailing-data")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\ndata") << true;
    QTest::newRow("in-error-on-reply") << QByteArray("HTTP/1.0 403 No\r\n\r\n") << false;
    QTest::newRow("in-error-on-close") << QByteArray() << false;
}

void tst_HttpConnect::deletedInsideSignals()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, onConnected);
    ScriptedPeer peer;
    peer.reply = script;
    peer.triggerText = "\r\n\r\n";
    peer.closeAfter = true;
    checkDeletedInsideSignal<HttpConnect>(this, peer, onConnected);
}

void tst_HttpConnect::realProxies_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("pass"); // empty: no credentials
    QTest::addColumn<bool>("refusedTarget");
    QTest::addColumn<int>("result");

    for (const char *p : { "tinyproxy", "squid", "ncat" }) {
        QTest::newRow(qPrintable(QString(p) + "/200")) << p << "s3cret" << false << -1;
        QTest::newRow(qPrintable(QString(p) + "/407")) << p << "" << false << 14;
    }
    // tinyproxy answers a wrong password with 401, which is no proxy answer.
    QTest::newRow("tinyproxy/wrong-password") << "tinyproxy"
                                              << "nope" << false << 13;
    QTest::newRow("squid/wrong-password") << "squid"
                                          << "nope" << false << 14;
    QTest::newRow("ncat/wrong-password") << "ncat"
                                         << "nope" << false << 14;
    // Only squid says 503 for a refused target; the others say 500 and 504.
    QTest::newRow("squid/503-refused-target") << "squid"
                                              << "s3cret" << true << 10;
    QTest::newRow("tinyproxy/refused-target") << "tinyproxy"
                                              << "s3cret" << true << 13;
    QTest::newRow("ncat/refused-target") << "ncat"
                                         << "s3cret" << true << 13;
}

void tst_HttpConnect::realProxies()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, proxy);
    QFETCH(QString, pass);
    QFETCH(bool, refusedTarget);
    QFETCH(int, result);

    HttpConnect c;
    if (!pass.isEmpty())
        c.setAuth("alice", pass);
    c.connectToHost("127.0.0.1", proxies[proxy]->port(), "127.0.0.1",
        refusedTarget ? closedPort() : echo->port());
    QCOMPARE(outcome(c), result);
    if (result != -1)
        return;
    c.write("ping through the tunnel\n");
    QByteArray got;
    QTRY_COMPARE((got += c.read()), QByteArray("ping through the tunnel\n"));
    c.close();
    QVERIFY(!c.isOpen());
}

void tst_HttpConnect::bytesWrittenExcludesRequest()
{
    TESTBED_REQUIRE_NETNS();
    HttpConnect c;
    c.setAuth("alice", "s3cret");
    QSignalSpy written(&c, &ByteStream::bytesWritten);
    c.connectToHost("127.0.0.1", proxies["squid"]->port(), "127.0.0.1", echo->port());
    QCOMPARE(outcome(c), -1);
    QCOMPARE(written.size(), 0);
    c.write("12345");
    QByteArray got;
    QTRY_COMPARE((got += c.read()), QByteArray("12345"));
    int total = 0;
    for (const QList<QVariant> &args : written)
        total += args.first().toInt();
    QCOMPARE(total, 5);
}

void tst_HttpConnect::credentialsNeverTraced()
{
    TESTBED_REQUIRE_NETNS();
    QByteArray out;
    {
        StdoutCapture capture;
        HttpConnect c;
        c.setAuth("alice", "s3cret");
        c.connectToHost("127.0.0.1", proxies["squid"]->port(), "127.0.0.1", echo->port());
        const int r = outcome(c);
        out = capture.text();
        QCOMPARE(r, -1);
    }
    QVERIFY(out.contains("HttpConnect: << Success >>"));
    for (const QByteArray &secret : { QByteArray("s3cret"), QByteArray("alice:s3cret").toBase64() })
        QVERIFY2(!out.contains(secret), out.constData());
}

QTEST_GUILESS_MAIN(tst_HttpConnect)
#include "tst_httpconnect.moc"
