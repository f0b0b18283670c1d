// The tasks end to end against ejabberd: the session reply, roster edits and
// pushes, a spoofed push, the answers to a slixmpp peer and a vCard with a
// photo, on a server other than Prosody.
#include <QTest>

#include "jt_roster.h"
#include "jt_vcard.h"
#include "liveaccount.h"
#include "testbed.h"

using namespace XMPP;
using namespace live;

// All slots share one server, one peer and one login, made in initTestCase(). The removal at the
// end of rosterAndSpoofedPush() empties the roster again.
class tst_TasksEjabberd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void rosterAndSpoofedPush();
    void answers();
    void vcardWithPhoto();

private:
    // Created before anything that uses QCA and deleted last, after the account is gone.
    QCA::Initializer *qca = nullptr;
    testbed::Peer server, bob;
    std::unique_ptr<Account> alice;
};

void tst_TasksEjabberd::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    preferBuiltinSasl();
    server.info = testbed::run(
        { "ejabberd", "--trust", "--user", "alice:alice-secret", "--user", "bob:bob-secret" });
    QVERIFY2(server.ok(), "ejabberd did not start");
    // The peer needs the certificate and port that the running server reports, so the server has
    // to be started first.
    bob.info = testbed::run({ "taskpeer", "--jid", "bob@localhost", "--password", "bob-secret",
        "--ca", server.str("ca"), "--resource", "one", "--port", QString::number(server.port()) });
    QVERIFY(bob.ok());

    alice.reset(new Account("alice", "alice-secret", "tasks", server.port()));
    // These three values come back joined as "Tovi|2.0|Linux" in answers().
    alice->client.setClientName("Tovi");
    alice->client.setClientVersion("2.0");
    alice->client.setOSName("Linux");
    alice->login();
    // The session reply comes from the domain here.
    QVERIFY(waitFor([&] { return alice->rosterDone; }, 15000));
    QVERIFY(alice->sessionOk);
}

void tst_TasksEjabberd::cleanupTestCase()
{
    // The client goes first, while its server is still running; then the peer, and the server
    // last.
    alice.reset();
    testbed::stop(bob.info);
    testbed::stop(server.info);
    bob.info = server.info = QJsonObject();
    delete qca;
}

void tst_TasksEjabberd::rosterAndSpoofedPush()
{
    // go(true) lets the task delete itself, so the pointer is not used afterwards. The wait is for
    // the item to appear in the roster, not for the end of the request.
    auto set = new JT_Roster(alice->client.rootTask());
    set->set(Jid("bob@localhost"), "Bobby", { "Friends", "Work" });
    set->go(true);
    QVERIFY(waitFor([&] { return alice->added.contains("bob@localhost"); }));
    QCOMPARE(alice->item("bob@localhost")->groups(), (QStringList { "Friends", "Work" }));

    // The peer sends a roster push in its own name and reports the answer it got: an error, with
    // no new item in the roster.
    QCOMPARE(alice->ask("bob@localhost/one", "spoof-roster"),
        QString("spoof-roster error feature-not-implemented"));
    QVERIFY(!alice->item("mallory@localhost"));

    auto rm = new JT_Roster(alice->client.rootTask());
    rm->remove(Jid("bob@localhost"));
    rm->go(true);
    QVERIFY(waitFor([&] { return alice->removed.contains("bob@localhost"); }));
    QVERIFY(alice->client.roster().isEmpty());
}

void tst_TasksEjabberd::answers()
{
    QCOMPARE(alice->ask("bob@localhost/one", "version"), QString("version Tovi|2.0|Linux"));
    const QString all = alice->ask("bob@localhost/one", "disco -");
    // Only the start is compared, as the list after the identity may vary.
    QVERIFY2(all.startsWith("disco result client/pc "), qPrintable(all));
    // A node the client does not know gets its own error, different from the one for an unknown
    // request below.
    QCOMPARE(
        alice->ask("bob@localhost/one", "disco urn:none#x"), QString("disco error item-not-found"));
    QCOMPARE(alice->ask("bob@localhost/one", "unknown"),
        QString("unknown error feature-not-implemented"));
}

void tst_TasksEjabberd::vcardWithPhoto()
{
    QByteArray photo(4096, '\0');
    // The bytes run 1, 14, 27 and so on modulo 256. As 13 is odd, every 256 bytes contain each
    // value once, zero included, so a byte damaged on the way through the text encoding would
    // show.
    for (int i = 0; i < photo.size(); ++i)
        photo[i] = char(i * 13 + 1);
    VCard card;
    card.setFullName("Alice Liddell");
    card.setPhoto(photo);
    auto set = new JT_VCard(alice->client.rootTask());
    set->set(card);
    bool done = false, ok = false;
    connect(set, &Task::finished, this, [&] {
        done = true;
        ok = set->success();
    });
    set->go(true);
    QVERIFY(waitFor([&] { return done; }));
    QVERIFY(ok);

    auto get = new JT_VCard(alice->client.rootTask());
    get->getOwn();
    done = ok = false;
    VCard got;
    // The result is copied out inside the slot, because the task deletes itself soon after
    // finished().
    connect(get, &Task::finished, this, [&] {
        done = true;
        ok = get->success();
        got = get->vcard();
    });
    get->go(true);
    QVERIFY(waitFor([&] { return done; }));
    QVERIFY(ok);
    QCOMPARE(got.fullName(), QString("Alice Liddell"));
    QCOMPARE(got.photo(), photo);
}

QTEST_GUILESS_MAIN(tst_TasksEjabberd)
#include "tst_tasksejabberd.moc"
