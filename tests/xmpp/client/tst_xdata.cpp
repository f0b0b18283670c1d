/*
 * Reads XMPP data forms from XML, compares what the objects report with expected values, and
 * writes them back either in full or as a reduced answer. One sample room configuration feeds the
 * round trip, the answer and the strict parser check, so changing it affects all three. Further
 * tests cover fallbacks for unknown types, result tables, validity rules by field type and copies.
 * The tests share no mutable state.
 */
#include <QProcess>
#include <QtTest>

#include "xdata.h"
#include "xmlcompare.h"

using XMPP::XData;
typedef XData::Field Field;

// Lets a field be a test data column, since addColumn() and QFETCH carry values by meta-type. It
// has to stand at global scope and before the first such use.
Q_DECLARE_METATYPE(XData::Field)

namespace {

Field field(int type, const QStringList &values, bool required = false)
{
    Field f;
    f.setType(type);
    f.setValues(values);
    f.setRequired(required);
    f.setVar("v");
    return f;
}

// Mixes cases that are easy to lose: an entity in a value, a line break in a desc, an option
// without a label, and a fixed field with no var and with outer spaces in its value.
const char *roomConfig
    = "<x xmlns='jabber:x:data' type='form'>"
      "<title>Configuration for room</title>"
      "<instructions>Fill it in</instructions>"
      "<field var='FORM_TYPE' "
      "type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
      "<field var='muc#roomconfig_roomname' type='text-single' label='Name'><value>Room &amp; "
      "co</value></field>"
      "<field var='muc#roomconfig_persistentroom' type='boolean' label='Persistent'>"
      "<required/><desc>  Keep the room\n     when empty  </desc><value>0</value></field>"
      "<field var='muc#roomconfig_whois' type='list-single' label='Who may see JIDs'>"
      "<option label='Moderators'><value>moderators</value></option>"
      "<option><value>anyone</value></option><value>moderators</value></field>"
      "<field type='fixed'><value>  spaced  </value></field>"
      "</x>";

} // namespace

class tst_XData : public QObject
{
    Q_OBJECT
private slots:
    void readWriteRoundTrip();
    void readTypes_data();
    void readTypes();
    void fieldTypeFallback();
    void submitMode();
    void reportedAndItems();
    void otherNamespaceIgnored();
    void readsUserInterfaceText();
    void validity_data();
    void validity();
    void copyOnWrite();
    void writtenTextPassesStrictParser();
};

// Reads the sample and writes it in full. The output matches the input except for desc, whose
// whitespace is collapsed; values keep theirs, as the fixed field shows.
void tst_XData::readWriteRoundTrip()
{
    QDomDocument in;
    XData form;
    form.fromXml(xmlcompare::parse(in, roomConfig));
    QCOMPARE(form.type(), int(XData::Data_Form));
    QCOMPARE(form.title(), QString("Configuration for room"));
    QCOMPARE(form.instructions(), QString("Fill it in"));
    const XData::FieldList fields = form.fields();
    QCOMPARE(fields.count(), 5);
    QCOMPARE(fields[0].type(), int(Field::Field_Hidden));
    QCOMPARE(fields[1].values(), QStringList { "Room & co" });
    QCOMPARE(fields[2].type(), int(Field::Field_Boolean));
    QVERIFY(fields[2].required());
    QCOMPARE(fields[2].desc(), QString("Keep the room when empty"));
    QCOMPARE(fields[3].options().count(), 2);
    QCOMPARE(fields[3].options()[0].label, QString("Moderators"));
    QCOMPARE(fields[3].options()[1].value, QString("anyone"));
    QCOMPARE(fields[4].values(), QStringList { "  spaced  " });
    QVERIFY(fields[4].var().isEmpty());

    QDomDocument out;
    const QDomElement x = form.toXml(&out, false);
    XML_COMPARE(x,
        "<x xmlns='jabber:x:data' type='form'>"
        "<title>Configuration for room</title>"
        "<instructions>Fill it in</instructions>"
        "<field var='FORM_TYPE' "
        "type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
        "<field var='muc#roomconfig_roomname' type='text-single' label='Name'><value>Room &amp; "
        "co</value></field>"
        "<field var='muc#roomconfig_persistentroom' type='boolean' label='Persistent'>"
        "<required/><desc>Keep the room when empty</desc><value>0</value></field>"
        "<field var='muc#roomconfig_whois' type='list-single' label='Who may see JIDs'>"
        "<option label='Moderators'><value>moderators</value></option>"
        "<option><value>anyone</value></option><value>moderators</value></field>"
        "<field type='fixed'><value>  spaced  </value></field>"
        "</x>");
}

// Type names are case-sensitive: a missing type and "Result" both become 0, which is written as
// form.
void tst_XData::readTypes_data()
{
    QTest::addColumn<QString>("attr");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("written");
    QTest::newRow("form") << "type='form'" << 0 << "form";
    QTest::newRow("none") << "" << 0 << "form";
    QTest::newRow("result") << "type='result'" << 1 << "result";
    QTest::newRow("submit") << "type='submit'" << 2 << "submit";
    QTest::newRow("cancel") << "type='cancel'" << 3 << "cancel";
    QTest::newRow("unknown") << "type='Result'" << 0 << "form";
}

void tst_XData::readTypes()
{
    QFETCH(QString, attr);
    QFETCH(int, type);
    QFETCH(QString, written);
    QDomDocument doc;
    XData form;
    // Starts from 2 so that the rows expecting 0 prove that reading resets the type; a fresh form
    // is 0 already.
    form.setType(2);
    form.fromXml(xmlcompare::parse(doc, "<x xmlns='jabber:x:data' " + attr + "/>"));
    QCOMPARE(form.type(), type);
    QCOMPARE(form.toXml(&doc, false).attribute("type"), written);
    form.setType(7);
    QCOMPARE(form.toXml(&doc, false).attribute("type"), QString("form"));
}

// An unknown type name is read as text-single, and an unknown number is written as text-single. An
// element other than field is ignored, so the var set beforehand stays.
void tst_XData::fieldTypeFallback()
{
    QDomDocument doc;
    Field f;
    f.fromXml(xmlcompare::parse(doc, "<field var='a' type='BOOLEAN'><value>1</value></field>"));
    QCOMPARE(f.type(), int(Field::Field_TextSingle));
    QCOMPARE(f.toXml(&doc, false).attribute("type"), QString("text-single"));
    f.setType(42);
    QCOMPARE(f.toXml(&doc, false).attribute("type"), QString("text-single"));

    Field g;
    g.setVar("keep");
    g.fromXml(xmlcompare::parse(doc, "<value>x</value>"));
    QCOMPARE(g.var(), QString("keep"));
}

// Passing true to toXml() leaves out title, instructions, labels, required, desc and options, and
// also the fixed field, which has no var. The form's type attribute still comes from setType(),
// called beforehand.
void tst_XData::submitMode()
{
    QDomDocument in;
    XData form;
    form.fromXml(xmlcompare::parse(in, roomConfig));
    form.setType(XData::Data_Submit);
    QDomDocument out;
    XML_COMPARE(form.toXml(&out, true),
        "<x xmlns='jabber:x:data' type='submit'>"
        "<field var='FORM_TYPE' "
        "type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
        "<field var='muc#roomconfig_roomname' type='text-single'><value>Room &amp; "
        "co</value></field>"
        "<field var='muc#roomconfig_persistentroom' type='boolean'><value>0</value></field>"
        "<field var='muc#roomconfig_whois' type='list-single'><value>moderators</value></field>"
        "</x>");
}

// An item ahead of the reported element is dropped, so two of the three remain. Each item is kept
// as a map from a field's var to its value.
void tst_XData::reportedAndItems()
{
    QDomDocument doc;
    XData form;
    form.fromXml(xmlcompare::parse(doc,
        "<x xmlns='jabber:x:data' type='result'>"
        "<item><field var='old'><value>dropped</value></field></item>"
        "<reported><field var='jid' label='JID'/><field var='nick' label='Nick'/></reported>"
        "<item><field var='jid'><value>a@b</value></field><field var='nick'/></item>"
        "<item><field var='jid'><value>c@d</value><value>x</value></field>"
        "<field var='jid'><value>e@f</value></field></item>"
        "</x>"));
    QCOMPARE(form.type(), int(XData::Data_Result));
    QCOMPARE(form.report().count(), 2);
    QCOMPARE(form.report()[1].label, QString("Nick"));
    QCOMPARE(form.report()[1].name, QString("nick"));
    QCOMPARE(form.reportItems().count(), 2);
    QCOMPARE(form.reportItems()[0].value("jid"), QString("a@b"));
    // A field without a value still gets an entry, with a null string, so it can be told from a
    // field that is absent.
    QVERIFY(form.reportItems()[0].contains("nick"));
    QVERIFY(form.reportItems()[0].value("nick").isNull());
    // Both fields in the second item have the var jid; the later one replaces the earlier, so e@f
    // is left and not c@d.
    QCOMPARE(form.reportItems()[1].value("jid"), QString("e@f"));
    // The report is never written.
    QDomDocument out;
    XML_COMPARE(form.toXml(&out, false), "<x xmlns='jabber:x:data' type='result'/>");
}

void tst_XData::otherNamespaceIgnored()
{
    XData form;
    form.setTitle("kept");
    QDomDocument doc;
    form.fromXml(
        xmlcompare::parse(doc, "<x xmlns='jabber:x:oob' type='result'><title>new</title></x>"));
    QCOMPARE(form.title(), QString("kept"));
    QCOMPARE(form.type(), 0);
}

// The user interface's answer is parsed without namespace processing and
// passes by its "xmlns" attribute.
void tst_XData::readsUserInterfaceText()
{
    QDomDocument doc;
    XData form;
    form.fromXml(xmlcompare::parse(doc,
        "<x xmlns='jabber:x:data' type='submit'><field var='a'><value>1</value></field></x>",
        false));
    QCOMPARE(form.type(), 2);
    QCOMPARE(form.fields().count(), 1);
}

void tst_XData::validity_data()
{
    QTest::addColumn<XData::Field>("f");
    QTest::addColumn<bool>("valid");
    // The required flag alone decides here: the same field without it is valid in the row
    // "text-multi none".
    QTest::newRow("required, no values") << field(Field::Field_TextMulti, {}, true) << false;
    QTest::newRow("fixed") << field(Field::Field_Fixed, {}) << true;
    QTest::newRow("hidden, two values") << field(Field::Field_Hidden, { "a", "b" }) << true;
    QTest::newRow("boolean 1") << field(Field::Field_Boolean, { "1" }) << true;
    QTest::newRow("boolean yes") << field(Field::Field_Boolean, { "yes" }) << true;
    // Boolean values are compared with exact case, and the next two rows show that there has to be
    // exactly one.
    QTest::newRow("boolean TRUE") << field(Field::Field_Boolean, { "TRUE" }) << false;
    QTest::newRow("boolean none") << field(Field::Field_Boolean, {}) << false;
    QTest::newRow("boolean two") << field(Field::Field_Boolean, { "0", "1" }) << false;
    QTest::newRow("text-single none") << field(Field::Field_TextSingle, {}) << false;
    // One empty string is enough, as the number of values counts here and not their content.
    QTest::newRow("text-single one") << field(Field::Field_TextSingle, { "" }) << true;
    QTest::newRow("text-private two") << field(Field::Field_TextPrivate, { "a", "b" }) << false;
    QTest::newRow("text-multi none") << field(Field::Field_TextMulti, {}) << true;
    QTest::newRow("list-multi") << field(Field::Field_ListMulti, { "a", "b" }) << true;
    // Unlike text-single, a list may be left with nothing chosen.
    QTest::newRow("list-single none") << field(Field::Field_ListSingle, {}) << true;
    QTest::newRow("jid-single") << field(Field::Field_JidSingle, { "a@b.c" }) << true;
    QTest::newRow("jid-single bad") << field(Field::Field_JidSingle, { "a b@c" }) << false;
    QTest::newRow("jid-multi none") << field(Field::Field_JidMulti, {}) << true;
    QTest::newRow("jid-multi one bad") << field(Field::Field_JidMulti, { "a@b", "" }) << false;
    QTest::newRow("unknown type") << field(12, { "a" }) << false;
}

// Puts the field after a fixed one, which is valid even without values. The form's result then
// depends on f alone, and a check that stopped at the first field would miss it.
void tst_XData::validity()
{
    QFETCH(XData::Field, f);
    QFETCH(bool, valid);
    QCOMPARE(f.isValid(), valid);
    XData form;
    form.setFields({ field(Field::Field_Fixed, {}), f });
    QCOMPARE(form.isValid(), valid);
}

// The copy is made before the title changes; if the setter wrote into data shared with b, b would
// read "two" as well.
void tst_XData::copyOnWrite()
{
    XData a;
    a.setTitle("one");
    XData b = a;
    a.setTitle("two");
    QCOMPARE(b.title(), QString("one"));
    QCOMPARE(a.title(), QString("two"));
}

// The text crosses the bridge as the room configuration form: it must be
// well-formed for a strict parser, with one namespace declaration.
void tst_XData::writtenTextPassesStrictParser()
{
    QDomDocument in;
    XData form;
    form.fromXml(xmlcompare::parse(in, roomConfig));
    QDomDocument out;
    QString text;
    QTextStream ts(&text);
    form.toXml(&out, false).save(ts, 0);
    // A declaration repeated on child elements would still parse, so it is counted in the text
    // itself.
    QCOMPARE(text.count("xmlns"), 1);

    QProcess py;
    // With the separator set, expat resolves namespaces and reports names as URI, bar and local
    // name, hence jabber:x:data|x below. Passing True to Parse() marks the end of input, so a
    // cut-off document raises an error and gives a nonzero exit code.
    py.start("/usr/bin/python3",
        { "-c",
            "import sys, xml.parsers.expat as e\n"
            "p = e.ParserCreate(namespace_separator='|')\n"
            "tags = []\n"
            "p.StartElementHandler = lambda n, a: tags.append(n)\n"
            "p.Parse(sys.stdin.buffer.read(), True)\n"
            "print(tags[0]); print(len(tags))\n" });
    QVERIFY(py.waitForStarted());
    py.write(text.toUtf8());
    // The script reads its input to the end, so without this it would keep waiting and
    // waitForFinished() would give up after 10000 ms.
    py.closeWriteChannel();
    QVERIFY(py.waitForFinished(10000));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    // value() gives an empty array for a missing line, so short output fails the checks below
    // instead of stopping the run.
    const QList<QByteArray> lines = py.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.value(0), QByteArray("jabber:x:data|x"));
    // The sample has 19 elements, from x down to the last value.
    QVERIFY(lines.value(1).toInt() > 10);
}

QTEST_GUILESS_MAIN(tst_XData)
#include "tst_xdata.moc"
