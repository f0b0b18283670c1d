// The account's share of its capabilities and metacontacts services, over a
// scripted stream: both exist for the account's life and are wired to its
// relays, the capabilities store gets its path from the caches folder (memory
// only without a usable one) and is read once per path, and the directory
// reads the stored list once the client is active.
#include <QTemporaryDir>
#include <QtTest>

#include "account.h"
#include "capsmanager.h"
#include "capsregistry.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "metacontactsdirectory.h"

namespace {

const char *const Own = "me@example.com/home";

void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// One element of the store file, as the registry writes it.
QByteArray storeWith(const QString &node, const QString &ver, const QString &feature)
{
    return QString("<capabilities>\n"
                   " <info node='%1' ver='%2' ext='%2' last-seen='2020-01-02T03:04:05'>\n"
                   "  <identity category='client' name='Peer' type='pc'/>\n"
                   "  <feature node='%3'/>\n"
                   " </info>\n"
                   "</capabilities>\n")
        .arg(node, ver, feature)
        .toUtf8();
}

// The capability notifications since the last call: "entry resource features".
QStringList capsNotes()
{
    drain();
    QStringList out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method != QLatin1String("notify_rosterEntryResourceCapabilitiesChanged"))
            continue;
        QStringList line;
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            line << (a.value.type() == QVariant::List ? a.value.toStringList().join(',')
                                                      : a.value.toString());
        out << line.join(' ');
    }
    FakeUi::reset();
    return out;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

class tst_AccountServices : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void servicesWired_data();
    void servicesWired();
    void storePath_data();
    void storePath();
    void storeReadOncePerPath();
    void metacontactsReadOnActivation();
    void capsAnnouncementReachesApi();
    void removedWithQueryInFlight();

private:
    KpxApi *api = nullptr;
};

void tst_AccountServices::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    setInterfaceContext(this);
}

void tst_AccountServices::cleanupTestCase()
{
    setInterfaceContext(nullptr);
    theApi = nullptr;
    delete api;
}

void tst_AccountServices::init()
{
    FakeUi::reset();
}

// The registry is process-wide: each case starts from a new one, in memory.
void tst_AccountServices::cleanup()
{
    Account::setCachesFolder(QString());
    delete CapsRegistry::instance();
}

void tst_AccountServices::servicesWired_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("caps changed") << "caps" << QByteArray(SIGNAL(capsChanged(XMPP::Jid)));
    QTest::newRow("metacontact changed")
        << "meta" << QByteArray(SIGNAL(metacontactInfoForJIDDidChange(QString, QString, int)));
    QTest::newRow("metacontacts saved")
        << "meta" << QByteArray(SIGNAL(finishedSaveToServer(bool, QList<QString>)));
    QTest::newRow("metacontacts read")
        << "meta" << QByteArray(SIGNAL(finishedUpdateFromServer(bool)));
}

// Each account has its own services for its life, and each of their signals
// reaches that account (a disconnect succeeds only where a connection was).
void tst_AccountServices::servicesWired()
{
    QFETCH(QString, service);
    QFETCH(QByteArray, signal);
    Account a("wired");
    Account b("other");
    QVERIFY(a.capsManager() && a.metacontactsDirectory());
    QVERIFY(a.capsManager()->isEnabled());
    QVERIFY(a.capsManager() != b.capsManager());
    QVERIFY(a.metacontactsDirectory() != b.metacontactsDirectory());
    QObject *sender = service == "caps" ? static_cast<QObject *>(a.capsManager())
                                        : static_cast<QObject *>(a.metacontactsDirectory());
    QVERIFY(!QObject::disconnect(sender, signal.constData(), &b, nullptr));
    QVERIFY(QObject::disconnect(sender, signal.constData(), &a, nullptr));
}

void tst_AccountServices::storePath_data()
{
    QTest::addColumn<QString>("folder"); // "@" stands for a temporary folder
    QTest::addColumn<QString>("store");
    QTest::newRow("absolute folder") << "@"
                                     << "@/CapabilitiesStore.xml";
    QTest::newRow("trailing separator") << "@/"
                                        << "@//CapabilitiesStore.xml";
    QTest::newRow("no folder: memory only, not the root") << ""
                                                          << "";
    QTest::newRow("relative folder: memory only") << "caches"
                                                  << "";
    QTest::newRow("dot folder: memory only") << "."
                                             << "";
    QTest::newRow("NUL in the folder: memory only") << QString("@") + QChar(0) + "x"
                                                    << "";
}

// The folder given before or after the account exists reaches the store, and
// a caps triple registered then is in the file; without a usable folder nothing is
// written anywhere.
void tst_AccountServices::storePath()
{
    QFETCH(QString, folder);
    QFETCH(QString, store);
    QTemporaryDir tmp;
    folder.replace('@', tmp.path());
    store.replace('@', tmp.path());
    const CapsSpec spec("http://peer.example/caps", "1.0", "1.0");

    for (const bool before : { true, false }) {
        delete CapsRegistry::instance();
        Account::setCachesFolder(QString());
        std::unique_ptr<Account> a;
        if (!before)
            a.reset(new Account("late"));
        Account::setCachesFolder(folder);
        if (before)
            a.reset(new Account("early"));
        QCOMPARE(CapsRegistry::instance()->fileName(), store);
        CapsRegistry::instance()->registerCaps(spec, {}, { "urn:xmpp:ping" });
        CapsRegistry::instance()->flush();
        const QString file = tmp.filePath("CapabilitiesStore.xml");
        QCOMPARE(QFile::exists(file), !store.isEmpty());
        if (!store.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().contains("http://peer.example/caps"));
        }
        delete CapsRegistry::instance(); // its last save, while the folder is there
        QFile::remove(file);
    }
    // Only the accounts' own cache folders stay.
    QStringList expected;
    if (!store.isEmpty()) {
        for (const char *prefix : { "Cached Avatars-", "Custom Avatars-", "vCards-" })
            expected << QString(prefix) + "early" << QString(prefix) + "late";
    }
    QCOMPARE(
        QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name), expected);
}

// One file serves every account: it is read when the folder names it, not
// again for each account created afterwards; a new folder reads its own.
void tst_AccountServices::storeReadOncePerPath()
{
    QTemporaryDir one, two;
    const CapsSpec first("http://peer.example/caps", "1.0", "1.0");
    const CapsSpec second("http://peer.example/caps", "2.0", "2.0");
    const CapsSpec third("http://other.example/caps", "3.0", "3.0");
    QVERIFY(writeFile(one.filePath("CapabilitiesStore.xml"),
        storeWith(first.node(), first.version(), "urn:example:one")));
    QVERIFY(writeFile(two.filePath("CapabilitiesStore.xml"),
        storeWith(third.node(), third.version(), "urn:example:three")));

    Account a("a");
    Account::setCachesFolder(one.path());
    CapsRegistry *registry = CapsRegistry::instance();
    QVERIFY(registry->isRegistered(first));
    QCOMPARE(registry->features(first).list(), QStringList { "urn:example:one" });
    QCOMPARE(registry->identities(first).value(0).name, QString("Peer"));

    // Changed behind the registry's back: a new account does not read it again.
    QVERIFY(writeFile(one.filePath("CapabilitiesStore.xml"),
        storeWith(second.node(), second.version(), "urn:example:two")));
    Account b("b");
    Account::setCachesFolder(one.path());
    QVERIFY(!registry->isRegistered(second));

    // Another folder: its file is read, and what was known stays.
    Account::setCachesFolder(two.path());
    QCOMPARE(registry->fileName(), two.filePath("CapabilitiesStore.xml"));
    QVERIFY(registry->isRegistered(third));
    QVERIFY(registry->isRegistered(first));
    delete registry;
}

// Once the client is active the directory asks for the stored list (after its
// short delay), once for the account's life; what it reads reaches the roster
// model through the account's relay, which tags the entry's contact.
void tst_AccountServices::metacontactsReadOnActivation()
{
    api->setAccount("m1", "me@example.com", "", "", "home", false);
    Account *a = api->registry()->findAccount("m1");
    QVERIFY(a);
    FakeStream stream;
    stream.attach(a->client(), XMPP::Jid(Own));
    QTest::qWait(700);
    QVERIFY(stream.sent.isEmpty());
    a->client()->start("example.com", "me", "", "home");
    QVERIFY(stream.inject("<iq type='set' id='push-1'><query xmlns='jabber:iq:roster'>"
                          "<item jid='romeo@example.net' subscription='both'/></query></iq>"));
    drain();
    const ContactEntry *e = api->registry()->findEntry(a, XMPP::Jid("romeo@example.net"), false);
    QVERIFY(e);
    stream.sent.clear(); // the push's acknowledgement
    QTRY_COMPARE(stream.sent.size(), 1);
    QString why;
    const QDomElement get = stream.sent.first();
    QVERIFY2(stream.expect("<iq type='get' id='" + get.attribute("id")
                     + "'><query xmlns='jabber:iq:private'>"
                       "<storage xmlns='storage:metacontacts'/></query></iq>",
                 &why),
        qPrintable(why));
    QVERIFY(stream.inject("<iq type='result' id='" + get.attribute("id")
        + "'><query xmlns='jabber:iq:private'><storage xmlns='storage:metacontacts'>"
          "<meta jid='romeo@example.net' tag='{0d3c1f2e-5b6a-4c7d-8e9f-a0b1c2d3e4f5}' "
          "order='2'/></storage></query></iq>"));
    drain();
    QCOMPARE(a->metacontactsDirectory()->tagForJID("romeo@example.net"),
        QString("{0d3c1f2e-5b6a-4c7d-8e9f-a0b1c2d3e4f5}"));
    e = api->registry()->findEntry(a, XMPP::Jid("romeo@example.net"), false);
    QVERIFY(e && e->contact);
    QCOMPARE(e->contact->metacontactTag, QString("{0d3c1f2e-5b6a-4c7d-8e9f-a0b1c2d3e4f5}"));
    QVERIFY(a->metacontactsDirectory()->isUpdateDone());
    a->client()->start("example.com", "me", "", "home");
    QTest::qWait(700);
    // The own vCard and the saved status are read again; the metacontacts not.
    for (const QDomElement &x : stream.sent)
        QVERIFY(x.firstChildElement("query").firstChildElement("storage").namespaceURI()
            != "storage:metacontacts");
    api->removeAccount("m1");
}

// A caps announcement in a contact's presence: the API's presence handler
// feeds the account's manager, whose reports reach the interface through the
// account's relay, first with nothing known, then with the features of the
// answer to the one query.
void tst_AccountServices::capsAnnouncementReachesApi()
{
    api->setAccount("c1", "me@example.com", "", "", "home", false);
    Account *a = api->registry()->findAccount("c1");
    FakeStream stream;
    stream.attach(a->client(), XMPP::Jid(Own));
    a->client()->start("example.com", "me", "", "home");
    QVERIFY(stream.inject("<iq type='set' id='push-1'><query xmlns='jabber:iq:roster'>"
                          "<item jid='romeo@example.net' subscription='both'/></query></iq>"));
    drain();
    const ContactEntry *e = api->registry()->findEntry(a, XMPP::Jid("romeo@example.net"), false);
    QVERIFY(e);
    const int id = e->id;
    stream.sent.clear();
    FakeUi::reset();

    QVERIFY(stream.inject("<presence from='romeo@example.net/orchard'>"
                          "<c xmlns='http://jabber.org/protocol/caps' "
                          "node='http://peer.example/caps' ver='4.2'/></presence>"));
    drain();
    QCOMPARE(capsNotes(), QStringList { QString("%1 orchard ").arg(id) });
    QDomElement query;
    for (const QDomElement &x : stream.sent)
        if (x.attribute("to") == "romeo@example.net/orchard")
            query = x;
    QVERIFY(!query.isNull());
    QCOMPARE(query.firstChildElement("query").attribute("node"),
        QString("http://peer.example/caps#4.2"));
    QVERIFY(stream.inject("<iq type='result' id='" + query.attribute("id")
        + "' from='romeo@example.net/orchard'>"
          "<query xmlns='http://jabber.org/protocol/disco#info' "
          "node='http://peer.example/caps#4.2'>"
          "<identity category='client' type='pc' name='Peer'/>"
          "<feature var='urn:xmpp:ping'/><feature var='jabber:iq:version'/>"
          "</query></iq>"));
    drain();
    QCOMPARE(
        capsNotes(), QStringList { QString("%1 orchard urn:xmpp:ping,jabber:iq:version").arg(id) });
    api->removeAccount("c1");
}

// A capabilities query and a metacontacts read still out when the account is
// removed: neither service outlives the account, nothing answers into freed
// memory.
void tst_AccountServices::removedWithQueryInFlight()
{
    api->setAccount("q1", "me@example.com", "", "", "home", false);
    Account *a = api->registry()->findAccount("q1");
    auto stream = std::make_unique<FakeStream>();
    stream->attach(a->client(), XMPP::Jid(Own));
    a->client()->start("example.com", "me", "", "home");
    a->capsManager()->updateCaps(
        XMPP::Jid("romeo@example.net/orchard"), "http://peer.example/caps", "9.9", QString());
    QTRY_VERIFY(stream->sent.size() >= 2);
    api->removeAccount("q1");
    QVERIFY(!api->registry()->findAccount("q1"));
    CapsRegistry::instance()->registerCaps(
        CapsSpec("http://peer.example/caps", "9.9", "9.9"), {}, { "urn:xmpp:ping" });
    drain();
}

QTEST_GUILESS_MAIN(tst_AccountServices)
#include "tst_accountservices.moc"
