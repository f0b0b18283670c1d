// The caches folder's reader and writer against what a local user can plant
// there: FIFOs, links, folders and oversized files.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "cachefile.h"

#include <sys/stat.h>
#include <unistd.h>

// Exercises CacheFile on real files in one temporary folder, checking both what each call returns
// and what is left on disk. Reads report Read, Refused or Missing, while write and ensureFolder
// report success as a bool. The test functions share dir_, which lives as long as the test object,
// so each one uses file names of its own.
class tst_CacheFile : public QObject
{
    Q_OBJECT
private slots:
    void readRefusesWhatIsNotAPlainFile_data();
    void readRefusesWhatIsNotAPlainFile();
    void readBoundsSize();
    void writeReplacesLinkNotTarget();
    void writeKeepsOldFileWhenItCannotWrite();
    void ensureFolder();

private:
    QTemporaryDir dir_;
    QString path(const char *name) const { return dir_.path() + QLatin1Char('/') + name; }
};

namespace {

// A failed QVERIFY here returns only from this helper: the failure is recorded, but the calling
// test runs on. The data is flushed when f is destroyed, so callers can read the file at once.
void putFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

void tst_CacheFile::readRefusesWhatIsNotAPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo (used to hang the back end)") << "fifo";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("device") << "device";
}

void tst_CacheFile::readRefusesWhatIsNotAPlainFile()
{
    QFETCH(QString, kind);
    // The kind is part of the name because all rows share the folder, e.g. "planted-fifo".
    const QString name = path("planted-") + kind;
    const QByteArray n = QFile::encodeName(name);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(n.constData(), 0600), 0);
    } else if (kind == "link") {
        putFile(path("target"), "secret");
        QCOMPARE(::symlink(QFile::encodeName(path("target")).constData(), n.constData()), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(name));
    } else {
        // A read that followed this link would never reach an end of file.
        QCOMPARE(::symlink("/dev/zero", n.constData()), 0);
    }
    // Filled beforehand so that a refusal that clears or overwrites the buffer shows up.
    QByteArray out("untouched");
    QCOMPARE(CacheFile::read(name, 1 << 20, &out), CacheFile::Refused);
    QCOMPARE(out, QByteArray("untouched"));
    QVERIFY(!CacheFile::isRegularFile(name));
}

void tst_CacheFile::readBoundsSize()
{
    putFile(path("ten"), "0123456789");
    QByteArray out;
    QCOMPARE(CacheFile::read(path("ten"), 10, &out), CacheFile::Read);
    QCOMPARE(out, QByteArray("0123456789"));
    // The limit is inclusive: ten bytes fit a limit of 10 but not of 9.
    QCOMPARE(CacheFile::read(path("ten"), 9, &out), CacheFile::Refused);
    QCOMPARE(CacheFile::read(path("none"), 9, &out), CacheFile::Missing);
    putFile(path("empty"), QByteArray());
    QCOMPARE(CacheFile::read(path("empty"), 9, &out), CacheFile::Read);
    QVERIFY(out.isEmpty());
}

void tst_CacheFile::writeReplacesLinkNotTarget()
{
    putFile(path("victim"), "precious");
    const QString link = path("CapabilitiesStore.xml");
    QCOMPARE(::symlink(QFile::encodeName(path("victim")).constData(),
                 QFile::encodeName(link).constData()),
        0);
    QVERIFY(CacheFile::write(link, "remote content"));
    QByteArray out;
    QCOMPARE(CacheFile::read(path("victim"), 100, &out), CacheFile::Read);
    QCOMPARE(out, QByteArray("precious"));
    QVERIFY(CacheFile::isRegularFile(link));
    QCOMPARE(CacheFile::read(link, 100, &out), CacheFile::Read);
    QCOMPARE(out, QByteArray("remote content"));
    // stat() follows links, but the check above has shown that this name is now a regular file, so
    // the mode is that of the new file.
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(link).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    // No temporary file is left behind.
    const QStringList names = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
    // Catches only names with a leading dot, which entryList returns because of QDir::Hidden.
    for (const QString &n : names)
        QVERIFY2(!n.startsWith(QLatin1Char('.')), qPrintable(n));
}

void tst_CacheFile::writeKeepsOldFileWhenItCannotWrite()
{
    QVERIFY(QDir().mkdir(path("taken")));
    QVERIFY(!CacheFile::write(path("taken"), "x")); // a folder is not replaced
    QVERIFY(QFileInfo(path("taken")).isDir());
    // A missing parent folder is a failure; write does not create it.
    QVERIFY(!CacheFile::write(path("no-such-folder/file"), "x"));
    QVERIFY(!CacheFile::write(QString(), "x"));
}

void tst_CacheFile::ensureFolder()
{
    QVERIFY(CacheFile::ensureFolder(path("vCards-u")));
    QVERIFY(QFileInfo(path("vCards-u")).isDir());
    QVERIFY(CacheFile::ensureFolder(path("vCards-u")));
    // The target is a real folder, so a check that followed the link would accept it.
    QCOMPARE(::symlink("/etc", QFile::encodeName(path("Cached Avatars-u")).constData()), 0);
    QVERIFY(!CacheFile::ensureFolder(path("Cached Avatars-u")));
    putFile(path("plain"), "x");
    QVERIFY(!CacheFile::ensureFolder(path("plain")));
}

QTEST_GUILESS_MAIN(tst_CacheFile)
#include "tst_cachefile.moc"
