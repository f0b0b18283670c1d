#include <QSignalSpy>
#include <QtTest>

#include "bytestream.h"

namespace {

// A base-buffered stream: it keeps the base write() and counts tryWrite() calls.
class BufferedStream : public ByteStream
{
public:
    bool open = true;
    int tries = 0;
    bool isOpen() const override { return open; }
    void feed(const QByteArray &b) { appendRead(b); }
    QByteArray pending() { return writeBuf(); }
    void drain() { takeWrite(); }

protected:
    int tryWrite() override
    {
        ++tries;
        return 0; // leaves the buffer pending, as a busy transport would
    }
};

} // namespace

class tst_ByteStream : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void writeClosedDropsData();
    void tryWriteOnlyWhenIdle();
    void takeArrayNegativeMeansAll();
    void writeCStringNegativeMeansAll();
};

void tst_ByteStream::read_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("n");
    QTest::addColumn<QByteArray>("got");
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("zero takes all")
        << QByteArray("hello") << 0 << QByteArray("hello") << QByteArray();
    QTest::newRow("more than held") << QByteArray("abc") << 5 << QByteArray("abc") << QByteArray();
    QTest::newRow("prefix") << QByteArray("abcdef") << 2 << QByteArray("ab") << QByteArray("cdef");
    QTest::newRow("negative takes all")
        << QByteArray("abc") << -4 << QByteArray("abc") << QByteArray();
}

void tst_ByteStream::read()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, n);
    QFETCH(QByteArray, got);
    QFETCH(QByteArray, left);
    BufferedStream s;
    s.feed(buffer);
    QCOMPARE(s.read(n), got);
    QCOMPARE(s.bytesAvailable(), left.size());
    QCOMPARE(s.read(), left);
}

void tst_ByteStream::writeClosedDropsData()
{
    BufferedStream s;
    s.open = false;
    QSignalSpy written(&s, &ByteStream::bytesWritten);
    s.write(QByteArray("x"));
    QCOMPARE(s.bytesToWrite(), 0);
    QCOMPARE(s.tries, 0);
    QCOMPARE(written.count(), 0);
}

void tst_ByteStream::tryWriteOnlyWhenIdle()
{
    BufferedStream s;
    s.write(QByteArray("one"));
    s.write(QByteArray("two"));
    QCOMPARE(s.tries, 1);
    QCOMPARE(s.pending(), QByteArray("onetwo"));
    s.drain();
    s.write(QByteArray("three"));
    QCOMPARE(s.tries, 2);
}

void tst_ByteStream::takeArrayNegativeMeansAll()
{
    QByteArray a("abcdef");
    QCOMPARE(ByteStream::takeArray(&a, -1, false), QByteArray("abcdef"));
    QCOMPARE(a, QByteArray("abcdef"));
    QCOMPARE(ByteStream::takeArray(&a, 4, true), QByteArray("abcd"));
    QCOMPARE(a, QByteArray("ef"));
}

void tst_ByteStream::writeCStringNegativeMeansAll()
{
    BufferedStream s;
    s.write("hello", -1);
    s.write("abcdef", 2);
    s.write(nullptr, -1);
    QCOMPARE(s.pending(), QByteArray("helloab"));
}

QTEST_GUILESS_MAIN(tst_ByteStream)
#include "tst_bytestream.moc"
