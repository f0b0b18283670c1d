/*
 * Feeds XML stream bytes to XMPP::Parser and checks the events, source texts and leftover bytes
 * that come back. The tests share one pattern: feed() hands over bytes, nextEvent() is called
 * until it gives a null event or a ParseError, and the outcome is compared with an expected list
 * or with a second run over the same bytes cut differently. Free helpers turn events into strings
 * or kind numbers so that whole runs can be compared at once. Tests keep no common state: a parser
 * is local to its test, and limits or modes are set on it before the first feed(). Functions
 * ending in _data supply the rows for the test of the same name.
 */
#include <QElapsedTimer>
#include <QTextCodec>
#include <QtTest>

#include "parser.h"
#include "xmlcanon.h"

using XMPP::Parser;

namespace {

// The XML declaration is part of this constant on purpose: streamOpenPrefixes() requires the
// source text of the StreamOpen event to equal all of it, declaration included. It leaves the root
// open, so more elements can be appended directly.
const QByteArray streamHead
    = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='s1' version='1.0'>";

// Puts names or canonical form first and the source text last in " [...]"; chunking() and
// elementsWithoutSourceText() cut the string at that mark, so the layout must stay. An error
// carries no detail, so runs that fail can be compared by the bare word "error".
QString describe(const Parser::Event &e)
{
    switch (e.kind()) {
    case Parser::Event::StreamOpen:
        return QStringLiteral("open {%1}%2 [%3]")
            .arg(e.namespaceUri(), e.localName(), e.sourceText());
    case Parser::Event::StreamClose:
        return QStringLiteral("close {%1}%2 [%3]")
            .arg(e.namespaceUri(), e.localName(), e.sourceText());
    case Parser::Event::TopElement:
        return QStringLiteral("element %1 [%2]").arg(testxml::canon(e.element()), e.sourceText());
    case Parser::Event::ParseError:
        return QStringLiteral("error");
    }
    return QStringLiteral("null");
}

// Takes events until none is ready (or an error), bounded.
QStringList drain(Parser &p)
{
    QStringList out;
    // The bound turns a parser that never gives a null event into a failed comparison instead of a
    // hang.
    for (int i = 0; i < 10000; ++i) {
        const Parser::Event e = p.nextEvent();
        if (e.isNull())
            break;
        out += describe(e);
        // The error sticks, so without this break the list would fill with copies of it up to the
        // bound.
        if (e.kind() == Parser::Event::ParseError)
            break;
    }
    return out;
}

QStringList feedWhole(const QByteArray &data)
{
    Parser p;
    p.feed(data);
    return drain(p);
}

// Events are taken after each byte, so the parser has to pause and resume at every position,
// including inside names, entities and multi-byte characters. The result should equal that of
// feedWhole() for well-formed data.
QStringList feedBytes(const QByteArray &data)
{
    Parser p;
    QStringList out;
    for (int i = 0; i < data.size(); ++i) {
        p.feed(data.mid(i, 1));
        out += drain(p);
        if (!out.isEmpty() && out.last() == QLatin1String("error"))
            break;
    }
    return out;
}

// False means either that the parser ran out of input without an error or that maxSteps was used
// up; callers that expect an error fail in both cases.
bool endsInError(Parser &p, int maxSteps = 100000)
{
    for (int i = 0; i < maxSteps; ++i) {
        const Parser::Event e = p.nextEvent();
        if (e.isNull())
            return false;
        if (e.kind() == Parser::Event::ParseError)
            return true;
    }
    return false;
}

// " a0='' a1='' ..." with n attributes.
QByteArray attributes(int n)
{
    // Each attribute starts with a space, so the result can follow a tag name or another attribute
    // directly: "<m" + attributes(2) gives "<m a0='' a1=''". The names are all different, so the
    // duplicate check has nothing to drop.
    QByteArray a;
    for (int i = 0; i < n; ++i)
        a += " a" + QByteArray::number(i) + "=''";
    return a;
}

// The kinds of the events a parser gives for data, fed whole or byte by byte.
QList<int> kinds(Parser &p, const QByteArray &data, bool bytewise)
{
    QList<int> out;
    // Returns false just after an error, which tells the bytewise loop to stop feeding. Otherwise
    // the sticky error would be added again for each remaining byte and the list would not match
    // that of a whole read.
    auto take = [&] {
        for (int i = 0; i < 1000; ++i) {
            const Parser::Event e = p.nextEvent();
            if (e.isNull())
                return true;
            out += e.kind();
            if (e.kind() == Parser::Event::ParseError)
                return false;
        }
        return true;
    };
    if (!bytewise) {
        p.feed(data);
        take();
        return out;
    }
    for (int i = 0; i < data.size(); ++i) {
        p.feed(data.mid(i, 1));
        if (!take())
            break;
    }
    return out;
}

} // namespace

// The test runner calls each private slot as a test and, where a slot with the suffix _data
// exists, runs the test once per row it adds. The pairs are matched by name, so a rename must
// change both.
class tst_Parser : public QObject
{
    Q_OBJECT

private slots:
    void chunking_data();
    void chunking();
    void streamOpenPrefixes();
    void emptyRoot();
    void unprocessedAfterProceed_data();
    void unprocessedAfterProceed();
    void emptyElementWaitsForGt();
    void duplicateAttributeKeepsFirst();
    void encodings_data();
    void encodings();
    void utf16ByteOrderMarkWaits();
    void malformed_data();
    void malformed();
    void depthCap();
    void dtdRefused();
    void elementSizeCap();
    void largeReadOfSmallStanzas();
    void headerSizeCap();
    void elementOutlivesReset();
    void attributeCap_data();
    void attributeCap();
    void duplicatesAmongManyAttributes();
    void nodeBudget_data();
    void nodeBudget();
    void nodeBombStopsEarly();
    void elementDocument();
    void elementsWithoutSourceText();
};

void tst_Parser::chunking_data()
{
    QTest::addColumn<QByteArray>("data");
    // The number of events for the whole input, the stream's own tags included: the last row has
    // the open tag, one iq and the closing tag, so 3. It guards against both ways of feeding
    // agreeing on a result that is wrong or cut short.
    QTest::addColumn<int>("events");
    QTest::newRow("entities split anywhere") << streamHead
            + "<message to='a@b'><body>a &amp; b &lt;c&gt; &#x263A; &#228;</body></message>"
                                             << 2;
    QTest::newRow("multi-byte utf-8")
        << streamHead + "<message><body>\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 z</body></message>"
        << 2;
    QTest::newRow("crlf and keep-alives") << streamHead
            + "\r\n\n<presence>\r\n<show>away</show>\r\n</presence>\n \n<iq type='get' id='1'/>\r\n"
                                          << 3;
    QTest::newRow("namespaces and cdata") << streamHead
            + "<iq><query xmlns='jabber:iq:roster'><item jid='x@y' name='&quot;q&quot;'/></query>"
              "<x:a xmlns:x='urn:x' x:b='1'><![CDATA[<raw>]]></x:a></iq></stream:stream>"
                                          << 3;
}

// Any split of the input gives the same events with the same source text.
void tst_Parser::chunking()
{
    QFETCH(QByteArray, data);
    QFETCH(int, events);
    const QStringList whole = feedWhole(data);
    QCOMPARE(whole.size(), events);
    QCOMPARE(feedBytes(data), whole);
    QString joined;
    // Recovers the source text from the description: "close {uri}stream [</stream:stream>]" gives
    // "</stream:stream>". The cut is at the first " [", so a row whose canonical form contains
    // that pair of characters would be split too early. The comparison below uses the raw data, so
    // white space between elements and CRLF line ends have to survive in the source texts.
    for (const QString &s : whole)
        joined += s.mid(s.indexOf(QLatin1String(" [")) + 2).chopped(1);
    // the source texts together are the document (up to the trailing white space)
    QCOMPARE(joined.trimmed(), QString::fromUtf8(data).trimmed());
}

void tst_Parser::streamOpenPrefixes()
{
    Parser p;
    p.feed(streamHead);
    const Parser::Event e = p.nextEvent();
    QCOMPARE(e.kind(), int(Parser::Event::StreamOpen));
    QCOMPARE(e.namespaceUri(), QStringLiteral("http://etherx.jabber.org/streams"));
    QCOMPARE(e.localName(), QStringLiteral("stream"));
    QCOMPARE(e.qualifiedName(), QStringLiteral("stream:stream"));
    // Without an argument prefixUri() gives the default namespace, which is the one the stanzas
    // inherit. An undeclared prefix gives a null string, so callers can tell it from a declared
    // one.
    QCOMPARE(e.prefixUri(), QStringLiteral("jabber:client"));
    QCOMPARE(
        e.prefixUri(QStringLiteral("stream")), QStringLiteral("http://etherx.jabber.org/streams"));
    QVERIFY(e.prefixUri(QStringLiteral("nope")).isNull());
    QCOMPARE(e.attributes().value(QStringLiteral("id")), QStringLiteral("s1"));
    QCOMPARE(e.attributes().value(QStringLiteral("version")), QStringLiteral("1.0"));
    QCOMPARE(e.sourceText(), QString::fromLatin1(streamHead));
    QCOMPARE(p.encodingName(), QStringLiteral("UTF-8"));
    QVERIFY(p.nextEvent().isNull());
}

void tst_Parser::emptyRoot()
{
    // A root that closes itself still gives two events, so code that waits for the close sees it.
    // The open event owns the whole tag text, up to and including "/>".
    const QStringList ev
        = feedWhole("<stream:stream xmlns:stream='http://etherx.jabber.org/streams'/>");
    QCOMPARE(ev.size(), 2);
    QVERIFY(ev[0].startsWith("open"));
    QVERIFY(ev[0].endsWith("/>]"));
    QVERIFY(ev[1].startsWith("close"));
}

void tst_Parser::unprocessedAfterProceed_data()
{
    QTest::addColumn<bool>("byteWise");
    QTest::newRow("one chunk") << false;
    QTest::newRow("byte by byte") << true;
}

// The bytes after <proceed/> belong to TLS and must come out unchanged.
void tst_Parser::unprocessedAfterProceed()
{
    QFETCH(bool, byteWise);
    // The array holds NUL bytes, so the length is given explicitly; sizeof minus one leaves out
    // the terminator. The bytes also include "<>/" and sequences that are not valid UTF-8, so
    // decoding or parsing them would change them or raise an error.
    static const char tlsBytes[] = "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\xff\xfe\x00<>/";
    const QByteArray tls(tlsBytes, sizeof(tlsBytes) - 1);
    QByteArray data = streamHead + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + tls;
    Parser p;
    Parser::Event e;
    if (byteWise) {
        int i = 0;
        // The loop stops with i at the first byte not yet fed, because the increment runs before
        // the condition is tested again. The rest is then fed in one piece, so both rows end with
        // the same bytes in the parser.
        for (; i < data.size() && (e.isNull() || e.kind() != Parser::Event::TopElement); ++i) {
            p.feed(data.mid(i, 1));
            for (int k = 0; k < 5; ++k) {
                const Parser::Event x = p.nextEvent();
                if (x.isNull())
                    break;
                e = x;
            }
        }
        p.feed(data.mid(i));
    } else {
        p.feed(data);
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
        // No event is asked for after the element: nextEvent() would start to parse the bytes that
        // follow. A caller that switches protocols has to take unprocessedBytes() at this point.
        e = p.nextEvent();
    }
    QCOMPARE(e.kind(), int(Parser::Event::TopElement));
    QCOMPARE(e.element().localName(), QStringLiteral("proceed"));
    QCOMPARE(p.unprocessedBytes(), tls);
}

void tst_Parser::emptyElementWaitsForGt()
{
    Parser p;
    p.feed(streamHead + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/");
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
    // Asking again must neither deliver the element early nor raise an error while the ">" is
    // outstanding. If the element came out at the "/", the ">" would be left over as the first of
    // the unprocessed bytes.
    for (int i = 0; i < 3; ++i)
        QVERIFY(p.nextEvent().isNull());
    p.feed(">abc");
    const Parser::Event e = p.nextEvent();
    QCOMPARE(e.kind(), int(Parser::Event::TopElement));
    QVERIFY(e.sourceText().endsWith(QLatin1String("/>")));
    QCOMPARE(p.unprocessedBytes(), QByteArray("abc"));
}

void tst_Parser::duplicateAttributeKeepsFirst()
{
    Parser p;
    // The two attributes have different qualified names, x:b and y:b, but both prefixes map to
    // urn:u, so they are the same attribute once namespaces are resolved. A check on the written
    // names would miss this.
    p.feed(streamHead + "<a xmlns:x='urn:u' xmlns:y='urn:u' x:b='1' y:b='2'/>");
    p.nextEvent();
    const Parser::Event e = p.nextEvent();
    if (e.kind() == Parser::Event::ParseError)
        return; // the reader itself refuses the repetition: also safe
    QCOMPARE(e.kind(), int(Parser::Event::TopElement));
    QCOMPARE(
        e.element().attributeNS(QStringLiteral("urn:u"), QStringLiteral("b")), QStringLiteral("1"));
}

void tst_Parser::encodings_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("encoding");
    const QString text = QString::fromUtf8("h\xc3\xa4\xe2\x82\xac");
    const QString latinText = QString::fromUtf8("h\xc3\xa4");
    // TEXT is a placeholder in an otherwise ASCII document, so each row can put in the bytes of
    // its own encoding.
    const QByteArray doc
        = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client'>"
          "<message><body>TEXT</body></message>";
    QByteArray utf8 = doc;
    utf8.replace("TEXT", text.toUtf8());
    QTest::newRow("utf-8") << utf8 << "UTF-8";
    QTest::newRow("utf-8 with declaration")
        << "<?xml version='1.0' encoding='UTF-8'?>" + utf8 << "UTF-8";
    QTest::newRow("utf-8 with byte-order mark") << "\xef\xbb\xbf" + utf8 << "UTF-8";
    QTest::newRow("utf-8 bom and declaration")
        << "\xef\xbb\xbf<?xml version='1.0'?>\n" + utf8 << "UTF-8";
    QTextCodec *u16le = QTextCodec::codecForName("UTF-16LE");
    QTextCodec *u16be = QTextCodec::codecForName("UTF-16BE");
    const QString s16 = QString::fromUtf8(utf8);
    // Qt's encoders write their own byte-order mark unless told not to
    QTest::newRow("utf-16le bom, no declaration")
        << "\xff\xfe" + QTextEncoder(u16le, QTextCodec::IgnoreHeader).fromUnicode(s16) << "UTF-16";
    QTest::newRow("utf-16be bom, no declaration")
        << "\xfe\xff" + QTextEncoder(u16be, QTextCodec::IgnoreHeader).fromUnicode(s16) << "UTF-16";
    // The euro sign does not exist in ISO-8859-1, so this row uses the shorter text, and
    // encodings() picks its expected string to match.
    QByteArray latin = "<?xml version='1.0' encoding='ISO-8859-1'?>" + doc;
    latin.replace("TEXT", "h\xe4");
    QTest::newRow("iso-8859-1 declaration") << latin << "ISO-8859-1";
}

void tst_Parser::encodings()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, encoding);
    const bool latin = encoding == QLatin1String("ISO-8859-1");
    const QString expected
        = latin ? QString::fromUtf8("h\xc3\xa4") : QString::fromUtf8("h\xc3\xa4\xe2\x82\xac");
    // Chunks of 1 and 3 bytes split byte-order marks, UTF-16 units and multi-byte characters; 1 <<
    // 20 is larger than any row and feeds it whole. Unlike in feedBytes(), all input is fed before
    // the first event is taken, so this covers decoding across feeds rather than pausing.
    for (int chunk : { 1, 3, 1 << 20 }) {
        Parser p;
        for (int i = 0; i < data.size(); i += chunk)
            p.feed(data.mid(i, chunk));
        const Parser::Event open = p.nextEvent();
        QCOMPARE(open.kind(), int(Parser::Event::StreamOpen));
        const Parser::Event msg = p.nextEvent();
        QCOMPARE(msg.kind(), int(Parser::Event::TopElement));
        QCOMPARE(msg.element().text(), expected);
        // A prefix match, so that a name which also states the byte order, such as UTF-16LE, is
        // accepted for UTF-16.
        QVERIFY2(p.encodingName().startsWith(encoding), qPrintable(p.encodingName()));
    }
}

void tst_Parser::utf16ByteOrderMarkWaits()
{
    Parser p;
    // One byte of a two-byte mark is not enough to choose an encoding. The parser has to report no
    // name and no event, rather than settle on UTF-8 and fail when the second byte arrives.
    p.feed("\xff");
    QVERIFY(p.encodingName().isEmpty());
    QVERIFY(p.nextEvent().isNull());
    p.feed("\xfe");
    QVERIFY(p.encodingName().startsWith(QLatin1String("UTF-16")));
}

void tst_Parser::malformed_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("text before the root") << QByteArray("x<stream:stream xmlns:stream='s'>");
    QTest::newRow("mismatched end tag") << streamHead + "<a><b></a>";
    QTest::newRow("unquoted attribute") << streamHead + "<a b=c/>";
    QTest::newRow("unknown entity") << streamHead + "<a>&bogus;</a>";
    QTest::newRow("end tag without start") << QByteArray("</a>");
    QTest::newRow("second root") << QByteArray("<a/><b/>");
    QTest::newRow("name that is no qualified name") << streamHead + "<p://x/>";
    // found by fuzzing: the DOM refuses the name and gives a null attribute
    QTest::newRow("attribute name that is no qualified name")
        << streamHead + "<x:y xmlns:x='urn:x' :='1'/>";
    QTest::newRow("lt in attribute") << streamHead + "<a b='<'/>";
    QTest::newRow("nul in text") << streamHead + QByteArray("<a>x\0y</a>", 11);
    QTest::newRow("control character in text") << streamHead + "<a>x\x01y</a>";
    // U+FFFE and U+FFFF are the reader's own end-of-data marks: they must fail
    // alike however the reads are split, not pause or end the document
    QTest::newRow("utf-8 U+FFFE in text") << streamHead + "<a>x\xef\xbf\xbey</a>";
    QTest::newRow("utf-16le U+FFFF in text")
        << QByteArray("\xff\xfe<\0a\0>\0x\0\xff\xffy\0<\0/\0a\0>\0", 20);
}

void tst_Parser::malformed()
{
    QFETCH(QByteArray, data);
    const QStringList whole = feedWhole(data);
    QVERIFY(!whole.isEmpty());
    // Just the last event has to be the error: rows that begin with streamHead give a StreamOpen
    // first. The whole and the bytewise run are each checked on their own, not against each other.
    QCOMPARE(whole.last(), QStringLiteral("error"));
    const QStringList bytes = feedBytes(data);
    QVERIFY(!bytes.isEmpty());
    QCOMPARE(bytes.last(), QStringLiteral("error"));
    // the error sticks
    Parser p;
    p.feed(data);
    QVERIFY(endsInError(p));
    // One more call after the error must give the error again, not a null event, which a caller
    // would read as a need for more data.
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::ParseError));
}

// Deep nesting must fail cleanly, not overflow the stack (90 KB reach 30,000 levels).
void tst_Parser::depthCap()
{
    // The root counts as level 1, so the loops start at 1 and nested(n) holds n - 1 elements
    // inside it. With exactly MaxDepth levels the element is accepted, and with one more it fails
    // after the StreamOpen.
    const auto nested = [](int levels) {
        QByteArray d = streamHead;
        for (int i = 1; i < levels; ++i)
            d += "<a>";
        for (int i = 1; i < levels; ++i)
            d += "</a>";
        return d;
    };
    {
        Parser p;
        p.feed(nested(Parser::MaxDepth));
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::TopElement));
    }
    for (int levels : { Parser::MaxDepth + 1, 100000 }) {
        Parser p;
        p.feed(nested(levels));
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::ParseError));
    }
}

void tst_Parser::dtdRefused()
{
    QByteArray bomb = "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a '";
    bomb += QByteArray(100, 'x') + "'>";
    // Each b entity holds ten references to a, which is 100 characters long, so &b9; would stand
    // for 1,000 characters. The parser has to end in an error within five seconds.
    for (int i = 0; i < 10; ++i)
        bomb += QByteArray("<!ENTITY b") + QByteArray::number(i) + " '"
            + QByteArray("&a;").repeated(10) + "'>";
    bomb += "]><stream:stream xmlns:stream='http://etherx.jabber.org/streams'><m>&b9;</m>";
    QElapsedTimer t;
    t.start();
    Parser p;
    p.feed(bomb);
    QVERIFY(endsInError(p));
    QVERIFY(t.elapsed() < 5000);

    // A document type without any entity has to end in an error as well, so the refusal does not
    // depend on what the declaration contains.
    Parser q;
    q.feed("<!DOCTYPE stream><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>");
    QVERIFY(endsInError(q));
}

// The limit is lowered here to keep the test fast (the sanitizer build is slow);
// the default of 16 MiB goes through the same counting.
const qint64 testLimit = 1 << 20;

void tst_Parser::elementSizeCap()
{
    // an element just past the cap fails, one just below it passes
    const QByteArray head = streamHead + "<message><body>";
    const QByteArray tail = "</body></message>";
    for (const bool over : { false, true }) {
        // Makes the element, not the input, hit the limit: the stream header belongs to another
        // event and is added back. The tags take 15 + 17 bytes, so the body of 1,048,576 - 32 + 1
        // gives an element of 1,048,577 bytes, one past the limit. The other case stays 64 bytes
        // below it.
        const qint64 bodySize
            = testLimit - head.size() + streamHead.size() - tail.size() + (over ? 1 : -64);
        Parser p;
        p.setMaxElementBytes(testLimit);
        p.feed(head);
        p.feed(QByteArray(int(bodySize), 'x'));
        p.feed(tail);
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
        const Parser::Event e = p.nextEvent();
        QCOMPARE(e.kind(), int(over ? Parser::Event::ParseError : Parser::Event::TopElement));
    }
}

// The limit is on one element, not on one read: a read larger than the limit
// that starts the stream and holds many small stanzas is fine.
void tst_Parser::largeReadOfSmallStanzas()
{
    QByteArray data = streamHead;
    int n = 0;
    // Builds at least 2 MiB, twice the limit, out of stanzas of a few dozen bytes each.
    while (data.size() < 2 * testLimit) {
        data += "<message><body>" + QByteArray::number(n) + "</body></message>";
        ++n;
    }
    Parser p;
    p.setMaxElementBytes(testLimit);
    p.feed(data);
    QVERIFY(p.bufferedBytes() > testLimit); // nothing parsed before it is asked for
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
    for (int i = 0; i < n; ++i)
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::TopElement));
    QVERIFY(p.nextEvent().isNull());
    // With all stanzas delivered nothing may stay in the buffer, or a long-lived stream would
    // creep towards the limit.
    QCOMPARE(p.bufferedBytes(), qint64(0));
}

void tst_Parser::headerSizeCap()
{
    QCOMPARE(Parser::MaxElementBytes, qint64(16 * 1024 * 1024));
    Parser p;
    p.setMaxElementBytes(testLimit);
    p.feed("<stream:stream ");
    // A chunk is 65,536 bytes, so 17 of them make 1,114,112 and pass the limit of 1,048,576. The
    // tag is never closed, so the size alone has to cause the error, and no StreamOpen may come
    // before it.
    const QByteArray chunk(testLimit / 16, ' ');
    for (int i = 0; i < 17; ++i)
        p.feed(chunk);
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::ParseError));

    Parser q; // white space alone keeps sniffing too
    q.setMaxElementBytes(testLimit);
    for (int i = 0; i < 17; ++i)
        q.feed(chunk);
    QCOMPARE(q.nextEvent().kind(), int(Parser::Event::ParseError));
}

// A received element holds its document: resetting the parser must not free it.
void tst_Parser::elementOutlivesReset()
{
    QDomElement kept;
    {
        Parser p;
        p.feed(streamHead + "<message><body>hi</body></message>");
        p.nextEvent();
        const Parser::Event e = p.nextEvent();
        QCOMPARE(e.kind(), int(Parser::Event::TopElement));
        QDomDocument doc = e.document();
        kept = e.element();
        p.reset();
        p.feed(streamHead);
        QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
        // Comparing QDomDocument handles tests whether they refer to the same document, not
        // whether the contents match, so a copy would fail here. The append that follows shows
        // that the kept tree can still be changed after the parser has moved on to a new stream.
        QCOMPARE(kept.ownerDocument(), doc);
        kept.appendChild(kept.ownerDocument().createElement(QStringLiteral("extra")));
        QCOMPARE(kept.firstChildElement(QStringLiteral("body")).text(), QStringLiteral("hi"));
    }
}

// Expected event kinds for the rows below. When the header itself is over a limit the list is the
// error alone; when an element is over it, the StreamOpen comes first.
const QList<int> openOnly { Parser::Event::StreamOpen };
const QList<int> openElement { Parser::Event::StreamOpen, Parser::Event::TopElement };
const QList<int> openError { Parser::Event::StreamOpen, Parser::Event::ParseError };
const QList<int> errorOnly { Parser::Event::ParseError };

// One message froze the event loop: Qt's DOM walks all attributes for each one
// set, and the header had its own quadratic duplicate check. Past the cap the
// stream fails at once, before the reader has even seen the end of the tag.
void tst_Parser::attributeCap_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("bytewise");
    QTest::addColumn<QList<int>>("events");
    const QByteArray root = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'";
    const int cap = Parser::MaxAttributes;
    QTest::newRow("element with the most attributes")
        << QByteArray(streamHead + "<m" + attributes(cap) + "/>") << false << openElement;
    QTest::newRow("one attribute more")
        << QByteArray(streamHead + "<m" + attributes(cap + 1) + "/>") << false << openError;
    QTest::newRow("one attribute more, byte by byte")
        << QByteArray(streamHead + "<m" + attributes(cap + 1) + "/>") << true << openError;
    QTest::newRow("20,000 attributes (189 KB)")
        << QByteArray(streamHead + "<m" + attributes(20000) + "/>") << false << openError;
    // There is no ">" in this row, so a parser that waited for the complete tag before counting
    // would give no error at all.
    QTest::newRow("20,000 attributes, tag not closed yet")
        << QByteArray(streamHead + "<m" + attributes(20000)) << false << openError;
    // The root already declares one namespace, and declarations count, so cap - 1 generated
    // attributes reach the cap exactly.
    QTest::newRow("header with the most attributes (declaration included)")
        << QByteArray(root + attributes(cap - 1) + ">") << false << openOnly;
    QTest::newRow("header with 40,000 attributes")
        << QByteArray(root + attributes(40000) + ">") << false << errorOnly;
    // Twice the cap in "=" characters, so counting them in any one of these places would be enough
    // to fail. The row also has an apostrophe inside double quotes and a ">" inside a value, so
    // the count has to follow the quoting. The inner element has d plus cap - 1 others, exactly
    // the cap, which passes only if the count starts anew for each tag.
    const QByteArray eq(2 * cap, '=');
    QTest::newRow("= in values, comments, CDATA and instructions is no attribute") << QByteArray(
        streamHead + "<m a='" + eq + "' b=\"" + eq + "'\"><!-- " + eq + " --><![CDATA[<x "
        + QByteArray("a=b ").repeated(2 * cap) + "]]><?pi " + eq + "?><c d='>'"
        + attributes(cap - 1) + "/></m>") << false << openElement;
}

void tst_Parser::attributeCap()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, bytewise);
    QFETCH(QList<int>, events);
    Parser p;
    QCOMPARE(kinds(p, data, bytewise), events);
}

// Past 16 attributes the duplicate check uses a set: the first still wins.
void tst_Parser::duplicatesAmongManyAttributes()
{
    const QByteArray atts = attributes(100) + " xmlns:x='urn:u' xmlns:y='urn:u' x:b='1' y:b='2'";
    Parser p;
    p.feed(streamHead + "<a" + atts + "/>");
    p.nextEvent();
    const Parser::Event e = p.nextEvent();
    if (e.kind() != Parser::Event::ParseError) { // the reader may refuse it itself
        QCOMPARE(e.kind(), int(Parser::Event::TopElement));
        QCOMPARE(e.element().attributeNS(QStringLiteral("urn:u"), QStringLiteral("b")),
            QStringLiteral("1"));
        // 100 generated attributes plus one b: the namespace declarations are not listed as
        // attributes and the second b is dropped. The header below must give the same number by
        // its own route.
        QCOMPARE(e.element().attributes().count(), 101);
        QCOMPARE(e.element().attribute(QStringLiteral("a99")), QString(""));
    }
    Parser h;
    h.feed("<stream:stream xmlns:stream='http://etherx.jabber.org/streams'" + atts + ">");
    const Parser::Event o = h.nextEvent();
    if (o.kind() != Parser::Event::ParseError) {
        QCOMPARE(o.kind(), int(Parser::Event::StreamOpen));
        QCOMPARE(o.attributes().value(QStringLiteral("urn:u"), QStringLiteral("b")),
            QStringLiteral("1"));
        QCOMPARE(o.attributes().count(), 101);
    }
}

// One stanza under the byte cap could cost gigabytes in DOM nodes: each
// top-level element gets a node budget (here, with the 1 MiB test cap, 32,768
// nodes); elements, attributes and text nodes count, and an element with many
// attributes pays for the quadratic walks over them.
void tst_Parser::nodeBudget_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<int>>("events");
    const int budget = int(testLimit / Parser::BytesPerNode);
    // Pins the number the rows are built on. The message element takes one node itself, so budget
    // - 1 = 32,767 empty children fill the budget exactly. Pairs of an element with a text or an
    // attribute give 2 * 16,384 + 1 = 32,769 nodes, one too many.
    QCOMPARE(budget, 32768);
    QTest::newRow("empty children up to the budget")
        << QByteArray("<a/>").repeated(budget - 1) << openElement;
    QTest::newRow("one empty child more") << QByteArray("<a/>").repeated(budget) << openError;
    QTest::newRow("text nodes count") << QByteArray("<a>x</a>").repeated(budget / 2) << openError;
    QTest::newRow("attributes count") << QByteArray("<a b=''/>").repeated(budget / 2) << openError;
    const QByteArray wide = "<x" + attributes(Parser::MaxAttributes) + "/>";
    QTest::newRow("one element of 512 attributes") << wide << openElement;
    // Counted one by one, these are about a thousand nodes, far below 32,768. The row fails only
    // because wide elements are charged more than their plain count, while a single one must still
    // fit.
    QTest::newRow("two elements of 512 attributes") << wide + wide << openError;
}

void tst_Parser::nodeBudget()
{
    QFETCH(QByteArray, body);
    QFETCH(QList<int>, events);
    Parser p;
    p.setMaxElementBytes(testLimit);
    // Keeps the byte limit out of play, so an error in these rows comes from the node budget. A
    // new row has to stay below 512 KiB.
    QVERIFY(body.size() < testLimit / 2);
    QCOMPARE(kinds(p, streamHead + "<message>" + body + "</message>", false), events);
}

// The case as reported, with the default limits: 16 MB of 4,000,000 empty
// children. The parser stops at the budget, so most of the stanza is never
// parsed (and no 900 MB DOM is built).
void tst_Parser::nodeBombStopsEarly()
{
    // The message is left unclosed, since the parser has to stop long before its end. The
    // 16,000,000 bytes of children stay under the default byte limit, so that limit cannot be what
    // stops it.
    const QByteArray bomb = streamHead + "<message>" + QByteArray("<a/>").repeated(4000000);
    QVERIFY(bomb.size() < Parser::MaxElementBytes);
    Parser p;
    p.feed(bomb);
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::StreamOpen));
    QCOMPARE(p.nextEvent().kind(), int(Parser::Event::ParseError));
    const qint64 parsed = bomb.size() - p.bufferedBytes();
    // An empty child is 4 bytes of input for one node, so the budget is spent after about 4 *
    // MaxElementNodes bytes; 4096 allows for the header and some reading ahead. The check relies
    // on bufferedBytes() still counting the unread input after an error.
    QVERIFY2(parsed <= 4 * Parser::MaxElementNodes + 4096, QByteArray::number(parsed).constData());
}

// Elements can be built in the owner's document, across resets: whoever keeps
// them needs no copy.
void tst_Parser::elementDocument()
{
    QDomDocument doc;
    doc.createElement(QStringLiteral("init")); // gives the handle its data
    Parser p;
    // Set once, before the loop: reset() starts each round, so the second one shows that the
    // setting survives it and that elements of both streams belong to the same document.
    p.setElementDocument(doc);
    for (int round = 0; round < 2; ++round) {
        p.reset();
        p.feed(streamHead + "<message><body>hi</body></message>");
        p.nextEvent();
        const Parser::Event e = p.nextEvent();
        QCOMPARE(e.kind(), int(Parser::Event::TopElement));
        QCOMPARE(e.element().ownerDocument(), doc);
        QCOMPARE(e.document(), doc);
    }
}

// Without element text, the elements (a large one among them, whose text
// would fill the buffer many times) and the stream's own tags come out as
// with it, in every chunking and after a reset.
void tst_Parser::elementsWithoutSourceText()
{
    const QByteArray large = "<message><body>" + QByteArray(100000, 'x') + "</body></message>";
    const QByteArray data = streamHead + "<presence/>" + large + "\n<iq type='get' id='1'/>" + large
        + "</stream:stream>";
    const QStringList full = feedWhole(data);
    // The open tag, four elements and the closing tag. The run with source text serves as the
    // reference for all runs without it.
    QCOMPARE(full.size(), 6);
    QStringList expected;
    for (const QString &s : full) {
        // Empties the brackets of elements and leaves the stream's own tags untouched. The cut is
        // at the last " [", which works as long as no source text in this data contains that pair.
        expected += s.startsWith(QLatin1String("element "))
            ? s.left(s.lastIndexOf(QLatin1String(" ["))) + QLatin1String(" []")
            : s;
    }
    QVERIFY(expected.first().endsWith(QStringLiteral("[%1]").arg(QString::fromLatin1(streamHead))));
    QCOMPARE(expected.last(),
        QStringLiteral("close {http://etherx.jabber.org/streams}stream [</stream:stream>]"));
    // Single bytes, a size that shifts against the tags, a block of a few KiB and everything at
    // once. The mode is set once per parser and has to last through both resets.
    for (const int chunk : { 1, 7, 4096, int(data.size()) }) {
        Parser p;
        p.setElementSourceText(false);
        for (int round = 0; round < 2; ++round) {
            p.reset();
            QStringList got;
            for (int i = 0; i < data.size(); i += chunk) {
                p.feed(data.mid(i, chunk));
                got += drain(p);
            }
            QCOMPARE(got, expected);
        }
    }
}

// Supplies main() with an application object that needs no display. The moc output is included
// below it because the class with Q_OBJECT is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(tst_Parser)
#include "tst_parser.moc"
