// Capabilities end to end: a real XMPP::Client on a real Prosody receives the
// presence of a slixmpp peer that announces capabilities; the manager asks the
// peer once, files the answer in "CapabilitiesStore.xml", and after a restart
// answers from that file without asking again (counted in the XML trace).
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "capsmanager.h"
#include "capspeer.h"
#include "capsregistry.h"
#include "liveaccount.h"
#include "testbed.h"

using namespace XMPP;

Q_DECLARE_METATYPE(XMPP::Jid)

namespace {

// Feeds the manager from the client's presences as the front-end API does,
// and counts the disco#info queries the client sends.
struct Login
{
    live::Account acc;
    std::unique_ptr<CapsManager> caps;
    int discoQueries = 0;
    QStringList changed;

    explicit Login(const QString &resource)
        : acc("alice", "alice-secret", resource)
    {
        caps.reset(new CapsManager(&acc.client));
        caps->setEnabled(true);
        QObject::connect(caps.get(), &CapsManager::capsChanged, &acc,
            [this](const Jid &j) { changed << j.full(); });
        QObject::connect(
            &acc.client, &Client::resourceAvailable, &acc, [this](const Jid &j, const Resource &r) {
                const Status &s = r.status();
                if (!s.capsNode().isEmpty())
                    caps->updateCaps(
                        j.withResource(r.name()), s.capsNode(), s.capsVersion(), s.capsExt());
            });
        QObject::connect(&acc.client, &Client::resourceUnavailable, &acc,
            [this](
                const Jid &j, const Resource &r) { caps->removeCaps(j.withResource(r.name())); });
        QObject::connect(&acc.client, &Client::subscription, &acc,
            [this](const Jid &j, const QString &type, const QString &, const QString &) {
                if (type == "subscribe")
                    acc.client.sendSubscription(j, "subscribed");
            });
        QObject::connect(&acc.client, &Client::xmlOutgoing, &acc, [this](const QString &x) {
            if (x.contains("http://jabber.org/protocol/disco#info") && x.contains("type=\"get\""))
                ++discoQueries;
        });
    }
};

} // namespace

class tst_CapsLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void discoOnceThenFromStore();

private:
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
};

void tst_CapsLive::initTestCase()
{
    qRegisterMetaType<Jid>();
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    live::preferBuiltinSasl();
    prosody.info = testbed::run(
        { "prosody", "--trust", "--user", "alice:alice-secret", "--user", "bob:bob-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
}

void tst_CapsLive::cleanupTestCase()
{
    delete CapsRegistry::instance();
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

void tst_CapsLive::discoOnceThenFromStore()
{
    QTemporaryDir caches;
    const QString store = caches.filePath("CapabilitiesStore.xml");
    CapsRegistry::instance()->loadFromFile(store);

    auto first = std::make_unique<Login>("one");
    first->acc.login();
    QVERIFY(live::waitFor([&] { return first->acc.rosterDone; }, 20000));

    std::unique_ptr<QProcess> bob = capspeer::start("caps",
        { "--jid", "bob@localhost/peer", "--password", "bob-secret", "--ca", prosody.str("ca") });
    const QJsonObject announced = capspeer::readLine(bob.get());
    QVERIFY2(!announced.isEmpty(), "the slixmpp peer did not announce its capabilities");
    const Jid bobJid(announced.value("jid").toString());
    const CapsSpec base(announced.value("node").toString(), announced.value("ver").toString(),
        announced.value("ver").toString());
    first->acc.client.sendSubscription(Jid("bob@localhost"), "subscribe");

    QVERIFY2(live::waitFor([&] { return CapsRegistry::instance()->isRegistered(base); }, 20000),
        qPrintable(first->changed.join(' ')));
    QVERIFY(first->caps->hasCaps(bobJid));
    const QStringList features = first->caps->features(bobJid).list();
    QVERIFY2(features.contains("urn:xmpp:ping"), qPrintable(features.join(' ')));
    QVERIFY(features.contains("http://jabber.org/protocol/caps"));
    QVERIFY(first->changed.count(bobJid.full()) >= 2); // the announcement, then the answer
    QTest::qWait(500); // a second query would be out by now
    QCOMPARE(first->discoQueries, 1);

    // The run ends: the registry saves; the next run loads the file.
    first.reset();
    delete CapsRegistry::instance();
    QVERIFY(QFile::exists(store));
    CapsRegistry::instance()->loadFromFile(store);
    QVERIFY(CapsRegistry::instance()->isRegistered(base));

    auto second = std::make_unique<Login>("two");
    second->acc.login();
    QVERIFY(live::waitFor([&] { return second->caps->hasCaps(bobJid); }, 20000));
    QCOMPARE(second->caps->features(bobJid).list(), features);
    QTest::qWait(500);
    QCOMPARE(second->discoQueries, 0);

    capspeer::stop(bob.get());
    QVERIFY(live::waitFor([&] { return !second->caps->hasCaps(bobJid); }, 10000));
    second.reset();
    delete CapsRegistry::instance(); // its last save while the folder is there
}

QTEST_GUILESS_MAIN(tst_CapsLive)
#include "tst_capslive.moc"
