// The capabilities registry and its store file: the caps triple order and its
// flattening, the file round trip, files that are not ours, the paths that
// keep it in memory, and writes that replace the file instead of truncating it.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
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
    QFile::remove(path);
    QSignalSpy reg(&r, &CapsRegistry::registered);
    r.registerCaps(s, {}, { "b" });
    QCOMPARE(reg.count(), 0);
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
    const QByteArray old = readAll(path);
    const QString link = dir.filePath("old-link");
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);

    r.registerCaps(CapsSpec("n", "2", "2"), {}, { "g" });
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
    QTest::ignoreMessage(QtWarningMsg, "caps: Unable to open caps file");
    r.registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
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

QTEST_GUILESS_MAIN(tst_CapsRegistry)
#include "tst_capsregistry.moc"
