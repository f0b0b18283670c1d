/*
 * Runs a vCard value type in both directions: cards filled through setters are written to DOM
 * elements and compared with literal XML, and written or hand-made XML is read back and compared
 * field by field. Other cases cover copying, cards nested as agents, base64 decoding and image
 * type detection. The test class holds no data, so each test builds its own cards and documents
 * and can run alone.
 */
#include <QBuffer>
#include <QImage>
#include <QtTest>

#include "vcard.h"
#include "xmlcompare.h"

using XMPP::VCard;

namespace {

QByteArray pngBytes()
{
    QImage img(4, 4, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray data;
    QBuffer buf(&data);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return data;
}

// Gives the first direct child with exactly this name, or a null element if there is none. Calls
// can be chained, because a null element in turn gives null children and empty text.
QDomElement childNamed(const QDomElement &e, const QString &tag)
{
    return e.firstChildElement(tag);
}

} // namespace

class tst_VCard : public QObject
{
    Q_OBJECT
private slots:
    void emptyCard();
    void familyNameOnly();
    void photoFolding();
    void fullRoundTrip();
    void tolerantReading();
    void alternativeNames();
    void base64WithWhitespace_data();
    void base64WithWhitespace();
    void agent();
    void agentDepthCapped();
    void assignedFromOwnAgent();
    void imageType();
    void notAVCard();
};

// An untouched card is empty yet still writes its root with the version and prodid attributes.
// Setting nothing but the privacy class is enough to make it count as filled.
void tst_VCard::emptyCard()
{
    VCard v;
    QVERIFY(v.isEmpty());
    QDomDocument doc;
    XML_COMPARE(v.toXml(&doc),
        "<vCard xmlns='vcard-temp' version='2.0' "
        "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/>");
    v.setPrivacyClass(VCard::pcPublic);
    QVERIFY(!v.isEmpty());
    XML_COMPARE(v.toXml(&doc),
        "<vCard xmlns='vcard-temp' version='2.0' "
        "prodid='-//Tamwick//NONSGML dUro v1.0//EN'><CLASS><PUBLIC/></CLASS></vCard>");
}

void tst_VCard::familyNameOnly()
{
    VCard v;
    v.setFamilyName("Virtanen");
    QDomDocument doc;
    XML_COMPARE(v.toXml(&doc),
        "<vCard xmlns='vcard-temp' version='2.0' "
        "prodid='-//Tamwick//NONSGML dUro v1.0//EN'><N><FAMILY>Virtanen</FAMILY></N></vCard>");
}

// BINVAL starts with a newline and is folded after 75 characters. 100 bytes make 34 groups of up
// to three, so 34 * 4 = 136 characters: a line of 75 and a rest of 61.
void tst_VCard::photoFolding()
{
    QByteArray photo(100, '\0');
    for (int i = 0; i < photo.size(); ++i)
        photo[i] = char(i * 7);
    VCard v;
    v.setPhoto(photo);
    // Must come before toXml(), which logs this warning while working out the photo's type. Qt
    // Test also fails the test if an announced message doesn't arrive.
    QTest::ignoreMessage(QtWarningMsg, "WARNING! VCard::image2type: unknown format = 'UNKNOWN'");
    QDomDocument doc;
    const QDomElement e = v.toXml(&doc);
    const QDomElement p = childNamed(e, "PHOTO");
    QCOMPARE(childNamed(p, "TYPE").text(), QString("image/unknown"));
    const QString bin = childNamed(p, "BINVAL").text();
    const QString b64 = QString::fromLatin1(photo.toBase64());
    QCOMPARE(b64.length(), 136);
    QCOMPARE(bin, "\n" + b64.left(75) + "\n" + b64.mid(75));
    QCOMPARE(bin.mid(77).length(), 61);

    VCard back;
    QVERIFY(back.fromXml(e));
    QCOMPARE(back.photo(), photo);
}

// Checks the element order and some elements in detail, then reads the card back from text and
// writes it again. The final comparison catches losses in fields that have no check of their own.
void tst_VCard::fullRoundTrip()
{
    VCard v;
    v.setVersion("3.0");
    v.setFullName("Aino Virtanen");
    v.setFamilyName("Virtanen");
    v.setGivenName("Aino");
    v.setMiddleName("M");
    v.setPrefixName("Dr");
    v.setSuffixName("Jr");
    v.setNickname("aino");
    v.setPhoto(pngBytes());
    v.setBirthday("1980-02-29");
    VCard::Address a;
    a.home = a.pref = true;
    a.street = "Katu 1";
    a.locality = "Helsinki";
    a.pcode = "00100";
    a.country = "Finland";
    // The default-constructed second address has no flags or text but still counts: it gives the
    // second ADR in the order below and survives reading.
    v.setAddresses({ a, VCard::Address() });
    VCard::Label l;
    l.work = true;
    l.lines = QStringList { "Line 1", "", "Line 3" };
    v.setLabels({ l });
    VCard::Phone ph;
    ph.cell = ph.voice = true;
    ph.number = "+358 40 1234567";
    v.setPhones({ ph });
    VCard::Email m;
    m.internet = true;
    m.userid = "aino@example.com";
    v.setEmails({ m });
    v.setJid("aino@example.com");
    v.setMailer("mutt");
    v.setTimezone("+02:00");
    v.setGeo({ "60.17", "24.94" });
    v.setTitle("Engineer");
    v.setRole("Lead");
    v.setLogoURI("http://example.com/logo.png");
    v.setOrg({ "Acme", { "R&D", "Oulu" } });
    v.setCategories({ "friend", "work" });
    v.setNote("note");
    v.setProdId("prod");
    v.setRev("2009-01-01");
    v.setSortString("Virtanen");
    v.setSoundPhonetic("ai-no");
    v.setUid("uid-1");
    v.setUrl("http://example.com/");
    v.setDesc("about");
    v.setPrivacyClass(VCard::pcConfidential);
    // The explicit length keeps the zero byte and the tail in the array: 7 + 1 + 4 = 12. CRED
    // holds text, and just the 7 characters before the zero byte come out and are read back.
    v.setKey(QByteArray("KEYDATA\0tail", 12));

    QDomDocument doc;
    const QDomElement e = v.toXml(&doc);
    QStringList order;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        order += c.tagName();
    QCOMPARE(order.join(' '),
        QString("VERSION FN N NICKNAME PHOTO BDAY ADR ADR LABEL TEL EMAIL JABBERID MAILER TZ "
                "GEO TITLE ROLE LOGO ORG CATEGORIES NOTE PRODID REV SORT-STRING SOUND UID "
                "URL DESC CLASS KEY"));
    QCOMPARE(childNamed(childNamed(e, "PHOTO"), "TYPE").text(), QString("image/png"));
    XML_COMPARE(childNamed(e, "ADR"),
        "<ADR><HOME/><PREF/><STREET>Katu 1</STREET><LOCALITY>Helsinki</LOCALITY>"
        "<PCODE>00100</PCODE><CTRY>Finland</CTRY></ADR>");
    XML_COMPARE(childNamed(e, "LABEL"),
        "<LABEL><WORK/><LINE>Line 1</LINE><LINE></LINE><LINE>Line 3</LINE></LABEL>");
    XML_COMPARE(childNamed(e, "TEL"), "<TEL><VOICE/><CELL/><NUMBER>+358 40 1234567</NUMBER></TEL>");
    XML_COMPARE(childNamed(e, "KEY"), "<KEY><TYPE>text/plain</TYPE><CRED>KEYDATA</CRED></KEY>");
    XML_COMPARE(childNamed(e, "SOUND"), "<SOUND><PHONETIC>ai-no</PHONETIC></SOUND>");

    // Through text, as the card cache stores it.
    QString text;
    QTextStream ts(&text);
    e.save(ts, 0);
    QDomDocument doc2;
    VCard r;
    QVERIFY(r.fromXml(xmlcompare::parse(doc2, text)));
    QCOMPARE(r.fullName(), v.fullName());
    QCOMPARE(r.middleName(), QString("M"));
    QCOMPARE(r.photo(), v.photo());
    QCOMPARE(r.addresses().count(), 2);
    QCOMPARE(r.addresses()[0].country, QString("Finland"));
    QVERIFY(r.addresses()[0].home && r.addresses()[0].pref && !r.addresses()[0].work);
    QCOMPARE(r.labels()[0].lines, l.lines);
    QVERIFY(r.phones()[0].cell && r.phones()[0].voice);
    QCOMPARE(r.phones()[0].number, ph.number);
    QCOMPARE(r.emails()[0].userid, m.userid);
    QCOMPARE(r.geo().lon, QString("24.94"));
    QCOMPARE(r.logoURI(), v.logoURI());
    QCOMPARE(r.org().unit, v.org().unit);
    QCOMPARE(r.categories(), v.categories());
    QCOMPARE(r.privacyClass(), int(VCard::pcConfidential));
    QCOMPARE(r.key(), QByteArray("KEYDATA"));
    QCOMPARE(r.soundPhonetic(), QString("ai-no"));
    QCOMPARE(r.birthday(), QString("1980-02-29"));

    QDomDocument doc3;
    QString why;
    QVERIFY2(xmlcompare::equal(r.toXml(&doc3), e, &why), qPrintable(why));
}

// Element names are matched without regard to case, the root included, and an unknown element
// doesn't fail the read. The full name and country are trimmed, while the key keeps its outer
// spaces.
void tst_VCard::tolerantReading()
{
    QDomDocument doc;
    VCard v;
    v.setNote("kept");
    v.setCategories({ "old" });
    // fromXml() merges into the card instead of resetting it: the note has no element here and
    // stays, and the new category is added after the old one.
    QVERIFY(v.fromXml(xmlcompare::parse(doc,
        "<vcard xmlns='vcard-temp'>"
        "<Fn>  Aino  </Fn>"
        "<adr><ctry> FI </ctry><Home/></adr>"
        "<CATEGORIES><keyword>new</keyword></CATEGORIES>"
        "<KEY><CRED>  spaced key  </CRED></KEY>"
        "<UNKNOWN>x</UNKNOWN>"
        "</vcard>")));
    QCOMPARE(v.fullName(), QString("Aino"));
    QCOMPARE(v.addresses().count(), 1);
    QCOMPARE(v.addresses()[0].country, QString("FI"));
    QVERIFY(v.addresses()[0].home);
    QCOMPARE(v.note(), QString("kept"));
    QCOMPARE(v.categories(), (QStringList { "old", "new" }));
    QCOMPARE(v.key(), QByteArray("  spaced key  "));
}

// EXTADD and COUNTRY are read as other spellings of EXTADR and CTRY, and writing uses the latter
// pair. Text placed directly in VOICE or EMAIL is taken as the number or user id, and VOICE still
// sets its flag.
void tst_VCard::alternativeNames()
{
    QDomDocument doc;
    VCard v;
    QVERIFY(v.fromXml(xmlcompare::parse(doc,
        "<vCard xmlns='vcard-temp'>"
        "<ADR><EXTADD>Flat 2</EXTADD><COUNTRY>Finland</COUNTRY></ADR>"
        "<TEL><VOICE>12345</VOICE></TEL>"
        "<EMAIL>a@b.c</EMAIL>"
        "</vCard>")));
    QCOMPARE(v.addresses()[0].extaddr, QString("Flat 2"));
    QCOMPARE(v.addresses()[0].country, QString("Finland"));
    QCOMPARE(v.phones()[0].number, QString("12345"));
    QVERIFY(v.phones()[0].voice);
    QCOMPARE(v.emails()[0].userid, QString("a@b.c"));
    QDomDocument out;
    XML_COMPARE(v.toXml(&out).firstChildElement("ADR"),
        "<ADR><EXTADR>Flat 2</EXTADR><CTRY>Finland</CTRY></ADR>");
}

// Each row pairs BINVAL text with the bytes it must give. The 44 bytes of data encode to 60
// characters; the cut at 10 falls inside a group of four, the one at 20 between two groups.
void tst_VCard::base64WithWhitespace_data()
{
    QTest::addColumn<QString>("binval");
    QTest::addColumn<QByteArray>("photo");
    const QByteArray data("The quick brown fox jumps over the lazy dog.");
    const QString b64 = QString::fromLatin1(data.toBase64());
    QTest::newRow("clean") << b64 << data;
    QTest::newRow("folded with LF") << "\n" + b64.left(20) + "\n" + b64.mid(20) << data;
    QTest::newRow("CR LF, tabs and spaces") << "  " + b64.left(10) + "\r\n\t" + b64.mid(10, 10)
            + " " + b64.mid(20) + "\r\n" << data;
    // Unusable text must give no photo at all. QByteArray::fromBase64() by default skips
    // characters outside its alphabet, so plain decoding would turn the letters here into bytes.
    QTest::newRow("not base64") << "@@@not*base64" << QByteArray();
    QTest::newRow("empty") << "" << QByteArray();
}

// Builds the elements by hand so that the whitespace reaches fromXml() as given; an XML parser
// would turn CR LF into LF. Reading the card succeeds even when the photo is unusable.
void tst_VCard::base64WithWhitespace()
{
    QFETCH(QString, binval);
    QFETCH(QByteArray, photo);
    QDomDocument doc;
    QDomElement e = doc.createElement("vCard");
    QDomElement p = doc.createElement("PHOTO");
    QDomElement b = doc.createElement("BINVAL");
    b.appendChild(doc.createTextNode(binval));
    p.appendChild(b);
    e.appendChild(p);
    VCard v;
    QVERIFY(v.fromXml(e));
    QCOMPARE(v.photo(), photo);
}

void tst_VCard::agent()
{
    VCard inner;
    inner.setFullName("Agent Smith");
    VCard v;
    v.setAgent(inner);
    QDomDocument doc;
    const QDomElement e = v.toXml(&doc);
    const QDomElement a = childNamed(e, "AGENT");
    QCOMPARE(childNamed(childNamed(a, "vCard"), "FN").text(), QString("Agent Smith"));
    QVERIFY(childNamed(a, "EXTVAL").isNull());

    VCard back;
    QVERIFY(back.fromXml(e));
    QVERIFY(back.agent());
    QCOMPARE(back.agent()->fullName(), QString("Agent Smith"));

    // Deep copies: changing the copy's agent leaves the original alone.
    VCard copy = back;
    VCard other;
    other.setFullName("Other");
    copy.setAgent(other);
    QCOMPARE(back.agent()->fullName(), QString("Agent Smith"));
    QCOMPARE(copy.agent()->fullName(), QString("Other"));

    // An empty agent card isn't content: the outer card stays empty and writes no AGENT. A URI set
    // afterwards is written as EXTVAL.
    VCard emptyAgent;
    emptyAgent.setAgent(VCard());
    QVERIFY(emptyAgent.isEmpty());
    QVERIFY(childNamed(emptyAgent.toXml(&doc), "AGENT").isNull());
    emptyAgent.setAgentURI("xmpp:agent@example.com");
    XML_COMPARE(childNamed(emptyAgent.toXml(&doc), "AGENT"),
        "<AGENT><EXTVAL>xmpp:agent@example.com</EXTVAL></AGENT>");
}

// A hostile card nests AGENT elements without end; reading stops at a fixed
// depth instead of recursing through the whole tree.
void tst_VCard::agentDepthCapped()
{
    const int levels = 2000;
    QString xml;
    for (int i = 0; i < levels; ++i)
        xml += QString("<vCard><FN>%1</FN><AGENT>").arg(i);
    for (int i = 0; i < levels; ++i)
        xml += "</AGENT></vCard>";
    QDomDocument doc;
    VCard v;
    QVERIFY(v.fromXml(xmlcompare::parse(doc, xml)));
    // Counting starts with the agent of v, so the outer card isn't included and depth is the
    // number of nested cards kept. The read still succeeds; the deeper levels are dropped.
    int depth = 0;
    for (const VCard *a = v.agent(); a; a = a->agent())
        ++depth;
    QCOMPARE(depth, int(VCard::MaxAgentDepth));
    VCard copy = v;
    QVERIFY(copy.agent());
}

// The agent belongs to the card it is assigned to: taking it over must copy
// it before the old state (and with it the agent) goes.
void tst_VCard::assignedFromOwnAgent()
{
    VCard innermost;
    innermost.setFullName("Inner");
    VCard agent;
    agent.setFullName("Agent");
    agent.setNote("a note");
    agent.setAgent(innermost);
    VCard v;
    v.setFullName("Outer");
    v.setAgent(agent);

    // The source lives inside the target here. Afterwards v is Agent with Inner below it, and the
    // note shows that other fields came along.
    v = *v.agent();
    QCOMPARE(v.fullName(), QString("Agent"));
    QCOMPARE(v.note(), QString("a note"));
    QVERIFY(v.agent());
    QCOMPARE(v.agent()->fullName(), QString("Inner"));
    QVERIFY(!v.agent()->agent());

    // Setting the agent to itself must change nothing. Passing v as its own agent then needs a
    // copy of the whole card, so the chain becomes Agent, Agent, Inner and not a cycle.
    v.setAgent(*v.agent());
    QCOMPARE(v.agent()->fullName(), QString("Inner"));
    v.setAgent(v);
    QCOMPARE(v.agent()->fullName(), QString("Agent"));
    QCOMPARE(v.agent()->agent()->fullName(), QString("Inner"));

    v = *v.agent()->agent();
    QCOMPARE(v.fullName(), QString("Inner"));
    QVERIFY(!v.agent());
}

void tst_VCard::imageType()
{
    QCOMPARE(VCard::image2type(pngBytes()), QString("image/png"));
    QTest::ignoreMessage(QtWarningMsg, "WARNING! VCard::image2type: unknown format = 'UNKNOWN'");
    QCOMPARE(VCard::image2type("no image here"), QString("image/unknown"));
}

// With a wrong root name fromXml() returns false and leaves the card alone, so the FN inside query
// isn't taken over.
void tst_VCard::notAVCard()
{
    QDomDocument doc;
    VCard v;
    v.setFullName("kept");
    QVERIFY(!v.fromXml(xmlcompare::parse(doc, "<query><FN>new</FN></query>")));
    QCOMPARE(v.fullName(), QString("kept"));
}

// A QCoreApplication is enough, since QImage needs no window system. The .moc include follows
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_VCard)
#include "tst_vcard.moc"
