// The capabilities registry and its store file: the caps triple order and its
// flattening, the file round trip, files that are not ours, the paths that
// keep it in memory, writes that replace the file instead of truncating it,
// and the bounds on what a contact or a planted file can make it hold or do.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "caps.h"
#include "capsregistry.h"

using XMPP::DiscoItem;

namespace {

QString specText(const CapsSpec &s)
{
    return s.node() + "|" + s.version() + "|" + s.extensions();
}

QStringList texts(const QList<CapsSpec> &l)
{
    QStringList out;
    for (const CapsSpec &s : l)
        out << specText(s);
    return out;
}

DiscoItem::Identities twoIdentities()
{
    return { { "client", "Psy", "pc" }, { "client", QString(), "phone" } };
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// A store of count entries "n|i|i", entry i last seen i minutes after a
// fixed time, so entry 0 is the least recently seen.
QByteArray storeOf(int count)
{
    const QDateTime t0(QDate(2020, 1, 1), QTime(0, 0));
    QByteArray x = "<capabilities>\n";
    for (int i = 0; i < count; ++i)
        x += QString(
            " <info node='n' ver='%1' ext='%1' last-seen='%2'><feature node='f'/></info>\n")
                 .arg(i)
                 .arg(t0.addSecs(60 * i).toString(Qt::ISODate))
                 .toUtf8();
    return x + "</capabilities>\n";
}

CapsSpec nth(int i)
{
    return CapsSpec("n", QString::number(i), QString::number(i));
}

// The inode at path, 0 when there is none: a save renames a new file there.
ino_t inode(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class tst_CapsRegistry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<CapsSpec>(); }
    void flatten_data();
    void flatten();
    void order();
    void roundTrip();
    void knownSpecNeitherSavesNorEmits();
    void readQuirks();
    void foreignOrBrokenFile_data();
    void foreignOrBrokenFile();
    void inMemoryOnly_data();
    void inMemoryOnly();
    void saveReplacesFile();
    void unwritableFolderKeepsMemory();
    void instanceIsShared();
    void savesCoalesced();
    void answerTrimmed_data();
    void answerTrimmed();
    void entryBoundEvictsLeastRecentlySeen();
    void unusableStoreNeverRead_data();
    void unusableStoreNeverRead();
};

void tst_CapsRegistry::flatten_data()
{
    QTest::addColumn<CapsSpec>("spec");
    QTest::addColumn<QStringList>("flat");
    QTest::newRow("default") << CapsSpec() << QStringList { "||" };
    QTest::newRow("no extensions") << CapsSpec("n", "1.0", "") << QStringList { "n|1.0|1.0" };
    QTest::newRow("two extensions")
        << CapsSpec("n", "1.0", "a b") << QStringList { "n|1.0|1.0", "n|1.0|a", "n|1.0|b" };
    QTest::newRow("extra spaces dropped")
        << CapsSpec("n", "1.0", " b  a ") << QStringList { "n|1.0|1.0", "n|1.0|b", "n|1.0|a" };
}

void tst_CapsRegistry::flatten()
{
    QFETCH(CapsSpec, spec);
    QFETCH(QStringList, flat);
    QCOMPARE(texts(spec.flatten()), flat);
}

void tst_CapsRegistry::order()
{
    // Node first, then version, then extensions; case-sensitive code units.
    const QList<CapsSpec> sorted { CapsSpec("A", "9", "9"), CapsSpec("a", "1", "z"),
        CapsSpec("a", "2", "2"), CapsSpec("a", "2", "a"), CapsSpec("b", "0", "0") };
    for (int i = 0; i < sorted.count(); ++i) {
        for (int j = 0; j < sorted.count(); ++j) {
            QCOMPARE(sorted[i] < sorted[j], i < j);
            QCOMPARE(sorted[i] == sorted[j], i == j);
            QCOMPARE(sorted[i] != sorted[j], i != j);
        }
    }
}

void tst_CapsRegistry::roundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    const CapsSpec base("http://tovi.im/caps", "2.0", "2.0"),
        ext("http://tovi.im/caps", "2.0", "voice");
    {
        CapsRegistry r;
        r.loadFromFile(path); // no file yet: nothing, no warning
        QSignalSpy reg(&r, &CapsRegistry::registered);
        r.registerCaps(ext, {}, { "urn:xmpp:jingle:1" });
        r.registerCaps(base, twoIdentities(), { "jabber:iq:version", "urn:xmpp:ping", "x:a" });
        QCOMPARE(reg.count(), 2);
        QCOMPARE(specText(reg[1][0].value<CapsSpec>()), specText(base));
    }

    const QByteArray text = readAll(path);
    QVERIFY(!text.startsWith("<?xml"));
    QVERIFY2(text.contains("\n <info"), text.constData()); // one space per level
    QVERIFY(text.contains("\n  <identity"));
    QDomDocument doc;
    QVERIFY(doc.setContent(text));
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), QString("capabilities"));
    // Key order: the base caps triple's "2.0" sorts before "voice".
    const QDomElement first = root.firstChildElement("info");
    QCOMPARE(first.attribute("ext"), QString("2.0"));
    QCOMPARE(first.attribute("ver"), QString("2.0"));
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                .match(first.attribute("last-seen"))
                .hasMatch());
    QStringList children;
    for (QDomElement c = first.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        children << c.tagName() + ":" + c.attribute(c.tagName() == "feature" ? "node" : "type");
    QCOMPARE(children,
        (QStringList { "identity:pc", "identity:phone", "feature:jabber:iq:version",
            "feature:urn:xmpp:ping", "feature:x:a" }));
    QVERIFY(first.firstChildElement("identity").nextSiblingElement().hasAttribute("name"));
    QCOMPARE(first.nextSiblingElement("info").attribute("ext"), QString("voice"));

    CapsRegistry again;
    QSignalSpy reg(&again, &CapsRegistry::registered);
    again.loadFromFile(path);
    QCOMPARE(reg.count(), 0); // a load emits nothing
    QVERIFY(again.isRegistered(base) && again.isRegistered(ext));
    QVERIFY(!again.isRegistered(CapsSpec("http://tovi.im/caps", "2.0", "")));
    QCOMPARE(
        again.features(base).list(), (QStringList { "jabber:iq:version", "urn:xmpp:ping", "x:a" }));
    QCOMPARE(again.features(ext).list(), QStringList { "urn:xmpp:jingle:1" });
    const DiscoItem::Identities ids = again.identities(base);
    QCOMPARE(ids.count(), 2);
    QCOMPARE(ids[0].category + "/" + ids[0].name + "/" + ids[0].type, QString("client/Psy/pc"));
    QCOMPARE(ids[1].category + "/" + ids[1].name + "/" + ids[1].type, QString("client//phone"));
    QVERIFY(again.identities(CapsSpec("x", "y", "y")).isEmpty());
    QVERIFY(again.features(CapsSpec("x", "y", "y")).list().isEmpty());
    QCOMPARE(again.fileName(), path);
}

void tst_CapsRegistry::knownSpecNeitherSavesNorEmits()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    CapsRegistry r;
    r.loadFromFile(path);
    const CapsSpec s("n", "1", "1");
    r.registerCaps(s, {}, { "a" });
    r.flush();
    QFile::remove(path);
    QSignalSpy reg(&r, &CapsRegistry::registered);
    r.registerCaps(s, {}, { "b" });
    QCOMPARE(reg.count(), 0);
    r.flush();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(r.features(s).list(), QStringList { "a" });
}

void tst_CapsRegistry::readQuirks()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    writeFile(path,
        "<capabilities>\n"
        " <info node='n' ver='1' ext='1' last-seen='2008-05-13T17:04:09'>"
        "<feature node='old'/></info>\n"
        " <info node='n' ver='1' ext='1' last-seen='not a date'>"
        "<identity category='client' type='pc'/><feature node='new'/><bogus/></info>\n"
        " <info ver='2' last-seen='2008-05-13T17:04:09'/>\n"
        " <other/>\n"
        "</capabilities>\n");
    CapsRegistry r;
    QTest::ignoreMessage(QtWarningMsg, "Invalid date in caps registry");
    QTest::ignoreMessage(QtWarningMsg, "caps: Unknown element");
    QTest::ignoreMessage(QtWarningMsg, "capsregistry: Unknown element");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    r.loadFromFile(path);

    // The later of two equal caps triples wins; a missing name reads as empty.
    const CapsSpec s("n", "1", "1");
    QCOMPARE(r.features(s).list(), QStringList { "new" });
    QCOMPARE(r.identities(s).count(), 1);
    QCOMPARE(r.identities(s)[0].name, QString());
    QVERIFY(r.isRegistered(CapsSpec("", "2", ""))); // missing attributes read as empty

    r.save();
    QDomDocument doc;
    QVERIFY(doc.setContent(readAll(path)));
    QDomElement info = doc.documentElement().firstChildElement("info");
    while (!info.isNull() && info.attribute("node") != "n")
        info = info.nextSiblingElement("info");
    QVERIFY(!info.isNull());
    // The unparsable stamp went back as the time of loading.
    const QDateTime seen = QDateTime::fromString(info.attribute("last-seen"), Qt::ISODate);
    QVERIFY(seen.isValid());
    QVERIFY(seen >= before);
    QCOMPARE(info.firstChildElement("identity").attribute("name", "missing"), QString());
}

void tst_CapsRegistry::foreignOrBrokenFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    QTest::newRow("foreign document")
        << QByteArray("<config><info node='n' ver='1' ext='1'/></config>")
        << "caps: Invalid capabilities element";
    QTest::newRow("not XML") << QByteArray("\x01\x02garbage<<") << QString();
    QTest::newRow("cut short") << QByteArray(
        "<capabilities>\n <info node='n' ver='1' ext='1'><feature node='a'/>")
                               << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_CapsRegistry::foreignOrBrokenFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    writeFile(path, content);
    CapsRegistry r;
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    r.loadFromFile(path);
    QVERIFY(!r.isRegistered(CapsSpec("n", "1", "1")));

    // The next save repairs it.
    r.registerCaps(CapsSpec("m", "2", "2"), {}, { "f" });
    r.flush();
    CapsRegistry again;
    again.loadFromFile(path);
    QVERIFY(again.isRegistered(CapsSpec("m", "2", "2")));
    QVERIFY(!again.isRegistered(CapsSpec("n", "1", "1")));
}

void tst_CapsRegistry::inMemoryOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("never loaded") << QString("-");
    QTest::newRow("empty name") << QString();
    QTest::newRow("empty caches folder") << QString("/CapabilitiesStore.xml");
    QTest::newRow("relative caches folder") << QString("caches/CapabilitiesStore.xml");
    QTest::newRow("bare file name") << QString("CapabilitiesStore.xml");
}

void tst_CapsRegistry::inMemoryOnly()
{
    QFETCH(QString, name);
    QTemporaryDir cwd;
    QVERIFY(QDir::setCurrent(cwd.path()));
    QDir().mkdir("caches");
    const bool rootHadFile = QFile::exists("/CapabilitiesStore.xml");
    {
        CapsRegistry r;
        if (name != "-")
            r.loadFromFile(name);
        QCOMPARE(r.fileName(), QString());
        QSignalSpy reg(&r, &CapsRegistry::registered);
        r.registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
        QCOMPARE(reg.count(), 1);
        QVERIFY(r.isRegistered(CapsSpec("n", "1", "1")));
    } // the destructor's save writes nothing either
    QVERIFY(QDir(cwd.path()).entryList(QDir::Files).isEmpty());
    QVERIFY(QDir(cwd.filePath("caches")).entryList(QDir::Files).isEmpty());
    QCOMPARE(QFile::exists("/CapabilitiesStore.xml"), rootHadFile);
    QDir::setCurrent(QDir::tempPath());
}

void tst_CapsRegistry::saveReplacesFile()
{
    // Truncating in place would change what a second link to the old file
    // sees, and a crash mid-write would leave half a file.
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    CapsRegistry r;
    r.loadFromFile(path);
    r.registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
    r.flush();
    const QByteArray old = readAll(path);
    const QString link = dir.filePath("old-link");
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);

    r.registerCaps(CapsSpec("n", "2", "2"), {}, { "g" });
    r.flush();
    QCOMPARE(readAll(link), old);
    QVERIFY(readAll(path).contains("ver=\"2\""));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).count(), 2); // no leftovers
}

void tst_CapsRegistry::unwritableFolderKeepsMemory()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("later");
    const QString path = folder + "/CapabilitiesStore.xml";
    CapsRegistry r;
    r.loadFromFile(path);
    r.registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
    QTest::ignoreMessage(QtWarningMsg, "caps: Unable to open caps file");
    r.flush();
    QVERIFY(r.isRegistered(CapsSpec("n", "1", "1")));

    QVERIFY(QDir().mkpath(folder));
    r.save();
    CapsRegistry again;
    again.loadFromFile(path);
    QCOMPARE(again.features(CapsSpec("n", "1", "1")).list(), QStringList { "f" });
}

void tst_CapsRegistry::instanceIsShared()
{
    CapsRegistry *r = CapsRegistry::instance();
    QCOMPARE(CapsRegistry::instance(), r);
    QCOMPARE(r->parent(), QCoreApplication::instance());

    // Its destruction saves (the application object deletes it at exit).
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    r->loadFromFile(path);
    r->registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
    QFile::remove(path);
    delete r;
    QVERIFY(QFile::exists(path));
    QVERIFY(CapsRegistry::instance() != nullptr);
}

void tst_CapsRegistry::savesCoalesced()
{
    // Every registration used to rewrite the whole store, so n registrations
    // cost n writes of a growing file. Each write renames a new file in: the
    // inode at the name counts them.
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    CapsRegistry r;
    r.loadFromFile(path);
    const int n = CapsRegistry::MaxEntries;
    int writesDuring = 0;
    for (int i = 0; i < n; ++i) {
        r.registerCaps(nth(i), {}, { "f" });
        writesDuring += inode(path) != 0;
    }
    QCOMPARE(writesDuring, 0);

    // One write once the delay has passed, holding all of them.
    QTRY_VERIFY_WITH_TIMEOUT(inode(path) != 0, CapsRegistry::SaveDelayMs + 5000);
    const ino_t written = inode(path);
    {
        CapsRegistry again;
        again.loadFromFile(path);
        for (int i = 0; i < n; ++i)
            QVERIFY(again.isRegistered(nth(i)));
    }
    // Nothing changed: a flush (as at logout) writes nothing; after a change
    // it writes at once.
    r.flush();
    QCOMPARE(inode(path), written);
    r.registerCaps(CapsSpec("m", "1", "1"), {}, { "g" });
    QCOMPARE(inode(path), written);
    r.flush();
    QVERIFY(inode(path) != written);
}

void tst_CapsRegistry::answerTrimmed_data()
{
    QTest::addColumn<int>("identities");
    QTest::addColumn<int>("features");
    QTest::addColumn<int>("featureLength");
    QTest::addColumn<int>("keptIdentities");
    QTest::addColumn<int>("keptFeatures");
    QTest::newRow("a real answer, kept whole") << 2 << 150 << 30 << 2 << 150;
    QTest::newRow("40,000 features") << 1 << 40000 << 12 << 1 << CapsRegistry::MaxFeatures;
    QTest::newRow("1,000 identities") << 1000 << 3 << 12 << CapsRegistry::MaxIdentities << 3;
    // One identity of 12 characters, then as many 1,000-character features
    // as the size bound leaves room for.
    QTest::newRow("long features fill the size bound")
        << 1 << 100 << 1000 << 1 << (CapsRegistry::MaxAnswerChars - 12) / 1000;
}

// A contact's answer decides how much the registry keeps of it: the first
// identities and features within the bounds, in answer order, whether they
// come from the contact or from the store file.
void tst_CapsRegistry::answerTrimmed()
{
    QFETCH(int, identities);
    QFETCH(int, features);
    QFETCH(int, featureLength);
    QFETCH(int, keptIdentities);
    QFETCH(int, keptFeatures);
    DiscoItem::Identities ids;
    for (int i = 0; i < identities; ++i)
        ids += DiscoItem::Identity { "client", QString("N%1").arg(i, 7, 10, QChar('0')), "pc" };
    QStringList fs;
    for (int i = 0; i < features; ++i)
        fs += QString::number(i).rightJustified(featureLength, 'f');

    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    const CapsSpec spec("n", "1", "1");
    CapsRegistry r;
    r.loadFromFile(path);
    r.registerCaps(spec, ids, fs);
    QCOMPARE(r.identities(spec).count(), keptIdentities);
    QCOMPARE(r.features(spec).list(), fs.mid(0, keptFeatures));
    QCOMPARE(r.identities(spec).last().name, ids[keptIdentities - 1].name);

    // The same answer written into the store by someone else.
    QDomDocument doc;
    QDomElement root = doc.createElement("capabilities");
    doc.appendChild(root);
    QDomElement info = doc.createElement("info");
    info.setAttribute("node", "n");
    info.setAttribute("ver", "1");
    info.setAttribute("ext", "1");
    for (const DiscoItem::Identity &i : ids) {
        QDomElement e = doc.createElement("identity");
        e.setAttribute("category", i.category);
        e.setAttribute("name", i.name);
        e.setAttribute("type", i.type);
        info.appendChild(e);
    }
    for (const QString &f : fs) {
        QDomElement e = doc.createElement("feature");
        e.setAttribute("node", f);
        info.appendChild(e);
    }
    root.appendChild(info);
    writeFile(dir.filePath("planted.xml"), doc.toByteArray());
    CapsRegistry again;
    again.loadFromFile(dir.filePath("planted.xml"));
    QCOMPARE(again.identities(spec).count(), keptIdentities);
    QCOMPARE(again.features(spec).list(), fs.mid(0, keptFeatures));
}

void tst_CapsRegistry::entryBoundEvictsLeastRecentlySeen()
{
    const int max = CapsRegistry::MaxEntries;
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    writeFile(path, storeOf(max + 10));
    CapsRegistry r;
    r.loadFromFile(path);
    // Over the bound on load: the ten least recently seen went.
    for (int i = 0; i < 10; ++i)
        QVERIFY2(!r.isRegistered(nth(i)), qPrintable(QString::number(i)));
    for (int i = 10; i < max + 10; ++i)
        QVERIFY2(r.isRegistered(nth(i)), qPrintable(QString::number(i)));

    // Announced again, or announced now by a resource: kept over older ones.
    r.markSeen(nth(10));
    r.hold(nth(11));
    for (int i = 1; i <= 3; ++i)
        r.registerCaps(CapsSpec("m", QString::number(i), QString::number(i)), {}, { "g" });
    QVERIFY(r.isRegistered(nth(10)));
    QVERIFY(r.isRegistered(nth(11)));
    for (int i = 12; i < 15; ++i)
        QVERIFY2(!r.isRegistered(nth(i)), qPrintable(QString::number(i)));
    QVERIFY(r.isRegistered(nth(15)));
    QVERIFY(r.isRegistered(CapsSpec("m", "1", "1")));
    // No longer announced, it is the oldest again.
    r.release(nth(11));
    r.registerCaps(CapsSpec("m", "4", "4"), {}, { "g" });
    QVERIFY(!r.isRegistered(nth(11)));

    // The store holds the bound, with the refreshed stamp.
    r.save();
    QDomDocument doc;
    QVERIFY(doc.setContent(readAll(path)));
    int infos = 0;
    QDateTime seen10;
    for (QDomElement e = doc.documentElement().firstChildElement("info"); !e.isNull();
         e = e.nextSiblingElement("info")) {
        ++infos;
        if (e.attribute("node") == "n" && e.attribute("ver") == "10")
            seen10 = QDateTime::fromString(e.attribute("last-seen"), Qt::ISODate);
    }
    QCOMPARE(infos, max);
    QVERIFY(seen10 > QDateTime::currentDateTime().addSecs(-60));

    // The byte bound: answers near the size bound cannot fill the store past it.
    QStringList big;
    for (int i = 0; i < CapsRegistry::MaxFeatures; ++i)
        big += QString::number(i).rightJustified(60, 'b');
    const int count = 2 * CapsRegistry::MaxStoreBytes / (CapsRegistry::MaxFeatures * 60);
    for (int i = 0; i < count; ++i)
        r.registerCaps(CapsSpec("big", QString::number(i), QString::number(i)), {}, big);
    QVERIFY(
        r.isRegistered(CapsSpec("big", QString::number(count - 1), QString::number(count - 1))));
    QVERIFY(!r.isRegistered(CapsSpec("big", "0", "0")));
    r.save();
    QVERIFY(QFileInfo(path).size() <= CapsRegistry::MaxStoreBytes);
    CapsRegistry again;
    again.loadFromFile(path);
    QVERIFY(again.isRegistered(
        CapsSpec("big", QString::number(count - 1), QString::number(count - 1))));
}

void tst_CapsRegistry::unusableStoreNeverRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a valid store one byte over the bound") << "over";
    QTest::newRow("1 GiB (used to abort with bad_alloc at every start)") << "huge";
    QTest::newRow("fifo (used to hang setCachesFolder)") << "fifo";
    QTest::newRow("link to another store (used to be read and written through)") << "link";
    QTest::newRow("link to a device") << "device";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("folder") << "folder";
}

// A store over the bound, or anything but a plain file at the store's name,
// is neither opened nor read; the next save replaces the name itself (a
// folder stays and the save fails).
void tst_CapsRegistry::unusableStoreNeverRead()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    const QString elsewhere = dir.filePath("elsewhere.xml");
    writeFile(elsewhere, storeOf(1));
    const QByteArray name = QFile::encodeName(path);
    if (kind == "over") {
        QByteArray x = storeOf(1);
        x.insert(x.indexOf("</capabilities>"),
            QByteArray(int(CapsRegistry::MaxStoreBytes) + 1 - x.size(), ' '));
        QCOMPARE(qint64(x.size()), CapsRegistry::MaxStoreBytes + 1);
        writeFile(path, x);
    } else if (kind == "huge") {
        writeFile(path, storeOf(1));
        QCOMPARE(::truncate(name.constData(), off_t(1) << 30), 0);
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == "link") {
        QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), name.constData()), 0);
    } else if (kind == "device") {
        QCOMPARE(::symlink("/dev/zero", name.constData()), 0);
    } else if (kind == "dangling") {
        QCOMPARE(
            ::symlink(QFile::encodeName(dir.filePath("none")).constData(), name.constData()), 0);
    } else {
        QVERIFY(QDir().mkdir(path));
    }
    // Loaded on a thread of its own, so a blocking open shows as a missed
    // deadline.
    CapsRegistry r;
    std::atomic<bool> done { false };
    bool loaded = true;
    std::thread t([&] {
        r.loadFromFile(path);
        loaded = r.isRegistered(nth(0));
        done = true;
    });
    QDeadlineTimer deadline(5000);
    while (!done && !deadline.hasExpired())
        QThread::msleep(10);
    const bool hung = !done;
    if (hung) {
        // A reader blocked on the FIFO goes on once a writer opens it.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        QDeadlineTimer more(5000);
        while (!done && !more.hasExpired())
            QThread::msleep(10);
        if (!done)
            qFatal("the store's load never returned");
    }
    t.join();
    QVERIFY2(!hung, "the store's load blocked");
    QVERIFY(!loaded);
    if (kind == "folder") {
        // The flush, and the destructor's: the change is still not written.
        QTest::ignoreMessage(QtWarningMsg, "caps: Unable to open caps file");
        QTest::ignoreMessage(QtWarningMsg, "caps: Unable to open caps file");
    }
    r.registerCaps(CapsSpec("m", "1", "1"), {}, { "g" });
    r.flush();
    QCOMPARE(readAll(elsewhere), storeOf(1));
    if (kind == "folder") {
        QVERIFY(QFileInfo(path).isDir());
        return;
    }
    struct stat st;
    QCOMPARE(::lstat(name.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    CapsRegistry again;
    again.loadFromFile(path);
    QVERIFY(again.isRegistered(CapsSpec("m", "1", "1")));
    QVERIFY(!again.isRegistered(nth(0)));
}

QTEST_GUILESS_MAIN(tst_CapsRegistry)
#include "tst_capsregistry.moc"
