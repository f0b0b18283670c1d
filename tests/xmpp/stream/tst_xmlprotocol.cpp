/*
 * Checks the text an XML stream layer writes and how it accounts for bytes, with server data fed
 * from memory. Expected markup comes either from data rows naming text that must or must not
 * appear, or from a reference rendering that QDom makes of the same element. The stream tests
 * start a protocol object, hand it server bytes in pieces, and compare what it sends, holds back
 * and reports as delivered. Each test sets up its own objects, so none relies on the order of the
 * slots.
 */
#include <QtTest>

#include "protocolfixture.h"

using namespace testproto;
using XMPP::XmlProtocol;

namespace {

// Records confirmed writes and exposes the protected writers.
class Recorder : public CoreProtocol
{
public:
    QList<QPair<int, int>> delivered;
    using XmlProtocol::writeText;

protected:
    // Notes the report, then passes it on so that CoreProtocol's own handling still takes place.
    void itemDelivered(int id, int size) override
    {
        delivered += qMakePair(id, size);
        CoreProtocol::itemDelivered(id, size);
    }
};

const QString NS_CLIENT = QStringLiteral("jabber:client");

// What QDom writes for e under a jabber:client stream: a copy with each
// namespace declared only where it changes, saved by QDomNode::save, stray
// '>' escaped. The rendering must match it character for character.
QDomElement domCopy(QDomDocument &doc, const QDomElement &e, const QString &inherited)
{
    const QString name
        = e.prefix().isEmpty() ? e.tagName() : e.prefix() + QLatin1Char(':') + e.localName();
    // An element in the namespace already in force is created without one, or QDom would declare
    // it again. The null test keeps a null inherited value from counting as equal to an element
    // that has no namespace.
    QDomElement i = !inherited.isNull() && inherited == e.namespaceURI()
        ? doc.createElement(name)
        : doc.createElementNS(e.namespaceURI(), name);
    const QDomNamedNodeMap atts = e.attributes();
    for (int n = 0; n < atts.count(); ++n) {
        QDomAttr a = atts.item(n).cloneNode().toAttr();
        // Set under a plain name, the attribute has no namespace for which QDom could write an
        // xmlns:xml declaration.
        if (a.namespaceURI() == QLatin1String("http://www.w3.org/XML/1998/namespace"))
            i.setAttribute(QStringLiteral("xml:") + a.localName(), a.value());
        else
            i.setAttributeNode(a);
    }
    // An element without a namespace passes on the one it was given. In <a xmlns='urn:a'><b/></a>
    // the child inherits urn:a, equal to its own, and gets no declaration.
    const QString inner = e.namespaceURI().isNull() ? inherited : e.namespaceURI();
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
        i.appendChild(c.isElement() ? domCopy(doc, c.toElement(), inner) : c.cloneNode(true));
    return i;
}

QString domRender(const QDomElement &e)
{
    QDomDocument doc;
    // The wrapper plays the open stream and puts jabber:client in force. Only its child is saved,
    // so the wrapper's own tag stays out of the result.
    QDomElement wrapper = doc.createElementNS(NS_CLIENT, QStringLiteral("stream:stream"));
    wrapper.appendChild(domCopy(doc, e, NS_CLIENT));
    QString out;
    QTextStream ts(&out);
    // Indent 0 still gives line breaks, the last one after the end tag; renderElement() has to
    // reproduce them.
    wrapper.firstChild().save(ts, 0);
    ts.flush();
    return XmlProtocol::escapeStrayGt(out);
}

} // namespace

// A slot ending in _data fills the table for the slot it is named after; its column names and
// types must match the QFETCH lines there.
class tst_XmlProtocol : public QObject
{
    Q_OBJECT

private slots:
    void escapeStrayGt_data();
    void escapeStrayGt();
    void header();
    void render_data();
    void render();
    void renderKeepsCallersElement();
    void renderMatchesDom_data();
    void renderMatchesDom();
    void confirmTracking();
    void restartReturnsExactBytes();
};

// A '>' that ends a tag stays, any other becomes &gt;. The rows cover the places to tell apart: a
// tag, a value in either quote, and text.
void tst_XmlProtocol::escapeStrayGt_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("tag untouched") << "<a b='c'>"
                                   << "<a b='c'>";
    QTest::newRow("gt in text") << "<a>1 > 0</a>"
                                << "<a>1 &gt; 0</a>";
    QTest::newRow("gt in double-quoted value") << "<a b=\"x>y\"/>"
                                               << "<a b=\"x&gt;y\"/>";
    QTest::newRow("gt in single-quoted value") << "<a b='x>y'/>"
                                               << "<a b='x&gt;y'/>";
    // Only the quote that opened a value closes it, so the apostrophe leaves the value open and
    // the '>' behind it is stray.
    QTest::newRow("other quote inside value") << "<a b=\"it's>\"/>"
                                              << "<a b=\"it's&gt;\"/>";
    QTest::newRow("quotes in text are plain") << "<a>'>'</a>"
                                              << "<a>'&gt;'</a>";
    QTest::newRow("leading gt") << ">"
                                << "&gt;";
}

void tst_XmlProtocol::escapeStrayGt()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(XmlProtocol::escapeStrayGt(in), out);
    QCOMPARE(XmlProtocol::escapeStrayGt(out), out); // escaping twice changes nothing
}

void tst_XmlProtocol::header()
{
    Driver d;
    d.start();
    QVERIFY(d.p.advance());
    QCOMPARE(d.p.eventKind, int(XmlProtocol::EventSend));
    const QString h = QString::fromUtf8(d.p.takeOutgoing());
    QVERIFY(h.startsWith(QLatin1String("<?xml version=\"1.0\"?>\n<stream:stream ")));
    QVERIFY(h.endsWith(QLatin1String(">\n")));
    QVERIFY(!h.contains(QLatin1String("/>")));
    // The two are the XML declaration and the start tag, so no other tag was written.
    QCOMPARE(h.count(QLatin1Char('<')), 2);
    QCOMPARE(d.p.transferItems.size(), 2);
    // the end tag kept for later is the root's
    d.p.requestClose();
    d.inject(serverHead() + features(QByteArray()));
    d.run();
    QVERIFY(d.wire.endsWith("</stream:stream>"));
}

// The substrings catch superfluous declarations and unescaped characters, which a comparison of
// parsed meaning would let through.
void tst_XmlProtocol::render_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("stream namespace: no declaration")
        << "<message xmlns='jabber:client' to='a@b'><body>hi</body></message>"
        << QStringList { "<message", "<body>hi</body>" } << QStringList { "xmlns" };
    QTest::newRow("foreign child keeps its declaration")
        << "<iq xmlns='jabber:client'><query xmlns='jabber:iq:roster'><item/></query></iq>"
        << QStringList { "<query xmlns=\"jabber:iq:roster\">", "<item/>" }
        << QStringList { "xmlns=\"jabber:client\"" };
    QTest::newRow("xml:lang without a declaration")
        << "<message xmlns='jabber:client' xml:lang='fi'/>" << QStringList { "xml:lang=\"fi\"" }
        << QStringList { "xmlns:xml" };
    QTest::newRow("gt escaped in text and attribute")
        << "<message xmlns='jabber:client' id='a&gt;b'><body>1 &gt; 0</body></message>"
        << QStringList { "id=\"a&gt;b\"", "1 &gt; 0" } << QStringList { "a>b", "1 > 0" };
    QTest::newRow("top element of another namespace")
        << "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
        << QStringList { "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>" }
        << QStringList {};
}

void tst_XmlProtocol::render()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    Driver d;
    d.start();
    QDomDocument doc;
    QVERIFY(doc.setContent(xml, true));
    const QDomElement e = d.p.document.importNode(doc.documentElement(), true).toElement();
    for (int run = 0; run < 2; ++run) { // attribute order varies; the result's meaning must not
        const QString s = d.p.renderElement(e, true);
        QVERIFY2(s.endsWith(QLatin1Char('>')), qPrintable(s));
        for (const QString &p : present)
            QVERIFY2(s.contains(p), qPrintable(s));
        for (const QString &a : absent)
            QVERIFY2(!s.contains(a), qPrintable(s));
        // The rendering omits the jabber:client declaration, so both texts get a parent that
        // supplies it; alone, the rendered element would parse into no namespace.
        QCOMPARE(x(QStringLiteral("<r xmlns='jabber:client'>") + s + QStringLiteral("</r>")),
            x(QStringLiteral("<r xmlns='jabber:client'>") + xml + QStringLiteral("</r>")));
    }
    QVERIFY(d.p.renderElement(e, false).endsWith(QLatin1Char('\n')));
}

void tst_XmlProtocol::renderKeepsCallersElement()
{
    Driver d;
    d.start();
    QDomElement e = d.p.document.createElementNS(NS_CLIENT, QStringLiteral("presence"));
    // Only side effects count here: the element must come back without a parent and in the same
    // namespace, still the caller's to place.
    d.p.renderElement(e);
    QVERIFY(e.parentNode().isNull());
    QCOMPARE(e.namespaceURI(), NS_CLIENT);
}

void tst_XmlProtocol::renderMatchesDom_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("namespaces");
    // One attribute per element: QDom's attribute order is its hash's.
    const QString specials = QStringLiteral("a&amp;b&lt;c&gt;d&quot;e'f&#9;g&#10;h&#13;i]]&gt;j");
    // Tab, line feed and carriage return are given as references, because a parser would normalize
    // the literal characters, in attributes to spaces, before the renderer saw them.
    QTest::newRow("escapes in text")
        << "<message xmlns='jabber:client'><body>" + specials + "</body></message>" << true;
    QTest::newRow("escapes in an attribute")
        << "<message xmlns='jabber:client' id=\"" + specials + "\"/>" << true;
    QTest::newRow("mixed content and line breaks")
        << "<iq xmlns='jabber:client'><q xmlns='urn:q'><a/>text<b/><c>x</c>tail</q><d/></iq>"
        << true;
    QTest::newRow("nested foreign namespaces")
        << "<iq xmlns='jabber:client'><a xmlns='urn:a'><b xmlns='urn:b'><c/></b><a2/></a></iq>"
        << true;
    // The innermost element returns to the stream's namespace from urn:a, so it needs a
    // declaration after all.
    QTest::newRow("back to the stream namespace")
        << "<iq xmlns='jabber:client'><a xmlns='urn:a'><b xmlns='jabber:client'/></a></iq>" << true;
    QTest::newRow("empty default namespace")
        << "<iq xmlns='jabber:client'><a xmlns=''><b/></a></iq>" << true;
    QTest::newRow("xml:lang") << "<message xmlns='jabber:client' xml:lang='fi'/>" << true;
    QTest::newRow("non-ASCII text") << QString::fromUtf8(
        "<message xmlns='jabber:client'><body>\xc3\xa4 \xf0\x9f\x98\x80</body>"
        "</message>") << true;
    // Parsed this way, xmlns is an ordinary attribute and elements have no namespace URI, so the
    // renderer must not add a declaration of its own.
    QTest::newRow("no namespace processing")
        << "<message xmlns='jabber:client'><x xmlns='urn:x'><y a='1'/></x></message>" << false;
    // Slow path: QDom renders these itself.
    QTest::newRow("prefixed element")
        << "<iq xmlns='jabber:client'><p:a xmlns:p='urn:p'><p:b/></p:a></iq>" << true;
    QTest::newRow("namespaced attribute")
        << "<iq xmlns='jabber:client'><a xmlns:p='urn:p' p:b='1'/></iq>" << true;
    QTest::newRow("comment and CDATA")
        << "<message xmlns='jabber:client'><body>a<!--c--><![CDATA[x<y]]></body></message>" << true;
}

void tst_XmlProtocol::renderMatchesDom()
{
    QFETCH(QString, xml);
    QFETCH(bool, namespaces);
    Driver d;
    d.start();
    QDomDocument doc;
    QVERIFY(doc.setContent(xml, namespaces));
    const QDomElement e = doc.documentElement();
    const QString expected = domRender(e);
    QCOMPARE(d.p.renderElement(e, false), expected);
    QCOMPARE(d.p.renderElement(e, true), expected.left(expected.lastIndexOf(QLatin1Char('>')) + 1));
}

// 10 of 25 bytes leave 15 outstanding; 15 more complete the item, reported once.
void tst_XmlProtocol::confirmTracking()
{
    Recorder r;
    r.reset();
    r.startClient(XMPP::Jid(QStringLiteral("a@example.com")), false, false, false, false);
    const QString text = QStringLiteral("0123456789012345678901234");
    QCOMPARE(r.writeText(text, 7, false), 25);
    QCOMPARE(r.writeText(QStringLiteral("abc"), 8, false), 3);
    r.confirmWritten(10);
    QVERIFY(r.delivered.isEmpty());
    r.confirmWritten(15);
    // The size reported is the 15 bytes still outstanding, not the 25 of the whole item.
    QCOMPARE(r.delivered, (QList<QPair<int, int>> { qMakePair(7, 15) }));
    r.confirmWritten(100); // beyond the last item: ignored
    QCOMPARE(r.delivered.size(), 2);
    QCOMPARE(r.delivered.last().first, 8);
    r.confirmWritten(5);
    QCOMPARE(r.delivered.size(), 2);
}

// The bytes after the element that ends a layer go to the next layer exactly,
// and the restarted stream sends the same start tag again.
void tst_XmlProtocol::restartReturnsExactBytes()
{
    // The sizes move the read boundary: at 1 the read that completes the element carries none of
    // the tail, at the larger sizes it can carry some.
    for (int chunk : { 1, 7, 4096 }) {
        Driver d;
        d.start();
        d.run();
        const QByteArray header = d.wire;
        // The length is explicit because a C string would end at the zero byte: 5 bytes, 16 of
        // text and 1 more make 22. The text looks like the end of the stream, yet must reach the
        // next layer unparsed.
        const QByteArray tail("\x17\x03\x03\x00\x20</stream:stream>\xff", 22);
        const QByteArray all = serverHead() + features(starttls)
            + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + tail;
        int need = -1;
        for (int i = 0; i < all.size() && need != BasicProtocol::NeedTls; i += chunk) {
            d.inject(all.mid(i, chunk));
            need = d.run();
            // What the protocol kept plus what was not yet injected must be the tail. If a chunk
            // of 7 ends with 4 bytes of the tail, leftover has those and mid() the other 18.
            if (need == BasicProtocol::NeedTls)
                QCOMPARE(d.p.leftover + all.mid(i + chunk), tail);
        }
        QCOMPARE(need, int(BasicProtocol::NeedTls));
        // Drops what was sent before the restart, so that the comparison sees only the new start
        // tag.
        d.wire.clear();
        d.run();
        QCOMPARE(d.wire, header);
    }
}

QTEST_GUILESS_MAIN(tst_XmlProtocol)
#include "tst_xmlprotocol.moc"
