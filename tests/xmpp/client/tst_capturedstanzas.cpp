// Messages, presences and vCards as a real client (slixmpp) sends them and a
// real server (Prosody) delivers them, decoded by our value codecs.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "message.h"
#include "muc.h"
#include "testbed.h"
#include "teststream.h"
#include "vcard.h"
#include "xmppns.h"

using namespace XMPP;

// One capture run serves all tests: initTestCase() starts the server, has two clients talk over it
// and loads what they received. Each test then filters by receiver and kind, decodes the stanzas
// and picks the one it wants by its content. A loop over stanzas that found none would pass
// silently, so the tests end in a flag check or a QFAIL.
class tst_CapturedStanzas : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void chatWithExtensions();
    void typingNotices();
    void languagesAndSubject();
    void providerExtensions();
    void errorMessage();
    void groupChat();
    void presences();
    void vcard();

private:
    QList<QString> stanzas(const QString &who, const QString &kind) const;
    Message message(const QString &xml, int tzOffset = 0);

    // Owned by this object from initTestCase() to cleanupTestCase(). It stays null if the setup
    // ends before the server is made.
    testbed::Peer *server = nullptr;
    QTemporaryDir dir;
    // Objects with the fields "who", "kind" and "xml", in the order captured. Filled once and only
    // read afterwards.
    QJsonArray captured;
    // Decoded stanzas are built in this stream's document, so it is a member that outlasts each
    // test's messages.
    TestStream stream;
};

// A failed check here makes QtTest skip the tests, so none of them has to handle an absent
// capture.
void tst_CapturedStanzas::initTestCase()
{
    TESTBED_REQUIRE_NETNS();
    server = new testbed::Peer({ "prosody", "--muc", "--modules", "vcard,offline" });
    QVERIFY(server->ok());
    const QString out = dir.filePath("captured.json");
    // The port and the room service's address are asked of the running server, so the capture
    // cannot be started before it.
    const QJsonObject r = testbed::run(
        { "capture", "--port", QString::number(server->port()), "--muc", server->str("muc"),
            "--alice", "alice:alice-secret", "--bob", "bob:bob-secret", "--out", out });
    // The tool reports the file it wrote. Anything but the path asked for counts as a failed
    // capture, before an attempt to read it.
    QVERIFY2(r.value("file").toString() == out, "capture failed");
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    captured = QJsonDocument::fromJson(f.readAll()).array();
    // Contents that are not a JSON array read as an empty one, so this also catches a damaged
    // file.
    QVERIFY(captured.count() >= 12);
}

// Runs after a failed setup too; deleting a null pointer does nothing.
void tst_CapturedStanzas::cleanupTestCase()
{
    delete server;
}

// Keeps the order of capture. Nothing matching gives an empty list, not an error.
QList<QString> tst_CapturedStanzas::stanzas(const QString &who, const QString &kind) const
{
    QList<QString> out;
    for (const QJsonValue &v : captured) {
        const QJsonObject o = v.toObject();
        if (o.value("who").toString() == who && o.value("kind").toString() == kind)
            out += o.value("xml").toString();
    }
    return out;
}

// A stanza that cannot be decoded only causes a warning, and the message is returned as it stands.
// The caller's own comparisons are what fail then.
Message tst_CapturedStanzas::message(const QString &xml, int tzOffset)
{
    Message m;
    const Stanza s = stream.received(xml);
    if (!m.fromStanza(s, tzOffset))
        qWarning("not a message: %s", qPrintable(xml));
    return m;
}

void tst_CapturedStanzas::chatWithExtensions()
{
    Message m;
    // Nothing breaks off the search, so the last match is used. Without a match the message stays
    // empty and the body comparison below fails first.
    for (const QString &xml : stanzas("bob", "message")) {
        Message c = message(xml, 2);
        if (c.body() == "Hello Bob")
            m = c;
    }
    QCOMPARE(m.body(), QString("Hello Bob"));
    QCOMPARE(m.type(), QString("chat"));
    QCOMPARE(m.from().full(), QString("alice@localhost/capture"));
    QCOMPARE(m.to().full(), QString("bob@localhost/capture"));
    QVERIFY(!m.id().isEmpty());
    QCOMPARE(m.thread(), QString("thread-1"));
    // Compared as ints so that a failure prints both numbers.
    QCOMPARE(int(m.chatState()), int(StateActive));
    QCOMPARE(m.nick(), QString("Ally"));
    QCOMPARE(m.urlList().count(), 1);
    QCOMPARE(m.urlList()[0].url(), QString("http://example.com/file.txt"));
    QCOMPARE(m.urlList()[0].desc(), QString("A file"));
    QVERIFY(m.containsHTML());
    QCOMPARE(m.html().text(), QString("Hello Bob"));
    QVERIFY(m.html().toString("body").contains("strong"));
    QVERIFY(m.hasDelayStamp());
    // The stanza was decoded with a tzOffset of 2, so this time goes with that argument: change
    // one and the other has to follow.
    QCOMPARE(m.timeStamp(), QDateTime(QDate(2009, 1, 1), QTime(1, 59, 59)));
    // A chat state is not counted as a message event, even though both can tell of typing.
    QVERIFY(!m.containsEvents());
}

void tst_CapturedStanzas::typingNotices()
{
    bool composing = false, gone = false;
    for (const QString &xml : stanzas("bob", "message")) {
        const Message m = message(xml);
        // Ordinary messages may carry a chat state as well, as "Hello Bob" does with its active
        // state. Only those without a body are pure notices.
        if (!m.body().isEmpty())
            continue;
        // This notice tells of typing in both ways, by chat state and by event with the id of the
        // message it refers to. The "gone" notice has the chat state alone.
        if (m.chatState() == StateComposing) {
            composing = true;
            QVERIFY(m.containsEvent(ComposingEvent));
            QCOMPARE(m.eventId(), QString("ev-1"));
            QVERIFY(!m.hasDelayStamp());
        } else if (m.chatState() == StateGone) {
            gone = true;
            QVERIFY(!m.containsEvents());
        }
    }
    QVERIFY(composing);
    QVERIFY(gone);
}

void tst_CapturedStanzas::languagesAndSubject()
{
    for (const QString &xml : stanzas("bob", "message")) {
        const Message m = message(xml);
        // The first message of this type is the one checked, and the test returns after it.
        // Reaching the QFAIL means that none was captured.
        if (m.type() != "normal")
            continue;
        QCOMPARE(m.lang(), QString("fi"));
        // Without a language body() gives the text in the message's own language, Finnish here;
        // the English alternative has to be asked for.
        QCOMPARE(m.body(), QString("Hei"));
        QCOMPARE(m.body("en"), QString("Hi"));
        QCOMPARE(m.subject(), QString("Aihe"));
        return;
    }
    QFAIL("no normal message captured");
}

void tst_CapturedStanzas::providerExtensions()
{
    for (const QString &xml : stanzas("bob", "message")) {
        const Message m = message(xml);
        if (m.type() != "headline")
            continue;
        QVERIFY(m.hasSMS());
        // The values are variants, so the credit is compared as the text "12" and not as a number.
        QCOMPARE(m.smsValues().value("result").toString(), QString("ok"));
        QCOMPARE(m.smsValues().value("credit").toString(), QString("12"));
        QVERIFY(m.hasAudible());
        QCOMPARE(m.audibleResource(), QString("kiss"));
        return;
    }
    QFAIL("no headline captured");
}

void tst_CapturedStanzas::errorMessage()
{
    // The bounce goes back to the sender, so it is found among the stanzas alice received.
    for (const QString &xml : stanzas("alice", "message")) {
        const Message m = message(xml);
        if (m.type() != "error")
            continue;
        QCOMPARE(m.from().full(), QString("nobody@localhost"));
        // The condition and the older numeric code are both checked, as they are read by separate
        // accessors.
        QCOMPARE(m.error().condition, int(Stanza::Error::ServiceUnavailable));
        QCOMPARE(m.error().code(), 503);
        return;
    }
    QFAIL("no error message captured");
}

void tst_CapturedStanzas::groupChat()
{
    bool echo = false, invite = false;
    // A room sends a message back to its author too, so alice's own words arrive from her occupant
    // address. There is no break: each room message she received has to meet these checks.
    for (const QString &xml : stanzas("alice", "message")) {
        const Message m = message(xml);
        if (m.type() == "groupchat") {
            echo = true;
            QCOMPARE(m.body(), QString("Hello room"));
            QCOMPARE(m.from().full(), QString("lounge@conference.localhost/Alice"));
        }
    }
    for (const QString &xml : stanzas("bob", "message")) {
        const Message m = message(xml);
        if (m.mucInvites().isEmpty())
            continue;
        invite = true;
        // The invitation comes from the room itself; who invited is found only inside it.
        QCOMPARE(m.from().full(), QString("lounge@conference.localhost"));
        // Prosody names the inviter by occupant address in a room that hides
        // real JIDs, and adds the older conference element and a body.
        QCOMPARE(m.mucInvites()[0].from().full(), QString("lounge@conference.localhost/Alice"));
        QCOMPARE(m.conferenceInvite(), QString("lounge@conference.localhost"));
        QVERIFY(!m.body().isEmpty());
        QCOMPARE(m.mucInvites()[0].reason(), QString("Come and talk"));
    }
    QVERIFY(echo);
    QVERIFY(invite);
}

// No presence reader lives with these values; what they cover of a presence
// is the namespaced copy and the group-chat item.
void tst_CapturedStanzas::presences()
{
    bool directed = false, room = false;
    for (const QString &xml : stanzas("bob", "presence")) {
        const Stanza s = stream.received(xml);
        QCOMPARE(int(s.kind()), int(Stanza::Presence));
        // Room presences come from the conference host and drop out by address. The unavailable
        // one is passed over because the details checked below belong to an available presence.
        if (s.from().full() != "alice@localhost/capture" || s.type() == "unavailable")
            continue;
        directed = true;
        // Lookups by namespace work because received() has turned the xmlns attributes into real
        // namespaces. An element that is not found gives empty text, so the comparison fails
        // cleanly.
        const QDomElement e = s.element();
        QCOMPARE(
            e.elementsByTagNameNS(NS::Client, "show").item(0).toElement().text(), QString("away"));
        QCOMPARE(
            e.elementsByTagNameNS(NS::Client, "priority").item(0).toElement().text(), QString("5"));
        // The expected node includes the version of the capturing client library, so updating that
        // library changes this value.
        QCOMPARE(e.elementsByTagNameNS(NS::Caps, "c").item(0).toElement().attribute("node"),
            QString("http://slixmpp.com/ver/1.8.3"));
        QCOMPARE(e.elementsByTagNameNS(NS::VCardUpdate, "photo").item(0).toElement().text(),
            QString("01b87fcd030b72895ff8e88db57ec525450f000d"));
    }
    for (const QString &xml : stanzas("alice", "presence")) {
        const Stanza s = stream.received(xml);
        const QDomElement x = s.element().elementsByTagNameNS(NS::MucUser, "x").item(0).toElement();
        // The room's presences are told from the others by this element.
        if (x.isNull())
            continue;
        room = true;
        // Applies to each room presence alice received. Another occupant with a lower role among
        // them would fail here.
        const MUCItem item(x.firstChildElement("item"));
        QCOMPARE(int(item.affiliation()), int(MUCItem::Owner));
        QCOMPARE(int(item.role()), int(MUCItem::Moderator));
        QCOMPARE(item.jid().bare(), QString("alice@localhost"));
        QStringList codes;
        // A presence can carry several status codes, so they are gathered first. Code 110 marks
        // the presence as the receiver's own.
        for (QDomElement st = x.firstChildElement("status"); !st.isNull();
             st = st.nextSiblingElement("status"))
            codes += st.attribute("code");
        QVERIFY2(codes.contains("110"), qPrintable(codes.join(',')));
    }
    QVERIFY(directed);
    QVERIFY(room);
}

void tst_CapturedStanzas::vcard()
{
    const QList<QString> iqs = stanzas("bob", "iq");
    // Exactly one is required, which also makes first() valid below.
    QCOMPARE(iqs.count(), 1);
    QDomDocument doc;
    // Parsed without namespace processing, the form in which the client hands elements to the card
    // reader. No stream is involved.
    const QDomElement iq = xmlcompare::parse(doc, iqs.first(), false);
    VCard v;
    QVERIFY(v.fromXml(findChildElement(iq, "vCard")));
    QCOMPARE(v.fullName(), QString("Alice Example"));
    QCOMPARE(v.familyName(), QString("Example"));
    QCOMPARE(v.givenName(), QString("Alice"));
    QCOMPARE(v.nickname(), QString("Ally"));
    QCOMPARE(v.birthday(), QString("1980-02-29"));
    // The type is found from the picture's bytes. Decoding them next shows that they came through
    // base64 whole, down to the size of one pixel.
    QCOMPARE(VCard::image2type(v.photo()), QString("image/png"));
    QImage img;
    QVERIFY(img.loadFromData(v.photo(), "PNG"));
    QCOMPARE(img.size(), QSize(1, 1));
    // On an empty list value(0) gives a default entry, so a lost address, number or country fails
    // the comparison instead of reading past the end.
    QCOMPARE(v.emails().value(0).userid, QString("alice@example.com"));
    QVERIFY(v.emails().value(0).internet);
    QCOMPARE(v.phones().value(0).number, QString("+358 40 1234567"));
    QVERIFY(v.phones().value(0).cell);
    QCOMPARE(v.addresses().value(0).country, QString("Finland"));

    // Written again and read back, the card is the same.
    QDomDocument out;
    VCard again;
    // The second card is made only from what the first one wrote.
    QVERIFY(again.fromXml(v.toXml(&out)));
    QCOMPARE(again.photo(), v.photo());
    QDomDocument out2;
    QString why;
    // Comparing the two cards' XML also covers fields that have no check of their own above. The
    // reason for a difference is printed.
    QVERIFY2(xmlcompare::equal(again.toXml(&out2), v.toXml(&out), &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_CapturedStanzas)
#include "tst_capturedstanzas.moc"
