// The SMS credit over the scripted stream: when the queries go out and how
// many, whose answers and pushes are taken, and a new fetch after a new login.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "client.h"
#include "fakestream.h"
#include "tovismscreditmanager.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
// The service's JID without a resource. The same address is written out in query and errorAnswer,
// so a change here has to be made there too.
const char *Service = "sms.example.com";

// The exact query expected on the stream. The id is not predictable, so callers read it from the
// sent element and pass it in; the comparison then checks everything else.
QString query(const QString &id)
{
    return "<iq type='get' to='sms.example.com' id='" + id + "'><query xmlns='tovi:sms'/></iq>";
}

// Serves for answers (type result) as well as pushes (type set), which share the same payload. The
// body is raw XML placed inside the query element.
QString credit(const QString &type, const QString &from, const QString &id, const QString &body)
{
    // An empty sender drops the whole from attribute instead of writing an empty one, because a
    // stanza without a sender is a case of its own in the tables below.
    const QString sender = from.isEmpty() ? QString() : " from='" + from + "'";
    return "<iq type='" + type + "'" + sender + " id='" + id + "'><query xmlns='tovi:sms'>" + body
        + "</query></iq>";
}

QString errorAnswer(const QString &id)
{
    return "<iq type='error' from='sms.example.com' id='" + id
        + "'><error type='cancel'><service-unavailable "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

// One client on a scripted stream with a credit manager and a spy on its signal. The member order
// matters: the manager is built from the client's address and the spy from the manager's, and they
// are destroyed in reverse. The constructor attaches the stream but does not log in, so a test can
// set the service before or after login.
struct Fixture
{
    FakeStream s;
    Client c;
    ToviSMSCreditManager m { &c };
    QSignalSpy updated { &m, &ToviSMSCreditManager::creditUpdated };

    Fixture() { s.attach(&c, Jid(Own)); }
    // The tests look at the fetch timer right after this returns, so they rely on activation being
    // complete within the call. User, host and resource match Own.
    void login() { c.start("example.com", "juliet", "pw", "balcony"); }
    // Makes the pending query timer fire now; returns the query it sent.
    QDomElement fire()
    {
        // Without a timer the result is a null element, the same as for a timer that fires and
        // sends nothing. A test that must tell the two apart checks fetchTimer itself.
        if (!m.fetchTimer())
            return QDomElement();
        // Starting with 0 also overwrites the timer's interval, so the 60000 that tests read after
        // a call was set by the manager when it sent the query.
        m.fetchTimer()->start(0);
        // The timer fires inside this wait. It is far shorter than the 60000 ms that follow a
        // query, so one call cannot let a second expiry through.
        QTest::qWait(20);
        return s.takeSent();
    }
};

} // namespace

// Apart from the first test, which waits out the real delay, time is driven through Fixture::fire.
// A function ending in _data supplies the rows for the test of the same name, which runs once per
// row with a new Fixture.
class tst_SMSCredit : public QObject
{
    Q_OBJECT
private slots:
    void firstQueryAfterActivation();
    void answerSenders_data();
    void answerSenders();
    void serviceLearnedLater();
    void threeQueriesWhenNoAnswer();
    void errorsRetryAtOnceThreeTimes();
    void pushSenders_data();
    void pushSenders();
    void pushEndsFetch();
    void newLoginFetchesAgain();
    void serviceDomain_data();
    void serviceDomain();
};

// The service known from an earlier login: the query goes out 3000 ms after
// activation, and the answer ends the fetch.
void tst_SMSCredit::firstQueryAfterActivation()
{
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    QVERIFY(f.m.fetchTimer());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(f.s.sent.isEmpty());
    // The limit is twice the expected 3000 ms, so a slow machine does not fail the test; the lower
    // bound is checked separately.
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    // Coarse timers may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= 2800, qPrintable(QString::number(clock.elapsed())));
    // Reads the id without removing the query, so that EXPECT_SENT still finds it.
    const QString id = f.s.sent.value(0).attribute("id");
    EXPECT_SENT(f.s, query(id));
    // Sending the query rearms the timer for a minute, so a missing answer leads to another query.
    QCOMPARE(f.m.fetchTimer()->interval(), 60000);

    QVERIFY(f.s.inject(credit("result", Service, id,
        "<credit>12</credit><free>3</free><monthsms>40</monthsms><note><b>x</b></note>"
        "<free>4</free>")));
    QCOMPARE(f.updated.count(), 1);
    // A repeated element takes its last value: free is 3 and then 4, so 4 is reported. The note
    // holds a child element but no text of its own, which gives an empty string. Numbers stay
    // strings.
    const QVariantMap expected { { "credit", QString("12") }, { "free", QString("4") },
        { "monthsms", QString("40") }, { "note", QString("") } };
    QCOMPARE(f.updated[0][0].toMap(), expected);
    QVERIFY(!f.m.fetchTimer());
    QCOMPARE(f.m.service().full(), QString(Service));

    // Credit came during this connection: another service starts nothing.
    f.m.setService(Jid("sms2.example.com"));
    QVERIFY(!f.m.fetchTimer());
    // The new address is stored even though no fetch starts for it.
    QCOMPARE(f.m.service().full(), QString("sms2.example.com"));
}

void tst_SMSCredit::answerSenders_data()
{
    QTest::addColumn<QString>("from"); // empty: no sender
    QTest::addColumn<bool>("taken");
    QTest::newRow("the service") << Service << true;
    QTest::newRow("a stranger") << "mallory@example.net" << false;
    QTest::newRow("the service's domain, another node") << "x@sms.example.com" << false;
    // The own server may not answer for the service, although a push from it is taken, as the rows
    // of pushSenders_data show.
    QTest::newRow("the own server") << "example.com" << false;
    QTest::newRow("no sender") << "" << false;
}

// An answer with the query's id counts only when the service sent it.
void tst_SMSCredit::answerSenders()
{
    QFETCH(QString, from);
    QFETCH(bool, taken);
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    // Each answer below reuses this id, so the sender is the one thing that decides whether it is
    // taken.
    const QString id = f.fire().attribute("id");
    QVERIFY(!id.isEmpty());
    QVERIFY(f.s.inject(credit("result", from, id, "<credit>99</credit>")));
    QCOMPARE(f.updated.count(), taken ? 1 : 0);
    QCOMPARE(!f.m.fetchTimer(), taken);
    // A refused answer must leave the query pending: the service's own answer with the same id is
    // still accepted. The count of 1 and the value 5 instead of 99 show that the refused one
    // reported nothing.
    if (!taken) {
        QVERIFY(f.s.inject(credit("result", Service, id, "<credit>5</credit>")));
        QCOMPARE(f.updated.count(), 1);
        QCOMPARE(f.updated[0][0].toMap().value("credit"), QVariant(QString("5")));
    }
}

// Activation without a service sends nothing; the service's discovery starts
// the fetch, and a second report of it (another resource) does not restart it.
void tst_SMSCredit::serviceLearnedLater()
{
    Fixture f;
    f.login();
    QVERIFY(!f.m.fetchTimer());
    f.m.setService(Jid(Service));
    // The pointer is kept so that the later comparison can show it is still the same timer. A
    // restarted fetch would also show an interval of 3000 instead of 60000.
    QTimer *timer = f.m.fetchTimer();
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 3000);
    QVERIFY(timer->isActive());
    const QString id = f.fire().attribute("id");
    QVERIFY(!id.isEmpty());
    f.m.setService(Jid("sms.example.com/other"));
    QCOMPARE(f.m.fetchTimer(), timer);
    QCOMPARE(timer->interval(), 60000);
    // The JID learned first stays; the one with the resource does not replace it.
    QCOMPARE(f.m.service().full(), QString(Service));
    QVERIFY(f.s.sent.isEmpty());
}

void tst_SMSCredit::threeQueriesWhenNoAnswer()
{
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        const QDomElement q = f.fire();
        QCOMPARE(q.attribute("to"), QString(Service));
        ids += q.attribute("id");
        // This holds after the third query too, so the timer has a fourth expiry, and that one
        // must send nothing.
        QCOMPARE(f.m.fetchTimer()->interval(), 60000);
    }
    // A set drops duplicates, so size 3 proves that each query had an id of its own.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 3);
    QVERIFY(f.fire().isNull()); // the fourth time: nothing
    QVERIFY(f.s.sent.isEmpty());
    QCOMPARE(f.updated.count(), 0);
}

// An error brings the next query without the minute's wait, but it counts towards the same limit:
// one query from fire and two from the loop make three, and the third error is followed by
// nothing.
void tst_SMSCredit::errorsRetryAtOnceThreeTimes()
{
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    QString id = f.fire().attribute("id");
    for (int i = 0; i < 2; ++i) {
        QVERIFY(f.s.inject(errorAnswer(id)));
        // There is no call to fire here, as the retry has to come by itself. Taking the query out
        // afterwards brings the count back to 0 for the next round.
        QTRY_COMPARE(f.s.sent.count(), 1);
        id = f.s.takeSent().attribute("id");
    }
    QVERIFY(f.s.inject(errorAnswer(id)));
    QTest::qWait(50);
    QVERIFY(f.s.sent.isEmpty());
    // The limit holds for the timer as well: firing it after the third error sends no fourth
    // query.
    QVERIFY(f.fire().isNull());
    QCOMPARE(f.updated.count(), 0);
}

// Each row is a complete stanza with the id p1, which belongs to no query, since a push is a
// request from the other side. The to attribute is left out here and added by the test.
void tst_SMSCredit::pushSenders_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("taken");
    const QString body = "<credit>7</credit><free>1</free>";
    QTest::newRow("the service") << credit("set", Service, "p1", body) << true;
    QTest::newRow("the service, a resource")
        << credit("set", "sms.example.com/gw", "p1", body) << true;
    QTest::newRow("no sender (the server)") << credit("set", "", "p1", body) << true;
    QTest::newRow("the own server") << credit("set", "example.com", "p1", body) << true;
    QTest::newRow("the own bare JID") << credit("set", "juliet@example.com", "p1", body) << true;
    QTest::newRow("another own resource")
        << credit("set", "juliet@example.com/car", "p1", body) << false;
    QTest::newRow("a stranger") << credit("set", "mallory@example.net", "p1", body) << false;
    QTest::newRow("a user of the service's domain")
        << credit("set", "x@sms.example.com", "p1", body) << false;
    QTest::newRow("type get") << credit("get", Service, "p1", body) << false;
    QTest::newRow("other namespace") << "<iq type='set' from='sms.example.com' id='p1'><query "
                                        "xmlns='tovi:other'><credit>7</credit></query></iq>"
                                     << false;
}

void tst_SMSCredit::pushSenders()
{
    QFETCH(QString, xml);
    QFETCH(bool, taken);
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    // Works on a copy because replace changes the string in place and xml is read again below for
    // its sender. The address written here has to equal Own.
    QVERIFY(f.s.inject(QString(xml).replace("<iq ", "<iq to='juliet@example.com/balcony' ")));
    QCOMPARE(f.updated.count(), taken ? 1 : 0);
    const QDomElement answer = f.s.takeSent();
    if (taken) {
        const QVariantMap expected { { "credit", QString("7") }, { "free", QString("1") } };
        QCOMPARE(f.updated[0][0].toMap(), expected);
        // No query has been sent yet at this point, only the first 3000 ms wait is running, and
        // the push ends the fetch all the same.
        QVERIFY(!f.m.fetchTimer());
        QCOMPARE(answer.attribute("type"), QString("result"));
        QCOMPARE(answer.attribute("id"), QString("p1"));
        QCOMPARE(answer.attribute("from"), QString("juliet@example.com/balcony"));
        QCOMPARE(answer.hasChildNodes(), false);
        QDomDocument tmp;
        const QString from
            = xmlcompare::parse(tmp, "<a>" + xml + "</a>").firstChildElement().attribute("from");
        // The reply goes back to the exact sender, resource included, as with sms.example.com/gw.
        // A push without a sender gets a reply without a to attribute.
        QCOMPARE(answer.hasAttribute("to"), !from.isEmpty());
        QCOMPARE(answer.attribute("to"), from);
    } else {
        // Left to the client, which refuses what nobody takes.
        QVERIFY(answer.isNull() || answer.attribute("type") == "error");
        // A push that is not taken leaves the fetch running.
        QVERIFY(f.m.fetchTimer());
    }
}

// A push between the first and the second query ends the fetch; a late
// answer to the first query is still reported.
void tst_SMSCredit::pushEndsFetch()
{
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    const QString id = f.fire().attribute("id");
    QVERIFY(f.s.inject(credit("set", Service, "p1", "<credit>8</credit>")));
    // Removes the reply to the push, so that the check for an empty stream below would notice a
    // new query.
    f.s.takeSent();
    QCOMPARE(f.updated.count(), 1);
    QVERIFY(!f.m.fetchTimer());
    QTest::qWait(20);
    QVERIFY(f.s.sent.isEmpty());
    // Pushes while done are reported too.
    QVERIFY(f.s.inject(credit("set", Service, "p2", "<credit>9</credit>")));
    f.s.takeSent();
    QCOMPARE(f.updated.count(), 2);
    // The id is that of the first query, which stayed unanswered while both pushes arrived.
    QVERIFY(f.s.inject(credit("result", Service, id, "<credit>10</credit>")));
    QCOMPARE(f.updated.count(), 3);
    QCOMPARE(f.updated[2][0].toMap().value("credit"), QVariant(QString("10")));
    QVERIFY(f.s.sent.isEmpty());
}

// A disconnect ends the fetch and the query in flight brings no retry; the
// next login fetches again although credit had come before.
void tst_SMSCredit::newLoginFetchesAgain()
{
    Fixture f;
    f.m.setService(Jid(Service));
    f.login();
    QString id = f.fire().attribute("id");
    QVERIFY(f.s.inject(credit("result", Service, id, "<credit>1</credit>")));
    QCOMPARE(f.updated.count(), 1);

    f.s.fail();
    QVERIFY(!f.m.fetchTimer());
    f.login();
    id = f.fire().attribute("id");
    QVERIFY(!id.isEmpty());
    f.s.fail(); // cut off in flight
    QTest::qWait(50);
    // A query lost with its connection is not handled like an error answer, which would be retried
    // at once.
    QVERIFY(!f.m.fetchTimer());
    QVERIFY(f.s.sent.isEmpty());

    // A timer that fires while the client is not active sends nothing.
    f.m.setService(Jid("sms2.example.com"));
    // No credit came during the second login, so setting another service has armed a timer even
    // though the client is offline.
    QVERIFY(f.fire().isNull());
    QVERIFY(f.m.fetchTimer());
    f.login();
    const QDomElement q = f.fire();
    QCOMPARE(q.attribute("to"), QString("sms2.example.com"));
    // An empty query element still counts as an answer and is reported as an empty map. The total
    // is 2: one report from the first login, none from the interrupted one, one from here.
    QVERIFY(f.s.inject(credit("result", "sms2.example.com", q.attribute("id"), "")));
    QCOMPARE(f.updated.count(), 2);
    QCOMPARE(f.updated[1][0].toMap(), QVariantMap());
}

void tst_SMSCredit::serviceDomain_data()
{
    QTest::addColumn<QString>("service"); // empty: none known
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("ok");
    QTest::newRow("the service") << Service << Service << true;
    // Here the domain alone decides, so a node and a resource are allowed, unlike for credit
    // answers and pushes.
    QTest::newRow("a number at the service") << Service << "+358401234@sms.example.com/x" << true;
    QTest::newRow("the own server") << Service << "example.com" << false;
    QTest::newRow("a stranger") << Service << "mallory@evil.example.net" << false;
    // The whole domain must match; beginning with the service's name is not enough.
    QTest::newRow("a look-alike domain") << Service << "sms.example.com.evil.net" << false;
    QTest::newRow("no service known") << ""
                                      << "sms.example.com" << false;
}

// What the message dispatcher asks before it reads an SMS element.
void tst_SMSCredit::serviceDomain()
{
    QFETCH(QString, service);
    QFETCH(QString, sender);
    QFETCH(bool, ok);
    Fixture f;
    // For the empty row setService is not called at all, so the manager is asked before it has
    // learned any service. No login is needed for this question.
    if (!service.isEmpty())
        f.m.setService(Jid(service));
    QCOMPARE(f.m.isServiceDomain(Jid(sender)), ok);
}

QTEST_GUILESS_MAIN(tst_SMSCredit)
#include "tst_smscredit.moc"
