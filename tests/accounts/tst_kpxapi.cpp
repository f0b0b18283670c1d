#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "account.h"
#include "client.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "sentnames.h"

namespace {

// Reads the non-blank lines of a list file, trimmed, leaving out those with '#' in the very first
// column; an indented '#' line is kept as data. A file that can't be opened gives an empty list,
// which the callers notice through the counts they compare.
QStringList goldenLines(const QString &name)
{
    QFile f(qEnvironmentVariable("TOVI_SOURCE_DIR") + "/tests/accounts/" + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray &l : f.readAll().split('\n')) {
        if (!l.trimmed().isEmpty() && !l.startsWith('#'))
            lines << QString::fromUtf8(l.trimmed());
    }
    return lines;
}

// The parameter types of a golden line's "name:type" words, as a signature has them.
QString typesOf(const QStringList &words)
{
    // section(':', 1) takes everything after the first colon, so a type that itself holds "::"
    // stays whole. The words "a:int b:QString" give "int,QString".
    QStringList types;
    for (const QString &w : words)
        types << w.section(':', 1);
    return types.join(',');
}

// One recorded message in decoded form. names[i] belongs to values[i], in the order in which the
// arguments were sent.
struct Sent
{
    QString method;
    QStringList names;
    QVariantList values;
};

// Decodes everything FakeUi has recorded since the last reset, oldest first. The result is a
// snapshot, so a test has to call it again after a further drain().
QList<Sent> sent()
{
    QList<Sent> out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        Sent s { m.method, {}, {} };
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args)) {
            s.names << a.name;
            s.values << a.value;
        }
        out << s;
    }
    return out;
}

// Just the method names, in sending order, for tests that care about which messages went out and
// in what sequence.
QStringList sentMethods()
{
    QStringList out;
    for (const Sent &s : sent())
        out << s.method;
    return out;
}

// Gives null for a UUID without an account, which the tests use to check that an account was not
// created or is gone.
Account *accountOf(KpxApi &api, const QString &uuid)
{
    return api.registry()->findAccount(uuid);
}

// A contact with one entry of the account, listed in the given groups.
ContactEntry *addEntry(
    KpxApi::Private *d, Account *a, const QString &address, QList<Group *> groups)
{
    // The links have to be made in both directions: contact to groups and groups to contact, entry
    // to contact and contact to entries. The tests walk from either end, and a one-sided link
    // would give the registry a state the checks don't expect.
    auto *c = new Contact;
    c->id = KpxIds::nextContact();
    c->name = address;
    c->groups = groups;
    auto *e = new ContactEntry;
    e->account = a;
    e->contact = c;
    e->id = KpxIds::nextEntry();
    e->address = address;
    c->entries << e;
    for (Group *g : groups)
        g->contacts << c;
    // Registration comes last, when ids, account and address are filled in, because the records
    // are later looked up by id and by account and JID.
    d->registerContact(c);
    d->registerEntry(e);
    return e;
}

// Adds a user group behind those already present. The group goes into both the ordered list and
// the id map; its place in the list decides when accountCleanup() reports its contacts.
Group *addGroup(KpxApi::Private *d, const QString &name)
{
    auto *g = new Group;
    g->id = KpxIds::nextGroup();
    g->name = name;
    g->type = "User";
    d->groups << g;
    d->groupsById.insert(g->id, g);
    return g;
}

// Runs what is queued on the event loop so far.
void drain()
{
    // Delivers the events posted to objects first, then lets the event loop handle whatever else
    // is pending. A posted notification shows up in FakeUi only after this.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

// QtTest runs the private slots in the order declared here, calling init() ahead of each one. The
// slot ending in _data isn't a test itself but supplies the rows for the test of the same name.
class tst_KpxApi : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void builtInGroups();
    void systemQuitEmitsCallQuit();
    void slotTable();
    void notificationNames();
    void postingIsQueuedInOrderWithCopies();
    void notifyValueTypes();
    void settingsReachEveryAccount();
    void setAccountCreatesOnce();
    void unknownAccountChangesNothing();
    void oddStringsAreHarmless();
    void cachesStayInMemoryUnlessSafe_data();
    void cachesStayInMemoryUnlessSafe();
    void accountCleanupReportsEveryEntry();
    void removeAccountReleasesItsRecords();
    void isRosterContact();
    void handlersTolerateStrangers();
};

void tst_KpxApi::init()
{
    // Without this, messages from an earlier test would still be in the record and break the
    // checks for an empty list as well as those that index into sent().
    FakeUi::reset();
}

// The two built-in groups exist as soon as the object is built, in a fixed order with consecutive
// ids. Other tests rely on this order: they use groups[0] as an ordinary group and groups[1] as
// the one for contacts not in the list.
void tst_KpxApi::builtInGroups()
{
    KpxApi api;
    KpxApi::Private *d = api.registry();
    QCOMPARE(d->groups.size(), 2);
    QCOMPARE(d->groups[0]->name, QString("General"));
    QCOMPARE(d->groups[0]->type, QString("NoGroup"));
    QCOMPARE(d->groups[1]->name, QString("Not In List"));
    QCOMPARE(d->groups[1]->type, QString("NotInList"));
    QCOMPARE(d->groupsById.value(d->groups[0]->id), d->groups[0]);
    QCOMPARE(d->groups[1]->id, d->groups[0]->id + 1);
    drain();
    QVERIFY(FakeUi::invocations().isEmpty()); // construction posts nothing
}

void tst_KpxApi::systemQuitEmitsCallQuit()
{
    KpxApi api;
    // The spy must be connected before the call, since it counts only the signals emitted after
    // its creation.
    QSignalSpy spy(&api, &KpxApi::call_quit);
    api.systemQuit();
    QCOMPARE(spy.count(), 1);
}

// The slot table against the lists kept from the catalogue: the signal, then
// every handler and request slot with its exact signature and result, then
// every notification with its declared names and types, and nothing else.
void tst_KpxApi::slotTable()
{
    const QStringList signatures = goldenLines("slot-signatures.golden");
    const QStringList questions = goldenLines("startup-check.golden");
    // The first 107 lines of the second list are about the same slots as the 107 signatures, so
    // one index serves both. Index 107 is the first of the 83 notifications. Fixing the sizes
    // first also keeps a missing file from passing as an empty table.
    QCOMPARE(signatures.size(), 31 + 76);
    QCOMPARE(questions.size(), 31 + 76 + 83);

    KpxApi api;
    const QMetaObject *mo = api.metaObject();
    // methodOffset() skips the methods inherited from QObject, so the count covers only what
    // KpxApi declares: one signal and 190 slots, 191 in total.
    const int first = mo->methodOffset();
    QCOMPARE(mo->methodCount() - first, 1 + questions.size());
    QCOMPARE(mo->method(first).methodSignature(), QByteArray("call_quit()"));
    QCOMPARE(mo->method(first).methodType(), QMetaMethod::Signal);
    for (int i = 0; i < questions.size(); ++i) {
        // The signal takes the first place, so line i of the list is method first + 1 + i. Moving
        // a slot in the class declaration shifts this numbering and fails the test even if the set
        // of slots is unchanged.
        const QMetaMethod m = mo->method(first + 1 + i);
        const QString where
            = QString::number(i + 1) + ": " + QString::fromLatin1(m.methodSignature());
        QVERIFY2(m.methodType() == QMetaMethod::Slot, qPrintable(where));
        QVERIFY2(m.access() == QMetaMethod::Public, qPrintable(where));
        // moc lists an extra, cloned method for each default argument that can be left out. Such a
        // method would take up a place in the table and push the following slots off their lines.
        QVERIFY2(!(m.attributes() & QMetaMethod::Cloned), qPrintable(where));
        QStringList words = questions[i].split(' ');
        const QString asked = words.takeFirst();
        // For handlers and requests the line asks for the result: its name is the slot's with
        // "_ret" added, and its one word, if present, holds the return type. No word means void.
        // For notifications the words are the parameters instead.
        if (i < signatures.size()) {
            QCOMPARE(QString::fromLatin1(m.methodSignature()), signatures[i]);
            QCOMPARE(asked, QString::fromLatin1(m.name()) + "_ret");
            const QString ret = words.isEmpty() ? QString("void") : words[0].section(':', 1);
            QCOMPARE(QString::fromLatin1(m.typeName()), ret);
        } else {
            QCOMPARE(QString::fromLatin1(m.name()), asked);
            QCOMPARE(m.returnType(), int(QMetaType::Void));
            QCOMPARE(m.parameterCount(), words.size());
            for (int p = 0; p < words.size(); ++p) {
                QCOMPARE(QString::fromLatin1(m.parameterNames()[p]), words[p].section(':', 0, 0));
                QCOMPARE(QString::fromLatin1(QMetaType::typeName(m.parameterType(p))),
                    words[p].section(':', 1));
            }
        }
    }
    // QMetaType::type() yields UnknownType for a name that isn't registered, so this makes sure
    // these types can be found by name at run time.
    for (const char *t : { "qlonglong", "QVariantList", "QVariantMap" })
        QVERIFY(QMetaType::type(t) != QMetaType::UnknownType);
}

// Every notification sends the names it declares, but for the ten that send
// another name for one argument; empty values are still sent.
void tst_KpxApi::notificationNames()
{
    // Maps a method to the declared name and the name sent in its place. For
    // notify_rosterGroupAdded the parameter group_props is expected to go out as props, while its
    // other argument keeps its declared name.
    const QMap<QString, QPair<QString, QString>> renamed {
        { "notify_rosterGroupAdded", { "group_props", "props" } },
        { "notify_rosterGroupChanged", { "group_props", "props" } },
        { "notify_rosterContactAdded", { "props", "contact_props" } },
        { "notify_rosterContactChanged", { "props", "contact_props" } },
        { "notify_rosterEntryAdded", { "props", "entry_props" } },
        { "notify_rosterEntryChanged", { "props", "entry_props" } },
        { "notify_rosterEntryResourceListChanged", { "resourceList", "resource_list" } },
        { "notify_rosterEntryResourceCapabilitiesChanged", { "capsFeatures", "features" } },
        { "notify_chatAudibleReceived", { "audibleResourceName", "audible_resource_name" } },
        { "notify_transportRegistrationStatusUpdated", { "registeredUsername", "username" } },
    };
    KpxApi api;
    const QMetaObject *mo = api.metaObject();
    const QStringList questions = goldenLines("startup-check.golden");
    int seen = 0;
    for (const QString &q : questions) {
        QStringList words = q.split(' ');
        const QString method = words.takeFirst();
        // The handler and request lines of the same file are about results, not about arguments
        // sent, and are passed over.
        if (!method.startsWith("notify_"))
            continue;
        ++seen;
        QStringList expected;
        for (const QString &w : qAsConst(words)) {
            QString name = w.section(':', 0, 0);
            if (renamed.contains(method) && renamed[method].first == name)
                name = renamed[method].second;
            expected << name;
        }
        // The lookup by signature needs Qt's normalized spelling, without extra spaces or const
        // references; otherwise indexOfMethod() returns -1 for a method that does exist.
        const QByteArray signature
            = QMetaObject::normalizedSignature(qPrintable(method + "(" + typesOf(words) + ")"));
        const int index = mo->indexOfMethod(signature.constData());
        QVERIFY2(index >= 0, qPrintable(method));
        QCOMPARE(sentArgumentNames(&api, mo->method(index)), expected);
    }
    // Guards against an empty or shortened list, with which the loop would have checked little or
    // nothing and still passed.
    QCOMPARE(seen, 83);
}

void tst_KpxApi::postingIsQueuedInOrderWithCopies()
{
    KpxApi api;
    // Both variables are changed after posting but before the event loop runs. The messages must
    // still carry "before" and the map with "Work", which holds only if post() took copies and not
    // references.
    QString status = "before";
    QVariantMap props { { "name", "Work" } };
    api.post(&KpxApi::notify_statusUpdated, QString("u1"), QString("Online"), status);
    api.post(&KpxApi::notify_rosterGroupAdded, 7, props);
    api.post(&KpxApi::notify_accountConnectedToServer, QString("u1"), QString("l"), QString("r"));
    status = "after";
    props.clear();
    // Nothing leaves before the poster returns to the event loop ...
    QVERIFY(FakeUi::invocations().isEmpty());
    // ... while a direct call goes at once and overtakes them.
    api.notify_accountXmlIO("u1", false, "<presence/>");
    // Only the direct call has been recorded at this point, although it was made after three
    // posts. It therefore becomes s[0] below, and the posted ones follow as s[1] to s[3] in the
    // order they were posted.
    QCOMPARE(sentMethods(), QStringList { "notify_accountXmlIO" });
    drain();
    const QList<Sent> s = sent();
    QCOMPARE(sentMethods(),
        (QStringList { "notify_accountXmlIO", "notify_statusUpdated", "notify_rosterGroupAdded",
            "notify_accountConnectedToServer" }));
    QCOMPARE(s[1].names, (QStringList { "accountUUID", "show", "status" }));
    QCOMPARE(s[1].values, (QVariantList { "u1", "Online", "before" }));
    QCOMPARE(s[2].names, (QStringList { "group_id", "props" }));
    QCOMPARE(s[2].values[0], QVariant(7));
    QCOMPARE(s[2].values[1].toMap(), (QVariantMap { { "name", "Work" } }));
    QCOMPARE(s[0].values, (QVariantList { "u1", false, "<presence/>" }));
}

// Values cross in records of their own type; a long long keeps its width.
void tst_KpxApi::notifyValueTypes()
{
    // Each post covers different kinds of value: a null string with wide, small and negative
    // integers, raw bytes, a bool and a nested list. The results are read by position, so s[0] to
    // s[3] follow the order of these calls.
    KpxApi api;
    api.post(&KpxApi::notify_fileProgress, 3, QString(), qlonglong(5000000000LL), qlonglong(1),
        qlonglong(-1));
    // The length is given explicitly because the data starts with a zero byte, and a plain C
    // string would end there and arrive empty.
    api.post(&KpxApi::notify_avatarChanged, 1, QString("image/png"), QByteArray("\0\1", 2));
    api.post(&KpxApi::notify_debuggerStatusChanged, QString("u"), true);
    api.post(&KpxApi::notify_serverItemsUpdated, QString("u"), QVariantList { "a", 1 });
    drain();
    const QList<Sent> s = sent();
    QCOMPARE(s.size(), 4);
    // The null string still takes its place among the arguments; were it left out, the numbers
    // after it would move up by one.
    QCOMPARE(s[0].values[1], QVariant(QString()));
    QCOMPARE(s[0].values[2].toLongLong(), 5000000000LL);
    QCOMPARE(s[0].values[4].toLongLong(), -1LL);
    // The record widths: 8 bytes beyond 32 bits, 2 for a small value.
    const QByteArray raw = FakeUi::invocations()[0].args;
    QVERIFY(raw.contains(QByteArray::fromHex("00000011696e740073656e7400000000012a05f200")));
    QVERIFY(raw.contains(QByteArray::fromHex("00000011696e740070726f6772657373417400")
        + QByteArray::fromHex("0001")));
    QCOMPARE(s[1].values[2].toByteArray(), QByteArray("\0\1", 2));
    // The type is checked rather than the value, because a QVariant holding the integer 1 would
    // also convert to true and hide a bool sent as a number.
    QCOMPARE(s[2].values[1].userType(), int(QMetaType::Bool));
    QCOMPARE(s[3].values[1].toList(), (QVariantList { "a", 1 }));
}

// The process-wide settings reach the accounts that exist and those created
// later.
void tst_KpxApi::settingsReachEveryAccount()
{
    // s1 is created before the settings are made and s2 after, so the loop below checks both ways
    // a setting can reach an account: being pushed to an existing one and being picked up at
    // creation.
    KpxApi api;
    api.setAccount("s1", "a@example.com", "", "pw", "r", false);
    api.setClientInfo("Tovi", "1.2", "Linux", "http://example.com/caps", "1.2-caps");
    api.setTimeZoneInfo("EET", 120);
    api.addCapsFeature("urn:example:one");
    api.setAccount("s2", "b@example.com", "", "pw", "r", false);
    for (const char *uuid : { "s1", "s2" }) {
        XMPP::Client *c = accountOf(api, uuid)->client();
        QCOMPARE(c->clientName(), QString("Tovi"));
        QCOMPARE(c->clientVersion(), QString("1.2"));
        QCOMPARE(c->OSName(), QString("Linux"));
        QCOMPARE(c->capsNode(), QString("http://example.com/caps"));
        QCOMPARE(c->identity().category, QString("client"));
        QCOMPARE(c->identity().type, QString("pc"));
        QCOMPARE(c->identity().name, QString("Tovi"));
        QCOMPARE(c->timeZone(), QString("EET"));
        QCOMPARE(c->timeZoneOffset(), 120);
        // The added feature is looked for at the end, as the list may already hold others. This
        // pins down that features are appended.
        QCOMPARE(c->features().list().constLast(), QString("urn:example:one"));
    }
    // Appended as given, a repeat too.
    api.addCapsFeature("urn:example:one");
    // The repeat gives two equal items and not one, and s2 must hold the same list in the same
    // order.
    const QStringList f = accountOf(api, "s1")->client()->features().list();
    QCOMPARE(f.count("urn:example:one"), 2);
    QCOMPARE(accountOf(api, "s2")->client()->features().list(), f);
    // Unlike features, the client info is replaced by a second call, and the identity name changes
    // along with the client name.
    api.setClientInfo("Other", "2", "Mac", "n", "v");
    QCOMPARE(accountOf(api, "s1")->client()->clientName(), QString("Other"));
    QCOMPARE(accountOf(api, "s2")->client()->identity().name, QString("Other"));
    api.removeAccount("s1");
    api.removeAccount("s2");
}

void tst_KpxApi::setAccountCreatesOnce()
{
    KpxApi api;
    // Account::accounts() is a list shared by the whole class, so the test compares with the size
    // found at the start instead of assuming it was empty.
    const int before = Account::accounts().size();
    api.setAccount("u", "a@example.com/x", "h1", "p1", "r1", true);
    Account *a = accountOf(api, "u");
    QVERIFY(a);
    // A known UUID updates the account in place. The pointer must stay the same, since other
    // records hold it, and each field takes the new value, with an empty host replacing "h1".
    api.setAccount("u", "b@example.org", "", "p2", "r2", false);
    QCOMPARE(accountOf(api, "u"), a);
    QCOMPARE(Account::accounts().size(), before + 1);
    // The JID stays as given, without the resource "r2", which the account keeps separately.
    QCOMPARE(a->jid().full(), QString("b@example.org"));
    QCOMPARE(a->host(), QString());
    QCOMPARE(a->resource(), QString("r2"));
    QCOMPARE(a->useSSL(), false);
    // A text that is no JID leaves the JID empty.
    api.setAccount("u", "us\"er@example.com/r", "", "", "", false);
    QVERIFY(a->jid().isEmpty());
    QVERIFY(!a->isActive());
    drain();
    QVERIFY(FakeUi::invocations().isEmpty());
    api.removeAccount("u");
    QVERIFY(!accountOf(api, "u"));
    QCOMPARE(Account::accounts().size(), before);
}

// Goes through the requests twice: first with a UUID that has no account, then with an account
// that exists but never logged in. Neither may send a message, and the first must not create an
// account on the way.
void tst_KpxApi::unknownAccountChangesNothing()
{
    KpxApi api;
    api.setAccount("known", "a@example.com", "", "pw", "", false);
    const QString u = "unknown";
    api.setStatus(u, "Online", "text", true, true);
    api.accountSendXml(u, "<presence/>");
    api.fetchChatRoomsListOnHost(u, "conference.example.com");
    api.fetchChatRoomInfo(u, "room@conference.example.com");
    api.transportRegister(u, "icq.example.com", "user", "pw");
    api.transportUnregister(u, "icq.example.com");
    api.removeAccount(u);
    // The known account without a login: the same requests do nothing either.
    api.setStatus("known", "Offline", "", false, false);
    api.accountSendXml("known", "<presence/>");
    api.fetchChatRoomsListOnHost("known", "conference.example.com");
    api.fetchChatRoomInfo("known", "room@conference.example.com");
    api.transportRegister("known", "icq.example.com", "user", "pw");
    api.transportUnregister("known", "icq.example.com");
    drain();
    QVERIFY(FakeUi::invocations().isEmpty());
    // Comparing the whole key list shows both that "unknown" was not added and that removing it
    // left "known" in place.
    QCOMPARE(api.registry()->accounts.keys(), QStringList { "known" });
    QVERIFY(!accountOf(api, "known")->isActive());
    api.removeAccount("known");
}

void tst_KpxApi::oddStringsAreHarmless()
{
    KpxApi api;
    // 1 << 20 makes a string of 1048576 characters.
    const QString huge(1 << 20, QChar('x'));
    // Combines a character outside the basic plane, markup characters, an embedded NUL, a
    // noncharacter and a lone surrogate, which has no valid UTF-8 form.
    const QString odd
        = QString::fromUtf8("\xF0\x9F\x98\x80<&'\"/>") + QChar(0) + QChar(0xFFFF) + QChar(0xD800);
    const QStringList texts { QString(), huge, odd, "/", "..", "@", "a@b/c/d" };
    for (const QString &t : texts) {
        // The text serves as the UUID too, so it is also the key under which the account must be
        // found again and then removed, even when it is null.
        api.setAccount(t, t, t, t, t, true);
        api.setStatus(t, "Offline", t, true, true);
        api.accountSendXml(t, t);
        api.setCachesFolder(t);
        api.addCapsFeature(t);
        api.setClientInfo(t, t, t, t, t);
        api.setTimeZoneInfo(t, -1);
        api.setCustomDataTransferProxy(t);
        api.transportRegister(t, t, t, t);
        api.fetchChatRoomInfo(t, t);
        QVERIFY(accountOf(api, t));
        api.removeAccount(t);
        QVERIFY(!accountOf(api, t));
    }
    api.setCachesFolder(QString());
    drain();
    QVERIFY(FakeUi::invocations().isEmpty());
}

// The rows differ from the accepted first one in either the folder or the UUID, so a failing row
// points to the part that was let through.
void tst_KpxApi::cachesStayInMemoryUnlessSafe_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<bool>("onDisk");
    const QString abs = QDir::tempPath() + "/tovi-caches";
    QTest::newRow("absolute") << abs << "0f6c-uuid" << true;
    QTest::newRow("empty folder") << QString() << "0f6c-uuid" << false;
    QTest::newRow("relative folder") << "caches"
                                     << "0f6c-uuid" << false;
    QTest::newRow("slash") << abs << "a/b" << false;
    QTest::newRow("parent") << abs << ".." << false;
    // Built from pieces because a literal with a NUL inside would be cut off at "a", which is an
    // acceptable UUID and would test nothing.
    QTest::newRow("nul") << abs << QString("a") + QChar(0) + "b" << false;
}

// The requests reach the account's choice of folders: a UUID is used in a
// path only as one plain component, below an absolute caches folder (the
// account's own test has the full table).
void tst_KpxApi::cachesStayInMemoryUnlessSafe()
{
    QFETCH(QString, folder);
    QFETCH(QString, uuid);
    QFETCH(bool, onDisk);
    KpxApi api;
    api.setCachesFolder(folder);
    api.setAccount(uuid, "a@example.com", "", "", "", false);
    Account *a = accountOf(api, uuid);
    QVERIFY(a);
    // An empty result is how the account says that nothing goes to disk. For the accepted row the
    // path is the folder, a slash, the prefix and the UUID, as in
    // "/tmp/tovi-caches/vCards-0f6c-uuid" where the temporary directory is /tmp.
    const QString dir = a->cacheDir("vCards-");
    if (onDisk) {
        QCOMPARE(dir, folder + "/vCards-" + uuid);
    } else {
        QVERIFY2(dir.isEmpty(), qPrintable(dir));
    }
    api.removeAccount(uuid);
    // Takes back the folder set for this row, so that it doesn't stay in force afterwards.
    api.setCachesFolder(QString());
}

// After a logout every entry of the account is reported offline with no
// resources, once for each group its contact is listed in.
void tst_KpxApi::accountCleanupReportsEveryEntry()
{
    KpxApi api;
    KpxApi::Private *d = api.registry();
    api.setAccount("c1", "a@example.com", "", "", "", false);
    api.setAccount("c2", "b@example.com", "", "", "", false);
    Account *a1 = accountOf(api, "c1");
    Account *a2 = accountOf(api, "c2");
    Group *work = addGroup(d, "Work");
    Group *home = addGroup(d, "Home");
    ContactEntry *both = addEntry(d, a1, "x@example.com", { work, home });
    ContactEntry *other = addEntry(d, a2, "y@example.com", { work });
    ContactEntry *first = addEntry(d, a1, "z@example.com", { d->groups[0] });
    // A second entry of the first account on the contact of the other.
    auto *extra = new ContactEntry;
    extra->account = a1;
    extra->contact = other->contact;
    extra->id = KpxIds::nextEntry();
    extra->address = "w@example.com";
    other->contact->entries << extra;
    d->registerEntry(extra);

    api.accountCleanup(nullptr);
    api.accountCleanup(reinterpret_cast<const Account *>(&api)); // not an account of ours
    drain();
    QVERIFY(FakeUi::invocations().isEmpty());

    // Four visits are expected: first in "General", both and extra in "Work", and both again in
    // "Home". Each visit gives two messages, which makes the eight ids compared below.
    api.accountCleanup(a1);
    QVERIFY(FakeUi::invocations().isEmpty()); // posted, not sent yet
    drain();
    QList<int> ids;
    for (const Sent &s : sent()) {
        ids << s.values[0].toInt();
        if (s.method == "notify_presenceUpdated") {
            QCOMPARE(s.names, (QStringList { "entry_id", "show", "status" }));
            // The entry id at position 0 is collected for the order check, so only the show and
            // status values are compared here.
            QCOMPARE(s.values.mid(1), (QVariantList { "Offline", "" }));
        } else {
            QCOMPARE(s.method, QString("notify_rosterEntryResourceListChanged"));
            QCOMPARE(s.names, (QStringList { "entry_id", "resource_list" }));
            QCOMPARE(s.values[1].toList(), QVariantList());
        }
    }
    // Groups in list order: "General" (first), "Work" (both, extra), "Home" (both).
    QCOMPARE(ids,
        (QList<int> {
            first->id, first->id, both->id, both->id, extra->id, extra->id, both->id, both->id }));
    // Nothing else changed.
    QCOMPARE(d->findEntry(both->id), both);
    QCOMPARE(d->findEntry(other->id), other);
    api.removeAccount("c1");
    api.removeAccount("c2");
}

void tst_KpxApi::removeAccountReleasesItsRecords()
{
    KpxApi api;
    KpxApi::Private *d = api.registry();
    api.setAccount("r1", "a@example.com", "", "", "", false);
    api.setAccount("r2", "b@example.com", "", "", "", false);
    Account *a1 = accountOf(api, "r1");
    Account *a2 = accountOf(api, "r2");
    Group *work = addGroup(d, "Work");
    ContactEntry *gone = addEntry(d, a1, "x@example.com", { work });
    ContactEntry *kept = addEntry(d, a2, "x@example.com", { work });
    ContactEntry *shared = addEntry(d, a1, "y@example.com", { work });
    // kept now stands in the entry lists of two contacts, its own and the shared one, while
    // kept->contact still points to its own. Removing the first account has to take shared out of
    // this contact without dropping the contact.
    shared->contact->entries << kept; // a metacontact over both accounts
    // The ids are copied now because the records behind gone and shared must not be read once the
    // account has been removed.
    const int goneContact = gone->contact->id;
    const int sharedContact = shared->contact->id;
    auto *chat = new Chat;
    chat->id = KpxIds::nextChat();
    chat->entry = gone;
    chat->contact = gone->contact;
    d->chats << chat;
    auto *gc = new GroupChat;
    gc->id = KpxIds::nextGroupChat();
    gc->account = a1;
    auto *occupant = new GroupChatContact;
    occupant->id = KpxIds::nextGroupChatContact();
    occupant->account = a1;
    occupant->jid = "room@conference.example.com/me";
    gc->occupants << occupant;
    d->groupChats << gc;
    d->registerGroupChatContact(occupant);
    // Unlike chats and group chats, a file transfer outlives its account, but its account pointer
    // must be cleared so that it doesn't point to a removed object.
    auto *ft = new FileTransferInfo;
    ft->id = KpxIds::nextFileTransfer();
    ft->account = a1;
    d->fileTransfers << ft;

    api.removeAccount("r1");
    QVERIFY(!accountOf(api, "r1"));
    // a1 is used only as an address to search for here; it must not be dereferenced after the
    // removal.
    QVERIFY(!Account::accounts().contains(a1));
    QVERIFY(!d->findContact(goneContact));
    QCOMPARE(d->findContact(sharedContact)->entries, QList<ContactEntry *> { kept });
    QCOMPARE(d->entriesById.values(), QList<ContactEntry *> { kept });
    // The lookup uses a JID with a resource and must still find the entry stored under the bare
    // address. Since gone had the same address on the other account, this also shows that the
    // removal told the accounts apart.
    QCOMPARE(d->findEntry(a2, XMPP::Jid("x@example.com/r"), false), kept);
    // Three contacts were in the group. The one that held only gone has left it, while kept's own
    // contact and the shared one remain.
    QCOMPARE(work->contacts.size(), 2);
    QVERIFY(d->chats.isEmpty());
    QVERIFY(d->groupChats.isEmpty());
    QVERIFY(d->groupChatContactsById.isEmpty());
    QVERIFY(d->groupChatContactsByJid.isEmpty());
    QCOMPARE(d->fileTransfers, QList<FileTransferInfo *> { ft }); // transfers stay
    QVERIFY(!ft->account);
    drain();
    QVERIFY(!sentMethods().contains("notify_statusUpdated"));
    api.removeAccount("r2");
}

// A contact counts as on the roster once it is in at least one group other than "Not In List".
// Being in that group as well doesn't matter, whatever the order of the groups.
void tst_KpxApi::isRosterContact()
{
    KpxApi api;
    KpxApi::Private *d = api.registry();
    Contact c;
    QVERIFY(!KpxApi::isRosterContact(nullptr));
    QVERIFY(!KpxApi::isRosterContact(&c)); // in no group
    c.groups = { d->groups[1] };
    QVERIFY(!KpxApi::isRosterContact(&c));
    c.groups = { d->groups[0], d->groups[1] };
    QVERIFY(KpxApi::isRosterContact(&c));
    Group *work = addGroup(d, "Work");
    c.groups = { work, d->groups[1] };
    QVERIFY(KpxApi::isRosterContact(&c));
}

// Handlers run for whatever a signal hands over: a null or foreign account
// pointer, or no sender at all, is dropped without a word.
void tst_KpxApi::handlersTolerateStrangers()
{
    KpxApi api;
    api.setAccount("h", "a@example.com", "", "", "", false);
    // Its address serves as a pointer that matches no account. The handlers have to recognise this
    // from the address alone, as there is no Account behind it to read.
    int notAnAccount = 0;
    for (const Account *a : { static_cast<const Account *>(nullptr),
             reinterpret_cast<const Account *>(&notAnAccount) }) {
        const XMPP::Jid j("x@example.com/r");
        api.client_rosterItemAdded(a, XMPP::RosterItem(j));
        api.client_rosterItemUpdated(a, XMPP::RosterItem(j));
        api.client_rosterItemRemoved(a, XMPP::RosterItem(j));
        api.client_resourceAvailable(a, j, XMPP::Resource("r"));
        api.client_resourceUnavailable(a, j, XMPP::Resource("r"));
        api.client_subscription(a, j, "subscribe", "n", "r");
        api.metacontactsDirectory_metacontactInfoForJIDDidChange(a, j.bare(), "t", 1);
        api.metacontactsDirectory_finishedSaveToServer(a, true, { j.bare() });
        api.client_messageReceived(a, XMPP::Message(j));
        api.audible_received(a, j, "a");
        api.capsManager_capsChanged(a, j);
        api.avatarFactory_avatarChanged(a, j);
        api.avatarFactory_selfAvatarChanged(a, QByteArray("x"));
        api.vCardFactory_selfVCardChanged(a, XMPP::VCard());
        api.smsCreditManager_updated(a, QVariantMap { { "credit", "1" } });
        api.fileTransferMgr_incomingFileTransfer(a, nullptr);
        api.client_groupChatJoined(a, j);
        api.client_groupChatLeft(a, j);
        api.client_groupChatPresence(a, j, XMPP::Status());
        api.client_groupChatError(a, j, 1, "e");
        api.accountCleanup(a);
    }
    // Called directly, not from a signal: no sender.
    api.clientVersion_finished();
    api.fileTransferHandler_accepted();
    api.fileTransferHandler_statusMessage("s");
    api.fileTransferHandler_connected();
    api.fileTransferHandler_progress(1, 2);
    api.fileTransferTimer_updateProgress();
    api.fileTransferHandler_error(1, 2, "e");
    api.getGCConfiguration_success(XMPP::XData());
    api.getGCConfiguration_error(1, "e");
    api.setGCConfiguration_success();
    api.setGCConfiguration_error(1, "e");
    drain();
    // Checked after drain(), so that it covers posted messages as well as those sent directly.
    QVERIFY(FakeUi::invocations().isEmpty());
    api.removeAccount("h");
}

// Gives the tests a QCoreApplication, which drain() needs for its event loop, without requiring a
// display.
QTEST_GUILESS_MAIN(tst_KpxApi)
#include "tst_kpxapi.moc"
