/*
 * Pins the mapping between registration form tags, type numbers and display names, and the values
 * that FormField, Form and SearchResult start with. The rows spell the type numbers out, so
 * renumbering the enum fails here.
 */
#include <QtTest>

#include "xmppform.h"

using namespace XMPP;

class tst_XmppForm : public QObject
{
    Q_OBJECT
private slots:
    void fieldNames_data();
    void fieldNames();
    void defaults();
    void outOfRange();
};

void tst_XmppForm::fieldNames_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("display");
    QTest::newRow("username") << "username" << 0 << "Username";
    QTest::newRow("password") << "password" << 2 << "Password";
    QTest::newRow("zip") << "zip" << 10 << "Zipcode";
    QTest::newRow("misc") << "misc" << 14 << "Misc";
    // Tags are matched with their case, so this one is unknown and falls back to misc.
    QTest::newRow("EMAIL in capitals") << "EMAIL" << 14 << "Misc";
    QTest::newRow("unknown") << "favourite" << 14 << "Misc";
}

void tst_XmppForm::fieldNames()
{
    QFETCH(QString, tag);
    QFETCH(int, type);
    QFETCH(QString, display);
    FormField f(tag, "value");
    QCOMPARE(f.type(), type);
    QCOMPARE(f.displayName(), display);
    QCOMPARE(f.value(), QString("value"));
    QCOMPARE(f.isSecret(), type == FormField::password);
    FormField g;
    // The constructor turns an unknown tag into misc, but setType(tag) returns false and keeps the
    // earlier type, here nick.
    g.setType(FormField::nick);
    // Type 14 alone does not mean unknown: "misc" is a real tag with that number, while
    // "favourite" only falls back to it.
    const bool known = type != 14 || tag == "misc";
    QCOMPARE(g.setType(tag), known);
    QCOMPARE(g.type(), known ? type : int(FormField::nick));
    if (known)
        QCOMPARE(f.tagName(), tag);
}

void tst_XmppForm::defaults()
{
    FormField f;
    QCOMPARE(f.type(), int(FormField::misc));
    QVERIFY(f.value().isEmpty());
    QCOMPARE(f.tagName(), QString("misc"));
    Form form;
    QVERIFY(form.isEmpty());
    QVERIFY(form.jid().isEmpty());
    QVERIFY(form.instructions().isEmpty());
    QVERIFY(form.key().isEmpty());
    form += FormField("email", "a@b.c");
    form.setKey("k");
    Form copy = form;
    QCOMPARE(copy.count(), 1);
    QCOMPARE(copy.key(), QString("k"));
    SearchResult r(Jid("a@b.c"));
    r.setNick("n");
    QCOMPARE(r.jid().full(), QString("a@b.c"));
    QVERIFY(r.first().isEmpty());
}

void tst_XmppForm::outOfRange()
{
    FormField f;
    // One past misc (14): the number is accepted, and both names come back empty.
    f.setType(15);
    QCOMPARE(f.tagName(), QString());
    QVERIFY(f.tagName().isEmpty());
    QVERIFY(f.displayName().isEmpty());
}

QTEST_GUILESS_MAIN(tst_XmppForm)
#include "tst_xmppform.moc"
