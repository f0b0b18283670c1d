// Server item discovery over the scripted stream: the items request, one info
// request per item before the list is reported, and the shape of each report.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "serveritemsinfo.h"

using namespace XMPP;

namespace {

// The full JID, resource included, that the tests below give to attach as the client's own
// address.
const char *Own = "juliet@example.com/balcony";

// Builds the server's answer to an items request. The id has to be the one read from the sent
// request, because an IQ answer is matched to its request by id. The items text is pasted in as
// raw XML, so it must be well formed; an empty string leaves an empty query element.
QString itemsResult(const QString &id, const QString &items)
{
    return "<iq type='result' from='example.com' id='" + id
        + "'><query xmlns='http://jabber.org/protocol/disco#items'>" + items + "</query></iq>";
}

} // namespace

// Each test builds its own stream, client and ServerItemsInfo, calls refresh and then plays the
// server by hand: takeSent gives the request, and its id goes into the injected answer. Nothing is
// shared between the tests, so their order does not matter.
class tst_ServerItemsInfo : public QObject
{
    Q_OBJECT
private slots:
    void itemsThenInfo();
    void emptyItems();
    void failures();
};

void tst_ServerItemsInfo::itemsThenInfo()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ServerItemsInfo info("example.com", c.rootTask());
    QStringList order;
    QVariantList items;
    QList<QVariantList> reports;
    // Both lambdas append to the same list, so it records how the two signals interleave, which
    // two separate spies would not show.
    connect(&info, &ServerItemsInfo::serverItemsUpdated, this, [&](const QVariantList &l) {
        order << "items";
        items = l;
    });
    connect(&info, &ServerItemsInfo::serverItemInfoUpdated, this,
        [&](const QString &item, const QString &name, const QVariantList &ids,
            const QVariantList &features) {
            order << "info " + item;
            reports << QVariantList { item, name, ids, features };
        });

    info.refresh();
    const QDomElement req = s.takeSent();
    QCOMPARE(req.attribute("to"), QString("example.com"));
    QCOMPARE(req.attribute("type"), QString("get"));
    const QDomElement q = req.firstChildElement("query");
    QCOMPARE(q.namespaceURI(), QString("http://jabber.org/protocol/disco#items"));
    QVERIFY(!q.hasAttribute("node"));

    QVERIFY(s.inject(itemsResult(req.attribute("id"),
        "<item jid='conference.example.com'/><item jid='sms.example.com' node='n1'/>"
        "<item jid='agents.example.com'/>")));
    // Three info requests, in item order, before the list.
    QCOMPARE(order, QStringList { "items" });
    // The list holds plain JID strings in the order of the answer; the node n1 of the second item
    // does not appear in it.
    QCOMPARE(items,
        (QVariantList { "conference.example.com", "sms.example.com", "agents.example.com" }));
    // Kept in item order, so ids[0] is the conference request, ids[1] the sms one and ids[2] the
    // agents one. The answers below use these indexes to arrive out of order.
    QStringList ids;
    for (const char *to : { "conference.example.com", "sms.example.com", "agents.example.com" }) {
        const QDomElement r = s.takeSent();
        QCOMPARE(r.attribute("to"), QString(to));
        QCOMPARE(r.firstChildElement("query").namespaceURI(),
            QString("http://jabber.org/protocol/disco#info"));
        ids << r.attribute("id");
    }
    // A null element means there was nothing left to take: three items made exactly three info
    // requests.
    QCOMPARE(s.takeSent().isNull(), true);
    QCOMPARE(s.sent.count(), 0);

    // The third answers first; the second fails: two reports, in answer order.
    QVERIFY(s.inject("<iq type='result' from='agents.example.com' id='" + ids[2]
        + "'><query xmlns='http://jabber.org/protocol/disco#info'>"
          "<identity category='directory' type='agents' name='Agents'/>"
          "<identity category='gateway' name='Second'/>"
          "<feature var='tovi:agents'/><feature var='jabber:iq:version'/></query></iq>"));
    QVERIFY(s.inject("<iq type='error' from='sms.example.com' id='" + ids[1]
        + "'><error type='cancel'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QVERIFY(s.inject("<iq type='result' from='conference.example.com' id='" + ids[0]
        + "'><query xmlns='http://jabber.org/protocol/disco#info'>"
          "<identity category='conference' type='text' name='Rooms'/>"
          "</query></iq>"));
    QCOMPARE(
        order, (QStringList { "items", "info agents.example.com", "info conference.example.com" }));

    // Reports are stored as answers arrive, so index 0 is agents, the last item, and index 1 is
    // conference. The failed sms request has no entry.
    const QVariantList agents = reports[0];
    QCOMPARE(agents[1].toString(), QString("Agents"));
    const QVariantList identities = agents[2].toList();
    QCOMPARE(identities.count(), 2);
    // QVariantMap returns its keys sorted, hence the alphabetical list. The second identity has no
    // type attribute, yet its map must still hold the type key.
    for (const QVariant &v : identities)
        QCOMPARE(v.toMap().keys(), (QStringList { "category", "name", "type" }));
    QCOMPARE(identities[0].toMap().value("type").toString(), QString("agents"));
    QCOMPARE(identities[1].toMap().value("type").toString(), QString()); // missing attribute
    QCOMPARE(agents[3].toList(), (QVariantList { "tovi:agents", "jabber:iq:version" }));
    QCOMPARE(reports[1][3].toList(), QVariantList()); // no features
}

// An items answer without items is still a success: the signal comes once with an empty list, and
// no info request follows.
void tst_ServerItemsInfo::emptyItems()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ServerItemsInfo info("example.com", c.rootTask());
    QSignalSpy list(&info, &ServerItemsInfo::serverItemsUpdated);
    info.refresh();
    const QString id = s.takeSent().attribute("id");
    QVERIFY(s.inject(itemsResult(id, QString())));
    QCOMPARE(list.count(), 1);
    QCOMPARE(list[0][0].toList(), QVariantList());
    QVERIFY(s.sent.isEmpty());
}

// Neither an error answer nor a closed connection may lead to a report. The same object and spies
// serve both halves, so the zero counts at the end cover both refreshes.
void tst_ServerItemsInfo::failures()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ServerItemsInfo info("example.com", c.rootTask());
    QSignalSpy list(&info, &ServerItemsInfo::serverItemsUpdated);
    QSignalSpy reports(&info, &ServerItemsInfo::serverItemInfoUpdated);
    info.refresh();
    const QString id = s.takeSent().attribute("id");
    QVERIFY(s.inject("<iq type='error' from='example.com' id='" + id
        + "'><error type='cancel'><service-unavailable "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(list.count(), 0);
    QVERIFY(s.sent.isEmpty()); // no retry

    // A request cut off by the connection's end reports nothing either.
    info.refresh();
    // The second request is taken but left unanswered, so it is still pending when the client
    // closes.
    s.takeSent();
    c.close();
    // Runs the event loop for a moment, so that a signal delivered late would be counted below.
    QTest::qWait(10);
    QCOMPARE(list.count(), 0);
    QCOMPARE(reports.count(), 0);
}

QTEST_GUILESS_MAIN(tst_ServerItemsInfo)
#include "tst_serveritemsinfo.moc"
