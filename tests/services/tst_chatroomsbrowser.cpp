// The chat-room browser over the scripted stream: the list of a host, one
// information request per room, and the information map built from the
// answer's identity, features and room-information form.
#include <QSignalSpy>
#include <QTest>

#include "chatroomsbrowser.h"
#include "client.h"
#include "fakestream.h"

using namespace XMPP;

namespace {

// Plays both ends of a service discovery exchange in one process: a fetch call puts a request on
// the fake stream, takeSent() takes it off, and inject() feeds back a hand-written reply carrying
// the request's id. Results are read from signal spies, because the fetch calls report through
// signals. Each test builds its own stream, client and browser in that order, since the browser
// needs the root task of the client attached to the stream. The room information test runs once
// per data row and compares the whole map, value types included.
const char *Own = "juliet@example.com/balcony";

// The id has to be the one taken from the request, because an XMPP reply is matched to its request
// by id. The body is pasted in unescaped, so it may hold several elements, or be empty to give a
// query without children.
QString infoResult(const QString &from, const QString &id, const QString &body)
{
    return "<iq type='result' from='" + from + "' id='" + id
        + "'><query xmlns='http://jabber.org/protocol/disco#info'>" + body + "</query></iq>";
}

} // namespace

class tst_ChatRoomsBrowser : public QObject
{
    Q_OBJECT
private slots:
    void listThenInfoPerRoom();
    void emptyAndFailedLists();
    // Qt Test pairs this with info() by the _data suffix; renaming one without the other leaves
    // QFETCH without its columns.
    void info_data();
    void info();
};

void tst_ChatRoomsBrowser::listThenInfoPerRoom()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ChatRoomsBrowser b(c.rootTask());
    QSignalSpy lists(&b, &ChatRoomsBrowser::chatRoomsListReceived);
    QSignalSpy infos(&b, &ChatRoomsBrowser::chatRoomInfoReceived);

    b.fetchChatRoomsListOnHost("conference.example.com");
    // The request is taken before a reply is written, since the reply needs its id. Taking it also
    // empties the queue, so the next takeSent() yields what the list answer sets off.
    const QDomElement req = s.takeSent();
    QCOMPARE(req.attribute("to"), QString("conference.example.com"));
    QCOMPARE(req.firstChildElement("query").namespaceURI(),
        QString("http://jabber.org/protocol/disco#items"));
    QVERIFY(!req.firstChildElement("query").hasAttribute("node"));
    // The first item names another domain: that is the host reported.
    QVERIFY(s.inject("<iq type='result' from='conference.example.com' id='" + req.attribute("id")
        + "'><query xmlns='http://jabber.org/protocol/disco#items'>"
          "<item jid='hall@rooms.example.org' name='Hall'/>"
          "<item jid='attic@conference.example.com'/></query></iq>"));
    QCOMPARE(lists.count(), 1);
    QCOMPARE(lists[0][0].toString(), QString("rooms.example.org"));
    const QVariantList rooms = lists[0][1].toList();
    QCOMPARE(rooms.size(), 2);
    QCOMPARE(rooms[0].toMap(),
        (QVariantMap { { "name", "Hall" }, { "jid", "hall@rooms.example.org" } }));
    // An item without a name still gets the "name" key, with an empty string; leaving the key out
    // would make the maps differ.
    QCOMPARE(rooms[1].toMap(),
        (QVariantMap { { "name", "" }, { "jid", "attic@conference.example.com" } }));

    // Nothing is fetched between the list answer and here: the browser sends these requests by
    // itself, in the order of the items, hall first and attic second.
    const QDomElement hall = s.takeSent();
    const QDomElement attic = s.takeSent();
    QCOMPARE(hall.attribute("to"), QString("hall@rooms.example.org"));
    QCOMPARE(attic.attribute("to"), QString("attic@conference.example.com"));
    QCOMPARE(hall.firstChildElement("query").namespaceURI(),
        QString("http://jabber.org/protocol/disco#info"));
    // Two items gave two requests, and nothing further is waiting.
    QVERIFY(s.sent.isEmpty());

    // Answers are reported as they come; a failed one is not reported.
    QVERIFY(s.inject("<iq type='error' from='hall@rooms.example.org' id='" + hall.attribute("id")
        + "'><error type='cancel'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QVERIFY(s.inject(infoResult("attic@conference.example.com", attic.attribute("id"),
        "<identity category='conference' type='text' name='Attic'/>")));
    // Two answers came in but only one signal went out. The error was injected first, so finding
    // the attic at index 0 shows that a failed room does not hold up the next one.
    QCOMPARE(infos.count(), 1);
    QCOMPARE(infos[0][0].toString(), QString("attic@conference.example.com"));
    QCOMPARE(infos[0][1].toMap().value("name").toString(), QString("Attic"));
}

// Sets an empty list apart from a failed one: an empty result is still reported, with an empty
// host and no rooms, while an error emits no list signal.
void tst_ChatRoomsBrowser::emptyAndFailedLists()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ChatRoomsBrowser b(c.rootTask());
    QSignalSpy lists(&b, &ChatRoomsBrowser::chatRoomsListReceived);
    b.fetchChatRoomsListOnHost("conference.example.com");
    // takeSent() runs while the argument is being built, so the request is off the queue and its
    // id known before inject() starts.
    QVERIFY(s.inject("<iq type='result' from='conference.example.com' id='"
        + s.takeSent().attribute("id")
        + "'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>"));
    QCOMPARE(lists.count(), 1);
    QCOMPARE(lists[0][0].toString(), QString()); // no items: no host
    QCOMPARE(lists[0][1].toList(), QVariantList());

    b.fetchChatRoomsListOnHost("nowhere.example.com");
    QVERIFY(
        s.inject("<iq type='error' from='nowhere.example.com' id='" + s.takeSent().attribute("id")
            + "'><error type='cancel'><remote-server-not-found "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    // The spy is not cleared between the two fetches, so a count still at 1 means the error added
    // nothing to the signal of the empty list.
    QCOMPARE(lists.count(), 1);
    // Both list requests were taken above; an empty queue therefore shows that neither answer led
    // to a room information request.
    QVERIFY(s.sent.isEmpty());
}

void tst_ChatRoomsBrowser::info_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QVariantMap>("expected");
    // The %1 is filled in per row with further fields. FORM_TYPE is hidden, yet it is expected in
    // the map like an ordinary field.
    const QString form = "<x xmlns='jabber:x:data' type='result'>"
                         "<field var='FORM_TYPE' type='hidden'><value>"
                         "http://jabber.org/protocol/muc#roominfo</value></field>%1</x>";
    const QVariantMap plain { { "name", "Hall" }, { "jid", "hall@conference.example.com" },
        { "category", "conference" }, { "type", "text" },
        { "features", QVariantList { "http://jabber.org/protocol/muc", "muc_public" } } };
    const QString identity = "<identity category='conference' type='text' name='Hall'/>"
                             "<feature var='http://jabber.org/protocol/muc'/>"
                             "<feature var='muc_public'/>";

    // The # of a field name becomes an underscore in the key, as in muc#roominfo_occupants to
    // muc_roominfo_occupants, but the # inside the FORM_TYPE value stays.
    QVariantMap withForm = plain;
    withForm.insert("FORM_TYPE", "http://jabber.org/protocol/muc#roominfo");
    // The text "7" is expected as the integer 7, while "Seven and a half" does not parse as a
    // number and stays text.
    withForm.insert("muc_roominfo_occupants", 7);
    withForm.insert("muc_roominfo_description", "Seven and a half");
    // A field without a value element is kept with an empty string and not dropped.
    withForm.insert("muc_roominfo_subject", "");
    QTest::newRow("form fields: integers, texts, no value") << identity
            + form.arg("<field var='muc#roominfo_occupants'><value>7</value></field>"
                       "<field var='muc#roominfo_description'><value>Seven and a half</value>"
                       "</field><field var='muc#roominfo_subject'/>")
                                                            << withForm;

    // The five fixed keys are there even when the answer holds nothing, so a reader of the map
    // need not test for them; features is then an empty list.
    QVariantMap noIdentity { { "name", "" }, { "jid", "hall@conference.example.com" },
        { "category", "" }, { "type", "" }, { "features", QVariantList() } };
    QTest::newRow("no identity") << QString() << noIdentity;

    QVariantMap firstFormOnly = noIdentity;
    firstFormOnly.insert("a", -3);
    // Field z is left out because its form has another namespace, and b because its form is the
    // second one; only a remains, with its sign kept in the integer -3.
    QTest::newRow("only the first data form")
        << "<x xmlns='urn:other'><field var='z'><value>1</value></field></x>"
           "<x xmlns='jabber:x:data' type='result'><field var='a'><value>-3</value></field></x>"
           "<x xmlns='jabber:x:data' type='result'><field var='b'><value>2</value></field></x>"
        << firstFormOnly;

    QVariantMap replaced = noIdentity;
    replaced.insert("name", 12);
    // Form fields go in after the fixed keys, so a field called name overwrites the identity's
    // "Hall" with the integer 12 and changes the type of the value too.
    QTest::newRow("a field replaces a fixed key")
        << "<identity category='conference' type='text' name='Hall'/>"
           "<x xmlns='jabber:x:data' type='result'><field var='name'><value>12</value></field>"
           "</x>"
        << QVariantMap { { "name", 12 }, { "jid", "hall@conference.example.com" },
               { "category", "conference" }, { "type", "text" }, { "features", QVariantList() } };
}

void tst_ChatRoomsBrowser::info()
{
    QFETCH(QString, body);
    QFETCH(QVariantMap, expected);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ChatRoomsBrowser b(c.rootTask());
    QSignalSpy infos(&b, &ChatRoomsBrowser::chatRoomInfoReceived);
    // A room can be asked about directly, without fetching a list first.
    b.fetchChatRoomInfo("hall@conference.example.com");
    const QDomElement req = s.takeSent();
    QCOMPARE(req.attribute("to"), QString("hall@conference.example.com"));
    QVERIFY(!req.firstChildElement("query").hasAttribute("node"));
    QVERIFY(!req.firstChildElement("query").hasChildNodes());
    QVERIFY(s.inject(infoResult("hall@conference.example.com", req.attribute("id"), body)));
    QCOMPARE(infos.count(), 1);
    QCOMPARE(infos[0][0].toString(), QString("hall@conference.example.com"));
    const QVariantMap got = infos[0][1].toMap();
    // The loop below walks the expected keys only, so an extra key would slip past it; this
    // comparison catches that. QVariantMap keeps its keys sorted, so the order of insertion does
    // not matter.
    QCOMPARE(got.keys(), expected.keys());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        // The types are compared on their own because QVariant's equality may convert between
        // types, which could let the text "7" pass for the integer 7.
        QCOMPARE(got.value(it.key()).userType(), it.value().userType());
        QCOMPARE(got.value(it.key()), it.value());
    }
}

QTEST_GUILESS_MAIN(tst_ChatRoomsBrowser)
#include "tst_chatroomsbrowser.moc"
