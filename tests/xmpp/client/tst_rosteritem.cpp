/*
 * Exercises roster items as plain values in memory: reading them from XML, writing them back,
 * changing their groups and finding them in a roster. Where a slot has a twin ending in _data, Qt
 * Test fetches the rows from the twin and then runs the slot once for every row. The XML text goes
 * through the xmlcompare helpers, and each slot builds its own objects, so the slots do not depend
 * on each other's order.
 */
#include <QtTest>

#include "rosteritem.h"
#include "xmlcompare.h"

using namespace XMPP;

class tst_RosterItem : public QObject
{
    Q_OBJECT
private slots:
    void subscription_data();
    void subscription();
    void read_data();
    void read();
    void refusedLeavesItem_data();
    void refusedLeavesItem();
    void write();
    void groups();
    void rosterFind();
};

void tst_RosterItem::subscription_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::newRow("none") << "none" << true << 0;
    QTest::newRow("to") << "to" << true << 1;
    QTest::newRow("from") << "from" << true << 2;
    QTest::newRow("both") << "both" << true << 3;
    QTest::newRow("remove") << "remove" << true << 4;
    // The match is case-sensitive. The expected 1 is the To that the test stores beforehand, so a
    // refused word has to leave the old value in place.
    QTest::newRow("Both in capitals") << "Both" << false << 1;
    QTest::newRow("empty") << "" << false << 1;
}

void tst_RosterItem::subscription()
{
    QFETCH(QString, word);
    QFETCH(bool, ok);
    QFETCH(int, code);
    // Starting from To (1) lets the refused rows tell an untouched value from one that was reset
    // to none (0).
    Subscription s(Subscription::To);
    QCOMPARE(s.fromString(word), ok);
    QCOMPARE(s.type(), code);
    if (ok)
        QCOMPARE(s.toString(), word);
    // 9 lies outside the codes 0 to 4 in the table; such a code is still written as a valid word.
    QCOMPARE(Subscription(9).toString(), QString("none"));
}

void tst_RosterItem::read_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("sub");
    QTest::addColumn<QString>("ask");
    QTest::addColumn<QStringList>("groups");
    QTest::newRow("full") << "<item jid='a@b.c/res' name='A' subscription='both' ask='subscribe'>"
                             "<group>Friends</group><group>Work</group></item>"
                          << "a@b.c/res"
                          << "A" << 3 << "subscribe" << QStringList { "Friends", "Work" };
    QTest::newRow("remove") << "<item jid='a@b.c' subscription='remove'/>"
                            << "a@b.c"
                            << "" << 4 << "" << QStringList {};
    // An empty group element counts as a group with an empty name, and a repeated name is kept, so
    // three elements give three entries in document order.
    QTest::newRow("empty and duplicate groups")
        << "<item jid='a@b.c' subscription='none'><group/><group>G</group><group>G</group></item>"
        << "a@b.c"
        << "" << 0 << "" << QStringList { "", "G", "G" };
}

void tst_RosterItem::read()
{
    QFETCH(QString, xml);
    QFETCH(QString, jid);
    QFETCH(QString, name);
    QFETCH(int, sub);
    QFETCH(QString, ask);
    QFETCH(QStringList, groups);
    QDomDocument doc;
    RosterItem item;
    // The push flag is set before reading and checked afterwards: fromXml must leave it alone.
    item.setIsPush(true);
    QVERIFY(item.fromXml(xmlcompare::parse(doc, xml)));
    QCOMPARE(item.jid().full(), jid);
    QCOMPARE(item.name(), name);
    QCOMPARE(item.subscription().type(), sub);
    QCOMPARE(item.ask(), ask);
    QCOMPARE(item.groups(), groups);
    QVERIFY(item.isPush());

    // Written back, it reads the same.
    QDomDocument out;
    // The comparison covers the groups too, so empty and repeated ones have to survive toXml as
    // well.
    RosterItem again;
    QVERIFY(again.fromXml(item.toXml(&out)));
    QCOMPARE(again.jid().full(), jid);
    QCOMPARE(again.groups(), groups);
    QCOMPARE(again.ask(), ask);
}

// Each row has a single defect, so a refusal can be traced to it.
void tst_RosterItem::refusedLeavesItem_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("no subscription") << "<item jid='x@y.z' name='X'/>";
    QTest::newRow("subscription in capitals") << "<item jid='x@y.z' subscription='Both'/>";
    QTest::newRow("no jid") << "<item subscription='both'/>";
    // A space is not permitted in the part before the @.
    QTest::newRow("jid refused by preparation") << "<item jid='a b@c' subscription='both'/>";
    QTest::newRow("other tag") << "<contact jid='x@y.z' subscription='both'/>";
}

void tst_RosterItem::refusedLeavesItem()
{
    QFETCH(QString, xml);
    // The item is filled first so that a half-done read shows. The first row carries the name X: a
    // reader that stored it before noticing the absent subscription would fail on "Old".
    RosterItem item(Jid("old@example.com"));
    item.setName("Old");
    item.setGroups({ "G" });
    item.setSubscription(Subscription(Subscription::From));
    QDomDocument doc;
    QVERIFY(!item.fromXml(xmlcompare::parse(doc, xml)));
    QCOMPARE(item.jid().full(), QString("old@example.com"));
    QCOMPARE(item.name(), QString("Old"));
    QCOMPARE(item.groups(), QStringList { "G" });
    QCOMPARE(item.subscription().type(), int(Subscription::From));
}

void tst_RosterItem::write()
{
    QDomDocument doc;
    // Jid, name and subscription are written even when empty or default, while ask and groups are
    // left out.
    XML_COMPARE(RosterItem().toXml(&doc), "<item jid='' name='' subscription='none'/>");
    RosterItem r(Jid("a@b.c/home"));
    r.setAsk("subscribe");
    r.setGroups({ "One", "Two" });
    XML_COMPARE(r.toXml(&doc),
        "<item jid='a@b.c/home' name='' subscription='none' "
        "ask='subscribe'><group>One</group><group>Two</group></item>");
}

void tst_RosterItem::groups()
{
    RosterItem r;
    QVERIFY(r.addGroup("A"));
    QVERIFY(!r.addGroup("A"));
    // Group names differ by case, so "a" is new beside "A" and stays when "A" is removed.
    QVERIFY(r.addGroup("a"));
    QVERIFY(r.hasGroup("a"));
    QVERIFY(r.removeGroup("A"));
    QVERIFY(!r.removeGroup("A"));
    QCOMPARE(r.groups(), QStringList { "a" });
}

void tst_RosterItem::rosterFind()
{
    Roster roster;
    roster += RosterItem(Jid("a@b.c/res"));
    roster += RosterItem(Jid("d@e.f"));
    // The lookup goes by the full address: a bare one does not find an entry stored with a
    // resource, nor the other way round.
    QVERIFY(roster.find(Jid("a@b.c")) == roster.end());
    QVERIFY(roster.find(Jid("d@e.f/x")) == roster.end());
    QCOMPARE((*roster.find(Jid("a@b.c/res"))).jid().full(), QString("a@b.c/res"));
    // The const reference selects the const overload of find.
    const Roster &c = roster;
    QVERIFY(c.find(Jid("d@e.f")) != c.end());
}

QTEST_GUILESS_MAIN(tst_RosterItem)
#include "tst_rosteritem.moc"
