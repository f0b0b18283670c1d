/*
 * Exercises the XMPP stanza and stanza-error classes: building them, reading them from XML,
 * writing them out and changing them in place. Most input travels one path: parse() reads a string
 * with namespaces on, copies the element into the document of a stub stream, and the stream's
 * createStanza or an error's fromXml takes it from there. Error types and conditions appear mostly
 * as plain numbers, where a condition's number is its position in the table of
 * conditionTable_data, counted from 1. Each test builds its own stream and documents, so nothing
 * carries over from one to the next.
 */
#include <QXmlStreamReader>
#include <QtTest>

#include "stanza.h"
#include "stream.h"

using XMPP::Jid;
using XMPP::Stanza;

namespace {

const QString NS_CLIENT = QStringLiteral("jabber:client");
// Condition and text elements of an error belong to this namespace, while the error element itself
// belongs to the stream's base namespace. An element from elsewhere counts as
// application-specific.
const QString NS_STANZAS = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

// The smallest stream that stanzas can be bound to.
class DocStream : public XMPP::Stream
{
public:
    // Mutable because doc() is const yet must return a writable reference. The tests also reach it
    // directly, to import nodes and, in outlivesDocumentSwap, to replace it.
    mutable QDomDocument d;
    QDomDocument &doc() const override { return d; }
    QString baseNS() const override { return NS_CLIENT; }
    bool isLegacy() const override { return false; }
    void close() override { }
    // There is no input behind this stream: it reports nothing to read, and read() returns a null
    // stanza. Tests hand elements to createStanza themselves.
    bool stanzaAvailable() const override { return false; }
    Stanza read() override { return Stanza(); }
    void write(const Stanza &) override { }
    int errorCondition() const override { return 0; }
    QString errorText() const override { return QString(); }
    QDomElement errorAppSpec() const override { return QDomElement(); }
};

// Parses xml with namespace processing, as the stream parser delivers it.
QDomElement parse(DocStream &s, const QString &xml)
{
    // A DOM node belongs to the document that made it, so the text is parsed in a scratch document
    // and then imported into the stream's own. The scratch document can then go out of scope.
    QDomDocument tmp;
    // The second argument turns on namespace processing; without it namespaceURI() would be null
    // on the parsed elements. Malformed XML yields a null element, which the caller has to check
    // for.
    if (!tmp.setContent(xml, true))
        return QDomElement();
    // The import is deep, taking children and attributes along. The copy has no parent: it is
    // owned by s.d but is not inserted in its tree.
    return s.d.importNode(tmp.documentElement(), true).toElement();
}

// Reads the text with a second parser, independent of QDom. atEnd() also turns true after an
// error, so the loop stops on bad input and hasError() tells the two endings apart.
bool wellFormed(const QString &xml)
{
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        r.readNext();
    return !r.hasError();
}

} // namespace

// Qt Test runs a slot ending in _data first and then calls its partner once for each row, with
// QFETCH picking the columns by name. The slots share no members, so they can be run singly or
// reordered.
class tst_Stanza : public QObject
{
    Q_OBJECT
private slots:
    void conditionTable_data();
    void conditionTable();
    void fromCode_data();
    void fromCode();
    void fromXml_data();
    void fromXml();
    void fromXmlWithoutNamespaces();
    void toXmlEdges();
    void stanzaFromElement_data();
    void stanzaFromElement();
    void createStanza();
    void attributes();
    void setErrorReplaces();
    void outlivesDocumentSwap();
};

// Lists the expected table of conditions. The code and title columns are what the library must
// report for the condition; the type is the one the error is built with.
void tst_Stanza::conditionTable_data()
{
    QTest::addColumn<int>("cond");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");

    struct Row
    {
        const char *name;
        int type;
        int code;
        const char *title;
    };
    // Order matters: a row's position becomes its condition number, so inserting or sorting rows
    // would shift the numbers that the other tests spell out, such as 7 for item-not-found or 21
    // for undefined-condition.
    const Row rows[] = {
        { "bad-request", 3, 400, "Bad request" },
        { "conflict", 1, 409, "Conflict" },
        { "feature-not-implemented", 1, 501, "Feature not implemented" },
        { "forbidden", 4, 403, "Forbidden" },
        { "gone", 3, 302, "Gone" },
        { "internal-server-error", 5, 500, "Internal server error" },
        { "item-not-found", 1, 404, "Item not found" },
        { "jid-malformed", 3, 400, "JID malformed" },
        { "not-acceptable", 3, 406, "Not acceptable" },
        { "not-allowed", 1, 405, "Not allowed" },
        { "not-authorized", 4, 401, "Not authorized" },
        { "payment-required", 4, 402, "Payment required" },
        { "recipient-unavailable", 5, 404, "Recipient unavailable" },
        { "redirect", 3, 302, "Redirect" },
        { "registration-required", 4, 407, "Registration required" },
        { "remote-server-not-found", 1, 404, "Remote server not found" },
        { "remote-server-timeout", 5, 504, "Remote server timeout" },
        { "resource-constraint", 5, 500, "Resource constraint" },
        { "service-unavailable", 1, 503, "Service unavailable" },
        { "subscription-required", 4, 407, "Subscription required" },
        { "undefined-condition", 5, 500, "Undefined condition" },
        { "unexpected-request", 5, 400, "Unexpected request" },
    };
    // Numbering starts at 1, so bad-request is 1, conflict 2 and unexpected-request, the last of
    // the 22 rows, 22.
    int cond = 1;
    for (const Row &r : rows) {
        QTest::newRow(r.name) << cond << QString::fromLatin1(r.name) << r.type << r.code
                              << QString::fromLatin1(r.title);
        ++cond;
    }
}

// Writing each condition and reading it back goes through both name tables.
void tst_Stanza::conditionTable()
{
    QFETCH(int, cond);
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(int, code);
    QFETCH(QString, title);

    // No legacy code is set here, so code() has to derive the number from the condition.
    Stanza::Error err(type, cond, QStringLiteral("why"));
    QCOMPARE(err.code(), code);
    QCOMPARE(err.description().first, title);
    QVERIFY(!err.description().second.isEmpty());

    QDomDocument doc;
    QDomElement e = err.toXml(doc, NS_CLIENT);
    QCOMPARE(e.attribute("code"), QString::number(code));
    // The condition must be the first child; the text "why" is written as a further element after
    // it.
    QDomElement c = e.firstChildElement();
    QCOMPARE(c.tagName(), name);
    QCOMPARE(c.namespaceURI(), NS_STANZAS);

    // Rendered through a real serializer and parsed again, as a peer would.
    QString xml;
    QTextStream ts(&xml);
    e.save(ts, 0);
    ts.flush();
    // Checked before the QDom parse, so that output which is not well-formed fails here with the
    // XML as the message rather than later as a null element.
    QVERIFY2(wellFormed(xml), qPrintable(xml));
    DocStream s;
    Stanza::Error back;
    QVERIFY(back.fromXml(parse(s, xml), NS_CLIENT));
    QCOMPARE(back.type, type);
    QCOMPARE(back.condition, cond);
    QCOMPARE(back.text, QStringLiteral("why"));
    // The original had no legacy code, but toXml wrote a code attribute, and reading it back
    // stores that number. A round trip therefore fills legacyCode.
    QCOMPARE(back.legacyCode, code);
    // Neither the condition nor the text element may be mistaken for an application-specific one.
    QVERIFY(back.appSpec.isNull());
}

// Several conditions share a number: 404 belongs to conditions 7, 13 and 16, and 407 to 15 and 20.
// The expected condition is the lowest of them, and the type comes from that same row.
void tst_Stanza::fromCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("cond");
    // The first row of the table with the number wins.
    QTest::newRow("302 is gone, not redirect") << 302 << true << 3 << 5;
    QTest::newRow("400 bad-request") << 400 << true << 3 << 1;
    QTest::newRow("401 not-authorized") << 401 << true << 4 << 11;
    QTest::newRow("404 item-not-found") << 404 << true << 1 << 7;
    QTest::newRow("407 registration-required") << 407 << true << 4 << 15;
    QTest::newRow("500 internal-server-error") << 500 << true << 5 << 6;
    QTest::newRow("503 service-unavailable") << 503 << true << 1 << 19;
    // Numbers absent from the table expect type 2 and condition 12, the values fromCode() starts
    // its error with.
    QTest::newRow("408 unknown") << 408 << false << 2 << 12;
    QTest::newRow("502 unknown") << 502 << false << 2 << 12;
    QTest::newRow("510 unknown") << 510 << false << 2 << 12;
    QTest::newRow("999 unknown") << 999 << false << 2 << 12;
    QTest::newRow("0 unknown") << 0 << false << 2 << 12;
}

void tst_Stanza::fromCode()
{
    QFETCH(int, code);
    QFETCH(bool, known);
    QFETCH(int, type);
    QFETCH(int, cond);
    Stanza::Error err(2, 12); // an unknown number must leave this untouched
    QCOMPARE(err.fromCode(code), known);
    QCOMPARE(err.type, type);
    QCOMPARE(err.condition, cond);
    // A refused number must not be remembered either, so legacyCode stays 0.
    QCOMPARE(err.legacyCode, known ? code : 0);
    // After a refusal the error still describes its starting condition, so code() has no bearing
    // on the number passed in.
    if (known)
        QCOMPARE(err.code(), code);
}

// The legacy column is the number read from the XML, or 0 if there is none; code is what code()
// answers, which is the legacy number when set and otherwise the condition's own. The first row
// has no code attribute, giving 0 and 400.
void tst_Stanza::fromXml_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("cond");
    QTest::addColumn<int>("legacy");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("appSpec");

    QTest::newRow("modern modify bad-request")
        << "<error xmlns='jabber:client' type='modify'><bad-request "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
        << true << 3 << 1 << 0 << 400 << ""
        << "";
    // With neither a type nor a condition element, both come from the number: 404 gives type 1 and
    // condition 7. The element's own text becomes the error text, trimmed at both ends.
    QTest::newRow("legacy 404 with spaced text")
        << "<error xmlns='jabber:client' code='404'>  Not here \n</error>" << true << 1 << 7 << 404
        << 404 << "Not here"
        << "";
    QTest::newRow("legacy 302 is gone") << "<error xmlns='jabber:client' code='302'>moved</error>"
                                        << true << 3 << 5 << 302 << 302 << "moved"
                                        << "";
    // 408 matches no condition, so the result is 21, undefined-condition, with type 1 rather than
    // the 5 listed for that condition. The number itself is kept, and code() returns it.
    QTest::newRow("legacy 408 outside the table")
        << "<error xmlns='jabber:client' code='408'/>" << true << 1 << 21 << 408 << 408 << ""
        << "";
    // An unparsable number counts as absent: legacy is 0, and code() falls back to 500, the number
    // of condition 21.
    QTest::newRow("code not a number")
        << "<error xmlns='jabber:client' code='x4'/>" << true << 1 << 21 << 0 << 500 << ""
        << "";
    // An explicit type beats the one implied by the code. 404 alone would give type 1, but "auth"
    // makes it 4 while the condition still comes from the number.
    QTest::newRow("type read, condition from code")
        << "<error xmlns='jabber:client' type='auth' code='404'/>" << true << 4 << 7 << 404 << 404
        << ""
        << "";
    QTest::newRow("text before condition")
        << "<error xmlns='jabber:client' type='cancel'>"
           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'> gone away </text>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
        << true << 1 << 7 << 0 << 404 << "gone away"
        << "";
    // An unrecognised element in the stanzas namespace does not end the search, and it is not kept
    // as an application element either.
    QTest::newRow("unknown condition passed over")
        << "<error xmlns='jabber:client' type='wait'>"
           "<no-such-thing xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<resource-constraint xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
        << true << 5 << 18 << 0 << 500 << ""
        << "";
    QTest::newRow("application condition")
        << "<error xmlns='jabber:client' type='modify'>"
           "<bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<too-many-subscriptions xmlns='http://jabber.org/protocol/pubsub#errors'/></error>"
        << true << 3 << 1 << 0 << 400 << ""
        << "too-many-subscriptions";
    // The namespace decides, not the tag: this conflict does not set condition 2 but ends up as
    // appSpec, leaving the condition at 21.
    QTest::newRow("condition in another namespace ignored")
        << "<error xmlns='jabber:client' type='cancel'><conflict xmlns='urn:other'/></error>"
        << true << 1 << 21 << 0 << 500 << ""
        << "conflict";
    QTest::newRow("base namespace element of any name")
        << "<oops xmlns='jabber:client' code='403'/>" << true << 4 << 4 << 403 << 403 << ""
        << "";
    // The expected 2 and 12 are the values the test starts with; for a refused element the
    // remaining columns are not compared.
    QTest::newRow("query in another namespace refused")
        << "<query xmlns='jabber:iq:roster'/>" << false << 2 << 12 << 0 << 0 << ""
        << "";
}

void tst_Stanza::fromXml()
{
    QFETCH(QString, xml);
    QFETCH(bool, ok);
    QFETCH(int, type);
    QFETCH(int, cond);
    QFETCH(int, legacy);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, appSpec);

    DocStream s;
    const QDomElement e = parse(s, xml);
    QVERIFY(!e.isNull());
    // Starts from values that differ from what an empty error yields, 1 and 21, so a refusal that
    // still wrote to the object would show.
    Stanza::Error err(2, 12);
    QCOMPARE(err.fromXml(e, NS_CLIENT), ok);
    if (!ok) {
        QCOMPARE(err.type, 2);
        QCOMPARE(err.condition, 12);
        return;
    }
    QCOMPARE(err.type, type);
    QCOMPARE(err.condition, cond);
    QCOMPARE(err.legacyCode, legacy);
    QCOMPARE(err.code(), code);
    QCOMPARE(err.text, text);
    // A null element has an empty tag name, so an empty column means that no application element
    // was found.
    QCOMPARE(err.appSpec.tagName(), appSpec);
}

// Tasks read errors from copies whose elements carry their namespace only as
// an "xmlns" attribute.
void tst_Stanza::fromXmlWithoutNamespaces()
{
    // createElement, unlike createElementNS, leaves namespaceURI() null, so the xmlns set below is
    // an ordinary attribute and the reader has to look at it to recognise the children.
    QDomDocument doc;
    QDomElement e = doc.createElement("error");
    QDomElement c = doc.createElement("item-not-found");
    c.setAttribute("xmlns", NS_STANZAS);
    e.appendChild(c);
    QDomElement t = doc.createElement("text");
    t.setAttribute("xmlns", NS_STANZAS);
    t.appendChild(doc.createTextNode(" lost "));
    e.appendChild(t);

    Stanza::Error err;
    QVERIFY(err.fromXml(e, NS_CLIENT));
    QCOMPARE(err.condition, 7);
    QCOMPARE(err.type, 1);
    QCOMPARE(err.text, QStringLiteral("lost")); // the element's whole text
    // In this form the condition element serves twice: it sets condition 7 and is also returned as
    // appSpec, unlike a condition parsed with namespaces.
    QCOMPARE(err.appSpec.tagName(), QStringLiteral("item-not-found"));

    // This element has no namespace either, as the one above, but its tag is not "error" and it is
    // refused.
    QDomElement q = doc.createElement("query");
    QVERIFY(!err.fromXml(q, NS_CLIENT));
}

void tst_Stanza::toXmlEdges()
{
    QDomDocument doc;
    // Each pair is a type and a condition with at least one out of range: type 0, condition 23
    // just past the last one, and both negative. The result is a bare error element without code,
    // type or children.
    for (const auto &tc : { qMakePair(0, 1), qMakePair(1, 23), qMakePair(-1, -1) }) {
        QDomElement e = Stanza::Error(tc.first, tc.second).toXml(doc, NS_CLIENT);
        QCOMPARE(e.tagName(), QStringLiteral("error"));
        QCOMPARE(e.namespaceURI(), NS_CLIENT);
        QVERIFY(!e.hasAttributes());
        QVERIFY(!e.hasChildNodes());
    }

    Stanza::Error unavailable(Stanza::Error::Wait, Stanza::Error::RecipientUnavailable);
    QCOMPARE(unavailable.toXml(doc, NS_CLIENT).attribute("code"), QStringLiteral("404"));
    // A legacy code that is set overrides the condition's number, so 503 is written in place of
    // 404.
    unavailable.legacyCode = 503;
    QCOMPARE(unavailable.toXml(doc, NS_CLIENT).attribute("code"), QStringLiteral("503"));

    QDomElement app = doc.createElementNS("urn:app", "special");
    // Gives the application element a parent, so that the test can see it leave. QDomElement
    // copies share one node, and a node has one parent at most.
    QDomElement holder = doc.createElement("holder");
    holder.appendChild(app);
    QDomElement e = Stanza::Error(1, 2, QString(), app).toXml(doc, NS_CLIENT);
    QCOMPARE(e.lastChildElement().tagName(), QStringLiteral("special"));
    QVERIFY(!holder.hasChildNodes()); // appending moved it
    QVERIFY(e.elementsByTagNameNS(NS_STANZAS, "text").isEmpty()); // no text, no element
}

// A kind of -1 means that no stanza may result. Both the tag, compared with case, and the base
// namespace have to match.
void tst_Stanza::stanzaFromElement_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("kind");
    QTest::newRow("message") << "<message xmlns='jabber:client'/>" << 0;
    QTest::newRow("presence") << "<presence xmlns='jabber:client'/>" << 1;
    QTest::newRow("iq") << "<iq xmlns='jabber:client'/>" << 2;
    QTest::newRow("message of another namespace") << "<message xmlns='jabber:server'/>" << -1;
    QTest::newRow("query in the base namespace") << "<query xmlns='jabber:client'/>" << -1;
    QTest::newRow("tag case matters") << "<Message xmlns='jabber:client'/>" << -1;
}

void tst_Stanza::stanzaFromElement()
{
    QFETCH(QString, xml);
    QFETCH(int, kind);
    DocStream s;
    const Stanza st = s.createStanza(parse(s, xml));
    QCOMPARE(st.isNull(), kind == -1);
    // A null stanza has no meaningful kind, so it is asked for only when one was expected.
    if (kind != -1)
        QCOMPARE(int(st.kind()), kind);
}

void tst_Stanza::createStanza()
{
    DocStream s;
    // 7 is none of the three kinds, and such a value falls back to a message.
    Stanza m = s.createStanza(Stanza::Kind(7), Jid("bob@example.com/home"), "chat", "m1");
    QCOMPARE(m.element().tagName(), QStringLiteral("message"));
    QCOMPARE(m.element().namespaceURI(), NS_CLIENT);
    QCOMPARE(m.element().attribute("to"), QStringLiteral("bob@example.com/home"));
    QCOMPARE(m.type(), QStringLiteral("chat"));
    QCOMPARE(m.id(), QStringLiteral("m1"));

    QVERIFY(!Jid("a<b@example.com").isValid());
    // An invalid address and empty strings write no attribute at all, instead of an empty one that
    // a peer would have to interpret.
    Stanza p = s.createStanza(Stanza::Presence, Jid("a<b@example.com"), QString(), QString());
    QCOMPARE(p.kind(), Stanza::Presence);
    QVERIFY(!p.element().hasAttribute("to"));
    QVERIFY(!p.element().hasAttribute("type"));
    QVERIFY(!p.element().hasAttribute("id"));

    // A copy refers to the same node.
    Stanza copy = p;
    copy.setId("shared");
    QCOMPARE(p.id(), QStringLiteral("shared"));

    Stanza iq = s.createStanza(Stanza::IQ, Jid(), "get", "q1");
    // The element is created through the stanza, in the stanza's document, and stays detached
    // until appendChild puts it in place.
    iq.appendChild(iq.createTextElement("urn:x", "note", "hi"));
    QDomElement note = iq.element().firstChildElement();
    QCOMPARE(note.namespaceURI(), QStringLiteral("urn:x"));
    QCOMPARE(note.text(), QStringLiteral("hi"));
    QVERIFY(iq.toString().contains("<note"));

    Stanza null;
    QVERIFY(null.isNull());
    null = iq;
    QVERIFY(!null.isNull());
    null = Stanza();
    QVERIFY(null.isNull());
}

void tst_Stanza::attributes()
{
    DocStream s;
    Stanza st = s.createStanza(parse(s,
        "<message xmlns='jabber:client' from='Alice@Example.COM/Desk' to='bob@example.com' "
        "xml:lang='fi'/>"));
    // Node and domain are normalised to lower case, while the resource, "Desk", keeps its case.
    QCOMPARE(st.from().full(), QStringLiteral("alice@example.com/Desk"));
    QCOMPARE(st.to().bare(), QStringLiteral("bob@example.com"));
    QCOMPARE(st.lang(), QStringLiteral("fi"));
    QVERIFY(!st.from().isEmpty());

    Stanza bare = s.createStanza(Stanza::Message);
    // A missing attribute reads as an empty, invalid address, and a missing id as an empty string.
    QVERIFY(bare.to().isEmpty());
    QVERIFY(!bare.to().isValid());
    QCOMPARE(bare.id(), QString());
    bare.setLang("de");
    QCOMPARE(bare.element().attribute("xml:lang"), QStringLiteral("de"));
    QCOMPARE(bare.lang(), QString()); // a plain attribute, not yet parsed back
    bare.setFrom(Jid("a@b/c"));
    bare.setTo(Jid("d@e"));
    QCOMPARE(bare.element().attribute("from"), QStringLiteral("a@b/c"));
    QCOMPARE(bare.element().attribute("to"), QStringLiteral("d@e"));

    // Without an error child, error() returns a default: type 1 and condition 21, with no legacy
    // code.
    const Stanza::Error none = bare.error();
    QCOMPARE(none.type, 1);
    QCOMPARE(none.condition, 21);
    QCOMPARE(none.legacyCode, 0);
}

void tst_Stanza::setErrorReplaces()
{
    DocStream s;
    Stanza st = s.createStanza(parse(s,
        "<iq xmlns='jabber:client' type='error' id='1'><query xmlns='jabber:iq:version'/>"
        "<error type='cancel' code='501'><feature-not-implemented "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(st.error().condition, 3);
    QCOMPARE(st.error().code(), 501);

    // Must swap out the existing error rather than add a second; the count of 1 below proves it.
    st.setError(Stanza::Error(Stanza::Error::Auth, Stanza::Error::Forbidden, "no"));
    QCOMPARE(st.element().elementsByTagNameNS(NS_CLIENT, "error").count(), 1);
    const Stanza::Error err = st.error();
    QCOMPARE(err.condition, 4);
    QCOMPARE(err.type, 4);
    QCOMPARE(err.text, QStringLiteral("no"));

    st.removeError();
    QCOMPARE(st.element().elementsByTagNameNS(NS_CLIENT, "error").count(), 0);
    // After removal there is nothing to replace, so the new error is appended behind the query.
    st.setError(Stanza::Error(Stanza::Error::Cancel, Stanza::Error::Conflict));
    QCOMPARE(st.error().condition, 2);
    QCOMPARE(st.element().lastChildElement().tagName(), QStringLiteral("error"));

    // Only a direct child is replaced.
    Stanza deep = s.createStanza(parse(s,
        "<message xmlns='jabber:client'><x xmlns='jabber:client'><error code='404'/></x>"
        "</message>"));
    deep.setError(Stanza::Error(1, 2));
    QCOMPARE(deep.element().elementsByTagNameNS(NS_CLIENT, "error").count(), 1);
    QCOMPARE(deep.error().legacyCode, 404);
}

// A stanza read before its stream replaced its document still works (run
// under ASan this catches a stanza left pointing into a freed document).
void tst_Stanza::outlivesDocumentSwap()
{
    auto s = std::make_unique<DocStream>();
    Stanza st = s->createStanza(
        parse(*s, "<message xmlns='jabber:client' id='keep'><body>hello</body></message>"));
    // Drops the stream's hold on the document, and the reset below destroys the stream as well.
    // From here on the stanza has to keep its nodes alive by itself.
    s->d = QDomDocument();
    s.reset();
    QCOMPARE(st.id(), QStringLiteral("keep"));
    QCOMPARE(st.element().firstChildElement().text(), QStringLiteral("hello"));
    // Creating an element needs an owner document, so this goes further than reading: the stanza
    // must still hold one that works. baseNS() likewise has to answer without asking the stream.
    st.appendChild(st.createElement(NS_CLIENT, "thread"));
    QCOMPARE(st.element().lastChildElement().tagName(), QStringLiteral("thread"));
    QCOMPARE(st.baseNS(), NS_CLIENT);
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc include has to
// follow because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(tst_Stanza)
#include "tst_stanza.moc"
