// UnZip over packs written here byte by byte: listing and reading, the names
// it refuses, members it will not hand out (over the bounds, forged sizes,
// failing checksums, encrypted), the bounds on entries and on all bytes
// inflated, and paths that are no regular file.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include "iconfixtures.h"
#include "iconsetzip.h"

using namespace IconFixtures;
using namespace IconsetLimits;

Q_DECLARE_METATYPE(IconFixtures::ZipWriter::Member)

class tst_UnZip : public QObject
{
    Q_OBJECT
private slots:
    void listAndRead();
    void names_data();
    void names();
    void refusedMembers_data();
    void refusedMembers();
    void totalBound();
    void entryBound();
    void notAPack();
};

namespace {

QString writePack(const QTemporaryDir &tmp, const QByteArray &bytes)
{
    const QString path = tmp.path() + "/pack.zip";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

void tst_UnZip::listAndRead()
{
    ZipWriter zip;
    zip.add("set/", QByteArray(), false);
    zip.add("set/icondef.xml", "<icondef/>");
    zip.add("set/Stored.txt", "stored bytes", false);
    zip.add("set/icondef.XML", "a second entry of the same name, differing in case");
    QTemporaryDir tmp;
    UnZip z(writePack(tmp, zip.bytes()));
    QVERIFY(z.open());
    QCOMPARE(
        z.list(), QStringList({ "set/", "set/icondef.xml", "set/Stored.txt", "set/icondef.XML" }));

    QByteArray out;
    QVERIFY(z.readFile("set/icondef.xml", &out));
    QCOMPARE(out, QByteArray("<icondef/>"));
    // ASCII case is ignored; the first entry of the name wins.
    QVERIFY(z.readFile("SET/ICONDEF.XML", &out));
    QCOMPARE(out, QByteArray("<icondef/>"));
    QVERIFY(z.readFile("set/stored.TXT", &out));
    QCOMPARE(out, QByteArray("stored bytes"));
    // A positive maxSize stops the read there.
    QVERIFY(z.readFile("set/Stored.txt", &out, 6));
    QCOMPARE(out, QByteArray("stored"));

    out = "untouched";
    QVERIFY(!z.readFile("set/missing", &out));
    QVERIFY(!z.readFile("icondef.xml", &out));
    QCOMPARE(out, QByteArray("untouched"));

    z.close();
    QVERIFY(z.list().isEmpty());
    QVERIFY(!z.readFile("set/icondef.xml", &out));
    QVERIFY(z.open());
    QCOMPARE(z.list().size(), 4);
}

void tst_UnZip::names_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("plain") << QByteArray("a/b.png") << true;
    QTest::newRow("255 bytes") << QByteArray(255, 'n') << true;
    QTest::newRow("256 bytes") << QByteArray(256, 'n') << false;
    QTest::newRow("1000 bytes") << QByteArray(1000, 'n') << false;
    QTest::newRow("../ at the start") << QByteArray("../b.png") << false;
    QTest::newRow("/../ inside") << QByteArray("a/../../b.png") << false;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << false;
    QTest::newRow("backslash") << QByteArray("a\\..\\b.png") << false;
    QTest::newRow("NUL inside") << QByteArray("a.png\0.txt", 10) << false;
}

void tst_UnZip::names()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, accepted);

    ZipWriter zip;
    zip.add(name, "data");
    zip.add("good", "good");
    QTemporaryDir tmp;
    UnZip z(writePack(tmp, zip.bytes()));
    QVERIFY(z.open()); // a refused name leaves the rest of the pack readable
    const QString asText = QString::fromUtf8(name.constData(), name.size());
    QCOMPARE(z.list().contains(asText), accepted);
    QCOMPARE(z.list().size(), accepted ? 2 : 1);
    QByteArray out;
    QCOMPARE(z.readFile(asText, &out), accepted);
    QCOMPARE(isSafeMemberName(asText), accepted);
    QVERIFY(z.readFile("good", &out));
}

void tst_UnZip::refusedMembers_data()
{
    QTest::addColumn<ZipWriter::Member>("member");
    QTest::addColumn<bool>("readable");

    ZipWriter::Member m;
    m.name = "m";
    m.data = QByteArray(MaxFileBytes, 'x');
    QTest::newRow("at the bound") << m << true;

    m.data = QByteArray(MaxFileBytes + 1, 'x');
    QTest::newRow("a byte over the bound") << m << false;

    // The headers tell the truth, and it is too much.
    m.data = QByteArray(32 * 1024 * 1024, '\0');
    QTest::newRow("zip bomb, 32 MiB of zeros") << m << false;

    // The headers lie about the size: minizip stops there, and the checksum
    // of what it read fails.
    m.data = QByteArray(1024 * 1024, 'y');
    m.declaredSize = 1000;
    QTest::newRow("bigger than declared") << m << false;

    m = ZipWriter::Member();
    m.name = "m";
    m.data = "some picture bytes";
    m.deflate = false;
    m.breakChecksum = true;
    QTest::newRow("stored, checksum fails") << m << false;
    m.deflate = true;
    QTest::newRow("deflated, checksum fails") << m << false;

    m.breakChecksum = false;
    m.encrypted = true;
    QTest::newRow("encrypted") << m << false;
}

void tst_UnZip::refusedMembers()
{
    QFETCH(ZipWriter::Member, member);
    QFETCH(bool, readable);

    ZipWriter zip;
    zip.add(member);
    zip.add("after", "after");
    QTemporaryDir tmp;
    UnZip z(writePack(tmp, zip.bytes()));
    QVERIFY(z.open());
    QByteArray out = "untouched";
    QCOMPARE(z.readFile("m", &out), readable);
    if (readable)
        QCOMPARE(out, member.data);
    else
        QCOMPARE(out, QByteArray("untouched"));
    // The member after a refused one still reads.
    QVERIFY(z.readFile("after", &out));
    QCOMPARE(out, QByteArray("after"));
}

void tst_UnZip::totalBound()
{
    // Each member within the bound, all of them over the bound for one pack.
    const int each = MaxFileBytes;
    const int fit = int(MaxTotalBytes / each);
    ZipWriter::Member m;
    m.data = QByteArray(each, 'z');
    m.compressed = rawDeflate(m.data);
    ZipWriter zip;
    for (int i = 0; i <= fit; ++i) {
        m.name = "m" + QByteArray::number(i);
        zip.add(m);
    }
    QTemporaryDir tmp;
    UnZip z(writePack(tmp, zip.bytes()));
    QVERIFY(z.open());
    QByteArray out;
    for (int i = 0; i < fit; ++i)
        QVERIFY(z.readFile("m" + QString::number(i), &out));
    QVERIFY(!z.readFile("m" + QString::number(fit), &out));
    QVERIFY(!z.readFile("m0", &out));
    // The bound is per open pack.
    QVERIFY(z.open());
    QVERIFY(z.readFile("m" + QString::number(fit), &out));
    QCOMPARE(out.size(), each);
}

void tst_UnZip::entryBound()
{
    for (int count : { MaxEntries, MaxEntries + 1 }) {
        ZipWriter zip;
        for (int i = 0; i < count; ++i)
            zip.add("e" + QByteArray::number(i), QByteArray(), false);
        QTemporaryDir tmp;
        UnZip z(writePack(tmp, zip.bytes()));
        QCOMPARE(z.open(), count <= MaxEntries);
        QCOMPARE(z.list().size(), count <= MaxEntries ? count : 0);
    }
}

void tst_UnZip::notAPack()
{
    QTemporaryDir tmp;
    const QString fifo = tmp.path() + "/fifo.zip";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QFile garbage(tmp.path() + "/garbage.zip");
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("PK\x05\x06 but not a pack");
    garbage.close();
    QVERIFY(QDir().mkpath(tmp.path() + "/folder.zip"));

    // A FIFO is refused without blocking on it.
    for (const QString &path : { fifo, garbage.fileName(), tmp.path() + "/folder.zip",
             tmp.path() + "/missing.zip", QString() }) {
        UnZip z(path);
        QVERIFY2(!z.open(), qPrintable(path));
        QVERIFY(z.list().isEmpty());
        QByteArray out;
        QVERIFY(!z.readFile("x", &out));
    }
}

QTEST_GUILESS_MAIN(tst_UnZip)
#include "tst_iconsetzip.moc"
