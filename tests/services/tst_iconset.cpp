// Icon sets: sharing copies, replacing icons by name, the registry of sets,
// and the loader: one set read from a folder, a zip and a jisp pack with the
// same result, then folders and packs that try to leave, to exhaust the reader
// or to expand entities.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include "iconfixtures.h"
#include "iconset.h"
#include "iconsetzip.h"
#include "zebicon.h"

// Builds icons in memory and whole sets on disk, then judges them by name, count and the colour of
// a pixel. One fixture is written as a folder, a zip and a jisp pack and must give the same set
// from each, while damaged or hostile input goes through the same load() call. A failed load can
// still leave good icons in the set, so those tests look at the return value and at the count. The
// registry, the unpack path and the counter for unnamed icons belong to the process, so sets are
// kept in short scopes and the path is put back after use.
class tst_Iconset : public QObject
{
    Q_OBJECT
private slots:
    void sharedIconChangedAlone();
    void setIconReplacesByName();
    void registry();
    void loadsFolderZipAndJisp();
    void packSoundsUnpacked();
    void folderStaysInside();
    void hostilePacks_data();
    void hostilePacks();
    void iconBound();
};

namespace {

// One colour throughout, so the pixel at (0, 0) is enough to tell which picture was loaded.
QImage filled(QColor c)
{
    return IconFixtures::filled(4, 4, c);
}

// The order of elements matters here. The first icon lists GIF before PNG and ogg before wav, to
// show that the loader chooses by type; the second lists a missing file first, to make it fall
// back to the next graphic. The last two are alike except for their type and picture, and have no
// name, so they draw on the counter.
const char *const SetXml = R"(<?xml version='1.0' encoding='UTF-8'?>
<icondef>
  <meta>
    <name>Test Set</name>
    <version>1.2</version>
    <description>For the tests</description>
    <creation>2024-01-02</creation>
    <home>http://example.org/set</home>
    <author email='ann@example.org' jid='ann@jabber.example.org'>Ann</author>
    <author www="http://example.org/?a=1&amp;b='2'">Bob &amp; Co</author>
  </meta>
  <x xmlns='urn:example:info'>hello</x>
  <icon>
    <x xmlns='name'>smile</x>
    <text>:)</text>
    <text xml:lang='fi'>(:</text>
    <graphic mime='image/gif'>anim.gif</graphic>
    <graphic mime='image/png'>red.png</graphic>
    <sound mime='audio/x-ogg'>sounds/smile.ogg</sound>
    <sound mime='audio/x-wav'>sounds/smile.wav</sound>
  </icon>
  <icon>
    <text>a|b</text>
    <text xml:lang='en'>8-)</text>
    <graphic mime='image/png'>missing.png</graphic>
    <graphic mime='image/gif'>anim.gif</graphic>
  </icon>
  <icon>
    <x xmlns='type'>image</x>
    <text>still</text>
    <object mime='image/gif'>anim.gif</object>
  </icon>
  <icon>
    <x xmlns='type'>animation</x>
    <object mime='image/png'>strip.png</object>
  </icon>
</icondef>
)";

// The keys are paths relative to the set's folder, which lets the same map be written to disk or
// put in a pack under a prefix.
QMap<QString, QByteArray> setFiles()
{
    using namespace IconFixtures;
    return {
        { "icondef.xml", SetXml },
        { "red.png", png(IconFixtures::filled(8, 8, Qt::red)) },
        { "anim.gif", gif(6, 6, { 3, 2, 1 }, { 5, 6, 7 }, 0) },
        { "strip.png", png(strip(4, 8, { Qt::green, Qt::blue })) },
        { "sounds/smile.wav", "RIFF\0\0\0\0WAVE" },
        { "sounds/smile.ogg", "OggS" },
    };
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // The result is not looked at, because open() fails anyway when the folder could not be made.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// QVERIFY returns from the function it stands in, which must therefore return void; a failure ends
// the writing here, but the caller carries on.
void writeFolder(const QString &dir, const QMap<QString, QByteArray> &files)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY(writeFile(dir + "/" + it.key(), it.value()));
}

// The prefix must carry its own trailing slash, as in "set/"; an empty one puts the files at the
// top of the pack.
QByteArray pack(const QString &prefix, const QMap<QString, QByteArray> &files)
{
    IconFixtures::ZipWriter zip;
    if (!prefix.isEmpty())
        zip.add(prefix.toUtf8(), QByteArray(), false); // the folder's own entry
    // PNG members are stored and the others deflated, so one pack exercises both ways of reading.
    // The map is sorted by key, so anim.gif comes before icondef.xml and the loader has to find
    // the latter by name.
    for (auto it = files.begin(); it != files.end(); ++it)
        zip.add((prefix + it.key()).toUtf8(), it.value(), !it.key().endsWith(".png"));
    return zip.bytes();
}

// Skips the five characters of "icon_", so "icon_0042" gives 42. A name without a number there
// gives 0.
int counterOf(const QString &name)
{
    return name.mid(5).toInt();
}

// Checks what the loader made of SetXml; *counter is the process's icon
// counter as the first icon without a name got it.
void checkTestSet(const Iconset &set, const QString &path, int *counter)
{
    QCOMPARE(set.name(), QString("Test Set"));
    QCOMPARE(set.version(), QString("1.2"));
    QCOMPARE(set.description(), QString("For the tests"));
    QCOMPARE(set.creation(), QString("2024-01-02"));
    QCOMPARE(set.homeUrl(), QString("http://example.org/set"));
    QCOMPARE(set.fileName(), path);
    // The strings are HTML, so the parsed text is escaped again: "Bob &amp; Co" is read from the
    // XML as "Bob & Co" and goes out as "Bob &amp; Co", and the quotes in the address become
    // &#39;.
    QCOMPARE(set.authors(),
        QStringList({ "Ann<br>&nbsp;&nbsp;Email: <a "
                      "href='mailto:ann@example.org'>ann@example.org</a>"
                      "<br>&nbsp;&nbsp;JID: <a href='jabber:ann@jabber.example.org'>"
                      "ann@jabber.example.org</a>",
            "Bob &amp; Co<br>&nbsp;&nbsp;WWW: <a href='http://example.org/?a=1&amp;b=&#39;2&#39;'>"
            "http://example.org/?a=1&amp;b=&#39;2&#39;</a>" }));
    // An x element directly under the root is kept as extra information, keyed by its namespace.
    QCOMPARE(set.info(), (QHash<QString, QString> { { "urn:example:info", "hello" } }));
    QCOMPARE(set.count(), 4);
    const QList<const ZebIcon *> icons = set.icons();
    // One step of the counter per icon element, named or not.
    *counter = counterOf(icons.at(1)->name());
    QCOMPARE(icons.at(1)->name(), QString::asprintf("icon_%04d", *counter));
    QCOMPARE(icons.at(2)->name(), QString::asprintf("icon_%04d", *counter + 1));
    QCOMPARE(icons.at(3)->name(), QString::asprintf("icon_%04d", *counter + 2));

    // PNG comes before GIF, whatever the file's order.
    const ZebIcon *smile = icons.at(0);
    QCOMPARE(smile->name(), QString("smile"));
    QVERIFY(!smile->isAnimated());
    // Red is the colour of red.png; a colour of the GIF here would mean that the file's order had
    // decided.
    QCOMPARE(smile->impix().image().pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(smile->texts(), (QHash<QString, QString> { { "", ":)" }, { "fi", "(:" } }));
    // The expression covers the texts of every language the icon has, here the plain one and the
    // Finnish one.
    QVERIFY(smile->regExp().match("hi :)").hasMatch());
    QVERIFY(smile->regExp().match("(:").hasMatch());
    QVERIFY(!smile->regExp().match(":(").hasMatch());

    // A GIF is an animation unless typed "image"; the texts match literally.
    const ZebIcon *second = icons.at(1);
    QVERIFY(second->isAnimated());
    QCOMPARE(second->anim()->numFrames(), 3);
    // The fixture gives the third frame a delay of 7, in the GIF unit of hundredths of a second,
    // and the animation reports milliseconds: 7 * 10 = 70.
    QCOMPARE(second->anim()->frameDelay(2), 70);
    QCOMPARE(second->impix().image().pixelColor(0, 0), IconFixtures::gifColour(3));
    // Each text is escaped first and the results are then joined with a bar, so the bar inside
    // "a|b" is literal and the one before 8 separates alternatives. Without the escaping, a lone
    // "a" would match.
    QCOMPARE(second->regExp().pattern(), QString("a\\|b|8\\-\\)"));
    QVERIFY(second->regExp().match("a|b").hasMatch());
    QVERIFY(!second->regExp().match("a").hasMatch());
    QVERIFY(second->sound().isEmpty());

    const ZebIcon *still = icons.at(2);
    QVERIFY(!still->isAnimated());
    // Typed as an image, the same GIF is reduced to its first frame, which has colour 3 in the
    // fixture.
    QCOMPARE(still->impix().image().pixelColor(0, 0), IconFixtures::gifColour(3));

    const ZebIcon *strip = icons.at(3);
    // A PNG has no frames of its own; the animation type makes the loader cut the strip into them.
    // This icon and the one before it use object in place of graphic, which is read the same way.
    QVERIFY(strip->isAnimated());
    QCOMPARE(strip->anim()->numFrames(), 4);
    QVERIFY(strip->texts().isEmpty());
}

// Has to be called before each load of the set. Qt Test fails a test whose announced message does
// not turn up, so this also asserts that the missing file is reported once.
void ignoreMissingGraphic()
{
    QTest::ignoreMessage(QtDebugMsg,
        QRegularExpression("^Iconset::load\\(\\): Couldn't load missing.png graphic for the "
                           "icon_\\d{4} icon for the Test Set iconset$"));
}

} // namespace

void tst_Iconset::sharedIconChangedAlone()
{
    ZebIcon a;
    a.setName("a");
    a.setImpix(Impix(filled(Qt::red)));
    ZebIcon b(a);
    // Must be asked before b is changed: the first setter called on b gives it data of its own,
    // after which a is the only holder and the last check of this test finds it unshared.
    QVERIFY(a.isShared());
    b.setImpix(Impix(filled(Qt::blue)));
    b.setName("b");
    QCOMPARE(a.name(), QString("a"));
    QCOMPARE(QColor(a.image().pixel(0, 0)), QColor(Qt::red));
    QCOMPARE(QColor(b.image().pixel(0, 0)), QColor(Qt::blue));
    QVERIFY(!a.isShared());
}

void tst_Iconset::setIconReplacesByName()
{
    Iconset set;
    ZebIcon x, y;
    x.setName("x");
    y.setName("y");
    set.setIcon("x", x);
    set.setIcon("y", y);
    x.setImpix(Impix(filled(Qt::green)));
    // A QPointer turns null when its object is deleted, so it can watch the set's icon without
    // owning it. The local x lives on, which shows that the set holds an object of its own.
    QPointer<const ZebIcon> first = set.icon("x");
    set.setIcon("x", x);
    QVERIFY(!first); // the first icon of that name is deleted
    QCOMPARE(set.count(), 2);
    // The replacement goes to the end and does not take the old place: x, y becomes y, x.
    QCOMPARE(set.icons().last()->name(), QString("x"));
    QCOMPARE(QColor(set.icon("x")->image().pixel(0, 0)), QColor(Qt::green));

    // A copy of the set keeps its icons when the original changes.
    Iconset copy(set);
    // The count of the original falls from 2 to 1 while the copy stays at 2, so the copy does not
    // share the list of icons with it.
    set.removeIcon("x");
    QCOMPARE(set.count(), 1);
    QCOMPARE(copy.count(), 2);
    QVERIFY(copy.icon("x"));
}

void tst_Iconset::registry()
{
    ZebIcon red, blue;
    red.setName("avatars/a");
    red.setImpix(Impix(filled(Qt::red)));
    blue.setName("avatars/a");
    blue.setImpix(Impix(filled(Qt::blue)));
    {
        // Sets register themselves as they are made, in that order, once.
        Iconset first, second;
        first.setIcon("avatars/a", red);
        second.setIcon("avatars/a", blue);
        // The first set is already registered by its constructor; registering it again must
        // neither add a second entry nor move it.
        IconsetFactory::registerIconset(&first);
        QCOMPARE(IconsetFactory::iconsets(), (QList<const Iconset *> { &first, &second }));
        // Both sets hold this name, and the set registered first wins the lookup.
        QCOMPARE(QColor(IconsetFactory::iconPixmap("avatars/a").pixel(0, 0)), QColor(Qt::red));
        // The list of names is not cleared of duplicates: one entry per set that has the icon.
        QCOMPARE(IconsetFactory::icons(), QStringList({ "avatars/a", "avatars/a" }));
        QCOMPARE(
            QColor(IconsetFactory::iconCopy("avatars/a").image().pixel(0, 0)), QColor(Qt::red));
    }
    // Destroyed sets leave the registry.
    QVERIFY(IconsetFactory::iconsets().isEmpty());
    // An announcement covers one message, so it is repeated before each lookup that fails.
    QTest::ignoreMessage(
        QtDebugMsg, "WARNING: IconsetFactory::icon(\"avatars/a\"): icon not found");
    QVERIFY(!IconsetFactory::icon("avatars/a"));
    QTest::ignoreMessage(
        QtDebugMsg, "WARNING: IconsetFactory::icon(\"avatars/a\"): icon not found");
    const QImage &empty = IconsetFactory::iconPixmap("avatars/a");
    QVERIFY(empty.isNull());
    QTest::ignoreMessage(QtDebugMsg, "WARNING: IconsetFactory::icon(\"x\"): icon not found");
    // Compares addresses, not pictures. The lookup returns a reference, so for an unknown name it
    // needs an object that outlives the call, and it is the same one for both names.
    QCOMPARE(&IconsetFactory::iconPixmap("x"), &empty); // the registry's one empty picture
}

void tst_Iconset::loadsFolderZipAndJisp()
{
    QTemporaryDir tmp;
    const QMap<QString, QByteArray> files = setFiles();
    const QString folder = tmp.path() + "/folder-set";
    writeFolder(folder, files);
    // A zip with the set in a folder named after the pack; a jisp with the set
    // at its top.
    const QString zip = tmp.path() + "/set.zip";
    QVERIFY(writeFile(zip, pack("set/", files)));
    const QString jisp = tmp.path() + "/top.jisp";
    QVERIFY(writeFile(jisp, pack("", files)));

    // Below zero means that no set has been loaded yet, so the first round has nothing to compare
    // its counter with.
    int previous = -1;
    for (const QString &path : { folder, zip, jisp }) {
        // Declared inside the loop so that it leaves the registry before the next round; otherwise
        // the lookup of "smile" at the end would find the icon of an earlier set.
        Iconset set;
        ignoreMissingGraphic();
        QVERIFY2(set.load(path), qPrintable(path));
        int counter = -1;
        checkTestSet(set, path, &counter);
        // A failed check inside checkTestSet() returns only from that function, so the loop has to
        // stop by itself.
        if (QTest::currentTestFailed())
            return;
        // If the first unnamed icon of one set got n, its other two got n + 1 and n + 2. The named
        // first icon of the next set uses up n + 3, so the next unnamed one gets n + 4.
        if (previous >= 0)
            QCOMPARE(counter, previous + 4);
        previous = counter;
        // Only a folder's sounds can be played without unpacking.
        const QString sound = set.icon("smile")->sound();
        // The wav is chosen although the ogg comes first in the XML, and its path is made
        // absolute.
        if (path == folder)
            QCOMPARE(sound, QFileInfo(folder).absoluteFilePath() + "/sounds/smile.wav");
        else
            QVERIFY(sound.isEmpty());
        // The loaded set is registered like any other.
        QCOMPARE(IconsetFactory::icon("smile"), set.icon("smile"));
    }

    // A pack whose set lies in another folder has no icondef.xml for us.
    const QString other = tmp.path() + "/other.zip";
    // The loader looks at the top of the pack or in a folder named after it, here "other/", so a
    // complete set under "elsewhere/" is not found.
    QVERIFY(writeFile(other, pack("elsewhere/", files)));
    Iconset set;
    QVERIFY(!set.load(other));
    QCOMPARE(set.count(), 0);
    QVERIFY(!set.load(tmp.path() + "/no-such-folder"));
    QVERIFY(!set.load(tmp.path() + "/set.tar")); // neither folder nor pack
}

void tst_Iconset::packSoundsUnpacked()
{
    QTemporaryDir tmp;
    const QString jisp = tmp.path() + "/snd.jisp";
    QVERIFY(writeFile(jisp, pack("snd/", setFiles())));
    const QString unpack = tmp.path() + "/unpack";
    QVERIFY(QDir().mkpath(unpack));
    // The path is a setting of the whole process and has to be in place before load(), which does
    // the unpacking.
    IconSharedObject::instance()->setUnpackPath(unpack);
    // The folder is named by the SHA-1 of the pack's absolute path in hexadecimal, which keeps
    // sounds of the same name from different packs apart.
    const QString folder = unpack + "/"
        + QCryptographicHash::hash(
            QFileInfo(jisp).absoluteFilePath().toUtf8(), QCryptographicHash::Sha1)
              .toHex();
    // Only the last part of the member's name is kept, so sounds/smile.wav lands directly in the
    // folder.
    const QString expected = folder + "/smile.wav";
    // What sits at the name is replaced, never written through.
    const QString victim = tmp.path() + "/victim";
    QVERIFY(writeFile(victim, "keep"));
    QVERIFY(QDir().mkpath(folder));
    // The link is planted at the very name the loader will write. Opening that name for writing
    // would follow the link and overwrite the victim.
    QVERIFY(QFile::link(victim, expected));

    Iconset set;
    ignoreMissingGraphic();
    const bool loaded = set.load(jisp);
    // Put back before the result is checked, because a failing QVERIFY returns at once and would
    // leave the path set for later tests.
    IconSharedObject::instance()->setUnpackPath(QString());
    QVERIFY(loaded);
    QCOMPARE(set.icon("smile")->sound(), expected);
    QVERIFY(!QFileInfo(expected).isSymLink());
    QFile f(expected);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), setFiles().value("sounds/smile.wav"));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("keep"));
    // The ogg was not chosen and so is not unpacked. Hidden files are listed as well, so a
    // leftover temporary file with a leading dot would show up.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { "smile.wav" });
}

void tst_Iconset::folderStaysInside()
{
    QTemporaryDir tmp;
    // The files outside are real and readable, so a refusal cannot be put down to a missing or
    // broken file.
    QVERIFY(writeFile(tmp.path() + "/outside.png", IconFixtures::png(filled(Qt::green))));
    QVERIFY(writeFile(tmp.path() + "/outside.wav", "RIFF"));
    const QString dir = tmp.path() + "/set";
    QVERIFY(writeFile(dir + "/red.png", IconFixtures::png(filled(Qt::red))));
    // A link is not refused for being a link: this one ends inside the set and must load, while
    // the next two end outside and must not.
    QVERIFY(QFile::link(dir + "/red.png", dir + "/link-in.png"));
    QVERIFY(QFile::link(tmp.path() + "/outside.png", dir + "/link-out.png"));
    QVERIFY(QFile::link(tmp.path() + "/outside.wav", dir + "/link-out.wav"));
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that simply
    // opened the file would hang the test here.
    QCOMPARE(::mkfifo(QFile::encodeName(dir + "/fifo.png").constData(), 0600), 0);

    // Each pair is an icon name and the graphic it asks for. The names come back in the expected
    // messages, so every refusal is tied to its own icon.
    const QList<QPair<QString, QString>> refused = {
        { "up", "../outside.png" },
        { "abs", tmp.path() + "/outside.png" },
        { "linkout", "link-out.png" },
        { "back", "sub\\red.png" },
        { "fifo", "fifo.png" },
    };
    QByteArray xml = "<icondef><meta><name>Hostile</name></meta>"
                     "<icon><x xmlns='name'>in</x><graphic mime='image/png'>link-in.png</graphic>"
                     "</icon>"
                     "<icon><x xmlns='name'>snd</x><graphic mime='image/png'>red.png</graphic>"
                     "<sound mime='audio/x-wav'>../outside.wav</sound>"
                     "<sound mime='audio/x-ogg'>link-out.wav</sound></icon>";
    for (const auto &r : refused) {
        xml += "<icon><x xmlns='name'>" + r.first.toUtf8() + "</x><graphic mime='image/png'>"
            + r.second.toUtf8() + "</graphic></icon>";
        QTest::ignoreMessage(QtDebugMsg,
            qPrintable("Iconset::load(): Couldn't load " + r.second + " graphic for the " + r.first
                + " icon for the Hostile iconset"));
    }
    xml += "</icondef>";
    QVERIFY(writeFile(dir + "/icondef.xml", xml));

    Iconset set;
    QVERIFY(!set.load(dir)); // some icons failed
    // The XML has seven icons, of which the five in the table are refused; "in" and "snd" remain
    // although load() returned false.
    QCOMPARE(set.count(), 2);
    QCOMPARE(set.icon("in")->impix().image().pixelColor(0, 0), QColor(Qt::red));
    // Both sounds lead outside and are dropped, but a refused sound does not cost the icon its
    // place.
    QVERIFY(set.icon("snd")->sound().isEmpty());
    // After a failed load the set does not take on the file name.
    QVERIFY(set.fileName().isEmpty());
}

void tst_Iconset::hostilePacks_data()
{
    using IconFixtures::ZipWriter;
    QTest::addColumn<QByteArray>("pack");
    QTest::addColumn<bool>("invalidXml"); // the loader's warning is expected
    QTest::addColumn<int>("failedGraphics");
    QTest::addColumn<int>("icons");

    const QByteArray red = IconFixtures::png(filled(Qt::red));
    // Makes one icon per graphic, named i0, i1 and so on. The graphic names go in as they are, so
    // they must not contain markup.
    auto xmlFor = [](const QList<QByteArray> &graphics) {
        QByteArray xml = "<icondef><meta><name>Hostile</name></meta>";
        for (int i = 0; i < graphics.size(); ++i)
            xml += "<icon><x xmlns='name'>i" + QByteArray::number(i)
                + "</x><graphic mime='image/png'>" + graphics.at(i) + "</graphic></icon>";
        return xml + "</icondef>";
    };
    // The set lies under p/ because the test saves each pack as p.jisp, and the loader looks in
    // the folder named after the pack.
    auto packOf = [&](const QByteArray &xml, const QList<ZipWriter::Member> &members) {
        ZipWriter zip;
        zip.add("p/icondef.xml", xml);
        for (const auto &m : members)
            zip.add(m);
        return zip.bytes();
    };
    auto member = [](const QByteArray &name, const QByteArray &data) {
        ZipWriter::Member m;
        m.name = name;
        m.data = data;
        return m;
    };

    // The picture is present under the joined name and under the path it resolves to, so the icon
    // can fail only because the name is refused, not because a member is missing.
    QTest::newRow("graphic named ../red.png, present as member p/../red.png") << packOf(
        xmlFor({ "../red.png" }), { member("p/../red.png", red), member("../red.png", red) })
                                                                              << false << 1 << 0;
    QTest::newRow("graphic named by an absolute path")
        << packOf(xmlFor({ "/red.png" }), { member("/red.png", red) }) << false << 1 << 0;
    QTest::newRow("graphic named with a backslash")
        << packOf(xmlFor({ "x\\red.png" }), { member("p/x\\red.png", red) }) << false << 1 << 0;
    // 252 letters and the four characters of ".png" make 256 bytes, one more than a member name
    // may have, even before the p/ is added.
    QTest::newRow("graphic named in 256 bytes") << packOf(xmlFor({ QByteArray(252, 'a') + ".png" }),
        { member("p/" + QByteArray(252, 'a') + ".png", red) })
                                                << false << 1 << 0;

    // Stored and not deflated, so the data arrives intact and the checksum is the only thing that
    // can fail.
    ZipWriter::Member broken = member("p/broken.png", red);
    broken.deflate = false;
    broken.breakChecksum = true;
    // One graphic fails and one icon is kept, so a bad member does not spoil the others.
    QTest::newRow("graphic whose checksum fails, beside a good one")
        << packOf(xmlFor({ "red.png", "broken.png" }), { member("p/red.png", red), broken })
        << false << 1 << 1;

    // A good red.png goes with each of these, so that the outcome rests on icondef.xml alone.
    auto xmlPack = [&](const ZipWriter::Member &m) {
        ZipWriter zip;
        zip.add(m);
        zip.add("p/red.png", red);
        return zip.bytes();
    };
    // Deflated, 9 MiB of spaces take a few kilobytes.
    ZipWriter::Member bomb
        = member("p/icondef.xml", "<icondef>" + QByteArray(9 * 1024 * 1024, ' ') + "</icondef>");
    // The XML is well-formed, so only its size counts against it. It is turned down before
    // parsing, which is why no warning about invalid XML is expected.
    QTest::newRow("icondef.xml a zip bomb") << xmlPack(bomb) << false << 0 << 0;
    ZipWriter::Member lying = bomb;
    // The headers promise 100 bytes for data of more than 9 MiB, so a check of the declared size
    // alone would let it pass.
    lying.declaredSize = 100;
    QTest::newRow("icondef.xml bigger than its headers say") << xmlPack(lying) << false << 0 << 0;
    ZipWriter::Member badCrc = member("p/icondef.xml", xmlFor({ "red.png" }));
    badCrc.breakChecksum = true;
    QTest::newRow("icondef.xml whose checksum fails") << xmlPack(badCrc) << false << 0 << 0;
    ZipWriter::Member encrypted = member("p/icondef.xml", xmlFor({ "red.png" }));
    encrypted.encrypted = true;
    QTest::newRow("icondef.xml encrypted") << xmlPack(encrypted) << false << 0 << 0;

    ZipWriter many;
    many.add("p/icondef.xml", xmlFor({ "red.png" }));
    many.add("p/red.png", red);
    // The two useful members come first and are in order; the number of entries alone makes the
    // pack fail.
    for (int i = 0; i < 5000; ++i)
        many.add("p/filler" + QByteArray::number(i), QByteArray(), false);
    QTest::newRow("5000 members") << many.bytes() << false << 0 << 0;

    // Each entity from b to g repeats the one before it 16 times, so a single &g; stands for 16^6
    // = 16,777,216 copies of a. The parser has to give up on this, which is then reported as
    // invalid XML.
    const QByteArray laughs = "<?xml version='1.0'?><!DOCTYPE icondef ["
                              "<!ENTITY a 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'>"
                              "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                              "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
                              "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
                              "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
                              "<!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
                              "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'>"
                              "]><icondef><meta><name>&g;</name></meta>"
                              "<icon><graphic mime='image/png'>red.png</graphic></icon></icondef>";
    QTest::newRow("billion laughs") << xmlPack(member("p/icondef.xml", laughs)) << true << 0 << 0;
    // Were the entity resolved, the set's name would carry the contents of a local file.
    const QByteArray external
        = "<?xml version='1.0'?><!DOCTYPE icondef [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
          "<icondef><meta><name>&x;</name></meta></icondef>";
    QTest::newRow("external entity")
        << xmlPack(member("p/icondef.xml", external)) << true << 0 << 0;
    QTest::newRow("not well-formed")
        << xmlPack(member("p/icondef.xml", "<icondef><icon></icondef>")) << true << 0 << 0;
    QTest::newRow("undeclared entity")
        << xmlPack(member("p/icondef.xml", "<icondef>&x;</icondef>")) << true << 0 << 0;
    // This document is well-formed, so the load fails without the warning; the empty file in the
    // next row is also refused silently.
    QTest::newRow("root is not icondef")
        << xmlPack(member("p/icondef.xml", "<iconset><icon/></iconset>")) << false << 0 << 0;
    QTest::newRow("empty icondef.xml") << xmlPack(member("p/icondef.xml", "")) << false << 0 << 0;
    // Begins like a zip member but has no directory of entries, so the pack cannot be opened.
    QTest::newRow("not a zip") << QByteArray("PK\x03\x04 and then nothing") << false << 0 << 0;
}

void tst_Iconset::hostilePacks()
{
    QFETCH(QByteArray, pack);
    QFETCH(bool, invalidXml);
    QFETCH(int, failedGraphics);
    QFETCH(int, icons);

    QTemporaryDir tmp;
    // What a traversal would reach, were it followed.
    QVERIFY(writeFile(tmp.path() + "/red.png", IconFixtures::png(filled(Qt::green))));
    // The base name must stay p, to match the folder the data rows put in their packs.
    const QString path = tmp.path() + "/p.jisp";
    QVERIFY(writeFile(path, pack));
    if (invalidXml)
        QTest::ignoreMessage(
            QtWarningMsg, "Iconset::load(): Failed to load iconset: icondef.xml is invalid XML");
    // The messages are announced by their common beginning and counted, one for each graphic that
    // should fail.
    for (int i = 0; i < failedGraphics; ++i)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Iconset::load\\(\\): Couldn't load"));
    Iconset set;
    QVERIFY(!set.load(path));
    QCOMPARE(set.count(), icons);
    // The picture outside the pack is green and those inside are red, so an icon loaded from the
    // wrong place would show here even if the count were right.
    for (const ZebIcon *icon : set.icons())
        QCOMPARE(icon->impix().image().pixelColor(0, 0), QColor(Qt::red));
}

void tst_Iconset::iconBound()
{
    QTemporaryDir tmp;
    QVERIFY(writeFile(tmp.path() + "/red.png", IconFixtures::png(filled(Qt::red))));
    QByteArray xml = "<icondef>";
    // The loop includes its upper end, so it writes MaxIcons + 1 icons, one too many. They share
    // one picture file, which keeps the folder small.
    for (int i = 0; i <= IconsetLimits::MaxIcons; ++i)
        xml += "<icon><graphic mime='image/png'>red.png</graphic></icon>";
    QVERIFY(writeFile(tmp.path() + "/icondef.xml", xml + "</icondef>"));
    Iconset set;
    QVERIFY(!set.load(tmp.path()));
    // Going over the bound makes load() return false, but the icons up to the bound stay in the
    // set.
    QCOMPARE(set.count(), IconsetLimits::MaxIcons);
}

// The pictures are read as QImage, which needs no GUI application, so the tests run without a
// display.
QTEST_GUILESS_MAIN(tst_Iconset)
#include "tst_iconset.moc"
