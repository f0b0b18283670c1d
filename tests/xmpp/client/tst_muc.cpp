/*
 * Checks the small value types of multi-user chat: items, invites, declines and destroy notices.
 * They are read from parsed XML and compared by member, or filled by hand, written with toXml()
 * and compared as XML. Some reads go into objects that already hold values, to show what a read
 * leaves untouched. The tests share no state, so their order does not matter.
 */
#include <QtTest>

#include "muc.h"
#include "xmlcompare.h"

using namespace XMPP;

class tst_MUC : public QObject
{
    Q_OBJECT
private slots:
    void itemRead_data();
    void itemRead();
    void itemReadOtherTagKeeps();
    void itemWrite();
    void itemCompare();
    void invite();
    void declineAndDestroy();
};

// The numbers are the enum values of affiliation and role. The test starts from Member and
// Participant, both 3, so a row with 3 and 3 expects nothing to change.
void tst_MUC::itemRead_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("affiliation");
    QTest::addColumn<int>("role");
    QTest::newRow("none words") << "<item affiliation='none' role='none'/>" << 2 << 1;
    QTest::newRow("owner moderator") << "<item affiliation='owner' role='moderator'/>" << 5 << 4;
    QTest::newRow("outcast visitor") << "<item affiliation='outcast' role='visitor'/>" << 1 << 2;
    // The words are matched by exact case: 'Owner' is as unknown as 'king', and both leave the old
    // value.
    QTest::newRow("unknown words keep") << "<item affiliation='Owner' role='king'/>" << 3 << 3;
    QTest::newRow("missing keep") << "<item/>" << 3 << 3;
}

void tst_MUC::itemRead()
{
    QFETCH(QString, xml);
    QFETCH(int, affiliation);
    QFETCH(int, role);
    MUCItem item(MUCItem::Participant, MUCItem::Member);
    QDomDocument doc;
    item.fromXml(xmlcompare::parse(doc, xml));
    QCOMPARE(int(item.affiliation()), affiliation);
    QCOMPARE(int(item.role()), role);

    QDomDocument d2;
    const MUCItem full(xmlcompare::parse(d2,
        "<item nick='n' jid='a@b.c/r' affiliation='admin' role='participant'>"
        "<actor jid='boss@b.c'/><reason>because</reason></item>"));
    QCOMPARE(full.nick(), QString("n"));
    QCOMPARE(full.jid().full(), QString("a@b.c/r"));
    QCOMPARE(full.actor().full(), QString("boss@b.c"));
    QCOMPARE(full.reason(), QString("because"));
    QCOMPARE(int(full.affiliation()), int(MUCItem::Admin));
}

// An element with another tag name is ignored as a whole, even when its attributes would be valid
// for an item.
void tst_MUC::itemReadOtherTagKeeps()
{
    MUCItem item(MUCItem::Visitor, MUCItem::Member);
    item.setNick("keep");
    QDomDocument doc;
    item.fromXml(xmlcompare::parse(doc, "<invite nick='x' role='moderator'/>"));
    QCOMPARE(item.nick(), QString("keep"));
    QCOMPARE(int(item.role()), int(MUCItem::Visitor));
}

void tst_MUC::itemWrite()
{
    QDomDocument doc;
    // Unknown values leave their attributes out, whereas NoRole below is a real value and is
    // written as 'none'.
    XML_COMPARE(MUCItem(MUCItem::UnknownRole, MUCItem::UnknownAffiliation).toXml(doc), "<item/>");
    MUCItem item(MUCItem::NoRole, MUCItem::Outcast);
    item.setNick("troll");
    item.setJid(Jid("t@example.com"));
    // The actor is read from received items but not written: the expected XML has none.
    item.setActor(Jid("admin@example.com"));
    item.setReason("spam");
    const QDomElement e = item.toXml(doc);
    QVERIFY(e.namespaceURI().isNull());
    XML_COMPARE(e,
        "<item nick='troll' jid='t@example.com' affiliation='outcast' role='none'>"
        "<reason>spam</reason></item>");
}

void tst_MUC::itemCompare()
{
    MUCItem a(MUCItem::Participant, MUCItem::Member);
    MUCItem b = a;
    QVERIFY(a == b);
    b.setJid(Jid("x@y.z"));
    QVERIFY(!(a == b));
    a.setJid(Jid("x@y.z/r"));
    QVERIFY(!(a == b));
    a.setJid(Jid("x@y.z"));
    QVERIFY(a == b);
    b.setReason("r");
    QVERIFY(!(a == b));
}

void tst_MUC::invite()
{
    QDomDocument doc;
    MUCInvite cont(xmlcompare::parse(doc, "<invite><continue/></invite>"));
    QVERIFY(cont.cont());
    // An invite with only the continue flag still counts as null, so cont() has to be asked
    // separately.
    QVERIFY(cont.isNull());

    QDomDocument d2;
    const MUCInvite in(xmlcompare::parse(
        d2, "<invite from='a@b.c/r' to='d@e.f'><reason>join us</reason></invite>"));
    QCOMPARE(in.from().full(), QString("a@b.c/r"));
    QCOMPARE(in.to().full(), QString("d@e.f"));
    QCOMPARE(in.reason(), QString("join us"));
    QVERIFY(!in.cont());
    QVERIFY(!in.isNull());

    MUCInvite out(Jid("d@e.f"), "come");
    out.setCont(true);
    XML_COMPARE(out.toXml(doc), "<invite to='d@e.f'><reason>come</reason><continue/></invite>");
    XML_COMPARE(MUCInvite(Jid("d@e.f")).toXml(doc), "<invite to='d@e.f'/>");
}

void tst_MUC::declineAndDestroy()
{
    QDomDocument doc;
    const MUCDecline dec(
        xmlcompare::parse(doc, "<decline from='a@b.c'><reason>busy</reason></decline>"));
    QCOMPARE(dec.from().full(), QString("a@b.c"));
    QCOMPARE(dec.reason(), QString("busy"));
    QVERIFY(!dec.isNull());
    QVERIFY(MUCDecline().isNull());

    QDomDocument d2;
    MUCDestroy des(
        xmlcompare::parse(d2, "<destroy jid='new@conf.b.c'><reason>moved</reason></destroy>"));
    QCOMPARE(des.jid().full(), QString("new@conf.b.c"));
    QCOMPARE(des.reason(), QString("moved"));
    XML_COMPARE(des.toXml(doc), "<destroy jid='new@conf.b.c'><reason>moved</reason></destroy>");
    // Empty members leave no trace: neither the jid attribute nor the reason child is written.
    XML_COMPARE(MUCDestroy().toXml(doc), "<destroy/>");
    // As with items, reading an element with a foreign tag changes nothing: the reason stays and
    // the jid is not taken over.
    MUCDestroy keep;
    keep.setReason("kept");
    keep.fromXml(xmlcompare::parse(d2, "<item jid='x@y.z'/>"));
    QCOMPARE(keep.reason(), QString("kept"));
    QVERIFY(keep.jid().isEmpty());
}

QTEST_GUILESS_MAIN(tst_MUC)
#include "tst_muc.moc"
