// The account without a server: the process-wide settings and how they reach
// every client, the status words, where caches may go, and slots reached by
// nobody's signal.
#include <QTest>

#include "account.h"
#include "bridge.h"
#include "client.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "xmppfeatures.h"

// These tests run accounts with no login under way and compare what their clients and the static
// calls return. Qt Test runs the slots in declaration order, with initTestCase before them and
// cleanupTestCase after, and each _data slot supplies the rows for its namesake. The feature list,
// client info, caches folder and account list belong to the process, so they outlive a single
// test. That is why the feature test comes first, and why each test lets its accounts die before
// the next one starts.
class tst_Account : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void featuresDefaultsThenAdded();
    void settingsReachEveryAccount();
    void statusWords_data();
    void statusWords();
    void cacheDir_data();
    void cacheDir();
    void idleAndStraySignals();

private:
    // Owned here; theApi is a second pointer to the same object between initTestCase and
    // cleanupTestCase.
    KpxApi *api = nullptr;
};

void tst_Account::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    setInterfaceContext(this);
}

void tst_Account::cleanupTestCase()
{
    // Both globals are cleared before the delete, so neither is left pointing at an object that is
    // going away.
    setInterfaceContext(nullptr);
    theApi = nullptr;
    delete api;
}

// Must run first: the first account of the process fills the empty list.
void tst_Account::featuresDefaultsThenAdded()
{
    QVERIFY(Account::capsFeatures().list().isEmpty());
    Account a("one");
    const QStringList defaults = Account::capsFeatures().list();
    QCOMPARE(defaults.mid(defaults.size() - 3),
        (QStringList { "http://jabber.org/protocol/muc", "tovi:audible", "urn:xmpp:ping" }));
    // The defaults begin with the same entry as the list of a client that no account has touched.
    QCOMPARE(defaults.first(), XMPP::Client().features().list().first());
    QCOMPARE(a.client()->features().list(), defaults);

    Account::addCapsFeature("urn:example:x");
    // Adding the same feature twice is deliberate: the list is appended to without a duplicate
    // check, so both entries are expected below.
    Account::addCapsFeature("urn:example:x");
    const QStringList added { "urn:example:x", "urn:example:x" };
    // Account a existed before the additions, so this checks that they reach a live client; b,
    // made afterwards, must end up with the same list.
    QCOMPARE(a.client()->features().list(), defaults + added);
    Account b("two");
    QCOMPARE(b.client()->features().list(), a.client()->features().list());
}

void tst_Account::settingsReachEveryAccount()
{
    Account a("one");
    QCOMPARE(Account::accounts(), QList<Account *> { &a });
    Account::setClientInfo("Tovi", "2.1", "Linux", "http://tovi.example/caps", "2.1.0");
    Account::setTimeZoneInfo("EET", 2);
    // The braced list is built before the first pass, so both accounts exist while a is checked.
    // The settings were made between the two constructions, which covers an update to a live
    // account and inheritance by a new one.
    for (Account *x : { &a, new Account("two") }) {
        XMPP::Client *c = x->client();
        QCOMPARE(c->clientName(), QString("Tovi"));
        QCOMPARE(c->clientVersion(), QString("2.1"));
        QCOMPARE(c->OSName(), QString("Linux"));
        QCOMPARE(c->capsNode(), QString("http://tovi.example/caps"));
        QCOMPARE(c->capsVersion(), QString("2.1.0"));
        // Category and type are not among the values passed to setClientInfo; only the identity's
        // name follows the client name.
        QCOMPARE(c->identity().category, QString("client"));
        QCOMPARE(c->identity().type, QString("pc"));
        QCOMPARE(c->identity().name, QString("Tovi"));
        QCOMPARE(c->timeZone(), QString("EET"));
        QCOMPARE(c->timeZoneOffset(), 2);
        // Only the heap account is deleted here; a lives on the stack. The check after the loop
        // then shows that destruction takes an account off the list.
        if (x != &a) {
            QCOMPARE(Account::accounts().size(), 2);
            delete x;
        }
    }
    QCOMPARE(Account::accounts(), QList<Account *> { &a });
}

void tst_Account::statusWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("code");
    // The word that the code maps back to. It equals the input only for the six real status words,
    // which statusWords() uses to derive what isStatusWord must return.
    QTest::addColumn<QString>("back");
    QTest::addColumn<QString>("show"); // of the presence that goes out for the code
    QTest::newRow("Offline") << "Offline" << 0 << "Offline"
                             << "";
    QTest::newRow("Online") << "Online" << 1 << "Online"
                            << "";
    QTest::newRow("Away") << "Away" << 2 << "Away"
                          << "away";
    QTest::newRow("ExtendedAway") << "ExtendedAway" << 3 << "ExtendedAway"
                                  << "xa";
    QTest::newRow("DoNotDisturb") << "DoNotDisturb" << 4 << "DoNotDisturb"
                                  << "dnd";
    // Shares its empty show with Online, so only the invisible flag tells the two apart.
    QTest::newRow("Invisible") << "Invisible" << 5 << "Invisible"
                               << "";
    // Matching is case-sensitive, and an unknown word falls back to 4, not to 0.
    QTest::newRow("lower-case offline is no logout") << "offline" << 4 << "DoNotDisturb"
                                                     << "dnd";
    QTest::newRow("empty") << "" << 4 << "DoNotDisturb"
                           << "dnd";
    QTest::newRow("huge") << QString(100000, 'x') << 4 << "DoNotDisturb"
                          << "dnd";
}

// One mapping serves all four ways: word to code and back, code to the
// presence sent, and a presence's show back to the word.
void tst_Account::statusWords()
{
    QFETCH(QString, word);
    QFETCH(int, code);
    QFETCH(QString, back);
    QFETCH(QString, show);
    QCOMPARE(Account::statusForShow(word), code);
    QCOMPARE(Account::isStatusWord(word), word == back);
    QCOMPARE(Account::showForStatus(code), back);
    const XMPP::Status s = Account::presenceForStatus(code, "text");
    QCOMPARE(s.show(), show);
    QCOMPARE(s.isInvisible(), code == Account::Invisible);
    // Holds for code 0 too: presenceForStatus returns an available presence even for Offline.
    QVERIFY(s.isAvailable());
    QCOMPARE(s.status(), QString("text"));
    QCOMPARE(s.priority(), 0);
    // Offline cannot make the round trip: its presence has an empty show and is not invisible,
    // which reads back as "Online".
    if (code != Account::Offline)
        QCOMPARE(Account::wordForShow(s.show(), s.isInvisible()), back);
    // A show without a word of its own is "Online".
    QCOMPARE(Account::wordForShow("chat", false), QString("Online"));
}

void tst_Account::cacheDir_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("uuid");
    // An empty result means that the folder or the uuid was refused.
    QTest::addColumn<QString>("dir");
    QTest::newRow("plain") << "/var/cache/tovi"
                           << "abc-1"
                           << "/var/cache/tovi/vCards-abc-1";
    QTest::newRow("no folder") << ""
                               << "abc-1"
                               << "";
    QTest::newRow("relative folder") << "caches"
                                     << "abc-1"
                                     << "";
    QTest::newRow("empty uuid") << "/var/cache/tovi"
                                << ""
                                << "";
    QTest::newRow("uuid climbs") << "/var/cache/tovi"
                                 << "../../etc"
                                 << "";
    // With the prefix the component would be "vCards-..", an ordinary name, yet it is refused: the
    // uuid is judged by itself, not after joining.
    QTest::newRow("uuid dot-dot") << "/var/cache/tovi"
                                  << ".."
                                  << "";
    QTest::newRow("uuid dot") << "/var/cache/tovi"
                              << "."
                              << "";
    QTest::newRow("uuid slash") << "/var/cache/tovi"
                                << "a/b"
                                << "";
    // Joined from pieces because a conversion from the plain literal "a\0b" would stop at the NUL
    // and test just "a".
    QTest::newRow("uuid NUL") << "/var/cache/tovi" << QString("a") + QChar(0) + "b"
                              << "";
    // Only a component that is exactly "." or ".." is special.
    QTest::newRow("uuid dots inside") << "/c"
                                      << "..a"
                                      << "/c/vCards-..a";
}

void tst_Account::cacheDir()
{
    QFETCH(QString, folder);
    QFETCH(QString, uuid);
    QFETCH(QString, dir);
    Account::setCachesFolder(folder);
    Account a(uuid);
    QCOMPARE(a.cacheDir("vCards-"), dir);
    // The folder is process-wide, so it is emptied again for whatever runs next.
    Account::setCachesFolder(QString());
}

// Slots invoked with no signal behind them (or one from another object) do
// nothing and tell nobody; an idle account asked for "Offline" stays silent.
void tst_Account::idleAndStraySignals()
{
    FakeUi::reset();
    Account a("stray");
    // Invoking by name returns false when no such slot exists, so renaming one fails here instead
    // of passing unnoticed. The account lives in this thread, so each slot runs before the call
    // returns.
    for (const char *slot : { "cs_connected", "cs_authenticated", "cs_connectionClosed",
             "sessionStart_finished", "tls_handshaken", "finishConnectAndGetRoster", "cleanup" })
        QVERIFY(QMetaObject::invokeMethod(&a, slot));
    QVERIFY(QMetaObject::invokeMethod(&a, "cs_error", Q_ARG(int, 13)));
    QVERIFY(QMetaObject::invokeMethod(
        &a, "cs_needAuthParams", Q_ARG(bool, true), Q_ARG(bool, true), Q_ARG(bool, true)));
    a.setStatus("Offline", "x", true, true);
    a.teardownLogin();
    // Runs the event loop briefly so that anything the calls above queued is delivered before the
    // count is taken.
    QTest::qWait(20);
    QVERIFY(!a.isActive());
    QCOMPARE(FakeUi::invocations().size(), 0);
}

// Creates a QCoreApplication, which gives qWait its event loop without needing a display.
QTEST_GUILESS_MAIN(tst_Account)
#include "tst_account.moc"
