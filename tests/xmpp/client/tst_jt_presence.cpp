// Presence stanzas written from a status and read back into one, through a
// real client over the scripted stream.
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <vector>

#include "client.h"
#include "fakestream.h"
#include "jt_presence.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

// One case of writing: make prepares the task and write() starts it, so a row describes the stanza
// but never sends it itself.
struct WriteRow
{
    const char *name;
    std::function<void(JT_Presence *)> make;
    QString sent; // empty: nothing is sent
};

// Status of an available resource. It sets no photo hash, so a stanza made from it alone ends with
// the empty photo element in noPhoto.
Status avail(const QString &show = QString(), const QString &text = QString(), int prio = 0)
{
    return Status(show, text, prio, true);
}

// What an available presence carries when there is no photo hash to announce. As a namespace-scope
// constant it exists before writeRows() is first called from a slot and builds its table from it.
const QString noPhoto = "<x xmlns='vcard-temp:x:update'><photo/></x>";

// The table is built once, on the first call, and lives until the program ends. Row names and
// references taken from it therefore stay valid, and an index means the same row in write_data and
// write.
const std::vector<WriteRow> &writeRows()
{
    static const std::vector<WriteRow> r = {
        { "plain available", [](JT_Presence *t) { t->makePresence(avail()); },
            "<presence><priority>0</priority>" + noPhoto + "</presence>" },
        { "show, text, negative priority",
            [](JT_Presence *t) { t->makePresence(avail("away", "Out", -5)); },
            "<presence><show>away</show><status>Out</status><priority>-5</priority>" + noPhoto
                + "</presence>" },
        { "invisible with dnd",
            [](JT_Presence *t) {
                // Invisibility goes into the type attribute and does not displace the show value,
                // which is written beside it.
                Status s = avail("dnd");
                s.setIsInvisible(true);
                t->makePresence(s);
            },
            "<presence type='invisible'><show>dnd</show><priority>0</priority>" + noPhoto
                + "</presence>" },
        { "unavailable writes only its text",
            [](JT_Presence *t) {
                // Show, priority, key and caps are all set here, and all must be missing from the
                // stanza: an unavailable presence keeps just its text, without even the empty
                // photo element.
                Status s("away", "Logged out", 5, false);
                s.setKeyID("k");
                s.setCapsNode("n");
                s.setCapsVersion("v");
                t->makePresence(s);
            },
            "<presence type='unavailable'><status>Logged out</status></presence>" },
        { "unavailable without text",
            [](JT_Presence *t) { t->makePresence(Status(QString(), QString(), 0, false)); },
            "<presence type='unavailable'/>" },
        { "every extension in order",
            [](JT_Presence *t) {
                Status s = avail("chat", QString(), 3);
                s.setKeyID("KEY");
                s.setXSigned("SIG");
                s.setCapsNode("http://tovi.example/caps");
                s.setCapsVersion("1.0");
                s.setCapsExt("voice video");
                s.setPhotoHash("abc123");
                s.setToviPhotoHash("def456");
                // Nickname and song title can be read from a presence, as the "extensions" row in
                // readRows shows, but they are not written. The values would be visible in the
                // stanza if they leaked into it.
                s.setNickname("never written");
                s.setSongTitle("never written");
                t->makePresence(s);
            },
            "<presence><show>chat</show><priority>3</priority>"
            "<x xmlns='http://jabber.org/protocol/e2e'>KEY</x>"
            "<x xmlns='jabber:x:signed'>SIG</x>"
            "<c xmlns='http://jabber.org/protocol/caps' node='http://tovi.example/caps' ver='1.0' "
            "ext='voice video'/>"
            "<x xmlns='vcard-temp:x:update'><photo>abc123</photo></x>"
            "<x xmlns='tovi:photo'><hash>def456</hash></x></presence>" },
        { "caps without version is not written",
            [](JT_Presence *t) {
                Status s = avail();
                // A caps node needs a version beside it; with the node alone the whole element is
                // left out.
                s.setCapsNode("http://tovi.example/caps");
                t->makePresence(s);
            },
            "<presence><priority>0</priority>" + noPhoto + "</presence>" },
        { "caps without extensions has no ext",
            [](JT_Presence *t) {
                Status s = avail();
                // Node and version are enough for the caps element. The missing ext is left out as
                // an attribute, not written empty.
                s.setCapsNode("n");
                s.setCapsVersion("v");
                t->makePresence(s);
            },
            "<presence><priority>0</priority><c xmlns='http://jabber.org/protocol/caps' node='n' "
            "ver='v'/>"
                + noPhoto + "</presence>" },
        { "photo hash present but empty",
            [](JT_Presence *t) {
                Status s = avail();
                // Setting a null hash gives the same empty photo element as setting none, while
                // the other photo element disappears when its hash is empty.
                s.setPhotoHash(QString());
                s.setToviPhotoHash(QString());
                t->makePresence(s);
            },
            "<presence><priority>0</priority>" + noPhoto + "</presence>" },
        { "room join with password and one history limit",
            [](JT_Presence *t) {
                Status s = avail();
                s.setMUCPassword("pw");
                // The arguments are maxchars, maxstanzas and seconds, and -1 leaves a limit out.
                // So (-1, 20, -1) writes maxstanzas='20' alone.
                s.setMUCHistory(-1, 20, -1);
                t->makePresence(Jid("room@conference.example.com/Jules"), s);
            },
            "<presence to='room@conference.example.com/Jules'><priority>0</priority>"
            "<x xmlns='http://jabber.org/protocol/muc'><password>pw</password>"
            "<history maxstanzas='20'/></x>"
                + noPhoto + "</presence>" },
        { "room join with zero limits",
            [](JT_Presence *t) {
                Status s = avail();
                // Zero is a limit in its own right, unlike -1, so all three attributes are
                // written. No password was set, so there is no password element.
                s.setMUCHistory(0, 0, 0);
                t->makePresence(Jid("room@conference.example.com/Jules"), s);
            },
            "<presence to='room@conference.example.com/Jules'><priority>0</priority>"
            "<x xmlns='http://jabber.org/protocol/muc'>"
            "<history maxchars='0' maxstanzas='0' seconds='0'/></x>"
                + noPhoto + "</presence>" },
        { "room join flag alone",
            [](JT_Presence *t) {
                Status s = avail();
                // The flag alone is enough to mark a join: the room element is written even though
                // it has nothing to hold.
                s.setIsMUC();
                t->makePresence(Jid("room@conference.example.com/Jules"), s);
            },
            "<presence to='room@conference.example.com/Jules'><priority>0</priority>"
            "<x xmlns='http://jabber.org/protocol/muc'/>"
                + noPhoto + "</presence>" },
        // An empty "to" is malformed: the presence goes to the server instead.
        { "empty target leaves out to", [](JT_Presence *t) { t->makePresence(Jid(), avail()); },
            "<presence><priority>0</priority>" + noPhoto + "</presence>" },
        // A join without a valid room would be broadcast as the own presence.
        { "room join to an invalid room sends nothing",
            [](JT_Presence *t) {
                Status s = avail();
                s.setMUCPassword("secret");
                // "<" is not allowed in the node part of an address, so this Jid is invalid. The
                // task must still finish with success, which write() checks for this row too, and
                // the password must not go out.
                t->makePresence(Jid("ro<om@conference.example.com/Jules"), s);
            },
            QString() },
        { "subscription with nick and text",
            [](JT_Presence *t) {
                // The nick is written ahead of the text. A subscription carries neither priority
                // nor photo element.
                t->makeSubscription(Jid("romeo@example.net"), "subscribe", "Jules", "Hi");
            },
            "<presence to='romeo@example.net' type='subscribe'>"
            "<nick "
            "xmlns='http://jabber.org/protocol/nick'>Jules</nick><status>Hi</status></presence>" },
        { "subscription answer",
            [](JT_Presence *t) { t->makeSubscription(Jid("romeo@example.net"), "subscribed"); },
            "<presence to='romeo@example.net' type='subscribed'/>" },
    };
    return r;
}

// What the responder reported for one presence.
struct Seen
{
    // One counter for each signal of the responder. They tell which signal was emitted, since
    // several handlers write the same fields below.
    int presences = 0, subscriptions = 0, subsyncs = 0;
    Jid from;
    // Stays default-constructed when the stanza was reported as a subscription or a
    // synchronisation.
    Status status;
    QString subType, nick, text;
    Roster roster;
};

// One case of reading: the stanza to inject and a check on what was reported. The check returns
// false on failure and leaves the failed condition in the string.
struct ReadRow
{
    const char *name;
    QString in;
    std::function<bool(const Seen &, QString *)> check;
};

// Returns from the lambda around it, so it works only in a function that returns bool and has a
// string pointer named why. A comma outside parentheses would split the argument, which is why the
// list in the room row is wrapped in an extra pair. The do-while makes the macro a single
// statement that takes a semicolon.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            *why = QStringLiteral(#cond);                                                          \
            return false;                                                                          \
        }                                                                                          \
    } while (0)

// Built once, like the writing table. The expected times rely on the offset of one hour that
// read() sets on its client.
const std::vector<ReadRow> &readRows()
{
    static const std::vector<ReadRow> r = {
        { "plain available", "<presence from='romeo@example.net/orchard'/>",
            [](const Seen &s, QString *why) {
                CHECK(s.presences == 1 && s.from.full() == "romeo@example.net/orchard");
                CHECK(s.status.isAvailable() && s.status.priority() == 0);
                CHECK(s.status.show().isEmpty() && s.status.status().isEmpty());
                CHECK(!s.status.hasPhotoHash() && !s.status.hasError());
                // Without a delay stamp the time must still be valid; a stamp that cannot be read
                // gives a null time instead, as a later row checks.
                CHECK(s.status.timeStamp().isValid());
                return true;
            } },
        { "show, text, priority",
            "<presence from='romeo@example.net/orchard'><show>away</show><status>Out</status>"
            "<priority>-3</priority></presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.status.show() == "away" && s.status.status() == "Out");
                CHECK(s.status.priority() == -3);
                return true;
            } },
        { "priority that is no number",
            "<presence from='romeo@example.net/orchard'><priority>high</priority></presence>",
            [](const Seen &s, QString *why) {
                // Text that is no number counts as 0, the same as a missing priority.
                CHECK(s.status.priority() == 0);
                return true;
            } },
        { "unavailable",
            "<presence from='romeo@example.net/orchard' type='unavailable'><status>Bye</status>"
            "</presence>",
            [](const Seen &s, QString *why) {
                CHECK(!s.status.isAvailable() && s.status.status() == "Bye");
                return true;
            } },
        { "probe is read as available", "<presence from='romeo@example.net/orchard' type='probe'/>",
            [](const Seen &s, QString *why) {
                // A probe is neither a subscription type nor unavailable, so it arrives as an
                // ordinary presence of an available sender.
                CHECK(s.presences == 1 && s.status.isAvailable());
                return true;
            } },
        { "error with condition",
            "<presence from='room@conference.example.com/Jules' type='error'><error type='cancel'>"
            "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>",
            [](const Seen &s, QString *why) {
                // The stanza has no numeric code; 409 is derived from the conflict condition. An
                // error does not make the status unavailable.
                CHECK(s.status.hasError() && s.status.errorCode() == 409);
                CHECK(!s.status.errorString().isEmpty() && s.status.isAvailable());
                return true;
            } },
        { "error without error child", "<presence from='romeo@example.net/orchard' type='error'/>",
            [](const Seen &s, QString *why) {
                // With no error child there is nothing to derive a code or text from, yet the
                // presence is still reported once.
                CHECK(s.presences == 1 && s.status.errorCode() == 0);
                CHECK(s.status.errorString().isEmpty());
                return true;
            } },
        { "delay stamp moved by the time-zone offset",
            "<presence from='romeo@example.net/orchard'>"
            "<x xmlns='jabber:x:delay' stamp='20081224T10:05:59'/></presence>",
            [](const Seen &s, QString *why) {
                // 10:05:59 in UTC plus the offset of one hour is 11:05:59.
                CHECK(s.status.timeStamp() == QDateTime(QDate(2008, 12, 24), QTime(11, 5, 59)));
                return true;
            } },
        { "modern delay stamp moved by the time-zone offset",
            "<presence from='romeo@example.net/orchard'>"
            "<delay xmlns='urn:xmpp:delay' stamp='2008-12-24T10:05:59Z'/></presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.status.timeStamp() == QDateTime(QDate(2008, 12, 24), QTime(11, 5, 59)));
                return true;
            } },
        { "modern delay wins over the legacy one",
            "<presence from='romeo@example.net/orchard'>"
            "<delay xmlns='urn:xmpp:delay' stamp='2008-12-24T08:05:59.25-02:00'/>"
            "<x xmlns='jabber:x:delay' stamp='20000101T00:00:00'/></presence>",
            [](const Seen &s, QString *why) {
                // 08:05:59.25 at -02:00 is 10:05:59.25 in UTC, and one hour more gives 11:05:59
                // with the fraction dropped. The legacy stamp comes second in the stanza and must
                // not overwrite this.
                CHECK(s.status.timeStamp() == QDateTime(QDate(2008, 12, 24), QTime(11, 5, 59)));
                return true;
            } },
        { "bad delay stamp leaves a null time",
            "<presence from='romeo@example.net/orchard'><x xmlns='jabber:x:delay' "
            "stamp='yesterday'/>"
            "</presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.status.timeStamp().isNull());
                return true;
            } },
        { "extensions",
            "<presence from='romeo@example.net/orchard'>"
            "<x xmlns='jabber:x:signed'>SIG</x><x xmlns='http://jabber.org/protocol/e2e'>KEY</x>"
            "<c xmlns='http://jabber.org/protocol/caps' node='http://x.example/caps' ver='2'/>"
            "<x xmlns='vcard-temp:x:update'><photo>abc</photo><nickname>Ro</nickname></x>"
            "<x xmlns='tovi:photo'><hash>def</hash></x>"
            "<x xmlns='gabber:x:music:info'><title>Song</title><state>playing</state></x>"
            "</presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.status.xsigned() == "SIG" && s.status.keyID() == "KEY");
                CHECK(s.status.capsNode() == "http://x.example/caps");
                // The caps element has no ext attribute, which reads as an empty string and does
                // not spoil node and version.
                CHECK(s.status.capsVersion() == "2" && s.status.capsExt().isEmpty());
                CHECK(s.status.hasPhotoHash() && s.status.photoHash() == "abc");
                // The nickname comes from inside the photo update element, not from a nick element
                // as in subscriptions.
                CHECK(s.status.nickname() == "Ro");
                CHECK(s.status.hasToviPhotoHash() && s.status.toviPhotoHash() == "def");
                CHECK(s.status.songTitle() == "Song");
                return true;
            } },
        { "update without photo marks an empty hash",
            "<presence from='romeo@example.net/orchard'><x "
            "xmlns='vcard-temp:x:update'/></presence>",
            [](const Seen &s, QString *why) {
                // The element without a photo child differs from no element at all: here a hash is
                // present but empty, while a plain presence has none.
                CHECK(s.status.hasPhotoHash() && s.status.photoHash().isEmpty());
                return true;
            } },
        { "paused music sets no title",
            "<presence from='romeo@example.net/orchard'><x xmlns='gabber:x:music:info'>"
            "<title>Song</title><state>paused</state></x></presence>",
            [](const Seen &s, QString *why) {
                // A title is kept for the "playing" state of the "extensions" row but not for
                // "paused", although the title element is the same.
                CHECK(s.status.songTitle().isEmpty());
                return true;
            } },
        { "extension in another namespace is ignored",
            "<presence from='romeo@example.net/orchard'><x xmlns='urn:other'>"
            "<photo>abc</photo></x></presence>",
            [](const Seen &s, QString *why) {
                // The photo child has the right name, so only the namespace of its parent can keep
                // it from being read.
                CHECK(!s.status.hasPhotoHash());
                return true;
            } },
        { "room user element",
            "<presence from='room@conference.example.com/Romeo'>"
            "<x xmlns='http://jabber.org/protocol/muc#user'>"
            "<item affiliation='member' role='participant' jid='romeo@example.net/orchard'/>"
            "<status code='110'/><status code='x'/>"
            "<destroy jid='other@conference.example.com'><reason>Moved</reason></destroy>"
            "</x></presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.status.hasMUCItem());
                CHECK(s.status.mucItem().jid().full() == "romeo@example.net/orchard");
                CHECK(s.status.mucItem().role() == MUCItem::Participant);
                // The second code is "x", which reads as 0, so the single value ends at 0 instead
                // of 110.
                CHECK(s.status.hasMUCStatus() && s.status.mucStatus() == 0); // later one wins
                CHECK(s.status.mucStatuses() == (QList<int> { 110, 0 })); // all are kept
                // With an argument the question goes to the list, so 110 is still found after the
                // single value has moved on to 0.
                CHECK(s.status.hasMUCStatus(110));
                CHECK(s.status.hasMUCDestroy());
                CHECK(s.status.mucDestroy().reason() == "Moved");
                return true;
            } },
        { "subscribe with nick in another namespace",
            "<presence from='romeo@example.net' type='subscribe'><nick xmlns='urn:other'>R</nick>"
            "<show>away</show></presence>",
            [](const Seen &s, QString *why) {
                // A subscription type is reported by its own signal and not as a presence too. The
                // nick is in a foreign namespace and show is no message text, so both strings stay
                // empty.
                CHECK(s.presences == 0 && s.subscriptions == 1);
                CHECK(s.subType == "subscribe" && s.nick.isEmpty() && s.text.isEmpty());
                return true;
            } },
        { "subscribe with nick and text",
            "<presence from='romeo@example.net' type='subscribe'>"
            "<nick "
            "xmlns='http://jabber.org/protocol/nick'>Romeo</nick><status>Hi</status></presence>",
            [](const Seen &s, QString *why) {
                CHECK(s.from.full() == "romeo@example.net");
                CHECK(s.nick == "Romeo" && s.text == "Hi");
                return true;
            } },
        { "unsubscribed", "<presence from='romeo@example.net' type='unsubscribed'/>",
            [](const Seen &s, QString *why) {
                CHECK(s.subscriptions == 1 && s.subType == "unsubscribed");
                return true;
            } },
        // Every item is rewritten to the sender: a request can add only its sender.
        { "roster subscription synchronisation",
            "<presence from='agent@partner.example/x' type='subscribe'>"
            "<nick xmlns='http://jabber.org/protocol/nick'>Agent</nick>"
            "<x xmlns='http://www.tovi.im/protocol/roster-subsync'>"
            "<item jid='romeo@example.net' subscription='none'><group>Work</group></item>"
            "<item jid='tybalt@example.net' subscription='both'/>"
            "<item jid='nurse@example.net'/>"
            "</x></presence>",
            [](const Seen &s, QString *why) {
                // The synchronisation signal replaces the subscription signal; a stanza must not
                // cause both.
                CHECK(s.subscriptions == 0 && s.subsyncs == 1);
                CHECK(s.from.full() == "agent@partner.example/x" && s.nick == "Agent");
                // Three items come in and two remain: the nurse's item has no subscription
                // attribute and is dropped, while 'none' and 'both' are kept.
                CHECK(s.roster.count() == 2);
                // Items get the sender's address without its resource, while the reported sender
                // above keeps "/x".
                CHECK(s.roster[0].jid().full() == "agent@partner.example");
                CHECK(s.roster[1].jid().full() == "agent@partner.example");
                // Only the address is replaced: the group still comes from the item as it was
                // sent.
                CHECK(s.roster[0].groups() == QStringList { "Work" });
                CHECK(s.roster[0].isPush());
                return true;
            } },
        { "synchronisation element not first is a plain subscription",
            "<presence from='agent@partner.example' type='subscribe'><x xmlns='urn:other'/>"
            "<x xmlns='http://www.tovi.im/protocol/roster-subsync'>"
            "<item jid='romeo@example.net' subscription='none'/></x></presence>",
            [](const Seen &s, QString *why) {
                // The foreign x element stands first, so the synchronisation element behind it has
                // no effect and its item is not reported.
                CHECK(s.subscriptions == 1 && s.subsyncs == 0);
                return true;
            } },
        { "without sender", "<presence><show>xa</show></presence>",
            [](const Seen &s, QString *why) {
                // A missing sender is passed on as an empty address, and the rest of the presence
                // is still read.
                CHECK(s.presences == 1 && s.from.isEmpty() && s.status.show() == "xa");
                return true;
            } },
    };
    return r;
}

} // namespace

// Writing and reading are both driven by tables: the _data slots add one test per row, and the
// slot of the same name runs it on a fresh client and stream.
class tst_JT_Presence : public QObject
{
    Q_OBJECT
private slots:
    void write_data();
    void write();
    void read_data();
    void read();
    void readOnlyPresence();
};

void tst_JT_Presence::write_data()
{
    // Only the index passes through Qt Test's table. The rows hold std::function members, and the
    // slot can fetch the row itself from the same static vector.
    QTest::addColumn<int>("row");
    for (size_t i = 0; i < writeRows().size(); ++i)
        QTest::newRow(writeRows()[i].name) << int(i);
}

void tst_JT_Presence::write()
{
    QFETCH(int, row);
    const WriteRow &r = writeRows()[row];
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_Presence(c.rootTask());
    // The spy is connected before the task starts, because finished is emitted inside go() and its
    // count is checked right after.
    QSignalSpy finished(t, &Task::finished);
    r.make(t);
    t->go(false);
    QCOMPARE(finished.count(), 1);
    // Holds for the row that sends nothing as well: holding back a stanza is not a failure of the
    // task.
    QVERIFY(t->success());
    if (r.sent.isEmpty())
        QVERIFY(s.sent.isEmpty());
    else
        EXPECT_SENT(s, r.sent);
    // Empty in both cases: for a row with a stanza, EXPECT_SENT has already removed the one it
    // compared, and anything still waiting fails here.
    QVERIFY(s.sent.isEmpty());
    delete t;
}

void tst_JT_Presence::read_data()
{
    QTest::addColumn<int>("row");
    for (size_t i = 0; i < readRows().size(); ++i)
        QTest::newRow(readRows()[i].name) << int(i);
}

void tst_JT_Presence::read()
{
    QFETCH(int, row);
    const ReadRow &r = readRows()[row];
    Client c;
    // One hour ahead of UTC, which the delay rows count on; the other rows do not depend on it.
    c.setTimeZone("CET", 1);
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_PushPresence(c.rootTask());
    // Filled by reference from the three handlers below. It is new for each row, so the counters
    // start at zero.
    Seen seen;
    connect(t, &JT_PushPresence::presence, this, [&](const Jid &j, const Status &st) {
        ++seen.presences;
        seen.from = j;
        seen.status = st;
    });
    connect(t, &JT_PushPresence::subscription, this,
        [&](const Jid &j, const QString &type, const QString &nick, const QString &text) {
            ++seen.subscriptions;
            seen.from = j;
            seen.subType = type;
            seen.nick = nick;
            seen.text = text;
        });
    // All three signals are connected for every row, so a check can also notice a signal that
    // should have stayed silent.
    connect(t, &JT_PushPresence::rosterSubsync, this,
        [&](const Jid &j, const QString &nick, const Roster &ro) {
            ++seen.subsyncs;
            seen.from = j;
            seen.nick = nick;
            seen.roster = ro;
        });
    QVERIFY(s.inject(r.in));
    QString why;
    QVERIFY2(r.check(seen, &why), qPrintable(why));
    // Reading a presence sends nothing by itself; a subscription request in particular is reported
    // and not answered here.
    QVERIFY(s.sent.isEmpty());
    // Deleted before the slot ends, as the handlers refer to the local seen.
    delete t;
}

// The responder takes presence only: a message or an iq goes on to the others.
void tst_JT_Presence::readOnlyPresence()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_PushPresence(c.rootTask());
    // take() is called directly, so the answer is that of the responder alone.
    QVERIFY(!t->take(c.doc()->createElement("message")));
    QVERIFY(!t->take(c.doc()->createElement("iq")));
    // A bare element is enough: no sender, type or xmlns attribute is needed for a presence to be
    // taken.
    QVERIFY(t->take(c.doc()->createElement("presence")));
    delete t;
}

QTEST_GUILESS_MAIN(tst_JT_Presence)
#include "tst_jt_presence.moc"
