// The SMS credit and a provider photo against a real Prosody, with the SMS
// service and a stranger as slixmpp components: the stranger's forged answers
// and pushes, sent first with the right ids, change nothing.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QtCrypto>

#include "jt_toviphoto.h"
#include "liveaccount.h"
#include "testbed.h"
#include "tovismscreditmanager.h"

using namespace live;

// Both tests share one Prosody and one component process, started in initTestCase. They log in to
// the same account under different resources, desk and laptop.
class tst_SMSCreditLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void creditFromTheServiceOnly();
    void photoFromTheAskedPeerOnly();

private:
    // QCA needs this object alive for as long as it is in use, so it is created first and deleted
    // last.
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
    QProcess components;
};

void tst_SMSCreditLive::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    preferBuiltinSasl();
    prosody.info = testbed::run({ "prosody", "--trust", "--user", "alice:alice-secret",
        "--component", "sms.localhost:comp-secret", "--component", "evil.localhost:comp-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    // Only the error channel is forwarded to the test's output; standard output stays readable
    // here for the ready line.
    components.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    components.start("/usr/bin/python3",
        { QFINDTESTDATA("smscreditcomponent.py"), "sms.localhost", "evil.localhost", "comp-secret",
            QString::number(prosody.port("component_port")) });
    // Blocks until the script has written its ready line, so no test starts before that.
    QVERIFY(components.waitForReadyRead(15000));
    QCOMPARE(components.readLine().trimmed(), QByteArray("ready"));
}

void tst_SMSCreditLive::cleanupTestCase()
{
    if (components.state() != QProcess::NotRunning) {
        // Closes the script's standard input and gives it 5 seconds to end by itself before it is
        // killed. The last wait collects the process after a kill.
        components.closeWriteChannel();
        if (!components.waitForFinished(5000))
            components.kill();
        components.waitForFinished(2000);
    }
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

void tst_SMSCreditLive::creditFromTheServiceOnly()
{
    Account alice("alice", "alice-secret", "desk");
    ToviSMSCreditManager credit(&alice.client);
    QSignalSpy updated(&credit, &ToviSMSCreditManager::creditUpdated);
    int queries = 0;
    // Counts queries in the raw outgoing text, so it depends on the attribute being written with
    // double quotes.
    connect(&alice.client, &Client::xmlOutgoing, &credit, [&](const QString &x) {
        if (x.contains("tovi:sms") && x.contains("type=\"get\""))
            ++queries;
    });
    credit.setService(Jid("sms.localhost"));
    alice.login();
    QVERIFY(waitFor([&] { return alice.rosterDone; }, 15000));
    // Waits for at least two reports, not exactly two, so a surplus one is caught by the count
    // after the pause. The expected pair is the answer with credit 12, then the push with 13.
    QVERIFY(waitFor([&] { return updated.count() >= 2; }, 15000));
    QTest::qWait(300); // room for anything forged that would follow
    QCOMPARE(updated.count(), 2);
    const QVariantMap answered { { "credit", QString("12") }, { "free", QString("3") },
        { "monthsms", QString("40") } };
    QCOMPARE(updated[0][0].toMap(), answered);
    QCOMPARE(updated[1][0].toMap(), (QVariantMap { { "credit", QString("13") } }));
    QCOMPARE(queries, 1);
    QVERIFY(!credit.fetchTimer());
}

void tst_SMSCreditLive::photoFromTheAskedPeerOnly()
{
    Account alice("alice", "alice-secret", "laptop");
    alice.login();
    QVERIFY(waitFor([&] { return alice.rosterDone; }, 15000));
    auto *t = new JT_ToviPhoto(alice.client.rootTask());
    bool done = false, ok = false;
    QByteArray photo;
    // The results are copied inside the handler because go(true) lets the task delete itself once
    // it has finished; t is not used after the wait.
    connect(t, &Task::finished, this, [&] {
        done = true;
        ok = t->success();
        photo = t->photo();
    });
    t->get(Jid("sms.localhost"));
    t->go(true);
    QVERIFY(waitFor([&] { return done; }, 10000));
    QVERIFY(ok);
    QCOMPARE(photo, QByteArray("\x89PNG real photo bytes"));
}

QTEST_GUILESS_MAIN(tst_SMSCreditLive)
#include "tst_smscreditlive.moc"
