/*
 * Checks the free functions that build, search and read XMPP DOM elements, and the element holder
 * XMPP::OwnedElement. The table-driven tests come in pairs: a _data slot fills rows and the slot
 * of the same name runs once for each row. Input comes from XML text through xmlcompare::parse(),
 * whose third argument chooses the form of the tree: by default namespaces are resolved, and with
 * false an xmlns stays an ordinary attribute. Reader tests preload their output variables with
 * values that differ from the expected ones, so a reader that writes nothing, or writes when it
 * should not, is noticed.
 */
#include <QColor>
#include <QRect>
#include <QtTest>

#include "xdata.h"
#include "xmlcommon.h"
#include "xmlcompare.h"

// Qt Test finds the private slots through the meta-object and pairs makeIq() with makeIq_data() by
// name, so renaming one of a pair cuts the test off from its rows. The class has no fields: every
// slot builds its own documents and can run alone.
class tst_XmlCommon : public QObject
{
    Q_OBJECT
private slots:
    void makeIq_data();
    void makeIq();
    void findChild();
    void texts();
    void parseTimestamp_data();
    void parseTimestamp();
    void formatTimestamp();
    void readStanzaError_data();
    void readStanzaError();
    void readStanzaErrorWithoutError();
    void namespacedCopy();
    void namespacedCopyKeepsFormNamespace();
    void typedReaders();
    void ownedElementOutlivesDocument();
};

void tst_XmlCommon::makeIq_data()
{
    // Columns have to exist before the first row, and the << values of a row must follow their
    // order and types, because QFETCH looks them up by name and type.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("xml");
    QTest::newRow("all") << "set"
                         << "a@b/c"
                         << "a1"
                         << "<iq type='set' to='a@b/c' id='a1'/>";
    // An empty argument leaves its attribute out rather than writing to=''.
    QTest::newRow("no to") << "get"
                           << ""
                           << "a2"
                           << "<iq type='get' id='a2'/>";
    // With all three strings empty not even a type attribute is written.
    QTest::newRow("bare") << ""
                          << ""
                          << ""
                          << "<iq/>";
}

void tst_XmlCommon::makeIq()
{
    QFETCH(QString, type);
    QFETCH(QString, to);
    QFETCH(QString, id);
    QFETCH(QString, xml);
    QDomDocument doc;
    const QDomElement iq = makeIqElement(&doc, type, to, id);
    // The element belongs to the document but is not inserted in it; the caller has to append it
    // where it is wanted.
    QVERIFY(iq.parentNode().isNull());
    XML_COMPARE(iq, xml);
}

void tst_XmlCommon::findChild()
{
    QDomDocument doc;
    // Each decoy rules out one wrong match: <Query/> a case-insensitive one, a='deep' a search
    // below the direct children, and a='2' taking the last match instead of the first. Only a='1'
    // is right.
    const QDomElement e = xmlcompare::parse(
        doc, "<iq><Query/><x><query a='deep'/></x><query a='1'/><query a='2'/></iq>");
    bool found = false;
    QDomElement q = findChildElement(e, "query", &found);
    QVERIFY(found);
    QCOMPARE(q.attribute("a"), QString("1"));
    QCOMPARE(findQueryElement(e).attribute("a"), QString("1"));
    // The flag is still true from the search above, so a miss has to write false and not just
    // leave it alone.
    findChildElement(e, "nothing", &found);
    QVERIFY(!found);
    // A caller that passes no flag recognises a miss by the null element.
    QVERIFY(findChildElement(e, "QUERY").isNull());

    QDomDocument doc2;
    // The third argument keeps xmlns as a plain attribute, which is where queryElementNamespace()
    // has to find it here.
    const QDomElement r
        = xmlcompare::parse(doc2, "<iq><query xmlns='jabber:iq:roster'/></iq>", false);
    QCOMPARE(queryElementNamespace(r), QString("jabber:iq:roster"));
    // The function expects the parent of the query. Given the query itself, which has no query
    // child, it returns an empty string.
    QCOMPARE(queryElementNamespace(findQueryElement(r)), QString(""));
}

// Contrasts two ways to read text: firstTextNodeData() looks only at the direct text children of
// the element it is given, while childElementText() finds a child by name and takes the text at
// any depth below it.
void tst_XmlCommon::texts()
{
    QDomDocument doc;
    const QDomElement e
        = xmlcompare::parse(doc, "<a><b><c>inner</c>tail</b><d><e>nested</e></d><f/></a>");
    const QDomElement b = findChildElement(e, "b");
    // The <c> element comes first in b and is skipped together with its text, so the result is
    // "tail" and not "inner".
    QCOMPARE(firstTextNodeData(b), QString("tail"));
    const QDomElement d = findChildElement(e, "d");
    // The only text under d sits inside <e>, one level too deep for this function; the next check
    // reads the same d and does get "nested".
    QCOMPARE(firstTextNodeData(d), QString(""));
    QCOMPARE(childElementText(e, "d"), QString("nested"));
    // QString's == treats null and empty as equal, so isNull() is needed to show that a missing
    // child gives a null string.
    QVERIFY(childElementText(e, "missing").isNull());
    QCOMPARE(childElementText(e, "f"), QString(""));

    QDomDocument doc2;
    const QDomElement c = xmlcompare::parse(doc2, "<a><![CDATA[x<y]]></a>");
    // A CDATA section counts as text, and its < arrives unescaped.
    QCOMPARE(firstTextNodeData(c), QString("x<y"));

    const QDomElement t = makeTextElement(&doc, "t", "");
    // Empty text still produces a text node, so code that takes firstChild() of such an element
    // gets a node and not null.
    QCOMPARE(t.childNodes().count(), 1);
    QVERIFY(t.firstChild().isText());
}

void tst_XmlCommon::parseTimestamp_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QDateTime>("expected");
    // Built without a time spec and so in local time; the test therefore compares date and time
    // apart from the spec.
    const QDateTime ok(QDate(2008, 12, 24), QTime(10, 5, 59));
    QTest::newRow("valid") << "20081224T10:05:59" << true << ok;
    // Fields are taken by position: the characters at index 8, 11 and 14 are skipped whatever they
    // are.
    QTest::newRow("separators ignored") << "20081224X10.05.59" << true << ok;
    // A readable date, but two characters longer than the 17 of the accepted form.
    QTest::newRow("19 characters") << "2008-12-24T10:05:59" << false << QDateTime();
    QTest::newRow("month 13") << "20081324T10:05:59" << false << QDateTime();
    QTest::newRow("hour 24") << "20081224T24:00:00" << false << QDateTime();
    // Every field is within its own range here, since day 30 exists in other months; only a
    // calendar check rejects it, as February 2008 has 29 days.
    QTest::newRow("30 February") << "20080230T10:00:00" << false << QDateTime();
    QTest::newRow("empty") << "" << false << QDateTime();
}

void tst_XmlCommon::parseTimestamp()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QDateTime, expected);
    // Differs from the expected value in date, time and spec, so both a wrongly written and a
    // wrongly kept result show up.
    const QDateTime before(QDate(1999, 1, 2), QTime(3, 4, 5), Qt::UTC);
    QDateTime dt = before;
    // The :: is needed because the slot of the same name hides the free function inside the class.
    QCOMPARE(::parseTimestamp(text, &dt), ok);
    if (ok) {
        QCOMPARE(dt.date(), expected.date());
        QCOMPARE(dt.time(), expected.time());
        QCOMPARE(dt.timeSpec(), Qt::UTC); // the caller's spec stays
    } else {
        // A failed parse leaves the caller's value alone. QDateTime's == compares moments in time,
        // so the spec gets a check of its own.
        QCOMPARE(dt, before);
        QCOMPARE(dt.timeSpec(), Qt::UTC);
    }
}

void tst_XmlCommon::formatTimestamp()
{
    // One-digit fields are padded: March 5, 7:08:09 becomes 0305 and 07:08:09.
    QCOMPARE(::formatTimestamp(QDateTime(QDate(2009, 3, 5), QTime(7, 8, 9))),
        QString("20090305T07:08:09"));
    // Written from the value's own fields, whatever its zone.
    QCOMPARE(::formatTimestamp(QDateTime(QDate(2009, 3, 5), QTime(7, 8, 9), Qt::UTC)),
        QString("20090305T07:08:09"));
}

void tst_XmlCommon::readStanzaError_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // No code attribute is given, so 404 has to come from the condition's name. The message is the
    // condition's title with a full stop, then its description on a new line.
    QTest::newRow("condition, no text")
        << "<iq type='error'><error type='cancel'><item-not-found "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
        << 404 << "Item not found.\nThe addressed JID or item requested cannot be found.";
    // The sender's own text is added as a further line after the standard description.
    QTest::newRow("condition and text")
        << "<iq type='error'><error type='auth'><forbidden "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Go away</text></error></iq>"
        << 403
        << "Forbidden.\nThe requesting entity does not possess the required permissions to "
           "perform the action.\nGo away";
    // The reverse route: with no condition element, the number 503 selects the title and
    // description, and the text directly inside <error> becomes the last line.
    QTest::newRow("legacy code")
        << "<iq type='error'><error code='503'>Down</error></iq>" << 503
        << "Service unavailable.\nThe server or recipient does not currently provide the "
           "requested service.\nDown";
}

// Runs each row twice: once with both outputs, and once with null for both, which a caller may
// pass when it does not want them.
void tst_XmlCommon::readStanzaError()
{
    QFETCH(QString, xml);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Tasks read errors from the attribute-namespace form of a stanza.
    QDomDocument doc;
    const QDomElement e = xmlcompare::parse(doc, xml, false);
    // Neither start value occurs in a row, so both outputs must really be replaced.
    int c = -7;
    QString m = "old";
    ::readStanzaError(e, "jabber:client", &c, &m);
    QCOMPARE(c, code);
    QCOMPARE(m, message);
    ::readStanzaError(e, "jabber:client", nullptr, nullptr);
}

// Without an <error> child the function writes neither output, so callers must initialise both
// before the call.
void tst_XmlCommon::readStanzaErrorWithoutError()
{
    QDomDocument doc;
    const QDomElement e = xmlcompare::parse(doc, "<iq type='result'><query/></iq>", false);
    int c = 42;
    QString m = "untouched";
    ::readStanzaError(e, "jabber:client", &c, &m);
    QCOMPARE(c, 42);
    QCOMPARE(m, QString("untouched"));
}

// makeNamespacedCopy() turns xmlns attributes into real namespaces. The walk goes down the tree:
// an element with its own xmlns uses that, others take over the namespace of their parent, and a
// top element without one starts from jabber:client.
void tst_XmlCommon::namespacedCopy()
{
    QDomDocument doc;
    const QDomElement msg = xmlcompare::parse(doc,
        "<message to='a@b' id='m1'><body>hi</body><x xmlns='jabber:x:event' "
        "flag='1'><composing/></x><y xmlns=''><z/></y></message>",
        false);
    const QDomElement copy = makeNamespacedCopy(msg);
    // The copy is made in the same document, so it can be placed there without importNode().
    QCOMPARE(copy.ownerDocument(), doc);
    QCOMPARE(copy.namespaceURI(), QString("jabber:client"));
    QCOMPARE(copy.attribute("to"), QString("a@b"));
    QCOMPARE(copy.attribute("id"), QString("m1"));
    const QDomElement body = copy.firstChildElement("body");
    QCOMPARE(body.namespaceURI(), QString("jabber:client"));
    QCOMPARE(body.text(), QString("hi"));
    const QDomElement x = copy.firstChildElement("x");
    QCOMPARE(x.namespaceURI(), QString("jabber:x:event"));
    // The declaration now lives in the namespace URI; keeping the attribute as well would hold it
    // twice.
    QVERIFY(!x.hasAttribute("xmlns"));
    QCOMPARE(x.attribute("flag"), QString("1"));
    // The child follows its parent x and not the stanza's jabber:client.
    QCOMPARE(x.firstChildElement("composing").namespaceURI(), QString("jabber:x:event"));
    // An empty declaration means no namespace, for the element and its children.
    const QDomElement y = copy.firstChildElement("y");
    QVERIFY(y.namespaceURI().isEmpty());
    QVERIFY(y.firstChildElement("z").namespaceURI().isEmpty());
    // The source tree is unchanged.
    QVERIFY(msg.namespaceURI().isEmpty());
    QVERIFY(msg.firstChildElement("x").hasAttribute("xmlns"));
}

// A data form made namespace-aware inside a query that declares its namespace
// by attribute keeps its own namespace, and so do its fields.
void tst_XmlCommon::namespacedCopyKeepsFormNamespace()
{
    QDomDocument doc;
    QDomElement iq = makeIqElement(&doc, "set", "room@conf", "a1");
    QDomElement query = doc.createElement("query");
    query.setAttribute("xmlns", "http://jabber.org/protocol/muc#owner");
    iq.appendChild(query);
    XMPP::XData form;
    XMPP::XData::Field f;
    f.setVar("muc#roomconfig_roomname");
    f.setValues({ "Room" });
    form.setFields({ f });
    form.setType(XMPP::XData::Data_Submit);
    query.appendChild(form.toXml(&doc, true));

    // The tree now mixes both styles. If the query's namespace were pushed down over the form, x
    // and field would both report muc#owner below.
    const QDomElement copy = makeNamespacedCopy(iq);
    const QDomElement x = copy.firstChildElement("query").firstChildElement("x");
    QCOMPARE(copy.firstChildElement("query").namespaceURI(),
        QString("http://jabber.org/protocol/muc#owner"));
    QCOMPARE(x.namespaceURI(), QString("jabber:x:data"));
    QCOMPARE(x.firstChildElement("field").namespaceURI(), QString("jabber:x:data"));
}

// Round trip of the make and set functions through the read functions. A reader writes its output
// only if the child or attribute exists and its text can be used; otherwise the caller's value
// stays, which lets callers preload defaults.
void tst_XmlCommon::typedReaders()
{
    QDomDocument doc;
    QDomElement e = doc.createElement("opts");
    e.appendChild(makeRectElement(&doc, "rect", QRect(1, 2, 3, 4)));
    // Three numbers where a rectangle needs four, so the read below has to leave r as it is.
    e.appendChild(makeTextElement(&doc, "short", "1,2,3"));
    // Empty parts are dropped: "5,,6" yields 5 and 6, enough for a size.
    e.appendChild(makeTextElement(&doc, "gaps", "5,,6"));
    e.appendChild(makeIntElement(&doc, "int", 42));
    e.appendChild(makeBoolElement(&doc, "bool", true));
    e.appendChild(makeTextElement(&doc, "color", "#ff0000"));
    e.appendChild(makeTextElement(&doc, "badcolor", "nosuchcolour"));
    e.appendChild(makeStringListElement(&doc, "list", { "a", "b" }));
    e.appendChild(makeSizeElement(&doc, "size", QSize(7, 8)));
    setBoolAttribute(e, "on", false);
    XML_COMPARE(findChildElement(e, "rect"), "<rect>1,2,3,4</rect>");

    QRect r(9, 9, 9, 9);
    readChildRect(e, "short", &r);
    QCOMPARE(r, QRect(9, 9, 9, 9));
    readChildRect(e, "rect", &r);
    QCOMPARE(r, QRect(1, 2, 3, 4));
    QSize s;
    readChildSize(e, "gaps", &s);
    QCOMPARE(s, QSize(5, 6));
    readChildSize(e, "size", &s);
    QCOMPARE(s, QSize(7, 8));
    int i = 0;
    readChildInt(e, "int", &i);
    QCOMPARE(i, 42);
    // A missing child must not reset the 42 from the read before it.
    readChildInt(e, "missing", &i);
    QCOMPARE(i, 42);
    bool b = false;
    readChildBool(e, "bool", &b);
    QVERIFY(b);
    readBoolAttribute(e, "on", &b);
    QVERIFY(!b);
    // Set to true first, since a false left from the read above could not show whether an absent
    // attribute clears the value.
    b = true;
    readBoolAttribute(e, "absent", &b);
    QVERIFY(b);
    QColor c(Qt::blue);
    // The child exists but names no colour, so blue has to stay.
    readChildColor(e, "badcolor", &c);
    QCOMPARE(c, QColor(Qt::blue));
    readChildColor(e, "color", &c);
    QCOMPARE(c, QColor(Qt::red));
    QStringList l { "keep" };
    readChildStringList(e, "missing", &l);
    QCOMPARE(l, QStringList { "keep" });
    // The list is replaced and not extended: "keep" is gone afterwards.
    readChildStringList(e, "list", &l);
    QCOMPARE(l, (QStringList { "a", "b" }));
    QString str;
    // Typed values are stored as plain text, so an integer child can also be read as a string.
    readChildString(e, "int", &str);
    QCOMPARE(str, QString("42"));
    QVERIFY(hasChildElement(e, "list"));
    QVERIFY(!hasChildElement(e, "nope"));
}

// The copy must stay usable after the document it came from is gone (ASan
// reports a use after free otherwise).
void tst_XmlCommon::ownedElementOutlivesDocument()
{
    XMPP::OwnedElement owned;
    {
        QDomDocument doc;
        const QDomElement e = xmlcompare::parse(doc, "<wb xmlns='urn:x'><path d='M0'/></wb>");
        owned.set(e);
    }
    // Copied only after the source document is destroyed, so copying too must work without it.
    const XMPP::OwnedElement copy = owned;
    QCOMPARE(copy.element().namespaceURI(), QString("urn:x"));
    QCOMPARE(copy.element().firstChildElement("path").attribute("d"), QString("M0"));
    QDomDocument other;
    // The held element can in turn be imported into an unrelated document, namespace and children
    // included.
    const QDomElement imported = other.importNode(copy.element(), true).toElement();
    XML_COMPARE(imported, "<wb xmlns='urn:x'><path d='M0'/></wb>");
    // Setting a null element empties the holder.
    owned.set(QDomElement());
    QVERIFY(owned.element().isNull());
}

// Runs under QCoreApplication, so no display is needed; QColor and QRect are plain values that
// work without a GUI application. The .moc include below is required because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_XmlCommon)
#include "tst_xmlcommon.moc"
