// The answer rule of the request tasks' base: which stanza answers (its id and
// where the request went; iqVerify's own table is tst_task's) and how the
// answer's type is told apart.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "iqrequesttask.h"

using namespace XMPP;

namespace {

class Probe : public IqRequestTask
{
    Q_OBJECT
public:
    explicit Probe(Task *parent)
        : IqRequestTask(parent)
    {
    }
    Jid to;
    int results = 0;
    int errors = 0;

protected:
    Jid requestTo() const override { return to; }
    void onResult(const QDomElement &) override
    {
        ++results;
        setSuccess();
    }
    void onError(const QDomElement &x) override
    {
        ++errors;
        IqRequestTask::onError(x);
    }
};

const char *Contact = "romeo@example.net/orchard";

// A probe that asked the contact, on a client of the own account.
struct Asked
{
    FakeStream s;
    Client c;
    Probe t { c.rootTask() };
    QSignalSpy finished { &t, &Task::finished };

    Asked()
    {
        s.attach(&c, Jid("juliet@example.com/balcony"));
        t.to = Jid(Contact);
    }
};

} // namespace

class tst_IqRequestTask : public QObject
{
    Q_OBJECT
private slots:
    void answer_data();
    void answer();
    void laterAnswerDoesNotFinishAgain();
};

void tst_IqRequestTask::answer_data()
{
    QTest::addColumn<QString>("reply"); // "ID" stands for the task's id
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("code");

    const QString from = QString(" from='%1'").arg(Contact);
    QTest::newRow("result") << "<iq type='result' id='ID'" + from + "/>" << true << true << 0;
    QTest::newRow("error, code from the stanza error") << "<iq type='error' id='ID'" + from
            + "><error type='cancel'><item-not-found "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
                                                       << true << false << 404;
    QTest::newRow("set counts as an error")
        << "<iq type='set' id='ID'" + from + "/>" << true << false << 0;
    QTest::newRow("no type counts as an error")
        << "<iq id='ID'" + from + "/>" << true << false << 0;
    QTest::newRow("other resource")
        << "<iq type='result' id='ID' from='romeo@example.net/garden'/>" << false << false << 0;
    QTest::newRow("own server, asked a contact")
        << "<iq type='result' id='ID' from='example.com'/>" << false << false << 0;
    QTest::newRow("other id") << "<iq type='result' id='IDx'" + from + "/>" << false << false << 0;
    QTest::newRow("message with the id")
        << "<message type='result' id='ID'" + from + "/>" << false << false << 0;
}

void tst_IqRequestTask::answer()
{
    QFETCH(QString, reply);
    QFETCH(bool, taken);
    QFETCH(bool, result);
    QFETCH(int, code);

    Asked a;
    QVERIFY(a.s.inject(reply.replace("ID", a.t.id())));
    QCOMPARE(a.finished.count(), taken ? 1 : 0);
    QCOMPARE(a.t.results, taken && result ? 1 : 0);
    QCOMPARE(a.t.errors, taken && !result ? 1 : 0);
    QCOMPARE(a.t.success(), taken && result);
    QCOMPARE(a.t.statusCode(), code);
}

// A finished task still in the tree keeps taking its answers, so a repeated
// reply is consumed, not left to the client, and changes no outcome.
void tst_IqRequestTask::laterAnswerDoesNotFinishAgain()
{
    Asked a;
    const QString reply = QString("<iq type='%1' id='%2' from='%3'/>");
    QVERIFY(a.s.inject(reply.arg("result", a.t.id(), Contact)));
    QVERIFY(a.s.inject(reply.arg("error", a.t.id(), Contact)));
    QCOMPARE(a.finished.count(), 1);
    QCOMPARE(a.t.errors, 1);
    QVERIFY(a.t.success());
    QVERIFY(a.s.sent.isEmpty());
}

QTEST_GUILESS_MAIN(tst_IqRequestTask)
#include "tst_iqrequesttask.moc"
