// Group chats through the API object, over an account whose client runs on the
// scripted stream: what each request sends, and the notifications each room
// presence posts, in order.
#include <QDomDocument>
#include <QtTest>

#include "account.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"

using namespace XMPP;

namespace {

const char *Uuid = "acc";
const char *Room = "room@conference.example.com";

// Notifications may still be waiting as posted events when a call returns. Posted events are
// delivered first, then one pass of the event loop picks up whatever else is pending.
void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The notifications sent so far, one line each: name, then the values with
// the room's id shown as "G".
QStringList notes()
{
    // Without this, a notification still in the event queue would be missed here and turn up in
    // the next call's list instead.
    drain();
    QStringList out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        // The XML log entries are left out, so the expected lists hold only what the rooms
        // themselves post.
        if (m.method == "notify_accountXmlIO")
            continue;
        QStringList values;
        // The id is given at run time, so a fixed letter stands in for it. The other values keep
        // their place even when empty: a kick with neither actor nor reason reads
        // "groupChatContactKicked G|juliet||".
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            values << (a.name == "group_chat_id" ? QString("G") : a.value.toString());
        out << m.method.mid(QString("notify_").size()) + " " + values.join('|');
    }
    // Reading also empties the record, so each call returns only what came since the one before.
    // Some tests call this just to throw away notifications of their setup.
    FakeUi::reset();
    return out;
}

// Builds a presence from an occupant of the room. An empty type leaves the attribute out, which
// makes the occupant available; "unavailable" makes it a departure. The four values are put in by
// one arg() call, so a percent sign in the inner XML is not taken for a placeholder.
QString presence(const QString &nick, const QString &inner, const QString &type = QString())
{
    return QString("<presence from='%1/%2'%3>%4</presence>")
        .arg(Room, nick, type.isEmpty() ? QString() : " type='" + type + "'", inner);
}

// Wraps the item and, after it, status codes or a destroy element, in the extension a room adds to
// its presences.
QString user(const QString &item, const QString &rest = QString())
{
    return "<x xmlns='http://jabber.org/protocol/muc#user'>" + item + rest + "</x>";
}

// A presence to the room as the client writes it: the priority, then what is
// given, then the empty photo update.
QString sentPresence(const QString &to, const QString &inner, const QString &attrs = QString(),
    const QString &before = QString())
{
    // A show and status go in through "before", ahead of the priority, while the join extension
    // goes in through "inner", after it. The attrs text must bring its own leading space, as in "
    // type='invisible'".
    return "<presence to='" + to + "'" + attrs + ">" + before + "<priority>0</priority>" + inner
        + "<x xmlns='vcard-temp:x:update'><photo/></x></presence>";
}

// The next sent stanza has the structure of xml, where "%ID" is its id.
bool expectWithId(FakeStream &s, QString xml, QString *why)
{
    // With nothing sent there is no id to read, and first() on an empty list is not allowed. The
    // placeholder then stays in the text and the comparison is left to expect().
    if (!s.sent.isEmpty())
        xml.replace("%ID", s.sent.first().attribute("id"));
    return s.expect(xml, why);
}
// A macro and not a function, because QVERIFY2 returns from the function it stands in: a mismatch
// has to end the test itself and be reported at the line that used it. The stanza's id is taken
// over from what was sent, so only the rest is compared.
#define EXPECT_SENT_ID(stream, xml)                                                                \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2(expectWithId((stream), (xml), &why_), qPrintable(why_));                          \
    } while (0)

// The item for the account's own occupant: its jid is the full address that the fixture attaches
// the stream with.
const QString ownerItem = "<item affiliation='owner' role='moderator' jid='juliet@example.com/b'/>";
const QString romeoItem
    = "<item affiliation='member' role='participant' jid='romeo@example.net/orchard'/>";

// One API object with one account on a scripted stream, set up anew for each test or data row.
// Straight after construction the account is not active; a test calls activate() for a running
// client without a room, or join() for a room already entered, but not both, since join()
// activates by itself.
struct Fixture
{
    KpxApi api;
    FakeStream s;
    Account *a = nullptr;
    int gc = -1;

    Fixture()
    {
        // The global pointer has to lead to this object while the account exists, so two fixtures
        // must not be alive at the same time.
        theApi = &api;
        FakeUi::reset();
        api.setAccount(Uuid, "juliet@example.com", "", "pw", "b", false);
        a = api.registry()->findAccount(Uuid);
        // The account creates its own client; attaching the stream to it is what lets a test read
        // its requests and inject answers.
        s.attach(a->client(), Jid("juliet@example.com/b"));
    }
    ~Fixture()
    {
        // The order matters: the account goes first, then the events its removal posted are
        // delivered while the global pointer still leads to a live object. Only then is the
        // pointer cleared, and the last reset keeps leftovers out of the next test.
        api.removeAccount(Uuid);
        drain();
        theApi = nullptr;
        FakeUi::reset();
    }
    // The own vCard fetch and the saved-status read of the activation are not this area's.
    void activate()
    {
        a->client()->start("example.com", "juliet", "pw", "b");
        // Expectations look at the oldest stanza not yet taken, so anything sent at the start has
        // to go before the test makes its own request.
        s.sent.clear();
    }
    // Joined as "juliet", with the room's answers that make it so.
    void join()
    {
        activate();
        // The id is kept for the tests' later calls. A second join() on the same fixture
        // overwrites it with the new room's id.
        gc = api.groupChatJoin(Uuid, Room, "juliet", "", false);
        s.sent.clear();
        // Status code 110 marks a presence as the user's own; this is the answer that completes
        // the join. The notifications it causes are then discarded, so a test starts with an empty
        // list and "juliet" already an occupant.
        s.inject(presence("juliet", user(ownerItem, "<status code='110'/>")));
        notes();
    }
};

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot whose name has a _data
// twin once for each row the twin adds. Every test builds its own Fixture, so none depends on what
// another left behind.
class tst_GroupChat : public QObject
{
    Q_OBJECT
private slots:
    void joinRequests_data();
    void joinRequests();
    void joinRefusals();
    void presences_data();
    void presences();
    void newRoomConfiguredAndUnlocked_data();
    void newRoomConfiguredAndUnlocked();
    void ownNickChangeThenKick();
    void takenNickThenRetry();
    void configuration();
    void badConfigurationFormSendsNothing_data();
    void badConfigurationFormSendsNothing();
    void sendingRequests();
    void statusWords_data();
    void statusWords();
    void roomMessages();
    void endAndLeft();
    void browserMadeOnceOnDemand();
};

void tst_GroupChat::joinRequests_data()
{
    QTest::addColumn<QString>("room");
    QTest::addColumn<bool>("history");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("x");
    // Declining history is not the same as leaving the element out: zero characters are asked for
    // explicitly, since a room may otherwise send its default amount.
    QTest::newRow("no history") << Room << false << ""
                                << "<x xmlns='http://jabber.org/protocol/muc'>"
                                   "<history maxchars='0'/></x>";
    // The address handed in carries a resource, yet the request goes to the room under the given
    // nick, so "/ignored" must not appear. The password comes before the history limits.
    QTest::newRow("history, password, resource dropped")
        << QString(Room) + "/ignored" << true << "secret"
        << "<x xmlns='http://jabber.org/protocol/muc'><password>secret</password>"
           "<history maxchars='1000' maxstanzas='20' seconds='36000'/></x>";
}

void tst_GroupChat::joinRequests()
{
    QFETCH(QString, room);
    QFETCH(bool, history);
    QFETCH(QString, password);
    QFETCH(QString, x);
    Fixture f;
    f.activate();
    const int id = f.api.groupChatJoin(Uuid, room, "juliet", password, history);
    QVERIFY(id >= 0);
    EXPECT_SENT(f.s, sentPresence("room@conference.example.com/juliet", x));
    QVERIFY(notes().isEmpty()); // nothing until the room answers
    // The room's single answer leads to two notifications: first the join of the room, then the
    // user's own entry as an occupant with the real address, role and affiliation.
    QVERIFY(f.s.inject(presence("juliet", user(ownerItem, "<status code='110'/>"))));
    QCOMPARE(notes(),
        (QStringList { "groupChatJoined G|room@conference.example.com|juliet",
            "groupChatContactJoined G|juliet|juliet@example.com/b|moderator|owner" }));
}

void tst_GroupChat::joinRefusals()
{
    Fixture f;
    // Three reasons for -1 are covered: an unknown account, an address that cannot be parsed, and
    // a room the account already has a record for.
    QCOMPARE(f.api.groupChatJoin("nobody", Room, "j", "", false), -1);
    QCOMPARE(f.api.groupChatJoin(Uuid, "@@bad", "j", "", false), -1);
    // The account is not active here, yet the join is accepted and gets an id, which is enough to
    // make the next attempt a duplicate.
    QVERIFY(f.api.groupChatJoin(Uuid, Room, "juliet", "", false) >= 0);
    f.s.sent.clear();
    // The duplicate is found by the room's bare address: neither the other resource nor the other
    // nick makes it a new room. Clearing the stream beforehand lets the next check show that the
    // refusal sends nothing.
    QCOMPARE(f.api.groupChatJoin(Uuid, QString(Room) + "/other", "other", "", false), -1);
    QVERIFY(f.s.sent.isEmpty());
}

// Each row lists stanzas injected into a room already joined as "juliet", and the full list of
// notifications they must cause. A repeated presence at the end of a row tells whether the record
// survived: a second "joined" line means it had been deleted.
void tst_GroupChat::presences_data()
{
    QTest::addColumn<QStringList>("stanzas");
    QTest::addColumn<QStringList>("expected");
    const QString romeo = presence("romeo", user(romeoItem));
    const QString joined = "groupChatContactJoined G|romeo|romeo@example.net/orchard|"
                           "participant|member";

    // The entry notification carries no status, so the status is reported only from the next
    // presence on. A presence without a show counts as "Online", here with an empty text.
    QTest::newRow("first presence joins only, the second reports the status")
        << QStringList { romeo, romeo }
        << QStringList { joined, "groupChatContactStatusChanged G|romeo|Online|" };
    // One stanza changes both things and gives two notifications. The show "dnd" comes out as the
    // word "DoNotDisturb".
    QTest::newRow("role and show change: role first")
        << QStringList { romeo,
               presence("romeo",
                   "<show>dnd</show><status>busy</status>"
                       + user("<item affiliation='member' role='visitor'/>")) }
        << QStringList { joined, "groupChatContactRoleOrAffiliationChanged G|romeo|visitor|member",
               "groupChatContactStatusChanged G|romeo|DoNotDisturb|busy" };
    // A rename arrives in two parts: an unavailable presence of the old nick with code 303 and the
    // new nick, then an available one under the new nick. Since the record is renamed in between,
    // the second part is a status change of "romy" and not a new entry.
    QTest::newRow("another's nick change keeps the record")
        << QStringList { romeo,
               presence("romeo",
                   user("<item affiliation='member' role='participant' nick='romy'/>",
                       "<status code='303'/>"),
                   "unavailable"),
               presence("romy", user(romeoItem)) }
        << QStringList { joined, "groupChatContactNicknameChanged G|romeo|romy",
               "groupChatContactStatusChanged G|romy|Online|" };
    // Neither names an occupant: the room's own address, and a nick change
    // without a new nick (a departure).
    QTest::newRow("the room's own presences make no occupant")
        << QStringList { QString("<presence from='%1'>%2</presence>").arg(Room, user(romeoItem)),
               QString("<presence from='%1' type='unavailable'/>").arg(Room), romeo }
        << QStringList { joined };
    QTest::newRow("a nick change without a new nick is a departure") << QStringList { romeo,
        presence("romeo",
            user("<item affiliation='member' role='participant'/>", "<status code='303'/>"),
            "unavailable"),
        romeo } << QStringList { joined, "groupChatContactLeft G|romeo|", joined };
    // A kick also arrives as an unavailable presence, but no "left" line may follow it. Romeo's
    // return is reported as a new entry, so the kick did delete the record.
    QTest::newRow("another kicked: only the kick")
        << QStringList { romeo,
               presence("romeo",
                   user("<item affiliation='none' role='none'><actor jid='juliet@example.com'/>"
                        "<reason>Rude</reason></item>",
                       "<status code='307'/>"),
                   "unavailable"),
               romeo }
        << QStringList { joined, "groupChatContactKicked G|romeo|juliet@example.com|Rude", joined };
    // With neither actor nor reason in the item, both values are still sent, as empty ones.
    QTest::newRow("another banned") << QStringList { romeo,
        presence("romeo", user("<item affiliation='outcast' role='none'/>", "<status code='301'/>"),
            "unavailable") } << QStringList { joined, "groupChatContactBanned G|romeo||" };
    // Code 321 gives a removal whose cause is passed as the word "affiliation_change", ahead of
    // the empty actor and reason.
    QTest::newRow("another removed by an affiliation change") << QStringList {
        romeo,
        presence("romeo", user("<item affiliation='none' role='none'/>", "<status code='321'/>"),
            "unavailable")
    } << QStringList { joined, "groupChatContactRemoved G|romeo|affiliation_change||" };
    // This presence has no room extension at all, so a departure must not depend on finding one.
    // The status text becomes the last value.
    QTest::newRow("another leaves with a status text")
        << QStringList { romeo, presence("romeo", "<status>bye</status>", "unavailable") }
        << QStringList { joined, "groupChatContactLeft G|romeo|bye" };
    // The user's own kick, whichever way round the server writes the codes.
    for (const char *codes : { "<status code='110'/><status code='307'/>",
             "<status code='307'/><status code='110'/>" }) {
        // The user's own kick also ends the stay in the room, hence the second line. A reader that
        // looked only at the first code would pass one of these two rows and fail the other.
        QTest::newRow(qPrintable(QString("own kick ") + codes)) << QStringList {
            presence("juliet", user("<item affiliation='none' role='none'/>", codes), "unavailable")
        } << QStringList { "groupChatContactKicked G|juliet||", "groupChatLeft G" };
    }
    // The address of the replacement room comes from the destroy element and is passed after the
    // reason. Here the user's own occupant is reported as gone too, after the room itself.
    QTest::newRow("room destroyed")
        << QStringList { presence("juliet",
               user("<item affiliation='none' role='none'/>",
                   "<destroy jid='hall@conference.example.com'><reason>Moved</reason></destroy>"
                   "<status code='110'/>"),
               "unavailable") }
        << QStringList { "groupChatDestroyed G|Moved|hall@conference.example.com",
               "groupChatLeft G", "groupChatContactLeft G|juliet|" };
    // An error is not a departure: only the error is posted, with a readable text for the
    // condition, and no "left" line for the nick it came from.
    QTest::newRow("presence error in a joined room")
        << QStringList { "<presence from='room@conference.example.com/juliet' type='error'>"
                         "<error code='409' type='cancel'><conflict "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>" }
        << QStringList { "groupChatError G|409|Please choose a different nickname" };
}

void tst_GroupChat::presences()
{
    QFETCH(QStringList, stanzas);
    QFETCH(QStringList, expected);
    Fixture f;
    f.join();
    for (const QString &x : stanzas)
        QVERIFY(f.s.inject(x));
    // Joined into one text so that a failure shows both whole lists and not just the first entry
    // that differs.
    QCOMPARE(notes().join("\n"), expected.join("\n"));
}

void tst_GroupChat::newRoomConfiguredAndUnlocked_data()
{
    QTest::addColumn<QString>("codes");
    QTest::newRow("110 then 201") << "<status code='110'/><status code='201'/>";
    QTest::newRow("201 then 110") << "<status code='201'/><status code='110'/>";
}

void tst_GroupChat::newRoomConfiguredAndUnlocked()
{
    QFETCH(QString, codes);
    Fixture f;
    f.activate();
    const int id = f.api.groupChatJoin(Uuid, Room, "juliet", "", false);
    f.s.sent.clear();
    // Code 201 says that the room was created by this join. Both orders of the codes have to give
    // the same result, with the creation reported between the room's join and the user's own
    // entry.
    QVERIFY(f.s.inject(presence("juliet", user(ownerItem, codes))));
    QCOMPARE(notes(),
        (QStringList { "groupChatJoined G|room@conference.example.com|juliet", "groupChatCreated G",
            "groupChatContactJoined G|juliet|juliet@example.com/b|moderator|owner" }));
    // The id must be read before the expectation takes the stanza off the list. When nothing was
    // sent it stays empty, so the expectation fails instead of first() being called on an empty
    // list.
    const QString iqId = f.s.sent.isEmpty() ? QString() : f.s.sent.first().attribute("id");
    // The test made no request for this: the client submits an empty form by itself, which accepts
    // the default configuration and unlocks the new room for others.
    EXPECT_SENT(f.s,
        "<iq type='set' to='room@conference.example.com' id='" + iqId
            + "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
              "<x xmlns='jabber:x:data' type='submit'/></query></iq>");
    QVERIFY(f.s.inject("<iq type='result' from='room@conference.example.com' id='" + iqId + "'/>"));
    QCOMPARE(notes(), QStringList { "groupChatConfigurationModificationResult G|true|" });
    QVERIFY(f.api.registry()->findGroupChat(id));
}

void tst_GroupChat::ownNickChangeThenKick()
{
    Fixture f;
    f.join();
    // A nick change is a plain presence to the room under the wanted nick, without the extension
    // that a join carries.
    f.api.groupChatChangeNick(f.gc, "jules");
    EXPECT_SENT(f.s, sentPresence("room@conference.example.com/jules", QString()));
    // The room confirms with the same two stanzas as for another occupant's rename, each marked
    // 110 because it is the user's own.
    QVERIFY(f.s.inject(presence("juliet",
        user("<item affiliation='owner' role='moderator' nick='jules'/>",
            "<status code='110'/><status code='303'/>"),
        "unavailable")));
    QVERIFY(f.s.inject(presence("jules", user(ownerItem, "<status code='110'/>"))));
    QCOMPARE(notes(),
        (QStringList { "groupChatContactNicknameChanged G|juliet|jules",
            "groupChatContactStatusChanged G|jules|Online|" }));
    // The room's record has to follow the rename, because later presences are sent to, and
    // recognised by, this nick.
    QCOMPARE(f.api.registry()->findGroupChat(f.gc)->nick, QString("jules"));
    // The kick of the new nick is the user's own.
    QVERIFY(f.s.inject(presence("jules",
        user("<item affiliation='none' role='none'/>", "<status code='307'/><status code='110'/>"),
        "unavailable")));
    QCOMPARE(notes(), (QStringList { "groupChatContactKicked G|jules||", "groupChatLeft G" }));
    // After the user's own kick the client still sends a leave, addressed to the new nick and not
    // to the one used for joining.
    EXPECT_SENT(f.s, "<presence type='unavailable' to='room@conference.example.com/jules'/>");
    QVERIFY(f.api.registry()->findGroupChat(f.gc)); // kept until the room is left
}

void tst_GroupChat::takenNickThenRetry()
{
    Fixture f;
    f.activate();
    const int id = f.api.groupChatJoin(Uuid, Room, "juliet", "", true);
    f.s.sent.clear();
    // A taken nick refuses the join, but the record stays under the same id so that the interface
    // can try again with another nick.
    QVERIFY(f.s.inject("<presence from='room@conference.example.com/juliet' type='error'>"
                       "<error code='409' type='cancel'><conflict "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>"));
    const QStringList n = notes();
    QCOMPARE(n.size(), 1);
    QVERIFY2(n[0].startsWith("groupChatError G|409|"), qPrintable(n[0]));
    QVERIFY(f.api.registry()->findGroupChat(id));
    // Only a nick and a password are given again. That history was wanted is remembered from the
    // first attempt, as the limits in the request show.
    f.api.groupChatRetryJoin(id, "juliet2", "");
    EXPECT_SENT(f.s,
        sentPresence("room@conference.example.com/juliet2",
            "<x xmlns='http://jabber.org/protocol/muc'>"
            "<history maxchars='1000' maxstanzas='20' seconds='36000'/></x>"));
    QVERIFY(f.s.inject(presence("juliet2", user(ownerItem, "<status code='110'/>"))));
    QCOMPARE(notes().first(), QString("groupChatJoined G|room@conference.example.com|juliet2"));
}

void tst_GroupChat::configuration()
{
    Fixture f;
    f.join();
    f.api.groupChatFetchConfigurationForm(f.gc);
    QString iqId = f.s.sent.first().attribute("id");
    EXPECT_SENT(f.s,
        "<iq type='get' to='room@conference.example.com' id='" + iqId
            + "'><query xmlns='http://jabber.org/protocol/muc#owner'/></iq>");
    QVERIFY(f.s.inject("<iq type='result' from='room@conference.example.com' id='" + iqId
        + "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
          "<x xmlns='jabber:x:data' type='form'><title>Config</title>"
          "<field var='muc#roomconfig_persistentroom' type='boolean' label='Keep'>"
          "<value>0</value></field></x></query></iq>"));
    // The form is too long to compare as a line of notes(), so the messages are read directly
    // here, which takes the draining, filtering and reset that notes() otherwise does.
    drain();
    QList<FakeUi::Message> sent;
    for (const FakeUi::Message &m : FakeUi::invocations())
        if (m.method != "notify_accountXmlIO")
            sent << m;
    QCOMPARE(sent.size(), 1);
    const KpxArgumentList args = KpxArgumentList::fromByteArray(sent[0].args);
    QCOMPARE(sent[0].method, QString("notify_groupChatConfigurationFormReceived"));
    // The third value is the error text, empty on success. In the refused fetch further down it is
    // the form that is empty and this one that is filled.
    QCOMPARE(args[2].value.toString(), QString());
    const QString form = args[1].value.toString();
    QVERIFY2(form.contains("\n <title>Config</title>"), qPrintable(form)); // one-space indent
    QDomDocument doc;
    // Parsed with namespace processing on; without it namespaceURI() would be empty and the next
    // check would fail.
    QVERIFY(doc.setContent(form, true));
    QCOMPARE(doc.documentElement().namespaceURI(), QString("jabber:x:data"));
    QCOMPARE(doc.documentElement().attribute("type"), QString("form"));
    QCOMPARE(doc.documentElement().firstChildElement("field").attribute("label"), QString("Keep"));
    FakeUi::reset();

    // The interface sends the form back changed: it goes out as a submission.
    f.api.submitGroupChatConfigurationForm(f.gc,
        "<x xmlns='jabber:x:data' type='form'><field var='muc#roomconfig_persistentroom' "
        "type='boolean'><value>1</value></field><field type='fixed'><value>x</value></field></x>");
    iqId = f.s.sent.first().attribute("id");
    EXPECT_SENT(f.s,
        "<iq type='set' to='room@conference.example.com' id='" + iqId
            + "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
              "<x xmlns='jabber:x:data' type='submit'><field "
              "var='muc#roomconfig_persistentroom' type='boolean'><value>1</value></field>"
              "</x></query></iq>");
    // A refused submission is reported with false and a text that starts with the name of the
    // condition. Only the start is compared, as more may follow it.
    QVERIFY(f.s.inject("<iq type='error' from='room@conference.example.com' id='" + iqId
        + "'><error code='403' type='auth'><forbidden "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QStringList n = notes();
    QCOMPARE(n.size(), 1);
    QVERIFY2(n[0].startsWith("groupChatConfigurationModificationResult G|false|Forbidden"),
        qPrintable(n[0]));

    f.api.groupChatFetchConfigurationForm(f.gc);
    iqId = f.s.takeSent().attribute("id");
    QVERIFY(f.s.inject("<iq type='error' from='room@conference.example.com' id='" + iqId
        + "'><error code='403' type='auth'><forbidden "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    n = notes();
    QCOMPARE(n.size(), 1);
    QVERIFY2(n[0].startsWith("groupChatConfigurationFormReceived G||Forbidden"), qPrintable(n[0]));
}

void tst_GroupChat::badConfigurationFormSendsNothing_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("not well-formed") << "<x xmlns='jabber:x:data' type='submit'><field>";
    QTest::newRow("empty") << "";
    QTest::newRow("another element") << "<query xmlns='jabber:x:data'/>";
    // The element is checked by name and namespace together: this row and the next have the right
    // name and type but are refused all the same.
    QTest::newRow("x in another namespace") << "<x xmlns='urn:other' type='submit'/>";
    QTest::newRow("x without namespace") << "<x type='submit'/>";
}

// Such a form would have gone out empty, which accepts the default
// configuration of the room.
void tst_GroupChat::badConfigurationFormSendsNothing()
{
    QFETCH(QString, form);
    Fixture f;
    f.join();
    f.api.submitGroupChatConfigurationForm(f.gc, form);
    QVERIFY(f.s.sent.isEmpty());
    const QStringList n = notes();
    QCOMPARE(n.size(), 1);
    QVERIFY2(
        n[0].startsWith("groupChatConfigurationModificationResult G|false|"), qPrintable(n[0]));
    // Longer than the bare prefix means that some error text is given; its wording is left open.
    QVERIFY(n[0].size() > QString("groupChatConfigurationModificationResult G|false|").size());
}

void tst_GroupChat::sendingRequests()
{
    Fixture f;
    // Joined before the client runs: the room gets an id and keeps the password, both of which are
    // used after the activation below.
    const int id = f.api.groupChatJoin(Uuid, Room, "juliet", "pw1", false);
    f.s.sent.clear();
    // Not active yet: dropped.
    f.api.groupChatSendMessage(id, "early");
    f.api.groupChatChangeTopic(id, "early");
    f.api.groupChatInvite(Uuid, "romeo@example.net", Room, "come");
    QVERIFY(f.s.sent.isEmpty());

    f.activate();
    // The same call with the same id that was dropped above now goes out. Dropped texts are not
    // kept for later: "early" does not turn up in front of "hello".
    f.api.groupChatSendMessage(id, "hello");
    EXPECT_SENT_ID(f.s,
        "<message id='%ID' to='room@conference.example.com' type='groupchat'>"
        "<body>hello</body></message>");
    f.api.groupChatChangeTopic(id, "news");
    EXPECT_SENT_ID(f.s,
        "<message id='%ID' to='room@conference.example.com' type='groupchat'>"
        "<subject>news</subject></message>");
    // An invitation names account and room instead of the room's id. The password "pw1" is not
    // passed here; it comes from the record made at the join, so the invited user can get in.
    f.api.groupChatInvite(Uuid, "romeo@example.net", Room, "come");
    EXPECT_SENT_ID(f.s,
        "<message id='%ID' to='room@conference.example.com'>"
        "<x xmlns='http://jabber.org/protocol/muc#user'><invite to='romeo@example.net'>"
        "<reason>come</reason></invite><password>pw1</password></x></message>");
    // An id that no room has, and an account that does not exist, are ignored without a stanza.
    f.api.groupChatSendMessage(id + 1000, "nobody");
    f.api.groupChatInvite("nobody", "romeo@example.net", Room, "come");
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(!f.api.registry()->findAccount("nobody")); // the lookup adds nothing
}

// The bridge's words as the account's own presence has them ("Offline" is no
// leave: no show, as "Online"), XMPP's own shows as given, anything else
// without a show.
void tst_GroupChat::statusWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("show");
    QTest::addColumn<QString>("attrs");
    // The words are matched by exact case: "Away" and "away" both give the show "away", but "AWAY"
    // gives none, and only "Invisible" with a capital sets the type.
    const struct
    {
        const char *word, *show, *attrs;
    } rows[] = { { "Online", "", "" }, { "Away", "away", "" }, { "ExtendedAway", "xa", "" },
        { "DoNotDisturb", "dnd", "" }, { "Invisible", "", " type='invisible'" },
        { "Offline", "", "" }, { "away", "away", "" }, { "xa", "xa", "" }, { "chat", "chat", "" },
        { "dnd", "dnd", "" }, { "Busy", "", "" }, { "", "", "" }, { "AWAY", "", "" },
        { "invisible", "", "" } };
    for (const auto &r : rows)
        QTest::newRow(*r.word ? r.word : "(empty)") << r.word << r.show << r.attrs;
}

void tst_GroupChat::statusWords()
{
    QFETCH(QString, word);
    QFETCH(QString, show);
    QFETCH(QString, attrs);
    Fixture f;
    f.join();
    f.api.groupChatSetStatus(f.gc, word, "s");
    // The status text "s" goes out with every word, also where there is no show. The show, if
    // there is one, comes before it.
    EXPECT_SENT(f.s,
        sentPresence("room@conference.example.com/juliet", QString(), attrs,
            (show.isEmpty() ? QString() : "<show>" + show + "</show>") + "<status>s</status>"));
}

void tst_GroupChat::roomMessages()
{
    Fixture f;
    f.join();
    GroupChat *gc = f.api.registry()->findGroupChat(f.gc);
    // These messages are handed straight to the handler and do not pass through the stream. The
    // first comes from the room's bare address, so its nick is reported as empty.
    Message topic(Jid("juliet@example.com/b"));
    topic.setFrom(Jid(Room));
    topic.setType("groupchat");
    topic.setSubject("Today");
    // A message with both subject and body gives two notifications, the topic first and then the
    // text, both under the sender's nick.
    Message both(Jid("juliet@example.com/b"));
    both.setFrom(Jid(QString(Room) + "/romeo"));
    both.setType("groupchat");
    both.setSubject("Tomorrow");
    both.setBody("see above");
    f.api.handleGroupChatMessage(gc, topic);
    f.api.handleGroupChatMessage(gc, both);
    QCOMPARE(notes(),
        (QStringList { "groupChatTopicChanged G||Today", "groupChatTopicChanged G|romeo|Tomorrow",
            "groupChatMessageReceived G|romeo|see above" }));
}

void tst_GroupChat::endAndLeft()
{
    Fixture f;
    f.join();
    QVERIFY(f.s.inject(presence("romeo", user(romeoItem))));
    notes();
    KpxApi::Private *d = f.api.registry();
    QVERIFY(d->findGroupChatContact(f.a, Jid(QString(Room) + "/romeo")));
    // Ending is immediate: the leave is sent, the room is reported as left, and its record goes
    // with all occupants, without waiting for the server. The occupants are not reported one by
    // one.
    f.api.groupChatEnd(f.gc);
    EXPECT_SENT(f.s, "<presence type='unavailable' to='room@conference.example.com/juliet'/>");
    QCOMPARE(notes(), QStringList { "groupChatLeft G" });
    QVERIFY(!d->findGroupChat(f.gc));
    QVERIFY(!d->findGroupChatContact(f.a, Jid(QString(Room) + "/romeo")));
    QVERIFY(d->groupChatContactsById.isEmpty());

    // The room's answer to the leave finds no record: nothing more.
    QVERIFY(f.s.inject(presence("juliet", user(ownerItem, "<status code='110'/>"), "unavailable")));
    QVERIFY(notes().isEmpty());

    // A room left by the client's own report is deleted with its occupants.
    f.join();
    f.api.registry()->findGroupChat(f.gc); // still there
    // Here the leave bypasses the API object, so the record lives on until the room's unavailable
    // presence arrives, and that report is what deletes it.
    f.a->client()->groupChatLeave("conference.example.com", "room");
    QVERIFY(f.s.inject(presence("juliet", user(ownerItem, "<status code='110'/>"), "unavailable")));
    QCOMPARE(notes(), QStringList { "groupChatLeft G" });
    QVERIFY(!d->findGroupChat(f.gc));
}

// The account's server items reach it as ServerItemsInfo reports them.
void tst_GroupChat::browserMadeOnceOnDemand()
{
    Fixture f;
    f.activate();
    auto itemInfo = [&](const QString &item, const QVariantList &features) {
        // Called by name through the meta-object system, so a changed name or argument list makes
        // invokeMethod return false and fails the check. QVERIFY returns only from the lambda
        // here; the test goes on, with the failure recorded.
        QVERIFY(QMetaObject::invokeMethod(f.a, "serverItemsInfo_serverItemInfoUpdated",
            Q_ARG(QString, item), Q_ARG(QString, QString()), Q_ARG(QVariantList, QVariantList()),
            Q_ARG(QVariantList, features)));
    };
    auto fetch = [&] {
        f.api.fetchChatRoomsListOnHost(Uuid, "conference.example.com");
        f.api.fetchChatRoomInfo(Uuid, Room);
    };
    fetch(); // no conference service announced yet: no browser
    // A service without the multi-user chat feature must not lead to a browser either, so the
    // second fetch stays silent too.
    itemInfo("pubsub.example.com", { "http://jabber.org/protocol/pubsub" });
    fetch();
    QVERIFY(f.s.sent.isEmpty());

    // Two items announce multi-user chat: one browser, one answer each.
    itemInfo("conference.example.com", { "http://jabber.org/protocol/muc" });
    itemInfo("rooms.example.com", { "http://jabber.org/protocol/muc" });
    notes();
    f.api.fetchChatRoomsListOnHost(Uuid, "conference.example.com");
    // A browser for each of the two announcing services would have sent this request twice.
    QCOMPARE(f.s.sent.size(), 1);
    const QDomElement req = f.s.takeSent();
    QCOMPARE(req.attribute("to"), QString("conference.example.com"));
    QVERIFY(f.s.inject("<iq type='result' from='conference.example.com' id='" + req.attribute("id")
        + "'><query xmlns='http://jabber.org/protocol/disco#items'>"
          "<item jid='room@conference.example.com' name='Room'/></query></iq>"));
    // Sent during the browser's signal, not posted.
    QList<FakeUi::Message> lists;
    // Read without draining first: notes() would deliver posted events and so hide whether the
    // list was sent directly.
    for (const FakeUi::Message &m : FakeUi::invocations())
        if (m.method == "notify_chatRoomsListReceived")
            lists << m;
    QCOMPARE(lists.size(), 1);
    const KpxArgumentList args = KpxArgumentList::fromByteArray(lists[0].args);
    QCOMPARE(args[0].name, QString("host"));
    QCOMPARE(args[0].value.toString(), QString("conference.example.com"));
    QCOMPARE(args[1].name, QString("rooms_list"));
    QCOMPARE(args[1].value.toList().size(), 1);
    // The room's own information request followed at once.
    QCOMPARE(f.s.takeSent().attribute("to"), QString(Room));
}

// No GUI is needed, but the event loop of a core application is, because drain() depends on it.
QTEST_GUILESS_MAIN(tst_GroupChat)
#include "tst_groupchat.moc"
