#include <QBuffer>
#include <QProcess>
#include <QtTest>

#include "compressionhandler.h"
#include "compressor.h"

#include <zlib.h>

namespace {
// Runs Debian's Python with a script that reads stdin and writes stdout.
QByteArray python(const char *script, const QByteArray &input)
{
    QProcess p;
    p.start("/usr/bin/python3", { "-c", QString::fromLatin1(script) });
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        qWarning("python: %s", p.readAllStandardError().constData());
        return QByteArray("python failed");
    }
    return p.readAllStandardOutput();
}

// The next sync-flushed block of c: n zero bytes, about a thousandth of n on
// the wire.
QByteArray zeroBlock(Compressor &c, QBuffer &out, int n)
{
    out.buffer().clear();
    out.seek(0);
    c.write(QByteArray(n, 0));
    return out.buffer();
}

QByteArray noise(int n)
{
    QByteArray a(n, 0);
    quint32 x = 12345;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        a[i] = char(x >> 24);
    }
    return a;
}
} // namespace

class tst_Compressor : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void toPython();
    void fromPython();
    void corruptInput_data();
    void corruptInput();
    void flushOnce();
    void handlerSignalsLater();
    void handlerError();
    void inflateBomb();
    void handlerUnreadOutputBounded();
};

void tst_Compressor::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("short text") << QByteArray("<message to='a@b'><body>hi</body></message>");
    QTest::newRow("empty block") << QByteArray();
    // incompressible: the compressed block exceeds 1024 bytes and takes many passes
    QTest::newRow("5000 random bytes") << noise(5000);
    QTest::newRow("100 KiB of text") << QByteArray(100 * 1024, 'x');
}

// Each block decodes at once in a second handler: the sync flush completes it.
void tst_Compressor::roundTrip()
{
    QFETCH(QByteArray, data);
    QBuffer zbuf, pbuf;
    zbuf.open(QIODevice::ReadWrite);
    pbuf.open(QIODevice::ReadWrite);
    Compressor c(&zbuf);
    Decompressor dc(&pbuf);
    for (int round = 0; round < 2; ++round) {
        for (QBuffer *b : { &zbuf, &pbuf }) {
            b->buffer().clear();
            b->seek(0);
        }
        QCOMPARE(c.write(data), 0);
        const QByteArray z = zbuf.buffer();
        QVERIFY(z.endsWith(QByteArray("\x00\x00\xff\xff", 4))); // sync flush marker
        if (data.size() == 5000 && round == 0)
            QVERIFY2(z.size() > 1024, qPrintable(QString::number(z.size())));
        QCOMPARE(dc.write(z), 0);
        QCOMPARE(pbuf.buffer(), data);
    }
}

void tst_Compressor::toPython()
{
    QBuffer zbuf;
    zbuf.open(QIODevice::ReadWrite);
    Compressor c(&zbuf);
    const QByteArray a = "<stream:stream>", b = noise(3000);
    QCOMPARE(c.write(a), 0);
    const QByteArray first = zbuf.buffer();
    QCOMPARE(c.write(b), 0);
    // Python decodes the first block alone, then the rest.
    const QByteArray out = python(
        "import sys, zlib\n"
        "data = sys.stdin.buffer.read()\n"
        "n = int(data[:8]); d = zlib.decompressobj()\n"
        "sys.stdout.buffer.write(d.decompress(data[8:8+n]) + b'|' + d.decompress(data[8+n:]))\n",
        QByteArray::number(first.size()).rightJustified(8, '0') + zbuf.buffer());
    QCOMPARE(out, a + '|' + b);
}

void tst_Compressor::fromPython()
{
    const QByteArray out
        = python("import sys, zlib\n"
                 "c = zlib.compressobj()\n"
                 "w = sys.stdout.buffer\n"
                 "w.write(c.compress(b'<iq type=\"get\"/>') + c.flush(zlib.Z_SYNC_FLUSH))\n"
                 "w.write(c.compress(b'y' * 70000) + c.flush(zlib.Z_SYNC_FLUSH))\n",
            QByteArray());
    QBuffer pbuf;
    pbuf.open(QIODevice::ReadWrite);
    Decompressor dc(&pbuf);
    // fed in small pieces, as a socket would deliver them
    for (int i = 0; i < out.size(); i += 7)
        QCOMPARE(dc.write(out.mid(i, 7)), 0);
    QCOMPARE(pbuf.buffer(), QByteArray("<iq type=\"get\"/>") + QByteArray(70000, 'y'));
}

void tst_Compressor::corruptInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("code");

    QBuffer zbuf;
    zbuf.open(QIODevice::ReadWrite);
    {
        Compressor c(&zbuf);
        c.write("hello hello hello");
    }
    const QByteArray good = zbuf.buffer(); // a whole stream, finished
    QByteArray flipped = good;
    flipped[4] = char(flipped[4] ^ 0x55);

    QTest::newRow("not zlib at all")
        << QByteArray("<stream:stream xmlns='jabber:client'>") << int(Z_DATA_ERROR);
    QTest::newRow("bad header check") << QByteArray("\x78\x00", 2) << int(Z_DATA_ERROR);
    QTest::newRow("corrupt body") << flipped << int(Z_DATA_ERROR);
    // zlib header with FDICT set and a dictionary id: we have no dictionary
    QTest::newRow("dictionary request")
        << QByteArray("\x78\xbb\x00\x00\x00\x01", 6) << int(Z_NEED_DICT);
    QTest::newRow("data after the end of the stream") << good + "junk" << int(Z_DATA_ERROR);
}

void tst_Compressor::corruptInput()
{
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QBuffer pbuf;
    pbuf.open(QIODevice::ReadWrite);
    Decompressor dc(&pbuf);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^compressor: Error \\('.*'\\)$"));
    QCOMPARE(dc.write(input), code);
    QVERIFY(pbuf.buffer().isEmpty() || code == Z_DATA_ERROR);
    // a broken stream stays broken: later good-looking data is not decoded
    QVERIFY(dc.write("more") != 0);
}

void tst_Compressor::flushOnce()
{
    QBuffer zbuf;
    zbuf.open(QIODevice::ReadWrite);
    {
        Compressor c(&zbuf);
        c.write("abc");
        c.flush();
        const int size = zbuf.buffer().size();
        c.flush(); // nothing more
        QCOMPARE(zbuf.buffer().size(), size);
    } // destruction does not end the stream a second time
    QCOMPARE(zbuf.buffer().size() > 0, true);
    QCOMPARE(QByteArray(qUncompress(QByteArray("\0\0\0\3", 4) + zbuf.buffer())), QByteArray("abc"));

    // closing the device ends the stream too
    QBuffer z2;
    z2.open(QIODevice::ReadWrite);
    Compressor c2(&z2);
    c2.write("x");
    const int before = z2.buffer().size();
    z2.close();
    QVERIFY(z2.buffer().size() > before);
}

void tst_Compressor::handlerSignalsLater()
{
    CompressionHandler a, b;
    QSignalSpy outA(&a, &CompressionHandler::readyReadOutgoing);
    QSignalSpy inB(&b, &CompressionHandler::readyRead);

    a.write("first ");
    a.write("second");
    QCOMPARE(outA.count(), 0); // never from inside write()
    QTRY_COMPARE(outA.count(), 2);
    int plain = -1;
    const QByteArray z = a.readOutgoing(&plain);
    QCOMPARE(plain, 12); // both writes, taken by the first signal
    QCOMPARE(a.readOutgoing(&plain), QByteArray());
    QCOMPARE(plain, 0);

    b.writeIncoming(z);
    QCOMPARE(inB.count(), 0);
    QTRY_COMPARE(inB.count(), 1);
    QCOMPARE(b.read(), QByteArray("first second"));
    QCOMPARE(b.read(), QByteArray());
    QCOMPARE(b.errorCode(), 0);
}

void tst_Compressor::handlerError()
{
    CompressionHandler h;
    QSignalSpy err(&h, &CompressionHandler::error);
    QSignalSpy in(&h, &CompressionHandler::readyRead);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^compressor: Error"));
    h.writeIncoming("plain text where zlib was expected");
    QTRY_COMPARE(err.count(), 1);
    QCOMPARE(in.count(), 0);
    QCOMPARE(h.errorCode(), int(Z_DATA_ERROR));
    QCOMPARE(h.read(), QByteArray());
}

// 64 KB that inflate to 64 MiB fail once the block's output passes the limit
// (before, the output grew with the block, its count a 32-bit int); a block
// under the limit still inflates.
void tst_Compressor::inflateBomb()
{
    QBuffer zbuf;
    zbuf.open(QIODevice::ReadWrite);
    {
        Compressor c(&zbuf);
        const int size = 64 << 20;
        const QByteArray bomb = zeroBlock(c, zbuf, size);
        QVERIFY(bomb.size() < size / 500);
        QBuffer pbuf;
        pbuf.open(QIODevice::ReadWrite);
        Decompressor dc(&pbuf);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^compressor: Error \\('.*'\\)$"));
        QCOMPARE(dc.write(bomb), int(Z_BUF_ERROR));
        QVERIFY(pbuf.buffer().isEmpty());
        QVERIFY(dc.write(QByteArray()) != 0);
    }
    Compressor c(&zbuf);
    QBuffer pbuf;
    pbuf.open(QIODevice::ReadWrite);
    Decompressor dc(&pbuf);
    const int fits = int(Decompressor::MaxOutput) - 64 * 1024;
    QCOMPARE(dc.write(zeroBlock(c, zbuf, fits)), 0);
    QCOMPARE(pbuf.buffer().size(), fits);
}

// Blocks written before the layer above reads count together.
void tst_Compressor::handlerUnreadOutputBounded()
{
    QBuffer zbuf;
    zbuf.open(QIODevice::ReadWrite);
    Compressor c(&zbuf);
    const int half = int(Decompressor::MaxOutput / 2) + 1;
    CompressionHandler h;
    QSignalSpy err(&h, &CompressionHandler::error);
    h.writeIncoming(zeroBlock(c, zbuf, half));
    QCOMPARE(h.errorCode(), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^compressor: Error"));
    h.writeIncoming(zeroBlock(c, zbuf, half));
    QCOMPARE(h.errorCode(), int(Z_BUF_ERROR));
    QTRY_COMPARE(err.count(), 1);
}

QTEST_GUILESS_MAIN(tst_Compressor)
#include "tst_compressor.moc"
