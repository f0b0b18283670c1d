// The provider's agents over the scripted stream: the request, the reading of
// the description, and when ToviAgents asks again.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_toviagents.h"
#include "serveritemsinfo.h"
#include "toviagents.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
// The feature list that makes ToviAgents send its request when an item is reported with it.
const QVariantList WithAgents { "tovi:agents" };

// Builds an agent's description answer. The sender is a parameter so that a test can answer from
// an address that was not asked; the body is raw XML.
QString answer(const QString &from, const QString &id, const QString &body)
{
    return "<iq type='result' from='" + from + "' id='" + id
        + "'><query xmlns='tovi:agents' version='1'>" + body + "</query></iq>";
}

} // namespace

// The first and last test drive ToviAgents through the signal of ServerItemsInfo, while the middle
// one runs the JT_ToviAgents task directly to see how it ends.
class tst_ToviAgents : public QObject
{
    Q_OBJECT
private slots:
    void requestAndDescription();
    void answerFromElsewhereNotTaken();
    void asksUntilDescribed();
};

void tst_ToviAgents::requestAndDescription()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // This object is not refreshed. The test emits its signal itself, so the stream carries the
    // agents requests and no discovery traffic.
    ServerItemsInfo items("example.com", c.rootTask());
    ToviAgents agents(&items, c.rootTask());
    QSignalSpy updated(&agents, &ToviAgents::toviAgentsUpdated);

    // Reports without the feature ask nothing.
    emit items.serverItemInfoUpdated("conference.example.com", "", {}, { "jabber:iq:version" });
    QVERIFY(s.sent.isEmpty());
    emit items.serverItemInfoUpdated("agents.example.com", "Agents", {}, WithAgents);
    const QString id = s.sent.value(0).attribute("id");
    EXPECT_SENT(s,
        "<iq type='get' to='agents.example.com' id='" + id
            + "'><query xmlns='tovi:agents' version='1'/></iq>");

    // One answer with several edge cases: a repeated service element, an empty transport element,
    // an agent without a jid, an icon with a child element but no text, and an element that is not
    // an agent.
    QVERIFY(s.inject(answer("agents.example.com", id,
        "<agent jid='msn.example.com'><name>MSN</name><transport/><service>msn</service>"
        "<service>msn2</service></agent>"
        "<agent><name>No jid</name><icon><b>x</b></icon></agent>"
        "<other jid='skipped.example.com'/>")));
    QCOMPARE(updated.count(), 1);
    const QVariantMap map = updated[0][0].toMap();
    // The agent without a jid is kept under the empty key, which sorts first, and the element
    // named other is left out.
    QCOMPARE(map.keys(), (QStringList { "", "msn.example.com" }));
    const QVariantMap msn = map.value("msn.example.com").toMap();
    QCOMPARE(msn.value("name"), QVariant(QString("MSN")));
    QCOMPARE(msn.value("transport"), QVariant(QString("")));
    QCOMPARE(msn.value("service"), QVariant(QString("msn2"))); // the last one counts
    QCOMPARE(map.value("").toMap().value("icon"), QVariant(QString(""))); // element first
    // The getter returns the same map that the signal carried.
    QCOMPARE(agents.agents(), map);

    // Described: later reports ask nothing during this login.
    emit items.serverItemInfoUpdated("agents2.example.com", "", {}, WithAgents);
    QVERIFY(s.sent.isEmpty());
}

void tst_ToviAgents::answerFromElsewhereNotTaken()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *t = new JT_ToviAgents(c.rootTask());
    QSignalSpy done(t, &Task::finished);
    t->get(Jid("agents.example.com"));
    t->go(true);
    const QString id = s.takeSent().attribute("id");
    QVERIFY(s.inject(answer("evil.example.net", id, "<agent jid='x.example.net'/>")));
    // The id was right but the sender was not the one asked, so the task must go on waiting
    // instead of finishing.
    QCOMPARE(done.count(), 0);
    // The error from the asked address then ends the same task, which shows that it was still
    // pending. The status code 404 comes from the code attribute of the error element.
    QVERIFY(s.inject("<iq type='error' from='agents.example.com' id='" + id
        + "'><error type='cancel' code='404'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(done.count(), 1);
    QVERIFY(!t->success());
    QCOMPARE(t->statusCode(), 404);
}

// What decides whether to ask is an empty map, not whether a request was already made. Requests in
// flight, failures and empty descriptions all leave the map empty, so the next report asks again.
void tst_ToviAgents::asksUntilDescribed()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    ServerItemsInfo items("example.com", c.rootTask());
    ToviAgents agents(&items, c.rootTask());
    QSignalSpy updated(&agents, &ToviAgents::toviAgentsUpdated);

    // Two items reported before either answer: two requests.
    emit items.serverItemInfoUpdated("a.example.com", "", {}, WithAgents);
    emit items.serverItemInfoUpdated("b.example.com", "", {}, WithAgents);
    QCOMPARE(s.sent.count(), 2);
    // Requests are taken in the order they were sent, so the first id belongs to a.example.com and
    // the second to b.example.com.
    const QString idA = s.takeSent().attribute("id");
    const QString idB = s.takeSent().attribute("id");

    // A failure leaves the map empty; an empty description is emitted.
    QVERIFY(s.inject("<iq type='error' from='a.example.com' id='" + idA
        + "'><error type='cancel'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(updated.count(), 0);
    QVERIFY(s.inject(answer("b.example.com", idB, QString())));
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated[0][0].toMap(), QVariantMap());

    // Still empty: the next report asks again, and its answer replaces the map.
    emit items.serverItemInfoUpdated("c.example.com", "", {}, WithAgents);
    const QString idC = s.takeSent().attribute("id");
    QVERIFY(s.inject(
        answer("c.example.com", idC, "<agent jid='icq.example.com'><transport/></agent>")));
    // Two signals for three requests: the failed one emitted nothing.
    QCOMPARE(updated.count(), 2);
    QCOMPARE(updated[1][0].toMap().keys(), QStringList { "icq.example.com" });
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ToviAgents)
#include "tst_toviagents.moc"
