// The tasks end to end: a real XMPP::Client logged in to a real Prosody,
// with slixmpp peers (tests/testbed/testbed/taskpeer.py) driven by chat
// commands. One server for the whole file; the cases run in order and build
// on each other (the roster and subscriptions of the first serve the rest).
#include <QPointer>
#include <QTest>
#include <algorithm>

#include "jt_clientversion.h"
#include "jt_roster.h"
#include "jt_vcard.h"
#include "liveaccount.h"
#include "testbed.h"

using namespace XMPP;
using namespace live;

// subscriptionsWithNick() needs the entry for bob that rosterSetPushRemove() leaves behind, and
// presenceFromTwoResources() needs the subscription made after that. A slot run alone may
// therefore lack what it waits for.
class tst_TasksProsody : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void rosterSetPushRemove();
    void subscriptionsWithNick();
    void presenceFromTwoResources();
    void spoofedRosterPushNotTaken();
    void spoofedReplyNotTaken();
    void messagesBothWays();
    void unknownIqAnswered();
    void versionAndDiscoAnswers();
    void vcardWithPhoto();
    void groupChats();

private:
    // Must exist before the first login and outlive the account, so cleanupTestCase() deletes it
    // last.
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody, bob1, bob2, carol;
    // A pointer, so that the login can be made and ended at fixed points between starting and
    // stopping the servers.
    std::unique_ptr<Account> alice;
};

namespace {

// Used both for configuring a room and, at the end of groupChats(), for destroying one.
const char *MucOwner = "http://jabber.org/protocol/muc#owner";

// Builds the owner's submitted form for a room. With an empty password it holds nothing but
// FORM_TYPE and so leaves the room's settings at their defaults.
QString roomConfig(const QString &password)
{
    QString x = QString("<query xmlns='%1'><x xmlns='jabber:x:data' type='submit'>").arg(MucOwner);
    x += "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value></field>";
    // The two fields belong together: the first turns protection on, the second gives the password
    // to be asked for.
    if (!password.isEmpty())
        x += "<field var='muc#roomconfig_passwordprotectedroom'><value>1</value></field>"
             "<field var='muc#roomconfig_roomsecret'><value>"
            + password + "</value></field>";
    return x + "</x></query>";
}

} // namespace

void tst_TasksProsody::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    preferBuiltinSasl();
    // Dave gets an account but no peer: he is a mere roster entry at first and logs in as a second
    // client of ours in groupChats().
    prosody.info = testbed::run({ "prosody", "--trust", "--muc", "--modules", "vcard", "--user",
        "alice:alice-secret", "--user", "bob:bob-secret", "--user", "carol:carol-secret", "--user",
        "dave:dave-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    const QString ca = prosody.str("ca");
    // Bob is logged in twice, as "one" with priority 5 and as "two" with 10;
    // presenceFromTwoResources() relies on both numbers.
    bob1.info = testbed::run({ "taskpeer", "--jid", "bob@localhost", "--password", "bob-secret",
        "--ca", ca, "--resource", "one", "--priority", "5" });
    bob2.info = testbed::run({ "taskpeer", "--jid", "bob@localhost", "--password", "bob-secret",
        "--ca", ca, "--resource", "two", "--priority", "10" });
    // Carol leaves version requests unanswered, so in spoofedReplyNotTaken() the task stays open
    // until a reply is sent on command.
    carol.info = testbed::run({ "taskpeer", "--jid", "carol@localhost", "--password",
        "carol-secret", "--ca", ca, "--resource", "silent", "--silent-version" });
    QVERIFY(bob1.ok() && bob2.ok() && carol.ok());

    alice.reset(new Account("alice", "alice-secret", "tasks"));
    alice->client.setClientName("Tovi");
    alice->client.setClientVersion("2.0");
    alice->client.setOSName("Linux");
    // Node and version are set before the login. Joined by a # they form the node that
    // versionAndDiscoAnswers() asks for.
    alice->client.setCapsNode("http://tovi.example/caps");
    alice->client.setCapsVersion("1.0");
    alice->login();
    QVERIFY(waitFor([&] { return alice->rosterDone; }, 15000));
    QVERIFY(alice->sessionOk);
}

void tst_TasksProsody::cleanupTestCase()
{
    alice.reset();
    // Stopped in the reverse order of starting, so the peers go before the server they are
    // connected to.
    for (testbed::Peer *p : { &carol, &bob2, &bob1, &prosody }) {
        testbed::stop(p->info);
        p->info = QJsonObject();
    }
    delete qca;
}

void tst_TasksProsody::rosterSetPushRemove()
{
    // One item per request, as the account sends them (servers take no more).
    int ok = 0;
    // Two kinds of entry: bob with a name and a group, dave with a null name and no groups.
    for (const char *j : { "bob@localhost", "dave@localhost" }) {
        auto set = new JT_Roster(alice->client.rootTask());
        if (j[0] == 'b')
            set->set(Jid(j), "Bobby", { "Friends" });
        else
            set->set(Jid(j), QString(), {});
        // The task pointer is captured by value, because the loop variable is gone when the slot
        // runs; the counter is shared by reference and grows by one for each success.
        connect(set, &Task::finished, this, [&ok, set] { ok += set->success(); });
        set->go(true);
    }
    // The push and the result are separate stanzas, so the wait covers both: dave's item and two
    // successful requests.
    QVERIFY(waitFor([&] { return alice->added.contains("dave@localhost") && ok == 2; }));
    QVERIFY(alice->added.contains("bob@localhost"));
    QCOMPARE(alice->item("bob@localhost")->name(), QString("Bobby"));
    QCOMPARE(alice->item("bob@localhost")->groups(), QStringList { "Friends" });

    auto rm = new JT_Roster(alice->client.rootTask());
    rm->remove(Jid("dave@localhost"));
    rm->go(true);
    QVERIFY(waitFor([&] { return alice->removed.contains("dave@localhost"); }));
    QVERIFY(!alice->item("dave@localhost"));

    // A fresh fetch brings the same roster back.
    alice->rosterDone = false;
    // The flag had to be cleared before asking again; left over from the login, it would end the
    // wait at once.
    alice->client.rosterRequest();
    QVERIFY(waitFor([&] { return alice->rosterDone; }));
    QVERIFY(alice->item("bob@localhost"));
    // Exactly one item: the second fetch must neither double bob nor bring dave back.
    QCOMPARE(alice->client.roster().count(), 1);
}

void tst_TasksProsody::subscriptionsWithNick()
{
    // Takes the entry from none to both in steps. Bob's acceptance makes it To, and the
    // "subscribed" sent in answer to his own request makes it Both.
    alice->client.sendSubscription(Jid("bob@localhost"), "subscribe", "Alice", QString());
    // Bob accepts and asks back; the push shows the new subscription.
    QVERIFY(waitFor([&] {
        // Looked up anew on every try and checked for null, as the roster may change while
        // waiting.
        const LiveRosterItem *i = alice->item("bob@localhost");
        return i && i->subscription().type() == Subscription::To;
    }));
    // An entry consists of the kind, the address and the nick. Bob sends no nick, so the text ends
    // in a space.
    QVERIFY(waitFor([&] { return alice->subscriptions.contains("subscribe bob@localhost "); }));
    alice->client.sendSubscription(Jid("bob@localhost"), "subscribed", QString(), QString());
    QVERIFY(waitFor(
        [&] { return alice->item("bob@localhost")->subscription().type() == Subscription::Both; }));

    // A request that carries a nick, from someone not in the roster yet.
    alice->tell(carol.str("jid"), "subscribe-me Caro");
    // The second argument lists the requests that did arrive, for the message on failure.
    QVERIFY2(
        waitFor([&] { return alice->subscriptions.contains("subscribe carol@localhost Caro"); }),
        qPrintable(alice->subscriptions.join(", ")));
}

void tst_TasksProsody::presenceFromTwoResources()
{
    // The two presences arrive separately, so the wait is for both resources before their order is
    // judged.
    QVERIFY(waitFor([&] {
        const LiveRosterItem *i = alice->item("bob@localhost");
        return i && i->resourceList().count() == 2;
    }));
    const LiveRosterItem *i = alice->item("bob@localhost");
    // The highest priority wins, 10 over 5.
    QCOMPARE((*i->priority()).name(), QString("two"));
    QCOMPARE((*i->priority()).priority(), 10);
}

// A roster push from another user is not taken: the client refuses it as an
// unknown request, and the roster does not change.
void tst_TasksProsody::spoofedRosterPushNotTaken()
{
    // ask() returns only when the peer has reported the client's answer, so the push has been
    // dealt with by the time the counts are compared.
    const int before = alice->added.count();
    QCOMPARE(alice->ask("bob@localhost/one", "spoof-roster"),
        QString("spoof-roster error feature-not-implemented"));
    QCOMPARE(alice->added.count(), before);
    QVERIFY(!alice->item("mallory@localhost"));
}

// A reply with the right id from someone other than the entity asked is
// left alone; the entity's own reply ends the task.
void tst_TasksProsody::spoofedReplyNotTaken()
{
    // The full address with its resource, since a reply is accepted only from the very address
    // that was asked.
    const QString carolJid = carol.str("jid");
    auto v = new JT_ClientVersion(alice->client.rootTask());
    v->get(Jid(carolJid));
    QString name;
    bool finished = false, ok = false;
    connect(v, &Task::finished, this, [&] {
        finished = true;
        ok = v->success();
        name = v->name();
    });
    v->go(true);
    // The id is known before any answer comes, so bob can be told to use it. Everything in his
    // reply fits except the sender.
    QCOMPARE(alice->ask("bob@localhost/one", "spoof-reply " + v->id()), QString("spoofed"));
    // Gives a wrongly accepted reply time to finish the task before the check.
    QTest::qWait(100);
    QVERIFY(!finished);
    // The same command to the peer that was really asked: now the sender matches, and the name in
    // the reply becomes the result.
    QCOMPARE(alice->ask(carolJid, "spoof-reply " + v->id()), QString("spoofed"));
    QVERIFY(waitFor([&] { return finished; }));
    QVERIFY(ok);
    QCOMPARE(name, QString("spoofed"));
}

void tst_TasksProsody::messagesBothWays()
{
    Message m(Jid("bob@localhost/one"));
    m.setType("chat");
    m.setBody("hello bob");
    m.setSubject("greeting");
    m.setThread("t42", true);
    m.setChatState(StateComposing);
    alice->client.sendMessage(m);
    // The last reply of this peer may still come from an earlier case, so the wait is for one that
    // starts with the expected words.
    QVERIFY(waitFor([&] {
        return !alice->lastReply("bob@localhost/one").isEmpty()
            && alice->lastReply("bob@localhost/one").startsWith("got hello");
    }));
    // The peer echoes body, chat state, thread and subject, which proves that each went out in the
    // message.
    QCOMPARE(
        alice->lastReply("bob@localhost/one"), QString("got hello bob|composing|t42|greeting"));

    // Messages of earlier cases are still in the list, so arrival is seen by the count growing;
    // the new message is then the last one.
    const int before = alice->messages.count();
    Message cmd(Jid("bob@localhost/one"));
    cmd.setType("chat");
    cmd.setBody("send-ext");
    alice->client.sendMessage(cmd);
    QVERIFY(waitFor([&] { return alice->messages.count() > before; }));
    const Message &got = alice->messages.last();
    QCOMPARE(got.from().full(), QString("bob@localhost/one"));
    QCOMPARE(got.type(), QString("chat"));
    QCOMPARE(got.body(), QString("ext body"));
    QCOMPARE(got.subject(), QString("ext subject"));
    QCOMPARE(got.thread(), QString("th1"));
    QCOMPARE(got.chatState(), StateComposing);
}

// XMPP requires an answer to every get or set request, so one the client has no handler for must
// bring an error and not silence.
void tst_TasksProsody::unknownIqAnswered()
{
    QCOMPARE(alice->ask("bob@localhost/one", "unknown"),
        QString("unknown error feature-not-implemented"));
}

void tst_TasksProsody::versionAndDiscoAnswers()
{
    // The values are those set on the client before the login.
    QCOMPARE(alice->ask("bob@localhost/one", "version"), QString("version Tovi|2.0|Linux"));

    // Without a particular node the answer lists all features, from which two are picked out.
    const QString all = alice->ask("bob@localhost/one", "disco -");
    QVERIFY2(all.startsWith("disco result client/pc "), qPrintable(all));
    QVERIFY(all.contains("http://jabber.org/protocol/disco#info"));
    QVERIFY(all.contains("http://www.tovi.im/protocol/roster-subsync"));

    // The capabilities node, a # and the version. The client must recognise this combination as
    // its own and answer with its features.
    const QString caps = alice->ask("bob@localhost/one", "disco http://tovi.example/caps#1.0");
    QVERIFY2(caps.startsWith("disco result client/pc "), qPrintable(caps));
    QVERIFY(caps.contains("http://jabber.org/protocol/si/profile/file-transfer"));

    // An extension nobody announced: item-not-found, and nothing is added.
    QCOMPARE(alice->ask("bob@localhost/one", "disco http://tovi.example/caps#made-up"),
        QString("disco error item-not-found"));
    // Asked a second time because the first question must not make the name known; otherwise the
    // answer would turn into a result.
    QCOMPARE(alice->ask("bob@localhost/one", "disco http://tovi.example/caps#made-up"),
        QString("disco error item-not-found"));
    QVERIFY(alice->client.extensions().isEmpty());
}

void tst_TasksProsody::vcardWithPhoto()
{
    QByteArray photo(2048, '\0');
    // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, all 256 values occur in each 256 bytes,
    // and 2048 bytes hold eight such rounds.
    for (int i = 0; i < photo.size(); ++i)
        photo[i] = char(i * 7 + 3);

    VCard card;
    card.setFullName("Alice Liddell");
    card.setNickname("Al");
    card.setPhoto(photo);
    auto set = new JT_VCard(alice->client.rootTask());
    set->set(card);
    bool setDone = false, setOk = false;
    connect(set, &Task::finished, this, [&] {
        setDone = true;
        setOk = set->success();
    });
    set->go(true);
    QVERIFY(waitFor([&] { return setDone; }));
    QVERIFY(setOk);

    // Reads the stored card in two ways, first by the account's bare address and then through
    // getOwn(); both must return the same data.
    for (int own = 0; own < 2; ++own) {
        auto get = new JT_VCard(alice->client.rootTask());
        if (own)
            get->getOwn();
        else
            get->get(Jid("alice@localhost"));
        bool done = false, ok = false;
        VCard got;
        QString why;
        connect(get, &Task::finished, this, [&] {
            done = true;
            ok = get->success();
            // Text and card are taken over in the slot, as the task deletes itself afterwards; the
            // text explains a failure in the check below.
            why = get->statusString();
            got = get->vcard();
        });
        get->go(true);
        QVERIFY(waitFor([&] { return done; }));
        QVERIFY2(ok, qPrintable(why));
        QCOMPARE(got.fullName(), QString("Alice Liddell"));
        QCOMPARE(got.nickname(), QString("Al"));
        QCOMPARE(got.photo(), photo);
    }

    // A user without a card.
    auto none = new JT_VCard(alice->client.rootTask());
    none->get(Jid("carol@localhost"));
    // Starts as true, so only a task that really finished without success can make the last check
    // pass.
    bool done = false, ok = true;
    connect(none, &Task::finished, this, [&] {
        done = true;
        ok = none->success();
    });
    none->go(true);
    QVERIFY(waitFor([&] { return done; }));
    QVERIFY(!ok);
}

// Rooms as two of our own clients see them: alice owns, dave joins.
void tst_TasksProsody::groupChats()
{
    const QString muc = "conference.localhost";
    // A plain available presence with empty show and text and priority 0, used for every join
    // below.
    const Status here(QString(), QString(), 0, true);

    // Alice makes two rooms, the vault with a password, and talks in the hall.
    QVERIFY(alice->client.groupChatJoin(muc, "hall", "Alice", QString(), -1, -1, -1, here));
    // The configuration is sent only after the join is confirmed, as it is the occupant who
    // created the room that may configure it.
    QVERIFY(waitFor([&] { return alice->rooms.contains("joined hall@" + muc + "/Alice"); }));
    // Under the MUC protocol a new room can stay locked to others until its owner submits a
    // configuration, so even the default form has to be sent before dave can enter.
    QVERIFY(RawIq::run(&alice->client, "hall@" + muc, roomConfig(QString())));
    QVERIFY(alice->client.groupChatJoin(muc, "vault", "Alice", QString(), -1, -1, -1, here));
    QVERIFY(waitFor([&] { return alice->rooms.contains("joined vault@" + muc + "/Alice"); }));
    QVERIFY(RawIq::run(&alice->client, "vault@" + muc, roomConfig("pw")));
    // The room sends each line back to its sender. Waiting for three of them makes sure that the
    // history is complete before dave joins.
    for (int i = 0; i < 3; ++i) {
        Message m(Jid("hall@" + muc));
        m.setType("groupchat");
        m.setBody(QString("line %1").arg(i));
        alice->client.sendMessage(m);
    }
    QVERIFY(waitFor([&] {
        return std::count_if(alice->messages.begin(), alice->messages.end(), [](const Message &m) {
            return m.type() == "groupchat";
        }) == 3;
    }));

    // A second complete client in the same process. It has the same resource name as alice's,
    // which does not clash because the account differs.
    Account dave("dave", "dave-secret", "tasks");
    dave.login();
    QVERIFY(waitFor([&] { return dave.rosterDone; }, 15000));

    // The nick is taken.
    QVERIFY(dave.client.groupChatJoin(muc, "hall", "Alice", QString(), -1, -1, -1, here));
    QVERIFY(waitFor([&] { return !dave.rooms.isEmpty(); }));
    // The error is taken out of the list so that the later checks start from an empty one; 409 is
    // the code for a conflict.
    QCOMPARE(dave.rooms.takeFirst(), QString("error hall@" + muc + "/Alice 409"));

    // History limited to two stanzas: the last two lines, delayed (the room's
    // subject comes as a message without body).
    QVERIFY(dave.client.groupChatJoin(muc, "hall", "Dave", QString(), -1, 2, -1, here));
    QVERIFY(waitFor([&] { return dave.rooms.contains("joined hall@" + muc + "/Dave"); }));
    // Collects the lines received so far, each marked if it carries a valid delay stamp. Called
    // afresh on every try, since the lines arrive one by one.
    auto lines = [&] {
        QStringList out;
        for (const Message &m : qAsConst(dave.messages))
            if (!m.body().isEmpty())
                out += m.body()
                    + (m.hasDelayStamp() && m.timeStamp().isValid() ? " (delayed)" : "");
        return out;
    };
    QVERIFY(waitFor([&] { return lines().count() >= 2; }));
    QTest::qWait(200);
    QCOMPARE(lines(), (QStringList { "line 1 (delayed)", "line 2 (delayed)" }));

    // Wrong password, then the right one.
    QVERIFY(dave.client.groupChatJoin(muc, "vault", "Dave", "nope", -1, -1, -1, here));
    // The list holds the join of the hall as its first entry, so the refusal by the vault is the
    // second.
    QVERIFY(waitFor([&] { return dave.rooms.count() == 2; }));
    QCOMPARE(dave.rooms.last(), QString("error vault@" + muc + "/Dave 401"));
    // The failed attempt must not stand in the way of a new one with the same nick.
    QVERIFY(dave.client.groupChatJoin(muc, "vault", "Dave", "pw", -1, -1, -1, here));
    QVERIFY(waitFor([&] { return dave.rooms.contains("joined vault@" + muc + "/Dave"); }));

    // Kicked from the hall: the own unavailable presence with the item of the
    // kick (the reader keeps the last status code, 110 after Prosody's 307).
    dave.roomPresences.clear();
    // Setting the role to none is how the MUC protocol expresses a kick. The presences were
    // cleared just before, so none from the join can be mistaken for it.
    QVERIFY(RawIq::run(&alice->client, "hall@" + muc,
        "<query xmlns='http://jabber.org/protocol/muc#admin'>"
        "<item nick='Dave' role='none'><reason>out</reason></item></query>"));
    // The first unavailable presence under dave's own nick decides: its role, reason and status
    // are all checked on that one. 110 is the code that marks a presence as the receiver's own.
    QVERIFY(waitFor([&] {
        for (const auto &p : qAsConst(dave.roomPresences))
            if (p.first.full() == "hall@" + muc + "/Dave" && !p.second.isAvailable())
                return p.second.hasMUCItem() && p.second.mucItem().role() == MUCItem::NoRole
                    && p.second.mucItem().reason() == "out" && p.second.mucStatus() == 110;
        return false;
    }));

    // The vault destroyed: the occupants hear of it with the new address.
    dave.roomPresences.clear();
    // Dave was kicked from the hall only, so he is still in the vault and gets its last presence.
    // The hall is named as the place to go to instead.
    QVERIFY(RawIq::run(&alice->client, "vault@" + muc,
        QString("<query xmlns='%1'><destroy jid='hall@%2'><reason>closed</reason>"
                "</destroy></query>")
            .arg(MucOwner, muc)));
    // Address and reason are read from the destroy part of the presence, which must also be
    // unavailable, since the room no longer has occupants.
    QVERIFY(waitFor([&] {
        for (const auto &p : qAsConst(dave.roomPresences))
            if (p.first.full() == "vault@" + muc + "/Dave" && p.second.hasMUCDestroy())
                return p.second.mucDestroy().jid().full() == "hall@" + muc
                    && p.second.mucDestroy().reason() == "closed" && !p.second.isAvailable();
        return false;
    }));
}

QTEST_GUILESS_MAIN(tst_TasksProsody)
#include "tst_tasksprosody.moc"
