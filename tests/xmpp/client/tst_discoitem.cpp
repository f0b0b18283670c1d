/*
 * Checks that a discovery item and its feature list behave as plain values: namespace strings
 * turned into ids and names, a name borrowed from an identity, action strings, copying, and
 * conversion to and from an agent item. Qt Test runs featureIds once for each row added by
 * featureIds_data, while the other slots stand alone. The slots build their own objects and share
 * no state, so their order does not matter.
 */
#include <QtTest>

#include "agentitem.h"
#include "discoitem.h"
#include "xmppfeatures.h"

using namespace XMPP;

class tst_DiscoItem : public QObject
{
    Q_OBJECT
private slots:
    void featureIds_data();
    void featureIds();
    void featureTests();
    void identitiesName();
    void actions();
    void copyIsDeep();
    void agentConversion();
};

void tst_DiscoItem::featureIds_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<long>("id");
    QTest::addColumn<QString>("name");
    // Registration listed twice gives -1 and the error name. With two entries in the list,
    // featureIds skips its single-string lookups for this row.
    QTest::newRow("twice register") << QStringList { "jabber:iq:register", "jabber:iq:register" }
                                    << -1L << "ERROR: Incorrect usage of Features class";
    QTest::newRow("empty") << QStringList {} << 0L << "None";
    QTest::newRow("unknown") << QStringList { "urn:x" } << 0L << "None";
    // Two namespaces share id 3, so going from id to namespace cannot give back the original:
    // feature(3) returns this older one.
    QTest::newRow("old conference") << QStringList { "jabber:iq:conference" } << 3L << "Groupchat";
    QTest::newRow("muc") << QStringList { "http://jabber.org/protocol/muc" } << 3L << "Groupchat";
    QTest::newRow("disco items") << QStringList { "http://jabber.org/protocol/disco#items" } << 4L
                                 << "Service Discovery";
    QTest::newRow("gateway") << QStringList { "jabber:iq:gateway" } << 5L << "Gateway";
    QTest::newRow("commands") << QStringList { "http://jabber.org/protocol/commands" } << 7L
                              << "Execute command";
    QTest::newRow("zeb add") << QStringList { "zeb:add" } << 8L << "Add to roster";
}

void tst_DiscoItem::featureIds()
{
    QFETCH(QStringList, list);
    QFETCH(long, id);
    QFETCH(QString, name);
    Features f(list);
    QCOMPARE(f.id(), id);
    QCOMPARE(f.name(), name);
    // The static lookups take one namespace, so they can be compared with the list's answer only
    // when the list holds exactly one.
    if (list.count() == 1) {
        QCOMPARE(Features::nameToId(list.first()), id);
        QCOMPARE(Features::name(list.first()), name);
    }
}

void tst_DiscoItem::featureTests()
{
    Features f(QStringList { "urn:a", "jabber:iq:conference", "vcard-temp" });
    QVERIFY(f.canGroupchat());
    QVERIFY(f.haveVCard());
    QVERIFY(!f.canRegister());
    // Asked before and after addFeature, so the later true can only come from the added namespace.
    QVERIFY(!f.canDisco());
    f.addFeature("http://jabber.org/protocol/disco#info");
    QVERIFY(f.canDisco());
    f.addFeature("http://jabber.org/protocol/chatstates");
    QVERIFY(f.canChatState());
    QCOMPARE(Features::feature(3), QString("jabber:iq:conference"));
    // Id 4 gives the bare disco namespace, although the table reaches 4 from the "#items" form.
    QCOMPARE(Features::feature(4), QString("http://jabber.org/protocol/disco"));
    QCOMPARE(Features::feature(0), QString());
    QCOMPARE(Features::feature(-1), QString());
    QCOMPARE(Features::name(99), QString());
}

void tst_DiscoItem::identitiesName()
{
    DiscoItem::Identity id { "conference", "Rooms", "text" };
    DiscoItem named;
    named.setName("Mine");
    named.setIdentities({ id });
    QCOMPARE(named.name(), QString("Mine"));
    DiscoItem unnamed;
    // With no name of its own, the item takes the first identity's name; "Second" must not win.
    unnamed.setIdentities({ id, DiscoItem::Identity { "x", "Second", "y" } });
    QCOMPARE(unnamed.name(), QString("Rooms"));
    DiscoItem none;
    none.setIdentities({});
    QVERIFY(none.name().isEmpty());
}

void tst_DiscoItem::actions()
{
    QCOMPARE(DiscoItem::string2action("update"), 2);
    QCOMPARE(DiscoItem::string2action("remove"), 1);
    // Matching is case-sensitive: "Update" gives 0, the value that action2string turns into a null
    // string.
    QCOMPARE(DiscoItem::string2action("Update"), 0);
    QVERIFY(DiscoItem::action2string(0).isNull());
    QCOMPARE(DiscoItem::action2string(2), QString("update"));
}

void tst_DiscoItem::copyIsDeep()
{
    DiscoItem a;
    a.setName("one");
    a.setJid(Jid("a@b.c"));
    DiscoItem b = a;
    // Changing the copy must not reach a, and the assignment below must then carry the new name
    // over.
    b.setName("two");
    QCOMPARE(a.name(), QString("one"));
    a = b;
    QCOMPARE(a.name(), QString("two"));
    QCOMPARE(a.jid().full(), QString("a@b.c"));
}

void tst_DiscoItem::agentConversion()
{
    // An item without identities still converts, with category and type left empty.
    DiscoItem plain;
    plain.setJid(Jid("svc.b.c"));
    const AgentItem ai = plain.toAgentItem();
    QVERIFY(ai.category().isEmpty());
    QVERIFY(ai.type().isEmpty());

    AgentItem gw;
    gw.setJid(Jid("icq.b.c"));
    gw.setName("ICQ");
    gw.setCategory("gateway");
    gw.setType("icq");
    gw.setFeatures(Features(QString("jabber:iq:register")));
    DiscoItem d;
    // Set before the conversion, because fromAgentItem must leave the node as it was.
    d.setNode("keep");
    d.fromAgentItem(gw);
    QCOMPARE(d.name(), QString("ICQ"));
    QCOMPARE(d.identities().count(), 1);
    QCOMPARE(d.identities()[0].type, QString("icq"));
    QCOMPARE(d.node(), QString("keep"));
    QVERIFY(d.features().canRegister());
    const AgentItem back = d.toAgentItem();
    QCOMPARE(back.category(), QString("gateway"));
    QCOMPARE(back.jid().full(), QString("icq.b.c"));
}

QTEST_GUILESS_MAIN(tst_DiscoItem)
#include "tst_discoitem.moc"
