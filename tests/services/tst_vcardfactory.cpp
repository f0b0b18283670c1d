// VCardFactory over the scripted stream: the file-name form of JIDs, the
// memory bound, one file per contact read back after a restart without a new
// fetch, failed fetches, unreadable files, what is planted in the folder, and
// the own card's requests.
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_vcard.h"
#include "planted.h"
#include "vcardfactory.h"

#include <unistd.h>

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

// An empty sender leaves the from attribute out. The body goes into the vCard element unescaped,
// so it has to be well-formed XML.
QString cardAnswer(const QString &from, const QString &id, const QString &body)
{
    const QString sender = from.isEmpty() ? QString() : " from='" + from + "'";
    return "<iq type='result'" + sender + " id='" + id + "'><vCard xmlns='vcard-temp'>" + body
        + "</vCard></iq>";
}

VCard namedCard(const QString &name)
{
    VCard c;
    c.setFullName(name);
    return c;
}

// Counts the answers the avatar code would get.
class Receiver : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
public slots:
    // getVCard() is given this slot by name through SLOT(), which is why the class needs Q_OBJECT.
    // It takes no arguments, so it shows that an answer came and not whether it held a card.
    void received() { ++calls; }
};

// The JIDs a factory reported as changed.
struct ChangedJids : QStringList
{
    // The lambda keeps a pointer to this object, and the connection lasts as long as f. The list
    // must therefore stay where it was built, and f must report no change after the list is gone.
    explicit ChangedJids(VCardFactory *f)
    {
        QObject::connect(
            f, &VCardFactory::vcardChanged, f, [this](const Jid &j) { append(j.full()); });
    }
};

} // namespace

class tst_VCardFactory : public QObject
{
    Q_OBJECT
private slots:
    void fileNames_data();
    void fileNames();
    void reverseOfForeignNames_data();
    void reverseOfForeignNames();
    void memoryBound();
    void cacheFileAndReloadAfterRestart();
    void failedFetchKeepsFileAndMemory_data();
    void failedFetchKeepsFileAndMemory();
    void unreadableFileDeleted();
    void plantedCardFile_data();
    void plantedCardFile();
    void linkAsFolderNotUsed();
    void memoryOnlyWithoutFolder();
    void ownCard();
};

void tst_VCardFactory::fileNames_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("file"); // empty: no disk cache for that JID

    // An underscore is written as its code, %5f, because the at sign becomes _at_ and the two have
    // to stay apart.
    QTest::newRow("underscore escaped") << "ann_lee@chat.host"
                                        << "ann%5flee_at_chat.host.xml";
    QTest::newRow("resource dropped") << "ann@chat.host/Home"
                                      << "ann_at_chat.host.xml";
    // The percent sign is itself escaped as %25, so 50%25 becomes 50, %25 and 25, joined to
    // 50%2525. Left alone, it would be read back as an escape and give 50%.
    QTest::newRow("percent") << "50%25@chat.host"
                             << "50%2525_at_chat.host.xml";
    // Both underscores of the literal _at_ are escaped, which leaves the one made from the at sign
    // as the only _at_ in the name.
    QTest::newRow("literal _at_ is not an at sign") << "a_at_b@c.host"
                                                    << "a%5fat%5fb_at_c.host.xml";
    QTest::newRow("domain only") << "chat.host"
                                 << "chat.host.xml";
    // U+00D7 is not a letter and fits two hex digits, giving %d7. The literal is split because a b
    // straight after \x97 would be read as another hex digit.
    QTest::newRow("latin-1 non-letter") << QString::fromUtf8("a\xc3\x97"
                                                             "b@h.x")
                                        << "a%d7b_at_h.x.xml";
    // The capital U+00C9 comes out as the small U+00E9: the letter is folded and kept, not
    // escaped.
    QTest::newRow("latin-1 letter lower-cased")
        << QString::fromUtf8("\xc3\x89mile@h.x") << QString::fromUtf8("\xc3\xa9mile_at_h.x.xml");
    QTest::newRow("cyrillic stays")
        << QString::fromUtf8("\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@h.x")
        << QString::fromUtf8("\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd_at_h.x.xml");
    // A code above FF does not fit two digits and takes the form %u with four, here %u2603.
    QTest::newRow("symbol above U+00FF") << QString::fromUtf8("a\xe2\x98\x83"
                                                              "b@h.x")
                                         << "a%u2603b_at_h.x.xml";
    // The name would be 300 letters plus _at_h.x.xml, 311 bytes in all. Over 255 bytes no file is
    // used, and fileName() returns an empty path.
    QTest::newRow("name over 255 bytes") << QString(300, 'a') + "@h.x"
                                         << "";
}

void tst_VCardFactory::fileNames()
{
    QFETCH(QString, jid);
    QFETCH(QString, file);
    VCardFactory f(nullptr);
    f.setVCardsDir("/tmp/cards");
    const Jid j(jid);
    QVERIFY(j.isValid());
    const QString path = f.fileName(j);
    // An empty path has no folder in front to strip, so it is compared as it is.
    QCOMPARE(path.isEmpty() ? QString() : path.mid(QString("/tmp/cards/").size()), file);
    if (!file.isEmpty()) {
        // chopped(4) removes .xml. The comparison is with j.bare() and not with the jid column,
        // because the resource and the letter case of the input are lost in the name.
        QCOMPARE(jidFromFileName(file.chopped(4)), j.bare());
        QVERIFY(!file.contains('/'));
    }
}

void tst_VCardFactory::reverseOfForeignNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("invalid pair drops the percent") << "a%zzb"
                                                    << "azzb";
    // The text read back may contain a slash, so it is a JID to compare or show and not something
    // to build a path from.
    QTest::newRow("slash") << "a%2fb"
                           << "a/b";
    // Only one character is left after the percent, too few for a pair, so the tail keeps its
    // percent, unlike the bad pair in a%zzb.
    QTest::newRow("short tail stays") << "ab%4"
                                      << "ab%4";
    // %w takes six hex digits: 01f600 is U+1F600.
    QTest::newRow("outside the BMP")
        << "x%w01f600_at_h" << QString::fromUtf8("x\xf0\x9f\x98\x80@h");
    // The at sign: the rightmost "_at_" from index 3 on, written as such.
    QTest::newRow("at index 3") << "abc_at_h"
                                << "abc@h";
    // Here _at_ stands at index 2, one short of the limit, and is kept as text.
    QTest::newRow("before index 3: no at sign") << "ab_at_h"
                                                << "ab_at_h";
    // The two stand at index 3 and index 10, and the later one becomes the at sign.
    QTest::newRow("two: the rightmost") << "abc_at_def_at_h"
                                        << "abc_at_def@h";
    // _at_ fits at index 3 and again at index 6, sharing an underscore. Index 6 wins, which leaves
    // abc_at before the sign.
    QTest::newRow("overlapping: the rightmost") << "abc_at_at_h"
                                                << "abc_at@h";
    // The at sign is looked for before the escapes are undone. The other way round, this name
    // would give abc@h.
    QTest::newRow("escaped underscores are no at sign") << "abc%5fat%5fh"
                                                        << "abc_at_h";
    QTest::newRow("_at_ in the node reads back") << "x%5fat%5fy_at_h.x"
                                                 << "x_at_y@h.x";
    QTest::newRow("_at_ in the domain reads back") << "meg_at_a%5fat%5fb.x"
                                                   << "meg@a_at_b.x";
}

void tst_VCardFactory::reverseOfForeignNames()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QCOMPARE(jidFromFileName(name), text);
    // The name need not come back the same, but the text must: a%zzb gives azzb, and azzb written
    // and read again is still azzb.
    QCOMPARE(jidFromFileName(jidToFileName(text)), text);
}

void tst_VCardFactory::memoryBound()
{
    // No folder is set, so a card pushed out of memory cannot come back from a file, and a null
    // look-up proves the eviction.
    VCardFactory f(nullptr);
    ChangedJids changed(&f);
    for (int i = 0; i < 7; ++i) {
        f.storeVCard(Jid(QString("u%1@h.x").arg(i)), namedCard(QString::number(i)));
        if (i == 3)
            QVERIFY(f.vcard(Jid("u0@h.x"))); // a look-up does not move the key
    }
    QCOMPARE(changed.count(), 7);
    // Six cards are held. Storing u6, the seventh, pushes out u0, although it was looked up while
    // only u0 to u3 were there.
    QVERIFY(!f.vcard(Jid("u0@h.x")));
    for (int i = 1; i < 7; ++i)
        QCOMPARE(f.vcard(Jid(QString("u%1@h.x").arg(i)))->fullName(), QString::number(i));

    // Storing a held key again replaces its card and evicts nothing.
    f.storeVCard(Jid("u1@h.x/r"), namedCard("again"));
    QCOMPARE(f.vcard(Jid("u1@h.x"))->fullName(), QString("again"));
    for (int i = 2; i < 7; ++i)
        QVERIFY(f.vcard(Jid(QString("u%1@h.x").arg(i))));
    // The next new key evicts the oldest stored, u2.
    f.storeVCard(Jid("u7@h.x"), namedCard("7"));
    // Storing u1 again also made it the newest. The order was then u2 to u6 followed by u1, so u7
    // pushes out u2.
    QVERIFY(!f.vcard(Jid("u2@h.x")));
    QVERIFY(f.vcard(Jid("u1@h.x")));
}

void tst_VCardFactory::cacheFileAndReloadAfterRestart()
{
    QTemporaryDir tmp;
    // The folder does not exist yet; setVCardsDir() has to create it.
    const QString dir = tmp.path() + "/vCards-uuid";
    const QByteArray photo("\x89PNG fake bytes", 15);
    {
        // This block is the first run. Its end destroys the factory and the cards it held in
        // memory, so the second factory has only the file to go by.
        FakeStream s;
        Client c;
        s.attach(&c, Jid(Own));
        VCardFactory f(&c);
        f.setVCardsDir(dir);
        QVERIFY(QDir(dir).exists());
        ChangedJids changed(&f);
        Receiver r;
        // The address is given in mixed case and has to go out in lower case, with its resource.
        JT_VCard *t
            = f.getVCard("Romeo@Example.net/orchard", c.rootTask(), &r, SLOT(received()), true);
        QVERIFY(t);
        const QString id = s.sent.value(0).attribute("id");
        EXPECT_SENT(s,
            "<iq type='get' to='romeo@example.net/orchard' id='" + id
                + "'><vCard xmlns='vcard-temp' version='2.0' "
                  "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>");
        QVERIFY(s.inject(cardAnswer("romeo@example.net/orchard", id,
            "<FN>Romeo</FN><PHOTO><TYPE>image/png</TYPE><BINVAL>"
                + QString::fromLatin1(photo.toBase64()) + "</BINVAL></PHOTO>")));
        QCOMPARE(changed.count(), 1);
        // The signal names the full JID that was asked, while memory and file go by the bare one.
        QCOMPARE(changed, QStringList { "romeo@example.net/orchard" });
        QCOMPARE(r.calls, 1);
        QCOMPARE(f.vcard(Jid("romeo@example.net"))->fullName(), QString("Romeo"));
    }
    QFile file(dir + "/romeo_at_example.net.xml");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.startsWith("<?xml"));
    QVERIFY(text.contains("\n    <FN>Romeo</FN>"));

    // A new run reads the card from its file and asks nothing.
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    f.setVCardsDir(dir);
    // Another resource of the same contact finds the card, since the resource plays no part in the
    // file name.
    const VCard *card = f.vcard(Jid("romeo@example.net/other"));
    QVERIFY(card);
    QCOMPARE(card->fullName(), QString("Romeo"));
    QCOMPARE(card->photo(), photo);
    QVERIFY(s.sent.isEmpty());
}

void tst_VCardFactory::failedFetchKeepsFileAndMemory_data()
{
    QTest::addColumn<QString>("answer"); // %1: the request's id; empty: the client disconnects
    QTest::newRow("error") << "<iq type='error' from='romeo@example.net' id='%1'><error "
                              "type='cancel'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    // A result without a vCard is handled like an error: the known card is kept and not replaced
    // by an empty one.
    QTest::newRow("no vCard") << "<iq type='result' from='romeo@example.net' id='%1'/>";
    QTest::newRow("disconnect") << "";
}

void tst_VCardFactory::failedFetchKeepsFileAndMemory()
{
    QFETCH(QString, answer);
    QTemporaryDir tmp;
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    f.setVCardsDir(tmp.path());
    // This first fetch succeeds and fills both the file and the memory, so the failing one below
    // has something to lose.
    f.getVCard("romeo@example.net", c.rootTask(), nullptr, nullptr, true);
    QVERIFY(
        s.inject(cardAnswer("romeo@example.net", s.takeSent().attribute("id"), "<FN>Romeo</FN>")));
    QFile file(tmp.path() + "/romeo_at_example.net.xml");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    // Closing makes the later open() look the name up again and read whatever file is there by
    // then.
    file.close();

    ChangedJids changed(&f);
    Receiver r;
    f.getVCard("romeo@example.net", c.rootTask(), &r, SLOT(received()), true);
    const QString id = s.takeSent().attribute("id");
    if (answer.isEmpty())
        c.close(true);
    else
        QVERIFY(s.inject(answer.arg(id)));
    // After a disconnect the answer may come only through the event loop, so the count is waited
    // for and not read at once.
    QTRY_COMPARE(r.calls, 1); // the receiver still hears of it
    QCOMPARE(changed.count(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    QCOMPARE(f.vcard(Jid("romeo@example.net"))->fullName(), QString("Romeo"));
}

void tst_VCardFactory::unreadableFileDeleted()
{
    QTemporaryDir tmp;
    VCardFactory f(nullptr);
    f.setVCardsDir(tmp.path());
    QFile bad(tmp.path() + "/romeo_at_example.net.xml");
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("<vCard><FN>cut off");
    bad.close();
    // The look-up itself removes a file it cannot parse, so the same text is not tried again.
    QVERIFY(!f.vcard(Jid("romeo@example.net")));
    QVERIFY(!bad.exists());

    // More elements than any card has: not parsed.
    QVERIFY(bad.open(QIODevice::WriteOnly));
    // The document is well-formed, so it is refused for the number of its elements and not for its
    // syntax.
    bad.write("<vCard xmlns='vcard-temp'>" + QByteArray("<X/>").repeated(10000) + "</vCard>");
    bad.close();
    QVERIFY(!f.vcard(Jid("romeo@example.net")));
    QVERIFY(!bad.exists());

    // Well-formed but not a card: an empty card, held like any other.
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("<other/>");
    bad.close();
    // This case has to come last: the empty card stays in memory, and a later look-up would return
    // it without reading a file.
    const VCard *card = f.vcard(Jid("romeo@example.net"));
    QVERIFY(card);
    QVERIFY(card->fullName().isEmpty());
}

void tst_VCardFactory::plantedCardFile_data()
{
    // The rows come from the shared helper. Their kind is an int column, which the test turns back
    // into Planted::Kind.
    Planted::addRows();
}

// What is planted under a contact's card file is neither read nor written
// through: the look-up finds no card, and the fetched card replaces the name.
void tst_VCardFactory::plantedCardFile()
{
    QFETCH(int, kind);
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/vCards-u";
    QVERIFY(QDir().mkdir(dir));
    const QString name = dir + "/romeo_at_example.net.xml";
    // The victim file holds a valid card, so a look-up that followed a planted link would return
    // Precious and not null.
    const Planted planted(Planted::Kind(kind), name, tmp.path() + "/victim.xml",
        "<vCard xmlns='vcard-temp'><FN>Precious</FN></vCard>");
    QVERIFY(planted.planted());
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    f.setVCardsDir(dir);
    QVERIFY(!f.vcard(Jid("romeo@example.net")));

    f.getVCard("romeo@example.net", c.rootTask(), nullptr, nullptr, true);
    QVERIFY(
        s.inject(cardAnswer("romeo@example.net", s.takeSent().attribute("id"), "<FN>Romeo</FN>")));
    QFile written(name);
    // Reading through this name would also succeed if the card had been written through a link.
    // The last two checks rule that out: the name is now a file of its own, and what was planted
    // is unchanged.
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll().contains("<FN>Romeo</FN>"));
    QVERIFY(planted.replacedByFile());
    QVERIFY(planted.untouched());
}

// A link planted as the folder is not used: the cards stay in memory and
// nothing lands where it points.
void tst_VCardFactory::linkAsFolderNotUsed()
{
    QTemporaryDir tmp;
    const QString elsewhere = tmp.path() + "/elsewhere";
    QVERIFY(QDir().mkdir(elsewhere));
    const QString dir = tmp.path() + "/vCards-u";
    // encodeName() turns the paths into the bytes the system call expects; symlink() returns 0 on
    // success.
    QCOMPARE(
        ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(dir).constData()), 0);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    f.setVCardsDir(dir);
    // An empty vcardsDir() is how the refusal shows. The look-up further down then has to be
    // served from memory.
    QVERIFY(f.vcardsDir().isEmpty());
    f.getVCard("romeo@example.net", c.rootTask(), nullptr, nullptr, true);
    QVERIFY(
        s.inject(cardAnswer("romeo@example.net", s.takeSent().attribute("id"), "<FN>Romeo</FN>")));
    QCOMPARE(f.vcard(Jid("romeo@example.net"))->fullName(), QString("Romeo"));
    // Hidden entries are listed too, so a leftover file with a leading dot would be noticed.
    QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList());
}

void tst_VCardFactory::memoryOnlyWithoutFolder()
{
    QTemporaryDir tmp;
    // A file name joined to an empty folder would end up in the current folder or, after a slash,
    // in the root. The current folder is therefore a new, empty one, and both places are checked
    // at the end.
    QDir::setCurrent(tmp.path());
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    f.setVCardsDir(QString());
    f.getVCard("romeo@example.net", c.rootTask(), nullptr, nullptr, true);
    const QString id = s.takeSent().attribute("id");
    QVERIFY(s.inject(cardAnswer("romeo@example.net", id, "<FN>Romeo</FN>")));
    QCOMPARE(f.vcard(Jid("romeo@example.net"))->fullName(), QString("Romeo"));
    QVERIFY(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(!QFile::exists("/romeo_at_example.net.xml"));
}

void tst_VCardFactory::ownCard()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    VCardFactory f(&c);
    QSignalSpy changed(&f, &VCardFactory::selfVCardChanged);

    // The first look starts a fetch; while it runs nothing more is sent.
    QVERIFY(f.selfVCard().isEmpty());
    // The id is kept because the reload below sends a second request before this one is answered.
    const QString id1 = s.takeSent().attribute("id");
    QVERIFY(f.selfVCard().isEmpty());
    QVERIFY(s.sent.isEmpty());

    // A reload during the fetch sends another; each answer is reported.
    f.reloadSelfVCard();
    const QDomElement second = s.takeSent();
    QVERIFY(!second.hasAttribute("to"));
    // This answer has no sender and the next one comes from the bare own JID; both are accepted
    // for a request without a recipient.
    QVERIFY(s.inject(cardAnswer("", id1, "<FN>Juliet</FN>")));
    QCOMPARE(changed.count(), 1);
    QVERIFY(f.isSelfVCardKnown());
    QCOMPARE(f.selfVCard().fullName(), QString("Juliet"));
    QVERIFY(
        s.inject(cardAnswer("juliet@example.com", second.attribute("id"), "<FN>Juliet C</FN>")));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(f.selfVCard().fullName(), QString("Juliet C"));
    QVERIFY(s.sent.isEmpty());

    // A failed publish leaves an empty, known card.
    f.setSelfVCard(namedCard("New"));
    const QDomElement set = s.takeSent();
    QCOMPARE(set.attribute("type"), QString("set"));
    QVERIFY(s.inject("<iq type='error' id='" + set.attribute("id")
        + "'><error type='cancel'><not-allowed "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(changed.count(), 3);
    QVERIFY(f.isSelfVCardKnown());
    // The name New is gone after the refusal. Because the card still counts as known, this look-up
    // starts no fetch, as the next check shows.
    QVERIFY(f.selfVCard().fullName().isEmpty());
    QVERIFY(s.sent.isEmpty());

    // After a reload it is unknown and empty until the answer.
    f.reloadSelfVCard();
    QVERIFY(!f.isSelfVCardKnown());
    QVERIFY(f.selfVCard().isEmpty());
}

// Receiver and the test class carry Q_OBJECT and are declared in a .cpp file, so their moc output
// has to be included after them.
QTEST_GUILESS_MAIN(tst_VCardFactory)
#include "tst_vcardfactory.moc"
