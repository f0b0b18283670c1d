// Chats and the sorting of incoming messages on one in-process API object.
// Account "A" (me@example.com) has a scripted stream: received stanzas go
// through the real client and account, and what the client writes is
// recorded. Its roster holds friend@example.com; it is in the room
// room@conf.example.com; its SMS service is sms.example.com. Account "B" has
// no stream, so its client is never active.
//
// Notifications are written one a line, "name value value ...", with the ids
// by kind counted from the case's start: ch1 is the case's first chat, c1 its
// first new contact, e1 its first new entry; the friend's records are
// "cFriend" and "eFriend", and the group of strangers is "NotInList".
#include <QtTest>

#include "account.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "twoaccounts.h"

namespace {

// Delivers what is already posted first, then runs one pass of the event loop for the rest. Tests
// call it before they read results or clear the recorders, so that work queued by one step does
// not show up in the next.
void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The notifications this area posts; the others (the XML of the stream, the
// rooms' own reports) are not looked at here.
const QStringList watched {
    "notify_rosterContactAdded",
    "notify_rosterEntryAdded",
    "notify_chatIncoming",
    "notify_chatEntryChanged",
    "notify_chatMessageReceived",
    "notify_chatError",
    "notify_chatContactTyping",
    "notify_chatAudibleReceived",
    "notify_smsReceived",
    "notify_smsSent",
    "notify_headlineNotificationMessageReceived",
    "notify_groupChatInvitationReceived",
    "notify_offlineMessageReceived",
    // where the sorter hands room traffic over
    "notify_groupChatMessageReceived",
    "notify_groupChatError",
};

// The client numbers what it sends; messages are compared without the id.
#define EXPECT_MESSAGE(xml)                                                                        \
    do {                                                                                           \
        if (!stream->sent.isEmpty() && stream->sent.first().tagName() == "message")                \
            stream->sent.first().removeAttribute("id");                                            \
        EXPECT_SENT(*stream, (xml));                                                               \
    } while (0)

// Bare addresses: rows that need a resource write it in their stanza, while lookups of the friend
// and the room go by these.
const QString friendJid = QStringLiteral("friend@example.com");
const QString room = QStringLiteral("room@conf.example.com");

} // namespace

// The cases share one API object, but init() and cleanup() run around each case and each row of
// sorter_data(), so a row starts with fresh accounts, the friend and the joined room. Stanzas go
// in through inject(); results come back as text lines from notes() and as XML in stream->sent.
class tst_Chat : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sorter_data();
    void sorter();
    void groupChatOfUnknownRoom();
    void strangerContactIsInNotInList();
    void chatFollowsSender();
    void typingNeedsComposingRequest();
    void sendingRequests();
    void sendingDroppedWhileInactive();
    void startChangeEnd();
    void audibleIqFromStranger();

private:
    // Reading empties the record, so a second call returns what came after the first.
    QStringList notes();
    QString value(const KpxArgument &arg) const;
    void inject(const QString &xml);

    KpxApi *api = nullptr;
    // The registry inside api, used to look at chats, entries and groups directly; it is taken
    // once and stays valid until api is deleted.
    KpxApi::Private *d = nullptr;
    // Created by init() for account A and deleted by cleanup(), after the account that uses it has
    // been removed.
    FakeStream *stream = nullptr;
    Account *a = nullptr;
    Account *b = nullptr;
    // The first id of each kind that the running case can be given. value() subtracts them, so
    // expected texts do not depend on how many ids earlier cases used up.
    int chatBase = 0, contactBase = 0, entryBase = 0;
    // Ids of the friend's records, read in init() after the roster push. They lie below the bases,
    // so value() gives them names of their own.
    int friendContact = -1, friendEntry = -1;
};

// Runs once before the first case. The reset drops what building the API object posted, and the
// roster is started before any account exists.
void tst_Chat::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    d = api->registry();
    FakeUi::reset();
    api->rosterStart();
    // Delay stamps are moved by this offset, in hours.
    api->setTimeZoneInfo("CET", 1);
    drain();
}

// The global pointer is cleared before the object goes, so that nothing reads it while the
// destructor runs.
void tst_Chat::cleanupTestCase()
{
    theApi = nullptr;
    delete api;
}

// Builds the state that the cases rely on, in dependent steps: accounts, SMS service, friend,
// room. Ids and recorders are taken or cleared last, so that nothing from the set-up counts as a
// result of the case.
void tst_Chat::init()
{
    const TwoAccounts t = TwoAccounts::start(api);
    a = t.a;
    b = t.b;
    stream = t.stream;
    // Feeds the account a discovery result by calling its slot by name. The feature in the last
    // list is what marks the address as the SMS service, which the comparison below confirms. A
    // renamed slot or changed signature makes invokeMethod return false and fails here.
    QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
        Q_ARG(QString, "sms.example.com"), Q_ARG(QString, "SMS"), Q_ARG(QVariantList, {}),
        Q_ARG(QVariantList, QVariantList { "tovi:sms" })));
    QCOMPARE(a->smsService().full(), QString("sms.example.com"));
    // A roster push as the server would send it, so the friend's entry and contact are made by the
    // normal path rather than by hand.
    inject("<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
           "<item jid='friend@example.com' name='Friend' subscription='both'/></query></iq>");
    // The lookup also proves that the push was handled; without an entry that has a contact, the
    // ids below could not be read.
    ContactEntry *e = d->findEntry(a, XMPP::Jid(friendJid), false);
    QVERIFY(e && e->contact);
    friendEntry = e->id;
    friendContact = e->contact->id;
    // The client joins the room, and the room's record follows.
    QVERIFY(a->client()->groupChatJoin("conf.example.com", "room", "me"));
    // The presence comes from the account's own nickname, "me", which is what completes the join.
    inject("<presence from='room@conf.example.com/me'/>");
    QVERIFY(d->findGroupChat(a, XMPP::Jid(room)));
    // Asking for an id uses it up, so the next one handed out is one higher. If nextChat() gives
    // 7, the base is 8 and the case's first chat, id 8, is shown as ch1.
    chatBase = KpxIds::nextChat() + 1;
    contactBase = KpxIds::nextContact() + 1;
    entryBase = KpxIds::nextEntry() + 1;
    // Drain before clearing: stanzas and notifications still queued by the set-up would otherwise
    // arrive after the clearing and be taken for the case's own.
    drain();
    stream->sent.clear();
    FakeUi::reset();
}

// Undoes a case in the reverse direction: chats, then accounts, then the stream, then what is left
// of the roster. The API object lives on, so a leftover here would change the counts and lookups
// of the next case.
void tst_Chat::cleanup()
{
    // Loops over a copy, because chatEnd() takes the chat out of d->chats.
    for (Chat *c : QList<Chat *>(d->chats))
        api->chatEnd(c->id);
    api->removeAccount("A");
    api->removeAccount("B");
    // Removing the accounts must take their rooms along; a room that stayed would be found by the
    // next case's lookup.
    QVERIFY(d->groupChats.isEmpty());
    // Deleted after account A is gone, since the account's client works on this stream.
    delete stream;
    stream = nullptr;
    // keys() returns a list of its own, so contacts can be removed from the map during the loop.
    // It covers the friend and the strangers a case brought in.
    for (int id : d->contactsById.keys())
        api->rosterContactRemove(id, false);
    // Only groups of type "User" go. The built-in ones stay for the whole run, among them the
    // group of strangers, which value() recognises by its id.
    for (const Group *g : QList<Group *>(d->groups)) {
        if (g->type == "User")
            api->rosterGroupRemove(g->id);
    }
    drain();
    FakeUi::reset();
}

// Passes one stanza to account A's stream and lets its effects run. A refused stanza fails the
// case with its XML as the message; QVERIFY2 returns from this helper, not from the case that
// called it.
void tst_Chat::inject(const QString &xml)
{
    QVERIFY2(stream->inject(xml), qPrintable(xml));
    drain();
}

// Turns one argument into a word of a note line. The name is looked at first, because ids are
// plain integers whose values differ from run to run; what no name claims is printed by its type.
QString tst_Chat::value(const KpxArgument &arg) const
{
    const QVariant &v = arg.value;
    // Ids become positions within the case: with base 8, id 9 gives "ch2". A negative id stays a
    // number, as in "chatEntryChanged ch1 -1", and an id from before the case is marked "old", so
    // it cannot be mistaken for a new record.
    auto label = [](const char *kind, int id, int base) {
        return id < 0   ? QString::number(id)
            : id < base ? QString("%1old%2").arg(kind).arg(id)
                        : QString("%1%2").arg(kind).arg(id - base + 1);
    };
    if (arg.name == "chat_id")
        return label("ch", v.toInt(), chatBase);
    if (arg.name == "contact_id")
        return v.toInt() == friendContact ? "cFriend" : label("c", v.toInt(), contactBase);
    if (arg.name == "entry_id")
        return v.toInt() == friendEntry ? "eFriend" : label("e", v.toInt(), entryBase);
    if (arg.name == "group_chat_id") {
        const GroupChat *gc = d->findGroupChat(a, XMPP::Jid(room));
        // The lookup can come back empty once the room is gone; the bare number is shown then.
        return gc && gc->id == v.toInt() ? "gcRoom" : QString::number(v.toInt());
    }
    // Id 1 is the group of strangers. That it has the right type and name is checked in
    // strangerContactIsInNotInList().
    if (arg.name == "group_id")
        return v.toInt() == 1 ? "NotInList" : QString::number(v.toInt());
    if (v.userType() == QMetaType::QVariantMap) {
        // Only what tells the records apart; the maps are the roster's.
        const QVariantMap m = v.toMap();
        // The address steps in only when the record has no "name" key at all. A key with an empty
        // name would show as "{name=}".
        return QString("{name=%1}").arg(m.value("name", m.value("address")).toString());
    }
    if (v.userType() == QMetaType::QVariantList) {
        QStringList parts;
        for (const QVariant &i : v.toList())
            parts << i.toString();
        // Lists such as a message's URLs are joined without spaces, so an empty one reads "[]" and
        // two read "[a,b]".
        return "[" + parts.join(',') + "]";
    }
    if (v.userType() == QMetaType::Bool)
        return v.toBool() ? "true" : "false";
    const QString s = v.toString();
    // Empty strings and strings with spaces get quotes, so that each argument stays visible in the
    // line: an empty nickname is '' and a body of two words is 'hi all'. Integers without a
    // special name also end here, as their digits.
    return s.isEmpty() ? "''" : s.contains(' ') ? "'" + s + "'" : s;
}

// Collects the watched notifications since the last reading as text lines, in the order they were
// posted. Tests also call it just to throw away the notes of a preparing step.
QStringList tst_Chat::notes()
{
    drain();
    QStringList out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (!watched.contains(m.method))
            continue;
        // The common prefix is cut off, so notify_chatIncoming starts its line as "chatIncoming".
        QStringList words { m.method.mid(QString("notify_").size()) };
        for (const KpxArgument &arg : KpxArgumentList::fromByteArray(m.args))
            words << value(arg);
        out << words.join(' ');
    }
    // Clears the whole record, including the notifications that were not watched.
    FakeUi::reset();
    return out;
}

// Each row is one stanza with the notes it must cause and the number of contacts it must add.
// Where a row needs an open chat, "before" opens it as ch1.
void tst_Chat::sorter_data()
{
    QTest::addColumn<QString>("before"); // a stanza received first, its notes not shown
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("newContacts");

    // Opens the friend's chat from the resource "home"; the rows using it then expect ch1 without
    // another chatIncoming.
    const QString openChat = "<message from='friend@example.com/home' type='chat' id='m0'>"
                             "<body>hi</body></message>";
    const QString states = "http://jabber.org/protocol/chatstates";

    QTest::newRow("typing: chat state composing")
        << openChat
        << QString("<message from='friend@example.com/home' type='chat'>"
                   "<composing xmlns='%1'/></message>")
               .arg(states)
        << QStringList { "chatContactTyping ch1 '' true" } << 0;
    QTest::newRow("typing: chat state paused")
        << openChat
        << QString("<message from='friend@example.com/home' type='chat'>"
                   "<paused xmlns='%1'/></message>")
               .arg(states)
        << QStringList { "chatContactTyping ch1 '' false" } << 0;
    // This one comes from "other" while the chat was opened from "home", so it also shows that
    // typing is matched to the chat by the bare address.
    QTest::newRow("typing: event without children is the cancel")
        << openChat
        << "<message from='friend@example.com/other'><x xmlns='jabber:x:event'><id>m9</id></x>"
           "</message>"
        << QStringList { "chatContactTyping ch1 '' false" } << 0;
    // Typing alone opens no chat, even for a contact in the roster; there is nothing to show it
    // in.
    QTest::newRow("typing: friend without a chat") << ""
                                                   << QString("<message from='friend@example.com/"
                                                              "home'><composing xmlns='%1'/>"
                                                              "</message>")
                                                          .arg(states)
                                                   << QStringList {} << 0;
    QTest::newRow("typing: stranger creates nothing")
        << ""
        << QString("<message from='nobody@example.net/x'><composing xmlns='%1'/></message>")
               .arg(states)
        << QStringList {} << 0;
    QTest::newRow("empty message")
        << ""
        << "<message from='friend@example.com/home' type='chat'/>" << QStringList {} << 0;
    // Without a body the message still counts, because it carries URLs. Both arrive in one list,
    // in the order of the stanza.
    QTest::newRow("URL only")
        << ""
        << "<message from='friend@example.com/home' type='chat'><x xmlns='jabber:x:oob'>"
           "<url>http://example.com/a</url></x><x xmlns='jabber:x:oob'>"
           "<url>http://example.com/b</url></x></message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatMessageReceived ch1 '' '' '' '' [http://example.com/a,http://example.com/b]" }
        << 0;
    // The last three values are credit, free and monthsms. A number that cannot be read gives 0,
    // here "zz" for free, while an element that is absent gives -1, here monthsms.
    QTest::newRow("SMS received from the service")
        << ""
        << "<message from='+3312345@sms.example.com'><body>x</body><x xmlns='tovi:sms'>"
           "<received>2026-12-24 10:00</received><body>hello</body><credit>12</credit>"
           "<free>zz</free></x></message>"
        << QStringList { "smsReceived A '2026-12-24 10:00' +3312345@sms.example.com hello 12 0 -1" }
        << 0;
    // With result 0 the text comes from the message itself, "failed", and not from the SMS
    // element. The missing totals are reported as 0, the missing credit and free as -1.
    QTest::newRow("SMS result 0: the message's body")
        << ""
        << "<message from='sms.example.com'><body>failed</body><x xmlns='tovi:sms'>"
           "<result>0</result><body>sms text</body><monthsms>4</monthsms></x></message>"
        << QStringList { "smsSent A 0 0 0 sms.example.com failed -1 -1 4" } << 0;
    // With result 1 the inner body is taken instead. The sender is reported without its resource
    // "gw".
    QTest::newRow("SMS result 1: the SMS body")
        << ""
        << "<message from='sms.example.com/gw'><body>ok</body><x xmlns='tovi:sms'>"
           "<result>1</result><body>sms text</body><totalsms>2</totalsms>"
           "<totalchars>170</totalchars><credit>3</credit><free>1</free></x></message>"
        << QStringList { "smsSent A 1 2 170 sms.example.com 'sms text' 3 1 -1" } << 0;
    // The sender's domain is not the configured service, so the whole SMS element is ignored: the
    // outer body is shown, and neither the inner body nor the credit of 999 appears.
    QTest::newRow("SMS element from another domain is an ordinary message")
        << ""
        << "<message from='sms@evil.example.net/x' type='chat'><body>pay me</body>"
           "<x xmlns='tovi:sms'><received>now</received><body>fake</body><credit>999</credit>"
           "</x></message>"
        << QStringList { "rosterContactAdded NotInList c1 {name=sms@evil.example.net}",
               "rosterEntryAdded c1 e1 {name=sms@evil.example.net}",
               "chatIncoming ch1 c1 e1 sms@evil.example.net/x",
               "chatMessageReceived ch1 '' '' 'pay me' '' []" }
        << 1;
    QTest::newRow("SMS element with neither received nor result")
        << ""
        << "<message from='friend@example.com/home' type='headline'><body>b</body>"
           "<x xmlns='tovi:sms'><credit>1</credit></x></message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatMessageReceived ch1 '' '' b '' []" }
        << 0;
    // The same placeholder stands twice, so one arg("i1") fills both the item's id and the end of
    // its URL.
    const QString item = "<item id='%1'><notification xmlns='http://www.tovi.example/protocol/"
                         "notifications'><channel>news</channel><item_url>http://x/%1</item_url>"
                         "<icon_url>http://x/i</icon_url></notification></item>";
    // Three items give two notifications: the middle one has a different payload and is passed
    // over. Nickname, subject and body belong to the message and are repeated with each item. The
    // sender is not in the roster, yet no contact is made.
    QTest::newRow("headline with two notification items")
        << ""
        << QString("<message from='pubsub.example.com' type='headline'><subject>S</subject>"
                   "<body>B</body><nick xmlns='http://jabber.org/protocol/nick'>N</nick>"
                   "<event xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'>%1"
                   "<item id='other'><entry xmlns='urn:other'/></item>%2</items></event>"
                   "</message>")
               .arg(item.arg("i1"), item.arg("i2"))
        << QStringList { "headlineNotificationMessageReceived A news http://x/i1 '' http://x/i N S "
                         "B "
                         "''",
               "headlineNotificationMessageReceived A news http://x/i2 '' http://x/i N S B ''" }
        << 0;
    // One message carries both, and only the audible is reported, in a chat opened for it. The
    // XHTML arrives as the serialised body element, hence the line breaks in the expected text.
    QTest::newRow("headline with an audible beats its items")
        << ""
        << QString("<message from='friend@example.com/home' type='headline' id='h1'>"
                   "<body>ding</body><x xmlns='tovi:audible'><resource>bell</resource></x>"
                   "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
                   "<body xmlns='http://www.w3.org/1999/xhtml'><p>ding</p></body></html>"
                   "<event xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'>%1"
                   "</items></event></message>")
               .arg(item.arg("i1"))
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatAudibleReceived ch1 bell ding '<body xmlns=\"http://www.w3.org/1999/xhtml\">\n"
               "<p>ding</p>\n</body>\n'" }
        << 0;
    // With nothing special inside, a headline is handled like a chat message and opens a chat.
    QTest::newRow("headline without items")
        << ""
        << "<message from='friend@example.com/home' type='headline'><body>news</body></message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatMessageReceived ch1 '' '' news '' []" }
        << 0;
    // The occupant's nickname is the resource of the sender, so "alice" is passed on and no chat
    // or contact is made for her.
    QTest::newRow("group chat of the joined room goes to the room")
        << ""
        << "<message from='room@conf.example.com/alice' type='groupchat'><body>hi all</body>"
           "</message>"
        << QStringList { "groupChatMessageReceived gcRoom alice 'hi all'" } << 0;
    QTest::newRow("error of the joined room goes to the room")
        << ""
        << "<message from='room@conf.example.com' type='error'><body>x</body>"
           "<error code='403' type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>members only</text></error></message>"
        << QStringList { "groupChatError gcRoom 403 'members only'" } << 0;
    // An error opens a chat if there is none, so that it has a place to be shown. The error's text
    // is reported, not the returned body "x".
    QTest::newRow("error of a chat")
        << ""
        << "<message from='friend@example.com/home' type='error' id='m5'><body>x</body>"
           "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>no such user</text></error>"
           "</message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatError ch1 'no such user'" }
        << 0;
    // A bounce without a body is not dropped as an empty message. It has no text element either,
    // so the reported text is empty.
    QTest::newRow("error bounce without the body")
        << ""
        << "<message from='friend@example.com' type='error' id='m6'><error type='cancel'>"
           "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com", "chatError ch1 ''" }
        << 0;
    // The room is the message's sender and the inviter comes from the invite element. The second
    // invite is ignored, and the password beside them goes with the first.
    QTest::newRow("invitation: the first counts")
        << ""
        << "<message from='party@conf.example.com'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<invite from='friend@example.com/home'><reason>come</reason></invite>"
           "<invite from='x@example.com/y'><reason>no</reason></invite>"
           "<password>secret</password></x></message>"
        << QStringList { "groupChatInvitationReceived A party@conf.example.com "
                         "friend@example.com/home come secret" }
        << 0;
    // The stamp is in UTC and is moved by the one hour set in initTestCase(), from 10:00 to 11:00.
    // The sender is given without its resource, and no chat is opened.
    QTest::newRow("offline, legacy delay")
        << ""
        << "<message from='friend@example.com/home' type='chat'><body>late</body>"
           "<x xmlns='jabber:x:delay' stamp='20261224T10:00:00'/></message>"
        << QStringList { "offlineMessageReceived A 'Thu Dec 24 11:00:00 2026' friend@example.com "
                         "'' '' late '' []" }
        << 0;
    // An offline message from a stranger adds no contact, unlike the same message received live.
    QTest::newRow("offline, modern delay")
        << ""
        << "<message from='nobody@example.net/x' type='chat'><body>late</body>"
           "<delay xmlns='urn:xmpp:delay' from='example.com' stamp='2026-12-24T10:00:00Z'/>"
           "</message>"
        << QStringList { "offlineMessageReceived A 'Thu Dec 24 11:00:00 2026' nobody@example.net "
                         "'' '' late '' []" }
        << 0;
    // The delay is decisive before the error type, so no chatError follows. The shift by one hour
    // crosses midnight, 23:30 on the 24th becoming 00:30 on the 25th, and the fraction of a second
    // is dropped.
    QTest::newRow("offline error is offline too")
        << ""
        << "<message from='friend@example.com/home' type='error'><body>late</body>"
           "<delay xmlns='urn:xmpp:delay' stamp='2026-12-24T23:30:00.123Z'/><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>"
        << QStringList { "offlineMessageReceived A 'Fri Dec 25 00:30:00 2026' friend@example.com "
                         "'' '' late '' []" }
        << 0;
    // Fixes the order of the values after the chat: nickname, subject, body, XHTML, URLs.
    QTest::newRow("chat from a roster entry")
        << ""
        << "<message from='friend@example.com/home' type='chat'><subject>s</subject>"
           "<body>hello</body><nick xmlns='http://jabber.org/protocol/nick'>Fr</nick></message>"
        << QStringList { "chatIncoming ch1 cFriend eFriend friend@example.com/home",
               "chatMessageReceived ch1 Fr s hello '' []" }
        << 0;
    // A missing sender is taken as the account's own server, here example.com, which is then
    // treated as a stranger and gets a contact.
    QTest::newRow("no sender: the server")
        << ""
        << "<message type='chat'><body>maintenance at noon</body></message>"
        << QStringList { "rosterContactAdded NotInList c1 {name=example.com}",
               "rosterEntryAdded c1 e1 {name=example.com}", "chatIncoming ch1 c1 e1 example.com",
               "chatMessageReceived ch1 '' '' 'maintenance at noon' '' []" }
        << 1;
    // The address is compared and shown in lower case. The order matters to the receiver: contact,
    // entry, chat and then message, each referring to the one before.
    QTest::newRow("chat from a stranger")
        << ""
        << "<message from='Nobody@Example.net/x' type='chat'><body>hello</body></message>"
        << QStringList { "rosterContactAdded NotInList c1 {name=nobody@example.net}",
               "rosterEntryAdded c1 e1 {name=nobody@example.net}",
               "chatIncoming ch1 c1 e1 nobody@example.net/x",
               "chatMessageReceived ch1 '' '' hello '' []" }
        << 1;
}

// Runs one row: the preparing stanza if there is one, then the stanza under test, whose notes must
// match exactly and in order. The registry is counted as well, so a record made without a
// notification is also noticed.
void tst_Chat::sorter()
{
    QFETCH(QString, before);
    QFETCH(QString, xml);
    QFETCH(QStringList, expected);
    QFETCH(int, newContacts);
    if (!before.isEmpty()) {
        inject(before);
        notes();
    }
    // Counted after the preparing stanza, so the chat it opened is not part of the difference.
    const int contacts = d->contactsById.size();
    const int chats = d->chats.size();
    inject(xml);
    const QStringList got = notes();
    // Prints the complete list, since the comparison below reports only where the two lists first
    // differ.
    if (got != expected)
        qWarning().noquote() << "got:\n  " + got.join("\n  ");
    QCOMPARE(got, expected);
    QCOMPARE(d->contactsById.size() - contacts, newContacts);
    // Only a chat's first message makes a chat.
    const bool incoming = !expected.filter(QRegularExpression("^chatIncoming ")).isEmpty();
    QCOMPARE(d->chats.size() - chats, incoming ? 1 : 0);
}

// The client passes on only messages of rooms it is in, and those have a
// record; should one come without, it is a chat with the occupant.
void tst_Chat::groupChatOfUnknownRoom()
{
    // Built by hand and given straight to the handler, past the client, which would hold back a
    // message of a room it has not joined.
    XMPP::Message m(XMPP::Jid("me@example.com/r"));
    m.setFrom(XMPP::Jid("other@conf.example.com/bob"));
    m.setType("groupchat");
    m.setBody("psst");
    api->client_messageReceived(a, m);
    QCOMPARE(notes(),
        (QStringList { "rosterContactAdded NotInList c1 {name=other@conf.example.com}",
            "rosterEntryAdded c1 e1 {name=other@conf.example.com}",
            "chatIncoming ch1 c1 e1 other@conf.example.com/bob",
            "chatMessageReceived ch1 '' '' psst '' []" }));
}

// Looks at the records behind the notes: the contact carries the bare address as its name and sits
// in the strangers' group, while the entry itself has no name, no groups and no subscription.
void tst_Chat::strangerContactIsInNotInList()
{
    inject("<message from='nobody@example.net/x' type='chat'><body>hello</body></message>");
    ContactEntry *e = d->findEntry(a, XMPP::Jid("nobody@example.net"), false);
    QVERIFY(e && e->contact);
    QCOMPARE(e->contact->name, QString("nobody@example.net"));
    QCOMPARE(e->contact->groups.size(), 1);
    QCOMPARE(e->contact->groups.first()->type, QString("NotInList"));
    QCOMPARE(e->contact->groups.first()->name, QString("Not In List"));
    QVERIFY(e->contact->groups.first()->contacts.contains(e->contact));
    QCOMPARE(e->subscription, QString("none"));
    QVERIFY(e->name.isEmpty());
    QVERIFY(e->groups.isEmpty());
    // Being in the registry does not make it a roster contact; this is the line between strangers
    // and people the user added.
    QVERIFY(!KpxApi::isRosterContact(e->contact));
    // Nothing about the stranger went to the server.
    QVERIFY(stream->sent.isEmpty());
    // A second message reuses everything.
    inject("<message from='nobody@example.net/y' type='chat'><body>again</body></message>");
    // Covers both messages, as nothing was read in between. The second comes from another resource
    // and still lands in ch1, without new records.
    QCOMPARE(notes(),
        (QStringList { "rosterContactAdded NotInList c1 {name=nobody@example.net}",
            "rosterEntryAdded c1 e1 {name=nobody@example.net}",
            "chatIncoming ch1 c1 e1 nobody@example.net/x",
            "chatMessageReceived ch1 '' '' hello '' []",
            "chatMessageReceived ch1 '' '' again '' []" }));
}

// Replies go to the resource that wrote last; a chat that went through
// another entry of the contact moves to the sender's entry.
void tst_Chat::chatFollowsSender()
{
    inject("<message from='friend@example.com/home' type='chat'><body>1</body></message>");
    inject("<message from='friend@example.com/work' type='chat'><body>2</body></message>");
    QCOMPARE(d->chats.size(), 1);
    QCOMPARE(d->chats.first()->jid.full(), QString("friend@example.com/work"));
    // The friend's second address, on account B, joins the same contact.
    const int other = api->rosterEntryAdd(friendContact, "B", "friend@example.org", "", "", -1);
    QVERIFY(other >= 0);
    // Opens a second chat of the same contact, this time through B. Ending the older one leaves
    // just the chat whose entry is on the other account.
    const QVariantMap started = api->chatStart(friendContact, other);
    QCOMPARE(started.value("address").toString(), QString("friend@example.org"));
    api->chatEnd(d->chats.first()->id);
    notes();
    // The contact's remaining chat goes through B; a message on A moves it back.
    inject("<message from='friend@example.com/home' type='chat'><body>3</body></message>");
    // The id is put through value() so that it has the same form as in the notes. There is no
    // chatIncoming, because the remaining chat is taken over rather than a new one opened.
    QCOMPARE(notes(),
        (QStringList { QString("chatEntryChanged %1 eFriend")
                           .arg(value(KpxArgument("chat_id", started.value("chat_id").toInt()))),
            QString("chatMessageReceived %1 '' '' 3 '' []")
                .arg(value(KpxArgument("chat_id", started.value("chat_id").toInt()))) }));
    QCOMPARE(d->chats.size(), 1);
    QCOMPARE(d->chats.first()->jid.full(), QString("friend@example.com/home"));
}

// Walks through the conditions one at a time: no message yet, a message without the request, then
// one with it. Typing is sent only after the last, and refers to that message's id, m1.
void tst_Chat::typingNeedsComposingRequest()
{
    const int chat = api->chatStart(friendContact, friendEntry).value("chat_id").toInt();
    api->chatUserTyping(chat, true);
    QVERIFY(stream->sent.isEmpty());
    // A message without the request does not open the gate either.
    inject("<message from='friend@example.com/home' type='chat' id='n1'><body>a</body></message>");
    api->chatUserTyping(chat, true);
    QVERIFY(stream->sent.isEmpty());
    inject("<message from='friend@example.com/home' type='chat' id='m1'><body>b</body>"
           "<x xmlns='jabber:x:event'><composing/></x></message>");
    api->chatUserTyping(chat, true);
    EXPECT_MESSAGE("<message to='friend@example.com/home' type='chat'><x xmlns='jabber:x:event'>"
                   "<id>m1</id><composing/></x></message>");
    // The cancel is the same event with the id but without the composing element.
    api->chatUserTyping(chat, false);
    EXPECT_MESSAGE("<message to='friend@example.com/home' type='chat'><x xmlns='jabber:x:event'>"
                   "<id>m1</id></x></message>");
    // The expected stanzas have been taken off the list, so an extra one would be left here.
    QVERIFY(stream->sent.isEmpty());
}

void tst_Chat::sendingRequests()
{
    const QVariantMap started = api->chatStart(friendContact, friendEntry);
    QCOMPARE(started.value("address").toString(), friendJid);
    const int chat = started.value("chat_id").toInt();
    // The text is escaped for XML, and a request for composing events is added to it. The XHTML
    // and the URL handed in do not appear in the expected stanza.
    api->chatMessageSend(chat, "hello <you>", "<body><b>x</b></body>", { "http://example.com/" });
    EXPECT_MESSAGE("<message to='friend@example.com' type='chat'><body>hello &lt;you&gt;</body>"
                   "<x xmlns='jabber:x:event'><composing/></x></message>");
    // Without a resource that announces audibles, the audible goes in a
    // message (the client writes no XHTML bodies).
    api->chatAudibleSend(
        chat, "bell", "ding", "<body xmlns='http://www.w3.org/1999/xhtml'><p>ding</p></body>");
    EXPECT_MESSAGE("<message to='friend@example.com' type='headline'><body>ding</body>"
                   "<x xmlns='tovi:audible'><resource>bell</resource></x></message>");
    // Returns the audible to its sender as an error with the readable reason. The last argument is
    // not well-formed XML and leaves no trace in the stanza.
    api->chatSendInvalidAudibleError(chat, "cannot play", "bell", "ding", "not <xml");
    EXPECT_MESSAGE("<message to='friend@example.com' type='error'><body>ding</body>"
                   "<error type='modify' code='400'>"
                   "<bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                   "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>cannot play</text></error>"
                   "<x xmlns='tovi:audible'><resource>bell</resource></x></message>");
    // Setting a topic writes nothing to the stream and posts none of the watched notifications.
    api->chatTopicSet(chat, "topic");
    QVERIFY(stream->sent.isEmpty());
    QVERIFY(notes().isEmpty());
}

void tst_Chat::sendingDroppedWhileInactive()
{
    // B's client has a stream but was never started, so it is not active.
    FakeStream streamB;
    streamB.attach(b->client(), XMPP::Jid("me@example.org/r"));
    const int entryB = api->rosterEntryAdd(friendContact, "B", "friend@example.org", "", "", -1);
    // Drops what adding the entry may have written, so that the check at the end concerns the
    // sending calls alone.
    streamB.sent.clear();
    const int chatB = api->chatStart(friendContact, entryB).value("chat_id").toInt();
    // A chat whose entry is unknown sends nothing either.
    const QVariantMap noEntry = api->chatStart(friendContact, 99999);
    // The chat is made even though its entry is unknown; it just has no address to send to.
    QCOMPARE(noEntry.value("address").toString(), QString());
    Chat *c = d->findChat(chatB);
    QVERIFY(c);
    // Opens the typing gate by hand. Without this, typing would be dropped for lack of a request,
    // and the test would not show that inactivity stops it.
    c->lastMessageId = "m1";
    c->composingRequested = true;
    // Three ways of having nowhere to send: an inactive account, a chat without an entry, and a
    // chat id that does not exist.
    for (int chat : { chatB, noEntry.value("chat_id").toInt(), 99999 }) {
        api->chatMessageSend(chat, "x", "", {});
        api->chatUserTyping(chat, true);
        api->chatAudibleSend(chat, "bell", "ding", "");
        api->chatSendInvalidAudibleError(chat, "e", "bell", "", "");
    }
    drain();
    QVERIFY(streamB.sent.isEmpty());
    QVERIFY(stream->sent.isEmpty());
    // An unknown contact yields an empty map and no chat, in contrast to the unknown entry above.
    QVERIFY(api->chatStart(99999, friendEntry).isEmpty());
    // Filtered by "chat", since adding B's entry posts a roster notification of its own.
    QVERIFY(notes().filter("chat").isEmpty());
    // The stream is a local object and goes at the end of this function, before cleanup() removes
    // account B, so the client has to let go of it first.
    b->client()->close();
}

void tst_Chat::startChangeEnd()
{
    const int entryB = api->rosterEntryAdd(friendContact, "B", "friend@example.org", "", "", -1);
    notes();
    const QVariantMap first = api->chatStart(friendContact, friendEntry);
    const QVariantMap second = api->chatStart(friendContact, friendEntry);
    const int chat = first.value("chat_id").toInt();
    // Starting twice with the same entry opens two chats; chatStart() does not look for an
    // existing one.
    QCOMPARE(second.value("chat_id").toInt(), chat + 1);
    api->chatChangeEntry(chat, friendEntry); // its own entry: nothing
    api->chatChangeEntry(chat, entryB);
    QCOMPARE(d->findChat(chat)->jid.full(), QString("friend@example.org"));
    QCOMPARE(notes(), QStringList { "chatEntryChanged ch1 e1" });
    // An entry of another contact: nothing.
    inject("<message from='nobody@example.net/x' type='chat'><body>hello</body></message>");
    notes();
    // The chat keeps its entry here, because the stranger's entry belongs to a different contact.
    api->chatChangeEntry(chat, d->findEntry(a, XMPP::Jid("nobody@example.net"), false)->id);
    // An entry id that does not exist is treated differently: the chat loses its entry and
    // address, reported as -1. The single note below covers these two calls and the one for the
    // unknown chat.
    api->chatChangeEntry(chat, 99999);
    QCOMPARE(d->findChat(chat)->jid.full(), QString());
    api->chatChangeEntry(99999, friendEntry);
    QCOMPARE(notes(), QStringList { "chatEntryChanged ch1 -1" });
    // Ended chats are gone; the next message of the stranger opens a new one.
    const int strangerChat = d->findChat(a, XMPP::Jid("nobody@example.net"), false)->id;
    api->chatEnd(strangerChat);
    // Ending a chat that is already gone has no effect.
    api->chatEnd(strangerChat);
    QVERIFY(!d->findChat(strangerChat));
    inject("<message from='nobody@example.net/x' type='chat'><body>again</body></message>");
    const QStringList got = notes();
    QCOMPARE(got.size(), 2);
    // ch4, because ch1 and ch2 were started above and ch3 was the stranger's first chat. The
    // stranger is e2, as B's entry was e1. Two notes in total mean that contact and entry were
    // reused.
    QVERIFY(got.first().startsWith("chatIncoming ch4 c1 e2 "));
}

// An audible iq from outside the roster is shown in a chat of a new
// contact and confirmed to the sender.
void tst_Chat::audibleIqFromStranger()
{
    // The request holds only the resource, so text and XHTML are reported as empty.
    inject("<iq type='set' from='nobody@example.net/x' id='a1'>"
           "<query xmlns='tovi:audible'><resource>bell</resource></query></iq>");
    QCOMPARE(notes(),
        (QStringList { "rosterContactAdded NotInList c1 {name=nobody@example.net}",
            "rosterEntryAdded c1 e1 {name=nobody@example.net}",
            "chatIncoming ch1 c1 e1 nobody@example.net/x", "chatAudibleReceived ch1 bell '' ''" }));
    // The macro strips ids from messages only, so for this iq the id is compared: the answer must
    // repeat a1 for the sender to match it.
    EXPECT_MESSAGE(
        "<iq type='result' to='nobody@example.net/x' id='a1'><query xmlns='tovi:audible'/></iq>");
}

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Chat)
#include "tst_chat.moc"
