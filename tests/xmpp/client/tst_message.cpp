/*
 * Checks how a Message is filled, written to a stanza and read back. Writer tests set values, call
 * toStanza() on a TestStream and compare the element with expected XML; reader tests pass text
 * through TestStream::received() to fromStanza(), together with a time offset in hours. Tests with
 * many cases take their rows from a slot of the same name ending in _data. Each test builds its
 * own messages and streams, so the one thing they share is the process time zone, which has to be
 * set before any local time is used.
 */
#include <QtTest>

#include <ctime>

#include "message.h"
#include "teststream.h"
#include "xmlcompare.h"

using namespace XMPP;

// QtTest calls initTestCase() first and then the other slots in the order declared here. A slot
// ending in _data is not a test itself: it runs before the slot it is named after, which is then
// called once for each row. A new test must be declared under private slots, or it compiles but
// does not run.
class tst_Message : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void newMessage();
    void addEvent();
    void bodyLookup();
    void subjectLookup();
    void smsValuesFlag();
    void copiesAreIndependent();

    void writerFixedOrder();
    void writerLanguages();
    void writerEvents_data();
    void writerEvents();
    void writerInvitesAndDecline();
    void writerForm_data();
    void writerForm();
    void writerError();

    void readerEvents_data();
    void readerEvents();
    void readerChatStates_data();
    void readerChatStates();
    void readerDelay_data();
    void readerDelay();
    void readerModernDelay_data();
    void readerModernDelay();
    void readerWithoutDelay();
    void readerExtensions();
    void readerKeepsElementsAfterStreamReset();
    void readerRefusesOtherKinds();
    void roundTrip();
    void extensionValues();
};

// The delay rows reckon in local wall-clock time across Helsinki's
// daylight-saving changes: the zone is this test's own, not the caller's.
void tst_Message::initTestCase()
{
    qputenv("TZ", "Europe/Helsinki");
    // Changing the variable is not enough: tzset() makes the C library read TZ again. Without the
    // fixed zone, expectations such as local noon in July being 09:00 UTC would depend on the
    // machine.
    tzset();
}

void tst_Message::newMessage()
{
    Message m(Jid("a@b"));
    QCOMPARE(m.to().full(), QString("a@b"));
    QCOMPARE(int(m.chatState()), 0);
    // The status starts at -1 and not 0, because 0 is a value a received status can give:
    // readerExtensions gets it from the code "abc".
    QCOMPARE(m.mucStatus(), -1);
    QVERIFY(!m.hasMUCStatus());
    QVERIFY(!m.containsEvents());
    QVERIFY(m.httpAuthRequest().isEmpty());
    QVERIFY(m.id().isNull());
    QVERIFY(m.timeStamp().isNull());
    // An error value is present from the start, yet the message written below has no error child.
    QCOMPARE(m.error().type, int(Stanza::Error::Cancel));
    QCOMPARE(m.error().condition, int(Stanza::Error::UndefinedCondition));
    // Nothing set, nothing written beyond the addressing.
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element(), "<message xmlns='jabber:client' to='a@b'/>");
}

// Cancel and the other events exclude each other, while those others add up. Here delivered and
// displayed are held together, CancelEvent then drops delivered, and ComposingEvent drops the
// cancel in turn.
void tst_Message::addEvent()
{
    Message m;
    m.addEvent(DeliveredEvent);
    m.addEvent(DisplayedEvent);
    m.addEvent(DeliveredEvent);
    QVERIFY(m.containsEvent(DeliveredEvent) && m.containsEvent(DisplayedEvent));
    m.addEvent(CancelEvent);
    QVERIFY(m.containsEvent(CancelEvent));
    QVERIFY(!m.containsEvent(DeliveredEvent));
    m.addEvent(ComposingEvent);
    QVERIFY(m.containsEvent(ComposingEvent));
    QVERIFY(!m.containsEvent(CancelEvent));

    TestStream s;
    Message w;
    w.addEvent(DeliveredEvent);
    w.addEvent(DisplayedEvent);
    // The body keeps an id child out of the event element; writerEvents covers the case without a
    // body.
    w.setBody("x");
    XML_COMPARE(w.toStanza(&s).element().firstChildElement("x"),
        "<x xmlns='jabber:x:event'><delivered/><displayed/></x>");
}

// Covers the fallback of body(): the exact language first, then the body without a language, then
// one of the others. Asking for "fr" therefore gives "Hallo" while only "de" and "en" are set, and
// "Plain" once a body without a language exists.
void tst_Message::bodyLookup()
{
    Message m;
    QCOMPARE(m.body(), QString(""));
    // No body reads as an empty string that is not null, unlike the subject, which is null when
    // missing. QCOMPARE treats null and empty strings as equal here, hence the separate check.
    QVERIFY(!m.body().isNull());
    m.setBody("Hallo", "de");
    m.setBody("Hello", "en");
    QCOMPARE(m.body("fr"), QString("Hallo"));
    QCOMPARE(m.body("en"), QString("Hello"));
    m.setBody("Plain");
    QCOMPARE(m.body("fr"), QString("Plain"));
    // Asking for HTML that was never set gives an element with a null body, and the lookup must
    // not make containsHTML() true afterwards.
    QVERIFY(m.html().body().isNull());
    QVERIFY(!m.containsHTML());
}

void tst_Message::subjectLookup()
{
    Message m;
    m.setSubject("Topic", "en");
    // A subject has no fallback: "de" gives null although "en" is set. This lookup has to stay
    // ahead of toStanza(), since the count of subject elements below checks that asking for a
    // missing language adds nothing to the output.
    QVERIFY(m.subject("de").isNull());
    QCOMPARE(m.subject("en"), QString("Topic"));
    // The entry the lookup left behind is empty and never written.
    TestStream s;
    const QDomElement e = m.toStanza(&s).element();
    QCOMPARE(e.elementsByTagName("subject").count(), 1);
}

// The flag only goes up in this sequence: an empty map does not raise it on a new message, a
// filled map does, and a later empty map does not lower it again.
void tst_Message::smsValuesFlag()
{
    Message m;
    m.setSMSValues(VariantMap());
    QVERIFY(!m.hasSMS());
    m.setSMSValues(VariantMap { { "body", "x" } });
    QVERIFY(m.hasSMS());
    m.setSMSValues(VariantMap());
    QVERIFY(m.hasSMS());
}

// Changes are made on both sides of the copy, so sharing in either direction shows up. If the
// event list were shared, adding CancelEvent to a would remove the composing event from b.
void tst_Message::copiesAreIndependent()
{
    Message a(Jid("a@b"));
    a.setBody("one");
    a.addEvent(ComposingEvent);
    Message b = a;
    a.setBody("two");
    a.addEvent(CancelEvent);
    b.setType("chat");
    QCOMPARE(b.body(), QString("one"));
    QVERIFY(b.containsEvent(ComposingEvent));
    QVERIFY(a.type().isNull());
}

// Sets nearly every extension on one message and pins down the whole element, including the order
// of its children. An extension that is moved or added in the writer shows up here first.
void tst_Message::writerFixedOrder()
{
    Message m(Jid("bob@example.com/home"));
    m.setFrom(Jid("alice@example.com/work"));
    m.setId("m1");
    m.setType("chat");
    m.setLang("en");
    m.setSubject("Subj");
    m.setBody("Hello");
    m.setThread("t1", true);
    // The stamp is written in UTC digits without a zone mark. Helsinki is at UTC+3 on this date,
    // so 12:00 local becomes 20090701T09:00:00.
    m.setTimeStamp(QDateTime(QDate(2009, 7, 1), QTime(12, 0, 0)), true); // 09:00 UTC in summer
    m.addUrl(Url("http://example.com/a", "A"));
    // An empty description leaves out the desc child, so the second oob element holds a url alone.
    m.addUrl(Url("http://example.com/b", ""));
    m.addEvent(ComposingEvent);
    m.setChatState(StateActive);
    m.setXEncrypted("ENC");
    Address ad(Address::Cc, Jid("carol@example.com"));
    m.addAddress(ad);
    m.setRosterExchangeItems({ RosterExchangeItem(
        Jid("dave@example.com"), "Dave", { "Friends" }, RosterExchangeItem::Add) });
    m.setConferenceInvite("room@conf.example.com");
    m.setNick("Ally");
    QDomDocument wbDoc;
    m.setWhiteboard(
        xmlcompare::parse(wbDoc, "<wb xmlns='http://jabber.org/protocol/svgwb'><path/></wb>"));
    m.addMUCInvite(MUCInvite(Jid("erin@example.com"), "Join"));
    m.setHttpAuthRequest(HttpAuthRequest("GET", "https://example.com/", "tx1"));
    XData form;
    form.setType(XData::Data_Submit);
    // The field is given no type, and the expected XML still carries type='text-single', the
    // default.
    XData::Field f;
    f.setVar("answer");
    f.setValues({ "42" });
    form.setFields({ f });
    m.setForm(form);
    // The values are given as "to", "body" but expected as body, to: they come out in key order,
    // not in the order they were listed.
    m.setSMSValues({ { "to", "+358401234567" }, { "body", "hi" } });
    m.setAudibleResource("bell");
    m.setMUCStatus(100); // never written
    // HTML is set here too, and the expected message has no html element.
    m.setHTML(HTMLElement(
        xmlcompare::parse(wbDoc, "<body xmlns='http://www.w3.org/1999/xhtml'>x</body>")));

    TestStream s;
    const QDomElement e = m.toStanza(&s).element();
    XML_COMPARE(e,
        "<message xmlns='jabber:client' to='bob@example.com/home' "
        "from='alice@example.com/work' id='m1' type='chat' xml:lang='en'>"
        "<subject>Subj</subject>"
        "<body>Hello</body>"
        "<thread>t1</thread>"
        "<x xmlns='jabber:x:delay' stamp='20090701T09:00:00'/>"
        "<x xmlns='jabber:x:oob'><url>http://example.com/a</url><desc>A</desc></x>"
        "<x xmlns='jabber:x:oob'><url>http://example.com/b</url></x>"
        "<x xmlns='jabber:x:event'><composing/></x>"
        "<active xmlns='http://jabber.org/protocol/chatstates'/>"
        "<x xmlns='jabber:x:encrypted'>ENC</x>"
        "<addresses xmlns='http://jabber.org/protocol/address'>"
        "<address jid='carol@example.com' type='cc'/></addresses>"
        "<x xmlns='http://jabber.org/protocol/rosterx'>"
        "<item jid='dave@example.com' name='Dave' action='add'><group>Friends</group></item></x>"
        "<x xmlns='jabber:x:conference' jid='room@conf.example.com'/>"
        "<nick xmlns='http://jabber.org/protocol/nick'>Ally</nick>"
        "<wb xmlns='http://jabber.org/protocol/svgwb'><path/></wb>"
        "<x xmlns='http://jabber.org/protocol/muc#user'>"
        "<invite to='erin@example.com'><reason>Join</reason></invite></x>"
        "<confirm xmlns='http://jabber.org/protocol/http-auth' id='tx1' method='GET' "
        "url='https://example.com/'/>"
        "<x xmlns='jabber:x:data' type='submit'><field var='answer' type='text-single'>"
        "<value>42</value></field></x>"
        "<x xmlns='tovi:sms'><body>hi</body><to>+358401234567</to></x>"
        "<x xmlns='tovi:audible'><resource>bell</resource></x>"
        "</message>");
}

// The body without a language comes out first and without xml:lang, even though the German one was
// set before it. An empty subject gives no subject element at all.
void tst_Message::writerLanguages()
{
    Message m;
    m.setBody("Hallo", "de");
    m.setBody("Hello");
    m.setSubject("");
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element(),
        "<message xmlns='jabber:client'><body>Hello</body>"
        "<body xml:lang='de'>Hallo</body></message>");
}

// The id child depends on the body: a message without one names the message it reports on, with an
// empty id element when no event id is set. With a body the id is left out, even though "m7" is
// set in the last row.
void tst_Message::writerEvents_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("eventId");
    QTest::addColumn<QString>("x");
    QTest::newRow("no body, no id") << ""
                                    << ""
                                    << "<x xmlns='jabber:x:event'><id/><composing/></x>";
    QTest::newRow("no body, id") << ""
                                 << "m7"
                                 << "<x xmlns='jabber:x:event'><id>m7</id><composing/></x>";
    QTest::newRow("body") << "text"
                          << "m7"
                          << "<x xmlns='jabber:x:event'><composing/></x>";
}

void tst_Message::writerEvents()
{
    QFETCH(QString, body);
    QFETCH(QString, eventId);
    QFETCH(QString, x);
    Message m;
    // An empty row means that no body is set at all, not that an empty one is.
    if (!body.isEmpty())
        m.setBody(body);
    m.setEventId(eventId);
    m.addEvent(ComposingEvent);
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element().firstChildElement("x"), x);

    // Cancel has no child element of its own: it is expressed by an event element that holds
    // nothing but the id. The reader relies on the same rule, see the first row of
    // readerEvents_data.
    Message c;
    c.addEvent(CancelEvent);
    XML_COMPARE(c.toStanza(&s).element(),
        "<message xmlns='jabber:client'><x xmlns='jabber:x:event'><id/></x></message>");
}

// Invites take precedence over a decline. With two invites, a password and a decline set, the
// decline is missing from the output; on a message of its own it is written.
void tst_Message::writerInvitesAndDecline()
{
    Message m;
    m.addMUCInvite(MUCInvite(Jid("a@b"), "r1"));
    // An empty reason produces no reason child, so this invite is expected as a bare element with
    // its address.
    m.addMUCInvite(MUCInvite(Jid("c@d"), ""));
    m.setMUCPassword("secret");
    m.setMUCDecline(MUCDecline(Jid("e@f"), "no"));
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element(),
        "<message xmlns='jabber:client'><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<invite to='a@b'><reason>r1</reason></invite><invite to='c@d'/>"
        "<password>secret</password></x></message>");

    Message d;
    d.setMUCDecline(MUCDecline(Jid("e@f"), "no"));
    XML_COMPARE(d.toStanza(&s).element(),
        "<message xmlns='jabber:client'><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<decline to='e@f'><reason>no</reason></decline></x></message>");
}

// The type is passed as a number: the expected XML shows 0 as 'form' and 3 as 'cancel'. A form
// without fields is not written at all, while a cancel is written even when empty, since its type
// alone carries the answer.
void tst_Message::writerForm_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("withField");
    QTest::addColumn<QString>("xml");
    QTest::newRow("empty form") << 0 << false << "<message xmlns='jabber:client'/>";
    QTest::newRow("empty cancel") << 3 << false
                                  << "<message xmlns='jabber:client'>"
                                     "<x xmlns='jabber:x:data' type='cancel'/></message>";
    // A field without a var gets no var attribute, while its label and the default type are still
    // written.
    QTest::newRow("form with field") << 0 << true
                                     << "<message xmlns='jabber:client'>"
                                        "<x xmlns='jabber:x:data' type='form'><title>T</title>"
                                        "<field type='text-single' label='L'/>"
                                        "</x></message>";
}

void tst_Message::writerForm()
{
    QFETCH(int, type);
    QFETCH(bool, withField);
    QFETCH(QString, xml);
    XData form;
    form.setType(type);
    // The title is set for every row, which shows that it does not count as content: without a
    // field nothing is written for a form, and a cancel comes out without its title.
    form.setTitle("T");
    if (withField) {
        XData::Field f;
        f.setLabel("L");
        form.setFields({ f });
    }
    Message m;
    m.setForm(form);
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element(), xml);
}

// Only the error type and condition are given; the numeric code 503 in the output follows from
// service-unavailable. The original body is kept and stands before the error.
void tst_Message::writerError()
{
    Message m(Jid("a@b"));
    m.setType("error");
    m.setBody("orig");
    m.setError(Stanza::Error(Stanza::Error::Cancel, Stanza::Error::ServiceUnavailable));
    TestStream s;
    XML_COMPARE(m.toStanza(&s).element(),
        "<message xmlns='jabber:client' to='a@b' type='error'><body>orig</body>"
        "<error type='cancel' code='503'><service-unavailable "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>");
}

// The value "keep" in the last column is the event id the test sets beforehand, so those rows
// expect the reader to leave it alone when there is no id child.
void tst_Message::readerEvents_data()
{
    QTest::addColumn<QString>("x");
    QTest::addColumn<QList<int>>("events");
    QTest::addColumn<QString>("eventId");
    QTest::newRow("id only is cancel")
        << "<x xmlns='jabber:x:event'><id>m3</id></x>" << QList<int> { CancelEvent } << "m3";
    // The offline child is skipped without spoiling its neighbour: composing is still reported.
    QTest::newRow("offline ignored") << "<x xmlns='jabber:x:event'><offline/><composing/></x>"
                                     << QList<int> { ComposingEvent } << "keep";
    QTest::newRow("document order") << "<x xmlns='jabber:x:event'><displayed/><delivered/></x>"
                                    << QList<int> { DisplayedEvent, DeliveredEvent } << "keep";
    QTest::newRow("no element") << "<x xmlns='jabber:x:oob'><url>u</url></x>" << QList<int> {}
                                << "keep";
}

void tst_Message::readerEvents()
{
    QFETCH(QString, x);
    QFETCH(QList<int>, events);
    QFETCH(QString, eventId);
    TestStream s;
    Message m;
    // Set before reading, so that an id overwritten with an empty string can be told from one left
    // untouched.
    m.setEventId("keep");
    QVERIFY(m.fromStanza(s.received("<message from='a@b'>" + x + "</message>"), 0));
    // Goes through the whole range of event values, so an event reported by mistake fails as well
    // as one that is missing. The loop counts on OfflineEvent being the first value and
    // CancelEvent the last.
    for (int e = OfflineEvent; e <= CancelEvent; ++e)
        QCOMPARE(m.containsEvent(MsgEvent(e)), events.contains(e));
    QCOMPARE(m.containsEvents(), !events.isEmpty());
    QCOMPARE(m.eventId(), eventId);
}

// When a stanza holds two states, the expected one is the element that stands first in these rows,
// so a reader that simply let the last element win would fail. Elements from another namespace do
// not count as states.
void tst_Message::readerChatStates_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<int>("state");
    const QString ns = "xmlns='http://jabber.org/protocol/chatstates'";
    QTest::newRow("composing") << "<composing " + ns + "/>" << int(StateComposing);
    QTest::newRow("active and gone") << "<gone " + ns + "/><active " + ns + "/>" << int(StateGone);
    QTest::newRow("paused and inactive")
        << "<inactive " + ns + "/><paused " + ns + "/>" << int(StateInactive);
    QTest::newRow("wrong namespace keeps") << "<active xmlns='urn:other'/>" << int(StatePaused);
    QTest::newRow("none keeps") << "" << int(StatePaused);
}

void tst_Message::readerChatStates()
{
    QFETCH(QString, children);
    QFETCH(int, state);
    TestStream s;
    Message m;
    // A new message has state 0, so starting from StatePaused lets the rows named "keeps" tell an
    // untouched state from one reset to the default.
    m.setChatState(StatePaused);
    QVERIFY(m.fromStanza(s.received("<message from='a@b'>" + children + "</message>"), 0));
    QCOMPARE(int(m.chatState()), state);
}

// The legacy stamp has 17 characters, CCYYMMDDThh:mm:ss, and no zone. The reader adds the offset
// in hours to its fields and returns the result as local time. A null expected value marks a stamp
// that must be rejected.
void tst_Message::readerDelay_data()
{
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("new year, +1") << "20081231T23:59:59" << 1
                                  << QDateTime(QDate(2009, 1, 1), QTime(0, 59, 59));
    // A negative offset has to carry back over midnight, the month and the year: 01:00 less five
    // hours is 20:00 on 31 December 2008.
    QTest::newRow("negative offset")
        << "20090101T01:00:00" << -5 << QDateTime(QDate(2008, 12, 31), QTime(20, 0, 0));
    // Europe/Helsinki moves to summer time at 03:00 on 29 March 2009 and back
    // at 04:00 on 25 October: wall-clock fields move by exactly the offset.
    QTest::newRow("across spring change")
        << "20090329T02:30:00" << 2 << QDateTime(QDate(2009, 3, 29), QTime(4, 30, 0));
    // Adding two elapsed hours to a local time would give 05:30 in spring, where an hour is
    // skipped, and 03:30 in autumn, where one is repeated. Both rows expect 04:30, so the sum has
    // to be made before the value becomes local time.
    QTest::newRow("across autumn change")
        << "20091025T02:30:00" << 2 << QDateTime(QDate(2009, 10, 25), QTime(4, 30, 0));
    QTest::newRow("19 characters") << "2008-12-31T23:59:59" << 1 << QDateTime();
    // The length is right but there is no month 13, so the form alone does not make a stamp valid.
    QTest::newRow("invalid date") << "20081331T23:59:59" << 1 << QDateTime();
}

void tst_Message::readerDelay()
{
    QFETCH(QString, stamp);
    QFETCH(int, offset);
    QFETCH(QDateTime, expected);
    TestStream s;
    Message m;
    QVERIFY(m.fromStanza(s.received("<message from='a@b'><body>x</body><x xmlns='jabber:x:delay' "
                                    "stamp='"
                             + stamp + "'>Offline Storage</x></message>"),
        offset));
    // The flag follows the presence of the delay element, not the validity of its stamp, so it is
    // also true for the rejected rows.
    QVERIFY(m.hasDelayStamp());
    // A rejected stamp must leave the time null. Falling back to the current time is reserved for
    // messages without a delay element, see readerWithoutDelay.
    if (expected.isNull()) {
        QVERIFY(m.timeStamp().isNull());
    } else {
        // The fields are compared one by one, since it is the wall-clock reading that counts; the
        // time spec is checked separately because equal fields could also belong to a UTC value.
        QCOMPARE(m.timeStamp().timeSpec(), Qt::LocalTime);
        QCOMPARE(m.timeStamp().date(), expected.date());
        QCOMPARE(m.timeStamp().time(), expected.time());
    }
}

// The modern stamp names its own zone. It is first brought to UTC and then shifted by the offset,
// like the legacy one.
void tst_Message::readerModernDelay_data()
{
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("legacyToo");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("UTC, +1") << "2008-12-31T23:59:59Z" << 1 << false
                             << QDateTime(QDate(2009, 1, 1), QTime(0, 59, 59));
    // 01:30 at +02:00 is 23:30 UTC on the day before, and offset 0 leaves it there. The expected
    // time has no milliseconds, so the fraction is accepted but dropped.
    QTest::newRow("fraction, east of UTC") << "2009-01-01T01:30:00.123+02:00" << 0 << false
                                           << QDateTime(QDate(2008, 12, 31), QTime(23, 30, 0));
    // 00:30 at -02:00 is 02:30 UTC, and two hours more make 04:30, again without the jump of the
    // clock change.
    QTest::newRow("west of UTC, across spring change")
        << "2009-03-29T00:30:00-02:00" << 2 << false
        << QDateTime(QDate(2009, 3, 29), QTime(4, 30, 0));
    QTest::newRow("wins over the legacy form")
        << "2008-12-31T23:59:59Z" << 1 << true << QDateTime(QDate(2009, 1, 1), QTime(0, 59, 59));
    // Each element accepts its own stamp format only: this row is the counterpart of "19
    // characters" in readerDelay_data.
    QTest::newRow("legacy form in the modern element")
        << "20081231T23:59:59" << 1 << false << QDateTime();
    // A stamp without Z or a numeric offset is rejected rather than taken as UTC.
    QTest::newRow("no zone") << "2008-12-31T23:59:59" << 1 << false << QDateTime();
    // 2009 is not a leap year, so the day does not exist although the text is well formed.
    QTest::newRow("invalid date") << "2009-02-29T10:00:00Z" << 1 << false << QDateTime();
    QTest::newRow("offset hour 24") << "2009-01-01T10:00:00+24:00" << 1 << false << QDateTime();
}

// Offline storage and room history as the servers of the test bed send them:
// the delay element of XEP-0203, alone or after the legacy one.
void tst_Message::readerModernDelay()
{
    QFETCH(QString, stamp);
    QFETCH(int, offset);
    QFETCH(bool, legacyToo);
    QFETCH(QDateTime, expected);
    // The legacy element lies years away from the modern one, so picking the wrong stamp would
    // give a date in 2000 and not 2009.
    const QString legacy
        = legacyToo ? QString("<x xmlns='jabber:x:delay' stamp='20000101T00:00:00'/>") : QString();
    TestStream s;
    Message m;
    QVERIFY(m.fromStanza(s.received("<message from='a@b'><body>x</body>" + legacy
                             + "<delay xmlns='urn:xmpp:delay' from='b' stamp='" + stamp
                             + "'>Offline Storage</delay></message>"),
        offset));
    QVERIFY(m.hasDelayStamp());
    if (expected.isNull()) {
        QVERIFY(m.timeStamp().isNull());
    } else {
        QCOMPARE(m.timeStamp().timeSpec(), Qt::LocalTime);
        QCOMPARE(m.timeStamp().date(), expected.date());
        QCOMPARE(m.timeStamp().time(), expected.time());
    }
}

// Without a delay element the time stamp is the current local time and the offset is not applied:
// three hours would fall far outside the limits below. The second of slack on each side tolerates
// a time rounded to whole seconds.
void tst_Message::readerWithoutDelay()
{
    TestStream s;
    Message m;
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(m.fromStanza(s.received("<message from='a@b'><body>x</body></message>"), 3));
    QVERIFY(!m.hasDelayStamp());
    QVERIFY(m.timeStamp() >= before.addSecs(-1));
    QVERIFY(m.timeStamp() <= QDateTime::currentDateTime().addSecs(1));
}

// Reads one stanza that carries almost every extension, with repeated and incomplete elements
// mixed in. It therefore also checks what is skipped, what adds up and which value wins when an
// element comes twice.
void tst_Message::readerExtensions()
{
    TestStream s;
    Message m;
    QVERIFY(m.fromStanza(
        s.received(
            "<message xmlns='jabber:client' from='room@conf.example.com' to='me@example.com/r' "
            "id='x1' type='headline' xml:lang='fi'>"
            "<subject xml:lang='en'>S-en</subject><body>B</body><body xml:lang='de'>B-de</body>"
            "<thread>th</thread>"
            "<x xmlns='jabber:x:oob'><url>http://a</url><desc>A</desc></x>"
            "<x xmlns='jabber:x:oob'><url>http://b</url></x>"
            "<x xmlns='jabber:x:encrypted'>ENC</x>"
            "<addresses xmlns='http://jabber.org/protocol/address'>"
            "<address type='to' jid='a@b'/><address jid='c@d' delivered='true' "
            "desc='D'/></addresses>"
            "<x xmlns='http://jabber.org/protocol/rosterx'><item jid='e@f' action='delete' "
            "name='E'>"
            "<group>G1</group><group>G2</group></item><item name='nojid'/></x>"
            "<x xmlns='jabber:x:conference' jid='room2@conf'/>"
            "<nick xmlns='http://jabber.org/protocol/nick'>Nick</nick>"
            "<x xmlns='tovi:sms'><result>ok</result><credit>12</credit><empty/></x>"
            "<x xmlns='tovi:audible'><resource>bell</resource></x>"
            "<wb xmlns='http://jabber.org/protocol/svgwb'><line/></wb>"
            "<x xmlns='http://jabber.org/protocol/muc#user'><status code='100'/><status "
            "code='abc'/>"
            "<invite from='g@h'><reason>come</reason></invite><invite/>"
            "<decline from='i@j'><reason>busy</reason></decline><password>pw</password></x>"
            "<confirm xmlns='http://jabber.org/protocol/http-auth' method='POST' url='https://x'/>"
            "<x xmlns='jabber:x:data' type='form'><field var='q'/></x>"
            "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
            "<items node='n1'><item id='i1'><entry xmlns='urn:e'>one</entry><more/></item></items>"
            "<items node='n2'><item><entry xmlns='urn:e'>two</entry></item></items></event>"
            "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
            "<body xmlns='http://www.w3.org/1999/xhtml'><p>B</p></body>"
            "<body xmlns='http://www.w3.org/1999/xhtml' xml:lang='de'><p>B-de</p></body></html>"
            "</message>"),
        0));
    QCOMPARE(m.from().full(), QString("room@conf.example.com"));
    QCOMPARE(m.to().full(), QString("me@example.com/r"));
    QCOMPARE(m.id(), QString("x1"));
    QCOMPARE(m.type(), QString("headline"));
    QCOMPARE(m.lang(), QString("fi"));
    QCOMPARE(m.subject("en"), QString("S-en"));
    // The only subject is in English, and the lookup without a language does not fall back to it.
    QVERIFY(m.subject("").isNull());
    // The language of the message itself, "fi", is not passed on to a body without xml:lang: that
    // one is found under no language.
    QCOMPARE(m.body(), QString("B"));
    QCOMPARE(m.body("de"), QString("B-de"));
    QCOMPARE(m.thread(), QString("th"));
    QCOMPARE(m.urlList().count(), 2);
    QCOMPARE(m.urlList()[0].desc(), QString("A"));
    QCOMPARE(m.urlList()[1].url(), QString("http://b"));
    QCOMPARE(m.urlList()[1].desc(), QString(""));
    QCOMPARE(m.xencrypted(), QString("ENC"));
    QCOMPARE(m.addresses().count(), 2);
    QCOMPARE(m.addressesOfType(Address::To).count(), 1);
    QCOMPARE(int(m.addresses()[1].type()), int(Address::Unknown));
    QVERIFY(m.addresses()[1].delivered());
    // Two items were sent; the one without a jid is dropped.
    QCOMPARE(m.rosterExchangeItems().count(), 1);
    QCOMPARE(int(m.rosterExchangeItems()[0].action()), int(RosterExchangeItem::Delete));
    QCOMPARE(m.rosterExchangeItems()[0].groups(), (QStringList { "G1", "G2" }));
    QCOMPARE(m.conferenceInvite(), QString("room2@conf"));
    QCOMPARE(m.nick(), QString("Nick"));
    QVERIFY(m.hasSMS());
    QCOMPARE(m.smsValues().value("result").toString(), QString("ok"));
    QCOMPARE(m.smsValues().value("credit").toString(), QString("12"));
    // An empty child still leaves its key in the map, with a null string as value, so contains()
    // and the value have to be checked separately.
    QVERIFY(m.smsValues().contains("empty"));
    QVERIFY(m.smsValues().value("empty").toString().isNull());
    QVERIFY(m.hasAudible());
    QCOMPARE(m.audibleResource(), QString("bell"));
    QCOMPARE(m.whiteboard().tagName(), QString("wb"));
    QCOMPARE(m.mucStatus(), 0); // the last status counts; "abc" reads as 0
    // The bare invite element, with neither address nor reason, is not kept.
    QCOMPARE(m.mucInvites().count(), 1);
    QCOMPARE(m.mucInvites()[0].from().full(), QString("g@h"));
    QCOMPARE(m.mucInvites()[0].reason(), QString("come"));
    QCOMPARE(m.mucDecline().from().full(), QString("i@j"));
    QCOMPARE(m.mucPassword(), QString("pw"));
    QCOMPARE(m.httpAuthRequest().method(), QString("POST"));
    QVERIFY(!m.httpAuthRequest().hasId());
    QCOMPARE(m.form().fields().count(), 1);
    // With two items elements the node of the last one stays, while the items of both are
    // collected in one list.
    QCOMPARE(m.pubsubNode(), QString("n2"));
    // An item yields one entry for each payload element: "i1" holds entry and more, which makes
    // two, and the item without an id adds the third.
    QCOMPARE(m.pubsubItems().count(), 3);
    QCOMPARE(m.pubsubItems()[0].id(), QString("i1"));
    QCOMPARE(m.pubsubItems()[1].payload().tagName(), QString("more"));
    QVERIFY(m.pubsubItems()[2].id().isNull());
    QCOMPARE(m.pubsubItems()[2].payload().text(), QString("two"));
    QVERIFY(m.containsHTML());
    QCOMPARE(m.html("de").text(), QString("B-de"));
    // HTML falls back to the version without a language, as body() does.
    QCOMPARE(m.html("fr").text(), QString("B"));
    const QString rendered = m.html("").toString("span");
    QVERIFY2(rendered.startsWith("<span"), qPrintable(rendered));
    // Rendering under another tag name must not rename the stored element: after toString("span")
    // the tag is still body.
    QCOMPARE(m.html("").body().tagName(), QString("body"));
}

// Elements kept from a received stanza must survive the stream's document.
void tst_Message::readerKeepsElementsAfterStreamReset()
{
    TestStream s;
    Message m;
    QVERIFY(m.fromStanza(
        s.received(
            "<message from='a@b' type='error'>"
            "<wb xmlns='http://jabber.org/protocol/svgwb'><line x='1'/></wb>"
            "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
            "<body xmlns='http://www.w3.org/1999/xhtml'><b>bold</b></body></html>"
            "<event xmlns='http://jabber.org/protocol/pubsub#event'>"
            "<items node='n'><item id='1'><note xmlns='urn:n'>hello</note></item></items></event>"
            "<error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "<app xmlns='urn:app'/></error></message>"),
        0));
    // Empties the stream before anything is looked at. Reading the values first would not show
    // whether the message still depends on the stream's document.
    s.reset();
    // The checks go through a copy, so they cover copying a message after its source document is
    // gone.
    const Message copy = m;
    QCOMPARE(copy.whiteboard().firstChildElement("line").attribute("x"), QString("1"));
    QCOMPARE(copy.html().text(), QString("bold"));
    QCOMPARE(copy.pubsubItems().value(0).payload().text(), QString("hello"));
    QCOMPARE(copy.error().condition, int(Stanza::Error::BadRequest));
    QCOMPARE(copy.error().appSpec.tagName(), QString("app"));
    // And can be written into a new document.
    TestStream out;
    Message w;
    w.setWhiteboard(copy.whiteboard());
    XML_COMPARE(w.toStanza(&out).element(),
        "<message xmlns='jabber:client'><wb xmlns='http://jabber.org/protocol/svgwb'>"
        "<line x='1'/></wb></message>");
}

// A stanza of another kind is refused with false before anything is changed, so the body set
// beforehand survives.
void tst_Message::readerRefusesOtherKinds()
{
    TestStream s;
    Message m;
    m.setBody("kept");
    QVERIFY(!m.fromStanza(s.received("<presence from='a@b'><status>x</status></presence>"), 0));
    QCOMPARE(m.body(), QString("kept"));
}

void tst_Message::roundTrip()
{
    Message m(Jid("bob@example.com"));
    m.setType("groupchat");
    m.setBody("Hi");
    m.setSubject("Topic", "en");
    m.addUrl(Url("http://x", "X"));
    m.setChatState(StateComposing);
    m.setNick("N");
    m.setAudibleResource("ding");
    m.setSMSValues({ { "body", "b" } });
    TestStream s;
    QString text;
    QTextStream ts(&text);
    m.toStanza(&s).element().save(ts, 0);

    // The saved text is parsed by a second stream, so the values must have passed through the
    // serialized XML and cannot come from elements shared with the first message.
    TestStream r;
    Message back;
    QVERIFY(back.fromStanza(r.received(text), 0));
    QCOMPARE(back.to().full(), QString("bob@example.com"));
    QCOMPARE(back.type(), QString("groupchat"));
    QCOMPARE(back.body(), QString("Hi"));
    QCOMPARE(back.subject("en"), QString("Topic"));
    QCOMPARE(back.urlList().value(0).desc(), QString("X"));
    QCOMPARE(int(back.chatState()), int(StateComposing));
    QCOMPARE(back.nick(), QString("N"));
    QCOMPARE(back.audibleResource(), QString("ding"));
    QCOMPARE(back.smsValues().value("body").toString(), QString("b"));
}

// The address and roster-exchange values written into a message.
void tst_Message::extensionValues()
{
    TestStream s;
    // The stanza is needed only as the factory for the elements toXml() creates; nothing is added
    // to it.
    Stanza st = s.createStanza(Stanza::Message);
    QDomDocument doc;
    // A missing type reads as Unknown, and Unknown is written as no type attribute, so the element
    // comes back as it was apart from its namespace.
    const Address a(xmlcompare::parse(doc, "<address jid='a@b.c' node='n' uri='u'/>"));
    QCOMPARE(int(a.type()), int(Address::Unknown));
    XML_COMPARE(a.toXml(st),
        "<address xmlns='http://jabber.org/protocol/address' jid='a@b.c' "
        "node='n' uri='u'/>");
    Address typed(Address::OriginalTo, Jid("o@b.c"));
    typed.setDelivered(true);
    // Reading into a filled address treats its members differently: an unknown type word leaves
    // the old type in place, while the delivered flag and the jid, both absent here, are cleared.
    typed.fromXml(xmlcompare::parse(doc, "<address type='bogus'/>"));
    QCOMPARE(int(typed.type()), int(Address::OriginalTo));
    QVERIFY(!typed.delivered());
    QVERIFY(typed.jid().isEmpty());

    const RosterExchangeItem none(xmlcompare::parse(doc, "<item jid='a@b.c' action='Add'/>"));
    QCOMPARE(int(none.action()), int(RosterExchangeItem::Add));
    XML_COMPARE(none.toXml(st),
        "<item xmlns='http://jabber.org/protocol/rosterx' jid='a@b.c' action='add'/>");
    // An item without a jid counts as null, yet toXml() still writes it, with an empty jid
    // attribute and without the name. Leaving out null items is up to the caller.
    const RosterExchangeItem empty(Jid(), "", {}, RosterExchangeItem::Modify);
    QVERIFY(empty.isNull());
    XML_COMPARE(empty.toXml(st),
        "<item xmlns='http://jabber.org/protocol/rosterx' jid='' action='modify'/>");
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_Message)
#include "tst_message.moc"
