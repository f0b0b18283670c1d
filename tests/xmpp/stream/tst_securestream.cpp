#include <QtTest>

#include "bytestream.h"
#include "securestream.h"
#include "simplesasl.h"
#include "tlshandler.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QtCrypto>

#include <zlib.h>

namespace {

// The connection below the stack: records what is written, and lets the
// test deliver bytes and confirm writes as a socket would.
class WireStream : public ByteStream
{
    Q_OBJECT
public:
    bool isOpen() const override { return true; }
    void write(const QByteArray &a) override { sent += a; }
    void inject(const QByteArray &a)
    {
        appendRead(a);
        emit readyRead();
    }
    // Bytes that came with the end of the connection: read, never announced.
    void keep(const QByteArray &a) { appendRead(a); }
    void confirm(int n) { emit bytesWritten(n); }
    QByteArray sent;
};

// A TLS engine stand-in whose "records" are "<" data ">": enough to see which
// layer a byte passed through and in what order. "HS" from the peer completes
// the hand-shake, "FAIL" fails it, "CLOSE" closes the session.
class FramingTLS : public XMPP::TLSHandler
{
    Q_OBJECT
public:
    void reset() override { }
    void startClient(const QString &h) override
    {
        host = h;
        emit readyReadOutgoing("HELLO", 0);
    }
    void write(const QByteArray &a) override { emit readyReadOutgoing('<' + a + '>', a.size()); }
    void writeIncoming(const QByteArray &a) override
    {
        in += a;
        if (in == "HS") {
            in.clear();
            emit success();
        } else if (in == "FAIL") {
            emit fail();
        } else if (in == "CLOSE") {
            emit closed();
        } else if (in.startsWith('<') && in.endsWith('>')) {
            const QByteArray plain = in.mid(1, in.size() - 2);
            in.clear();
            emit readyRead(plain);
        }
    }
    QString host;
    QByteArray in;
};

// A TLS engine stand-in that works as QCA's does, one step at a time when the
// test says so: what it is given while it works on a batch waits for the next
// one, and each answer covers that batch alone. "CLOSE" is the peer's
// close_notify: closed() follows the data before it.
class BatchingTLS : public XMPP::TLSHandler
{
    Q_OBJECT
public:
    void reset() override { }
    void startClient(const QString &) override { }
    void write(const QByteArray &a) override { emit readyReadOutgoing(a, a.size()); }
    void writeIncoming(const QByteArray &a) override
    {
        if (busy) {
            queued += a;
        } else {
            busy = true;
            current = a;
        }
    }
    void handshake() { emit success(); }
    // Answers the batch in work and takes up what waits.
    void answer()
    {
        const QByteArray batch = current;
        busy = !queued.isEmpty();
        current = queued;
        queued.clear();
        const int close = batch.indexOf("CLOSE");
        QPointer<BatchingTLS> self = this;
        if (close != 0)
            emit readyRead(close == -1 ? batch : batch.left(close));
        if (self && close != -1)
            emit closed();
    }
    bool busy = false;

private:
    QByteArray current, queued;
};

QByteArray deflateSync(const QByteArray &data, z_stream *zs)
{
    QByteArray out(data.size() + 64, 0);
    zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs->avail_in = uInt(data.size());
    zs->next_out = reinterpret_cast<Bytef *>(out.data());
    zs->avail_out = uInt(out.size());
    deflate(zs, Z_SYNC_FLUSH);
    out.resize(out.size() - int(zs->avail_out));
    return out;
}

QByteArray inflateAll(const QByteArray &data, z_stream *zs)
{
    QByteArray out(data.size() * 20 + 1024, 0);
    zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs->avail_in = uInt(data.size());
    zs->next_out = reinterpret_cast<Bytef *>(out.data());
    zs->avail_out = uInt(out.size());
    inflate(zs, Z_SYNC_FLUSH);
    out.resize(out.size() - int(zs->avail_out));
    return out;
}

struct Peer
{
    Peer()
    {
        deflateInit(&def, Z_DEFAULT_COMPRESSION);
        inflateInit(&inf);
    }
    ~Peer()
    {
        deflateEnd(&def);
        inflateEnd(&inf);
    }
    z_stream def {}, inf {};
};

} // namespace

class tst_SecureStream : public QObject
{
    Q_OBJECT
    QCA::Initializer qcaInit { QCA::Practical, 64 };

private slots:
    void initTestCase();
    void saslLayerOverTls();
    void noLayers();
    void tlsThenCompression();
    void spareEntersNewestLayer();
    void refusedLayers();
    void preLayerBytes();
    void handshakeBytesNotCounted();
    void failures_data();
    void failures();
    void compressionFailure();
    void deleteInsideError();
    void handshakeWaitBounded();
    void endWaitsForTheEngine();
    void endTakesWhatIsHeld();
    void closeNotifyAfterDecompressedData();

private:
    // A stack with a completed TLS layer over the wire.
    void handshake(SecureStream &ss, WireStream &wire, FramingTLS &tls)
    {
        ss.addTLSHandlerLayer(&tls, "example.com");
        QCOMPARE(tls.host, QString("example.com"));
        QCOMPARE(wire.sent, QByteArray("HELLO"));
        QSignalSpy hs(&ss, &SecureStream::tlsHandshaken);
        wire.inject("HS");
        QCOMPARE(hs.count(), 1);
        wire.sent.clear();
    }
};

void tst_SecureStream::initTestCase()
{
    QVERIFY(QCA::insertProvider(new XMPP::QCASimpleSASL, 0));
}

// The built-in provider's security layer passes bytes unchanged, and its
// counts keep bytesWritten exact through SASL and TLS.
void tst_SecureStream::saslLayerOverTls()
{
    QCA::SASL sasl(nullptr, "simplesasl");
    bool done = false;
    QByteArrayList steps;
    connect(&sasl, &QCA::SASL::clientStarted, this, [&] { steps << QByteArray(); });
    connect(&sasl, &QCA::SASL::nextStep, this, [&](const QByteArray &b) { steps << b; });
    connect(&sasl, &QCA::SASL::needParams, this, [&] {
        sasl.setUsername("u");
        sasl.setPassword(QCA::SecureArray(QByteArray("p")));
        sasl.continueAfterParams();
    });
    connect(&sasl, &QCA::SASL::authenticated, this, [&] { done = true; });
    sasl.startClient("xmpp", "example.com", { "DIGEST-MD5" }, QCA::SASL::AllowClientSendFirst);
    QTRY_COMPARE(steps.size(), 1);
    const QByteArray challenge = "nonce=\"n\",algorithm=md5-sess";
    sasl.putStep(challenge);
    QTRY_COMPARE(steps.size(), 2);
    // the server's proof, computed from the cnonce the client sent
    const QByteArray reply = steps.at(1);
    const int c = reply.indexOf("cnonce=\"") + 8;
    const XMPP::DIGESTMD5Response expect(challenge, "xmpp", "example.com", QString(), QString(),
        "u", QCA::SecureArray(QByteArray("p")), reply.mid(c, reply.indexOf('"', c) - c));
    sasl.putStep("rspauth=" + expect.expectedRspauth());
    QTRY_VERIFY(done);

    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    handshake(ss, wire, tls);
    ss.addSASLLayer(&sasl);
    QSignalSpy written(&ss, &ByteStream::bytesWritten);
    QSignalSpy ready(&ss, &ByteStream::readyRead);
    ss.write("<iq/>");
    QTRY_COMPARE(wire.sent, QByteArray("<<iq/>>"));
    wire.confirm(7);
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toInt(), 5);
    wire.inject("<<r/>>");
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(ss.read(), QByteArray("<r/>"));
}

void tst_SecureStream::noLayers()
{
    WireStream wire;
    SecureStream ss(&wire);
    QSignalSpy written(&ss, &ByteStream::bytesWritten);
    QSignalSpy ready(&ss, &ByteStream::readyRead);
    QVERIFY(ss.isOpen());
    ss.write("<stream>");
    QCOMPARE(wire.sent, QByteArray("<stream>"));
    QCOMPARE(ss.bytesToWrite(), 8);
    wire.confirm(3);
    wire.confirm(5);
    QCOMPARE(written.count(), 2);
    QCOMPARE(written.at(0).at(0).toInt(), 3);
    QCOMPARE(ss.bytesToWrite(), 0);
    wire.confirm(0); // converts to nothing: no signal
    QCOMPARE(written.count(), 2);

    wire.inject("<reply/>");
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ss.read(), QByteArray("<reply/>"));
}

// Writes go compressor, TLS, socket; reads go TLS, decompressor, reader.
void tst_SecureStream::tlsThenCompression()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    handshake(ss, wire, tls);
    ss.addCompressionLayer();
    QSignalSpy written(&ss, &ByteStream::bytesWritten);
    QSignalSpy ready(&ss, &ByteStream::readyRead);

    Peer peer;
    ss.write("<presence/>");
    QTRY_VERIFY(!wire.sent.isEmpty()); // compression answers on a later turn
    QVERIFY(wire.sent.startsWith('<') && wire.sent.endsWith('>'));
    QCOMPARE(
        inflateAll(wire.sent.mid(1, wire.sent.size() - 2), &peer.inf), QByteArray("<presence/>"));
    QCOMPARE(ss.bytesToWrite(), 11);

    // the socket confirms the TLS record in two pieces: only the whole one counts
    wire.confirm(wire.sent.size() - 1);
    QCOMPARE(written.count(), 0);
    wire.confirm(1);
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toInt(), 11);
    QCOMPARE(ss.bytesToWrite(), 0);

    wire.inject('<' + deflateSync("<message><body>x</body></message>", &peer.def) + '>');
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(ss.read(), QByteArray("<message><body>x</body></message>"));
}

void tst_SecureStream::spareEntersNewestLayer()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    handshake(ss, wire, tls);
    QSignalSpy ready(&ss, &ByteStream::readyRead);
    Peer peer;
    // bytes that arrived (decrypted) before the compression layer existed
    ss.addCompressionLayer(deflateSync("<compressed/>", &peer.def));
    QVERIFY(tls.in.isEmpty()); // they did not go through the TLS engine again
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(ss.read(), QByteArray("<compressed/>"));

    // empty spare bytes enter nothing
    WireStream wire2;
    FramingTLS tls2;
    SecureStream ss2(&wire2);
    ss2.addTLSHandlerLayer(&tls2, "h", QByteArray());
    QVERIFY(tls2.in.isEmpty());
    ss2.write("x"); // not blocked by the layer: TLS in progress only stops new layers
    QCOMPARE(wire2.sent, QByteArray("HELLO<x>"));
}

void tst_SecureStream::refusedLayers()
{
    WireStream wire;
    FramingTLS tls, second;
    SecureStream ss(&wire);
    ss.addTLSHandlerLayer(&tls, "example.com");
    // while the hand-shake runs, nothing stacks on it
    ss.addCompressionLayer();
    ss.addTLSHandlerLayer(&second, "example.com");
    QVERIFY(second.host.isEmpty());
    wire.inject("HS");
    wire.sent.clear();
    ss.write("a");
    QCOMPARE(wire.sent, QByteArray("<a>")); // no compression layer in between
    // a second TLS layer is refused after the hand-shake too
    ss.addTLSHandlerLayer(&second, "example.com");
    QVERIFY(second.host.isEmpty());
    wire.sent.clear();
    ss.write("b");
    QCOMPARE(wire.sent, QByteArray("<b>"));
    // one compression layer, not two
    ss.addCompressionLayer();
    ss.addCompressionLayer();
    wire.sent.clear();
    ss.write("c");
    QTRY_VERIFY(!wire.sent.isEmpty());
    Peer peer;
    QCOMPARE(inflateAll(wire.sent.mid(1, wire.sent.size() - 2), &peer.inf), QByteArray("c"));
}

// Bytes written before a layer existed are reported by it as they are, first.
void tst_SecureStream::preLayerBytes()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    QSignalSpy written(&ss, &ByteStream::bytesWritten);
    ss.write("0123456789"); // still unconfirmed when TLS starts
    wire.sent.clear();
    ss.addTLSHandlerLayer(&tls, "h");
    wire.inject("HS");
    ss.write("abcde");
    QCOMPARE(wire.sent, QByteArray("HELLO<abcde>"));
    QCOMPARE(ss.bytesToWrite(), 15);

    wire.confirm(10 + 5); // the raw ten, then the hand-shake bytes (count nothing)
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toInt(), 10);
    wire.confirm(7);
    QCOMPARE(written.count(), 2);
    QCOMPARE(written.at(1).at(0).toInt(), 5);
    QCOMPARE(ss.bytesToWrite(), 0);
}

void tst_SecureStream::handshakeBytesNotCounted()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    QSignalSpy written(&ss, &ByteStream::bytesWritten);
    ss.addTLSHandlerLayer(&tls, "h");
    wire.confirm(5); // "HELLO"
    QCOMPARE(written.count(), 0);
}

void tst_SecureStream::failures_data()
{
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<bool>("closed");
    QTest::newRow("TLS fails") << QByteArray("FAIL") << false;
    QTest::newRow("TLS closes") << QByteArray("CLOSE") << true;
}

// After a failure or a close the stack is gone for good: nothing is written,
// and bytes still arriving are dropped, never passed up as if decrypted.
void tst_SecureStream::failures()
{
    QFETCH(QByteArray, event);
    QFETCH(bool, closed);

    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    handshake(ss, wire, tls);
    QSignalSpy err(&ss, &ByteStream::error);
    QSignalSpy closedSpy(&ss, &SecureStream::tlsClosed);
    QSignalSpy ready(&ss, &ByteStream::readyRead);
    wire.inject(event);
    if (closed) {
        QCOMPARE(closedSpy.count(), 1);
        QCOMPARE(err.count(), 0);
    } else {
        QCOMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), int(SecureStream::ErrTLS));
        QCOMPARE(ss.errorCode(), 0);
    }
    QVERIFY(!ss.isOpen());
    ss.write("secret");
    QVERIFY(wire.sent.isEmpty());
    wire.inject("\x17\x03\x03 ciphertext");
    QCOMPARE(ready.count(), 0);
    QCOMPARE(ss.bytesAvailable(), 0);
    ss.addCompressionLayer(); // ignored: inactive
    wire.inject("more");
    QCOMPARE(ss.bytesAvailable(), 0);
}

void tst_SecureStream::compressionFailure()
{
    WireStream wire;
    SecureStream ss(&wire);
    ss.addCompressionLayer();
    QSignalSpy err(&ss, &ByteStream::error);
    QSignalSpy ready(&ss, &ByteStream::readyRead);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^compressor: Error"));
    wire.inject("<not compressed at all/>");
    QTRY_COMPARE(err.count(), 1);
    QCOMPARE(err.at(0).at(0).toInt(), int(SecureStream::ErrSASL)); // the security-layer error
    QCOMPARE(ss.errorCode(), int(Z_DATA_ERROR));
    QCOMPARE(ready.count(), 0);
    QVERIFY(!ss.isOpen());
}

// The client stream deletes the stack from its error slot, while a layer's
// signal is still being delivered.
void tst_SecureStream::deleteInsideError()
{
    WireStream wire;
    FramingTLS tls;
    auto *ss = new SecureStream(&wire);
    handshake(*ss, wire, tls);
    bool got = false;
    connect(ss, &ByteStream::error, this, [&] {
        got = true;
        delete ss;
    });
    wire.inject("FAIL");
    QVERIFY(got);
    QTest::qWait(1); // let any deferred deletion run under the sanitizer
    wire.inject("x"); // no receiver left: nothing happens
}

// While the hand-shake waits (the owner may be checking the certificate),
// whatever the peer sends is held by the TLS layer: past the limit the stack
// fails as a TLS error instead of growing.
void tst_SecureStream::handshakeWaitBounded()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    ss.addTLSHandlerLayer(&tls, "h");
    QSignalSpy err(&ss, &ByteStream::error);
    const QByteArray chunk(1 << 20, ' ');
    for (qint64 sent = 0; sent <= SecureStream::MaxPendingBytes && err.isEmpty();
         sent += chunk.size())
        wire.inject(chunk);
    QCOMPARE(err.count(), 1);
    QCOMPARE(err.at(0).at(0).toInt(), int(SecureStream::ErrTLS));
    QVERIFY(!ss.isOpen());
    QVERIFY(tls.in.size() <= SecureStream::MaxPendingBytes);

    // once the hand-shake is done, nothing counts any more
    WireStream wire2;
    FramingTLS tls2;
    SecureStream ss2(&wire2);
    handshake(ss2, wire2, tls2);
    QSignalSpy err2(&ss2, &ByteStream::error);
    for (qint64 sent = 0; sent <= SecureStream::MaxPendingBytes; sent += chunk.size())
        wire2.inject(chunk);
    QCOMPARE(err2.count(), 0);
}

// The race of a server that closes behind a backlog: the engine answers an
// earlier batch while the last one (and what came with the close) still waits
// in it. The end is passed on only after all of it, and once.
void tst_SecureStream::endWaitsForTheEngine()
{
    WireStream wire;
    BatchingTLS tls;
    SecureStream ss(&wire);
    ss.addTLSHandlerLayer(&tls, "h");
    tls.handshake();
    QByteArray got;
    connect(&ss, &ByteStream::readyRead, this, [&] { got += ss.read(); });
    QSignalSpy drained(&ss, &SecureStream::incomingDrained);
    wire.inject("one,");
    wire.inject("two,"); // waits behind the first batch
    tls.answer();
    QCOMPARE(got, QByteArray("one,"));
    wire.keep("three");
    QVERIFY(ss.closeIncoming());
    QTest::qWait(SecureStream::SettleMs / 2);
    tls.answer(); // "two,", then "three" is taken up
    QCOMPARE(got, QByteArray("one,two,"));
    QTest::qWait(SecureStream::SettleMs / 2);
    tls.answer();
    QElapsedTimer sinceLast;
    sinceLast.start();
    QCOMPARE(got, QByteArray("one,two,three"));
    QVERIFY(!tls.busy);
    QCOMPARE(drained.count(), 0); // each answer restarted the wait
    QTRY_COMPARE_WITH_TIMEOUT(drained.count(), 1, 4 * SecureStream::SettleMs);
    // a coarse timer may fire 5 % early
    QVERIFY(sinceLast.elapsed() >= SecureStream::SettleMs * 9 / 10);
    QVERIFY(!ss.closeIncoming());
    QTest::qWait(50);
    QCOMPARE(drained.count(), 1);

    // The peer's close_notify among the last bytes ends the stack at once,
    // after the data before it.
    WireStream wire2;
    BatchingTLS tls2;
    SecureStream ss2(&wire2);
    ss2.addTLSHandlerLayer(&tls2, "h");
    tls2.handshake();
    QList<QByteArray> order;
    connect(&ss2, &ByteStream::readyRead, this, [&] { order << ss2.read(); });
    connect(&ss2, &SecureStream::tlsClosed, this, [&] { order << "tlsClosed"; });
    QSignalSpy drained2(&ss2, &SecureStream::incomingDrained);
    wire2.inject("a,");
    wire2.keep("b,CLOSE");
    QVERIFY(ss2.closeIncoming());
    tls2.answer();
    tls2.answer();
    QCOMPARE(order, (QList<QByteArray> { "a,", "b,", "tlsClosed" }));
    QTest::qWait(SecureStream::SettleMs + 100);
    QCOMPARE(drained2.count(), 0);
}

// Without an engine that answers later, the end is passed on at once, after
// what the byte stream kept and what the decompressor holds unannounced.
void tst_SecureStream::endTakesWhatIsHeld()
{
    WireStream wire;
    SecureStream ss(&wire);
    QByteArray got;
    connect(&ss, &ByteStream::readyRead, this, [&] { got += ss.read(); });
    QSignalSpy drained(&ss, &SecureStream::incomingDrained);
    wire.keep("<last/>");
    QVERIFY(!ss.closeIncoming());
    QCOMPARE(got, QByteArray("<last/>"));

    WireStream zwire;
    SecureStream zs(&zwire);
    zs.addCompressionLayer();
    QByteArray zgot;
    connect(&zs, &ByteStream::readyRead, this, [&] { zgot += zs.read(); });
    Peer peer;
    zwire.inject(deflateSync("<a/>", &peer.def));
    zwire.keep(deflateSync("<b/>", &peer.def));
    QVERIFY(!zs.closeIncoming()); // nothing ran the event loop meanwhile
    QCOMPARE(zgot, QByteArray("<a/><b/>"));
    QTest::qWait(10);
    QCOMPARE(zgot, QByteArray("<a/><b/>"));
    QCOMPARE(drained.count(), 0);
}

// The TLS engine hands over its last plain bytes and reports the peer's
// close_notify in one go; the decompressor above would announce those bytes
// only on a later turn, after the stack had gone.
void tst_SecureStream::closeNotifyAfterDecompressedData()
{
    WireStream wire;
    FramingTLS tls;
    SecureStream ss(&wire);
    handshake(ss, wire, tls);
    ss.addCompressionLayer();
    QList<QByteArray> order;
    connect(&ss, &ByteStream::readyRead, this, [&] { order << ss.read(); });
    connect(&ss, &SecureStream::tlsClosed, this, [&] { order << "tlsClosed"; });
    Peer peer;
    wire.inject('<' + deflateSync("<stream:error/>", &peer.def) + '>');
    wire.inject("CLOSE");
    QCOMPARE(order, (QList<QByteArray> { "<stream:error/>", "tlsClosed" }));
    QVERIFY(!ss.isOpen());
}

QTEST_GUILESS_MAIN(tst_SecureStream)
#include "tst_securestream.moc"
