// The account's capabilities against a real Prosody: its own presence, as
// another resource of the user receives it from the server, carries the
// client's caps element; a slixmpp peer's announcement is asked about once and
// filed in "CapabilitiesStore.xml" below the caches folder, and after a
// restart the account answers from that file without a second disco#info
// query (counted in the XML trace the interface receives).
#include <QTemporaryDir>
#include <QTest>
#include <QtCrypto>

#include "account.h"
#include "bridge.h"
#include "capsmanager.h"
#include "capspeer.h"
#include "capsregistry.h"
#include "client.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "liveaccount.h"
#include "testbed.h"

namespace {

const char Uuid[] = "b1c2d3e4-0000-4000-8000-00000000c0de";
const char CapsNode[] = "http://tovi.example/caps";

// The disco#info queries the account sent to jid, from the XML trace.
int discoQueriesTo(const QString &jid)
{
    int n = 0;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method != QLatin1String("notify_accountXmlIO"))
            continue;
        const KpxArgumentList args = KpxArgumentList::fromByteArray(m.args);
        if (args.size() < 3 || args.at(1).value.toBool())
            continue;
        const QString xml = args.at(2).value.toString();
        if (xml.contains("http://jabber.org/protocol/disco#info") && xml.contains("type=\"get\"")
            && xml.contains(jid))
            ++n;
    }
    return n;
}

// Whether a capability notification carried feature (through the account's
// relay of its manager's report).
bool capsNotified(const QString &feature)
{
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method != QLatin1String("notify_rosterEntryResourceCapabilitiesChanged"))
            continue;
        const KpxArgumentList args = KpxArgumentList::fromByteArray(m.args);
        if (args.size() == 3 && args.at(2).value.toStringList().contains(feature))
            return true;
    }
    return false;
}

} // namespace

class tst_AccountServicesLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void ownCapsThenStoreAfterRestart();

private:
    Account *login();
    void end();

    testbed::Peer prosody;
    QCA::Initializer *qca = nullptr;
    KpxApi *api = nullptr;
};

void tst_AccountServicesLive::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    live::preferBuiltinSasl();
    prosody.info = testbed::run(
        { "prosody", "--trust", "--user", "alice:alice-secret", "--user", "bob:bob-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    api = new KpxApi;
    theApi = api;
    setInterfaceContext(this);
    Account::setClientInfo("Tovi", "2.1", "Linux", CapsNode, "2.1.0");
}

void tst_AccountServicesLive::cleanupTestCase()
{
    setInterfaceContext(nullptr);
    theApi = nullptr;
    delete api;
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

// Logs alice in through the API, whose presence handler feeds the account's
// capabilities manager.
Account *tst_AccountServicesLive::login()
{
    api->setAccount(Uuid, "alice@localhost", "127.0.0.1", "alice-secret", "desk", true);
    api->setStatus(Uuid, "Online", QString(), false, false);
    return api->registry()->findAccount(Uuid);
}

// Logs alice out and removes the account, as at the end of a run.
void tst_AccountServicesLive::end()
{
    Account *a = api->registry()->findAccount(Uuid);
    QVERIFY(a);
    api->setStatus(Uuid, "Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive());
    api->removeAccount(Uuid);
}

void tst_AccountServicesLive::ownCapsThenStoreAfterRestart()
{
    QTemporaryDir caches;
    const QString store = caches.filePath("CapabilitiesStore.xml");
    Account::setCachesFolder(caches.path());

    // Another resource of alice hears the account's presence from the server.
    live::Account watcher("alice", "alice-secret", "watcher");
    QList<XMPP::Status> heard;
    connect(&watcher.client, &XMPP::Client::resourceAvailable, this,
        [&](const XMPP::Jid &j, const XMPP::Resource &r) {
            if (j.resource() == "desk")
                heard << r.status();
        });
    watcher.login();
    QVERIFY(live::waitFor([&] { return watcher.rosterDone; }, 20000));

    Account *a = login();
    QVERIFY(a);
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline(), 20000);
    QVERIFY(live::waitFor([&] { return !heard.isEmpty(); }, 10000));
    QCOMPARE(heard.last().capsNode(), QString(CapsNode));
    QCOMPARE(heard.last().capsVersion(), QString("2.1.0"));

    // The peer announces; alice subscribes to it and is asked once.
    std::unique_ptr<QProcess> bob = capspeer::start("caps",
        { "--jid", "bob@localhost/peer", "--password", "bob-secret", "--ca", prosody.str("ca") });
    const QJsonObject announced = capspeer::readLine(bob.get());
    QVERIFY2(!announced.isEmpty(), "the slixmpp peer did not announce its capabilities");
    const XMPP::Jid bobJid(announced.value("jid").toString());
    const QString ver = announced.value("ver").toString();
    const CapsSpec base(announced.value("node").toString(), ver, ver);
    a->client()->sendSubscription(XMPP::Jid("bob@localhost"), "subscribe");
    QVERIFY(live::waitFor([&] { return CapsRegistry::instance()->isRegistered(base); }, 20000));
    // Written a few seconds later, or at the end of the login.
    QVERIFY(!QFile::exists(store));
    const QStringList features = a->capsManager()->features(bobJid).list();
    QVERIFY2(features.contains("urn:xmpp:ping"), qPrintable(features.join(' ')));
    QTest::qWait(500); // a second query would be out by now
    QCOMPARE(discoQueriesTo(bobJid.full()), 1);

    // The run ends; the next one loads the store through the caches folder.
    end();
    {
        QFile f(store);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains(ver.toUtf8()));
    }
    delete CapsRegistry::instance();
    FakeUi::reset();

    a = login();
    QVERIFY(a);
    QVERIFY(CapsRegistry::instance()->isRegistered(base));
    QCOMPARE(CapsRegistry::instance()->fileName(), store);
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline(), 20000);
    QVERIFY(live::waitFor([&] { return a->capsManager()->hasCaps(bobJid); }, 20000));
    QCOMPARE(a->capsManager()->features(bobJid).list(), features);
    QVERIFY(live::waitFor([] { return capsNotified("urn:xmpp:ping"); }, 5000));
    QTest::qWait(500);
    QCOMPARE(discoQueriesTo(bobJid.full()), 0);

    capspeer::stop(bob.get());
    end();
    delete CapsRegistry::instance(); // its last save, while the folder is there
    Account::setCachesFolder(QString());
}

QTEST_GUILESS_MAIN(tst_AccountServicesLive)
#include "tst_accountserviceslive.moc"
