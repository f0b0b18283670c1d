/*
 * Tests the stream machine below login: condition tables, stream errors, the header version, the
 * send queue with its byte confirmations, closing, tracing and the lifetime of stanzas. Most tests
 * bring a Driver to the ready state with makeReady(). Where the order of events matters, they call
 * advance() directly and check one event per step; elsewhere Driver::run() loops and collects.
 * Sending takes several steps: a queued stanza gives EventSend, the test takes the bytes and
 * confirms them, and only then does EventStanzaSent follow.
 */
#include <QtTest>

#include "protocolfixture.h"
#include "secretblanker.h"
#include "stream.h"

using namespace testproto;

namespace {

// A stream without authentication: ready right after the features.
void makeReady(Driver &d)
{
    // Unlike Driver::start(), this passes false for the fourth argument and for compression, so
    // the empty feature list injected below is enough to become ready.
    d.p.startClient(XMPP::Jid(QStringLiteral("user@example.com/res")), false, false, false, false);
    d.run();
    d.inject(serverHead() + features(QByteArray()));
    d.run();
    QVERIFY(d.p.isReady());
    // Drops the negotiation's output and events, so tests can compare d.events as a whole. wire,
    // trace and needs keep their earlier content.
    d.takeSent();
    d.events.clear();
}

// Builds the stanza in the protocol's own document and in jabber:client, the namespace of the
// stream, which lets it be rendered without an xmlns. The element is not inserted in the document.
QDomElement message(CoreProtocol &p, const QString &body)
{
    QDomElement m
        = p.document.createElementNS(QStringLiteral("jabber:client"), QStringLiteral("message"));
    m.setAttribute(QStringLiteral("to"), QStringLiteral("a@b"));
    QDomElement b
        = p.document.createElementNS(QStringLiteral("jabber:client"), QStringLiteral("body"));
    b.appendChild(p.document.createTextNode(body));
    m.appendChild(b);
    return m;
}

// The order is part of the test: each position is the number expected for that condition, from 0
// for bad-format to 23 for xml-not-well-formed. A name in the wrong place shifts those after it.
const QStringList streamConditionNames
    = { "bad-format", "bad-namespace-prefix", "conflict", "connection-timeout", "host-gone",
          "host-unknown", "improper-addressing", "internal-server-error", "invalid-from",
          "invalid-id", "invalid-namespace", "invalid-xml", "not-authorized", "policy-violation",
          "remote-connection-failed", "resource-constraint", "restricted-xml", "see-other-host",
          "system-shutdown", "undefined-condition", "unsupported-encoding",
          "unsupported-stanza-type", "unsupported-version", "xml-not-well-formed" };

} // namespace

class tst_BasicProtocol : public QObject
{
    Q_OBJECT

private slots:
    void conditionTables();
    void streamError_data();
    void streamError();
    void headerVersion_data();
    void headerVersion();
    void wrongHeaderIsProtocolError();
    void queueAndConfirmationOrder();
    void keepAliveAndDirectText();
    void renderedStanzaIsSentAsGiven();
    void stanzaArrivingWhileOursWaits();
    void closeWaitsForFooter();
    void peerClose();
    void stanzasBeforeCloseInOneChunk();
    void stanzasBeforeStreamErrorInOneChunk();
    void passwordsBlankedInTrace();
    void stanzaSurvivesReset();
};

// Checks both tables in both directions, so a name and its number cannot drift apart.
void tst_BasicProtocol::conditionTables()
{
    for (int n = 0; n < streamConditionNames.size(); ++n) {
        QCOMPARE(BasicProtocol::streamConditionName(n), streamConditionNames[n]);
        QCOMPARE(BasicProtocol::streamConditionFromName(streamConditionNames[n]), n);
    }
    // 24 is one past the last entry. -1 is what an unknown name gives, so it too has to map to a
    // null name.
    QVERIFY(BasicProtocol::streamConditionName(24).isNull());
    QVERIFY(BasicProtocol::streamConditionName(-1).isNull());
    QCOMPARE(BasicProtocol::streamConditionFromName(QStringLiteral("bogus")), -1);
    // Numbered separately from the stream conditions: not-authorized is 5 here but 12 in the
    // stream table.
    const QStringList sasl = { "aborted", "incorrect-encoding", "invalid-authzid",
        "invalid-mechanism", "mechanism-too-weak", "not-authorized", "temporary-auth-failure" };
    for (int n = 0; n < sasl.size(); ++n) {
        QCOMPARE(BasicProtocol::saslConditionName(n), sasl[n]);
        QCOMPARE(BasicProtocol::saslConditionFromName(sasl[n]), n);
    }
    QVERIFY(BasicProtocol::saslConditionName(7).isNull());
    // A valid stream condition, yet unknown to the SASL table.
    QCOMPARE(BasicProtocol::saslConditionFromName(QStringLiteral("conflict")), -1);
}

void tst_BasicProtocol::streamError_data()
{
    QTest::addColumn<QByteArray>("inner");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("appSpec");
    QTest::addColumn<QString>("redirect");
    // One row per condition, with its index as the expected number; for these the text, the
    // application element and the redirect host stay empty.
    for (int n = 0; n < streamConditionNames.size(); ++n)
        QTest::newRow(qPrintable(streamConditionNames[n]))
            << "<" + streamConditionNames[n].toLatin1()
                + " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
            << n << QString() << QString() << QString();
    // Each part goes to its own field: the content of see-other-host (17) becomes the redirect
    // host, <text> the error text, and the element from a foreign namespace the application
    // condition.
    QTest::newRow("see-other-host with host and text") << QByteArray(
        "<see-other-host "
        "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>other.example:5222</see-other-host>"
        "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams' xml:lang='en'>moved</text>"
        "<escape-your-data xmlns='application:ns'/>") << 17
                                                       << "moved"
                                                       << "escape-your-data"
                                                       << "other.example:5222";
    // The namespace is right but the name is not in the table: still reported as a stream error,
    // with condition -1.
    QTest::newRow("unknown condition")
        << QByteArray("<shutting-down xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>") << -1
        << QString() << QString() << QString();
    // Bare text with no condition element is kept as the error text.
    QTest::newRow("old style text only") << QByteArray("Disconnected by the admin") << -1
                                         << "Disconnected by the admin" << QString() << QString();
}

// A stream error is caught in every state, negotiation included.
void tst_BasicProtocol::streamError()
{
    QFETCH(QByteArray, inner);
    QFETCH(int, condition);
    QFETCH(QString, text);
    QFETCH(QString, appSpec);
    QFETCH(QString, redirect);
    // The first pass stops after the server's header, with the features still awaited; the second
    // starts from a finished negotiation.
    for (bool ready : { false, true }) {
        Driver d;
        if (ready) {
            makeReady(d);
        } else {
            d.start();
            d.run();
            d.inject(serverHead());
            d.run();
        }
        d.inject("<stream:error>" + inner + "</stream:error>");
        QCOMPARE(d.run(), int(Driver::Stopped));
        QCOMPARE(d.p.eventKind, int(BasicProtocol::EventError));
        QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorStream));
        QCOMPARE(d.p.streamErrorCondition, condition);
        QCOMPARE(d.p.streamErrorText, text);
        // Most rows send no application element; the null element then has an empty local name,
        // which matches the empty string in the row.
        QCOMPARE(d.p.streamErrorAppSpec.localName(), appSpec);
        QCOMPARE(d.p.redirectHost, redirect);
    }
}

void tst_BasicProtocol::headerVersion_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::newRow("1.0") << QByteArray("1.0") << 1 << 0;
    QTest::newRow("0.9") << QByteArray("0.9") << 0 << 9;
    // A version without a dot counts as major 1, minor 0.
    QTest::newRow("1") << QByteArray("1") << 1 << 0;
    QTest::newRow("missing") << QByteArray() << 0 << 0;
    // Parts that are not numbers count as 0, the same result as a missing version.
    QTest::newRow("garbage") << QByteArray("x.y") << 0 << 0;
}

void tst_BasicProtocol::headerVersion()
{
    QFETCH(QByteArray, version);
    QFETCH(int, major);
    QFETCH(int, minor);
    Driver d;
    d.start();
    d.run();
    d.inject(serverHead(version, "abc"));
    d.run();
    QCOMPARE(d.p.versionMajor, major);
    QCOMPARE(d.p.versionMinor, minor);
    QCOMPARE(d.p.id, QStringLiteral("abc"));
    QCOMPARE(d.p.from, QStringLiteral("example.com"));
    // A major version of 0 selects legacy mode, so "0.9", a missing version and garbage lead
    // there, while "1" and "1.0" do not.
    QCOMPARE(d.p.legacyMode, major <= 0);
}

void tst_BasicProtocol::wrongHeaderIsProtocolError()
{
    Driver d;
    d.start();
    d.run();
    // The root has the right local name but sits in jabber:client and not in the streams
    // namespace, so the machine must refuse it although the XML is well formed.
    d.inject("<stream xmlns='jabber:client'><stream:features "
             "xmlns:stream='http://etherx.jabber.org/streams'/>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorProtocol));
}

// Two queued stanzas go out one per step; once both are confirmed, two
// EventStanzaSent come before anything else.
void tst_BasicProtocol::queueAndConfirmationOrder()
{
    Driver d;
    // The driver confirms the bytes of the opening while makeReady() runs, so none are left over
    // to upset the counts below.
    makeReady(d);
    d.autoConfirm = false;
    d.p.queueStanza(message(d.p, QStringLiteral("one")));
    d.p.queueStanza(message(d.p, QStringLiteral("two")));
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventSend));
    const QByteArray first = d.p.takeOutgoing();
    QVERIFY(first.contains("one") && !first.contains("two"));
    QVERIFY(!first.contains("xmlns")); // in the stream's namespace: no declaration
    QVERIFY(d.p.advance());
    const QByteArray second = d.p.takeOutgoing();
    QVERIFY(second.contains("two"));
    QVERIFY(!d.p.advance());
    // Both stanzas are out but unconfirmed, so the machine waits for writes as well as for
    // incoming data.
    QCOMPARE(d.p.notifyFlags, int(BasicProtocol::NotifySend | BasicProtocol::NotifyReceive));

    // Confirmations count bytes, not stanzas, and run across stanza borders. If the two were 100
    // and 80 bytes, this would confirm 99 and finish neither; the next call, with 81, finishes
    // both at once.
    d.p.confirmWritten(first.size() - 1);
    QVERIFY(!d.p.advance()); // one byte of the first is still out
    d.p.confirmWritten(1 + second.size());
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaSent));
    // One confirmation completed both stanzas, but each advance() reports only one of them.
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaSent));
    QVERIFY(!d.p.advance());
    // With nothing left unconfirmed, only incoming data is waited for.
    QCOMPARE(d.p.notifyFlags, int(BasicProtocol::NotifyReceive));
}

// Keep-alives and direct text use the same outgoing path as stanzas and need confirming too, but
// they are not reported as sent stanzas.
void tst_BasicProtocol::keepAliveAndDirectText()
{
    Driver d;
    makeReady(d);
    d.autoConfirm = false;
    d.p.queueKeepAlive();
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventSend));
    QCOMPARE(d.p.takeOutgoing(), QByteArray("\n"));
    d.p.queueDirect(QStringLiteral("<presence/>"));
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.takeOutgoing(), QByteArray("<presence/>"));
    // Covers both writes at once: 1 byte for the newline and 11 for <presence/>.
    d.p.confirmWritten(12);
    QVERIFY(!d.p.advance()); // neither gives EventStanzaSent
    QCOMPARE(d.p.needKind, int(BasicProtocol::NeedWait));
}

// The owner's rendering (made for its trace) goes out as it is, and counts as
// a stanza: it is confirmed, unlike direct text. It must be what the machine
// would have rendered itself.
void tst_BasicProtocol::renderedStanzaIsSentAsGiven()
{
    Driver d;
    makeReady(d);
    d.autoConfirm = false;
    const QDomElement m = message(d.p, QStringLiteral("hi > there"));
    const QString text = XMPP::Stream::xmlToString(m);
    // Compared before queueing, so a difference between the two renderers shows here and not as a
    // puzzling wire mismatch.
    QCOMPARE(text, d.p.renderElement(m));
    d.p.queueStanza(m, text);
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventSend));
    const QByteArray wire = d.p.takeOutgoing();
    QCOMPARE(wire, text.toUtf8());
    // The > in the body is escaped, and only once: the given text is not escaped again on its way
    // out.
    QVERIFY(wire.contains("hi &gt; there"));
    d.p.confirmWritten(wire.size());
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaSent));
}

// With work in both directions, the outgoing stanza goes first and its confirmation is reported
// next; only then is the received one delivered, although its bytes were there before the first
// step.
void tst_BasicProtocol::stanzaArrivingWhileOursWaits()
{
    Driver d;
    makeReady(d);
    d.p.queueStanza(message(d.p, QStringLiteral("ours")));
    d.inject("<message from='a@b'><body>theirs</body></message>");
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventSend));
    // Confirms the full size at once; without this, EventStanzaSent could not be the next event.
    d.p.confirmWritten(d.p.takeOutgoing().size());
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaSent));
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaReady));
    QCOMPARE(d.p.takeStanza().text(), QStringLiteral("theirs"));
}

// Closing is finished only when the footer's bytes are confirmed, not when they are handed out;
// otherwise the owner could drop the connection with the footer still unsent.
void tst_BasicProtocol::closeWaitsForFooter()
{
    Driver d;
    makeReady(d);
    d.autoConfirm = false;
    d.p.requestClose();
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventSend));
    const QByteArray footer = d.p.takeOutgoing();
    QCOMPARE(footer, QByteArray("</stream:stream>"));
    // Asked twice, because a repeated step must neither send the footer again nor report the close
    // early. Only NotifySend is set: the machine no longer waits for input.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(!d.p.advance());
        QCOMPARE(d.p.notifyFlags, int(BasicProtocol::NotifySend));
    }
    d.p.confirmWritten(footer.size());
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventClosed));
}

void tst_BasicProtocol::peerClose()
{
    Driver d;
    makeReady(d);
    // The server closes first, which is reported as EventPeerClosed, apart from the EventClosed
    // that ends a close we asked for.
    d.inject("</stream:stream>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventPeerClosed));
}

// Stanzas before a close in the same read come out first, in order.
void tst_BasicProtocol::stanzasBeforeCloseInOneChunk()
{
    Driver d;
    makeReady(d);
    d.inject("<message><body>1</body></message><presence/><message><body>2</body></message></"
             "stream:stream>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventPeerClosed));
    QCOMPARE(d.stanzas.size(), 3);
    // The full list also shows that nothing else came between, such as a send or a second close.
    QCOMPARE(d.events,
        (QList<int> { BasicProtocol::EventStanzaReady, BasicProtocol::EventStanzaReady,
            BasicProtocol::EventStanzaReady, BasicProtocol::EventPeerClosed }));
}

void tst_BasicProtocol::stanzasBeforeStreamErrorInOneChunk()
{
    Driver d;
    makeReady(d);
    // The footer follows the error in the same chunk. The error already ends the run, so the
    // expected list has no EventPeerClosed.
    d.inject("<message><body>1</body></message><stream:error><system-shutdown "
             "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.events, (QList<int> { BasicProtocol::EventStanzaReady, BasicProtocol::EventError }));
    QCOMPARE(d.p.streamErrorCondition, int(BasicProtocol::SystemShutdown));
}

// In-band registration and group-chat joins carry passwords in stanzas: the
// wire has them, and the trace items as the client stream reports them
// (rendered, then blanked) do not.
void tst_BasicProtocol::passwordsBlankedInTrace()
{
    Driver d;
    makeReady(d);
    // QDomDocument shares its data, and elements made through this reference belong to the
    // protocol's document.
    QDomDocument &doc = d.p.document;
    QDomElement iq = doc.createElementNS(QStringLiteral("jabber:client"), QStringLiteral("iq"));
    QDomElement q
        = doc.createElementNS(QStringLiteral("jabber:iq:register"), QStringLiteral("query"));
    QDomElement pw
        = doc.createElementNS(QStringLiteral("jabber:iq:register"), QStringLiteral("password"));
    pw.appendChild(doc.createTextNode(QStringLiteral("hunter2")));
    q.appendChild(pw);
    iq.appendChild(q);
    d.p.queueStanza(iq);
    d.run();
    // Makes sure the password was really sent; without this, its absence from the trace would
    // prove nothing.
    QVERIFY(d.wire.contains("hunter2"));
    QVERIFY(iq.text().contains(QLatin1String("hunter2"))); // the caller's element is untouched
    // Covers the other direction: received stanzas are traced as well, so their passwords need
    // blanking too.
    d.inject("<presence to='room@muc/nick'><x xmlns='http://jabber.org/protocol/muc'>"
             "<password>roomsecret</password></x></presence>");
    d.run();
    QVERIFY(d.stanzas.last().contains(QLatin1String("roomsecret")));
    // Blanking works on the rendered text, here both directions joined by newlines, so neither the
    // stanza sent nor the one delivered is altered.
    const QString trace = XMPP::SecretBlanker::blankXml(d.trace.join(QLatin1Char('\n')));
    // The namespaces have to survive, which shows that the stanzas are in the trace with only
    // their secrets removed.
    QVERIFY(trace.contains(QLatin1String("jabber:iq:register")));
    QVERIFY(trace.contains(QLatin1String("http://jabber.org/protocol/muc")));
    QVERIFY(!trace.contains(QLatin1String("hunter2")));
    QVERIFY(!trace.contains(QLatin1String("roomsecret")));
}

// A received stanza stays usable after the protocol (and its parser) reset.
// It is the element the parser built, with no copy on the way (a stanza may
// be megabytes): the trace item holds that same node.
void tst_BasicProtocol::stanzaSurvivesReset()
{
    Driver d;
    makeReady(d);
    d.inject("<message from='a@b'><body>kept</body></message>");
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventStanzaReady));
    QCOMPARE(d.p.transferItems.size(), 1);
    // Taken before takeStanza(), while the items of this step are still there.
    const QDomElement traced = d.p.transferItems.first().element;
    QDomElement s = d.p.takeStanza();
    // QDomNode's == is true only for the same underlying node; a copy with equal content would
    // fail.
    QVERIFY(s == traced);
    d.p.reset();
    d.p.reset();
    // Even after two resets the protocol still has the same document, so the stanza's owner is not
    // swapped out beneath it.
    QCOMPARE(s.ownerDocument(), d.p.document);
    // Changing the stanza goes further than reading it: the node and its owner document both have
    // to be in working order.
    s.appendChild(s.ownerDocument().createElement(QStringLiteral("extra")));
    QCOMPARE(s.firstChildElement(QStringLiteral("body")).text(), QStringLiteral("kept"));
}

QTEST_GUILESS_MAIN(tst_BasicProtocol)
#include "tst_basicprotocol.moc"
