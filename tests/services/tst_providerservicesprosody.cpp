// Remote options and gateway registration against a real Prosody: the
// options written and read back through private storage by a slixmpp
// session of the same user (another child kept), and registration with a
// gateway played by a slixmpp component, with the gateway password kept out
// of standard output and of the XML trace; the provider's queries answered
// by a component, each after a false answer from a wrong sender.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "jt_servervars.h"
#include "jt_tovichatorder.h"
#include "jt_tovidebug.h"
#include "jt_toviliveupdate.h"
#include "liveaccount.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "toviremoteoptionsmgr.h"
#include "transportregistrationmanager.h"

using namespace XMPP;
using namespace live;

// The three tests share one Prosody, started before the first and stopped after the last. Each
// logs alice in with a client of its own.
class tst_ProviderServicesProsody : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteOptionsRoundTrip();
    void gatewayRegistration();
    void providerQueries();

private:
    // Runs the storage peer as alice; its output, or a null array on failure.
    QByteArray storage(const QStringList &args);

    // QCA can be used only while its initializer exists, so this is created before the server and
    // the logins, and deleted after the server is stopped.
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
};

void tst_ProviderServicesProsody::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    preferBuiltinSasl();
    // The private module provides the storage that the options test uses. The two components must
    // be declared here with their secrets, because the Python peers connect as these names with
    // the same secrets later.
    prosody.info = testbed::run({ "prosody", "--trust", "--modules", "private", "--user",
        "alice:alice-secret", "--component", "gateway.localhost:gw-secret", "--component",
        "provider.localhost:prov-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
}

void tst_ProviderServicesProsody::cleanupTestCase()
{
    // The record is emptied after the stop, so prosody no longer describes a process that has
    // ended.
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

QByteArray tst_ProviderServicesProsody::storage(const QStringList &args)
{
    QProcess p;
    // Errors of the script go straight to the test's own error output, which leaves standard
    // output with nothing but the result to be parsed.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The peer logs in under its own resource "peer", so it is a separate session of the same
    // user. The caller's arguments, such as "set" with the XML or "get", come after the fixed
    // ones.
    p.start("/usr/bin/python3",
        QStringList { QFINDTESTDATA("providerpeer.py"), "storage", "alice@localhost/peer",
            "alice-secret", prosody.str("ca"), QString::number(prosody.port()) }
            + args);
    // A run over 30 seconds and a non-zero exit code are treated alike. The kill and the second
    // wait make sure that the process has ended before p is destroyed.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        p.kill();
        p.waitForFinished();
        return QByteArray();
    }
    return p.readAllStandardOutput();
}

void tst_ProviderServicesProsody::remoteOptionsRoundTrip()
{
    // A second child with an attribute and a nested element. The manager has no use for it in this
    // test, but must send it back whole when it writes its own values.
    const QString other = "<mod_sound xmlns='tovi:remote:options' enabled='1'>"
                          "<volume>7</volume></mod_sound>";
    // Stored before alice logs in, so that the first read by the manager already finds "dnd" and
    // "busy".
    QVERIFY(!storage({ "set",
                         "<x xmlns='tovi:remote:options'>" + other
                             + "<mod_presence><var_status>busy</var_status><var_show>dnd"
                               "</var_show></mod_presence></x>" })
                 .isNull());

    Account alice("alice", "alice-secret", "options");
    ToviRemoteOptionsMgr mgr(&alice.client);
    // Connected before the login, since the update it waits for follows from the login.
    QSignalSpy updated(&mgr, &ToviRemoteOptionsMgr::remoteOptionsUpdated);
    alice.login();
    QVERIFY(waitFor([&] { return updated.count() == 1; }, 15000));
    QCOMPARE(mgr.savedShow(), QString("dnd"));
    QCOMPARE(mgr.savedStatus(), QString("busy"));

    // The roster answer is an iq result as well, so it must be in before the listener below is
    // connected, or it could pass for the answer to the write.
    QVERIFY(waitFor([&] { return alice.rosterDone; }));
    bool written = false;
    connect(&alice.client, &Client::xmlIncoming, this, [&](const QString &xml) {
        // Any iq result from here on sets the flag; the content is not looked at. The flag stays
        // set once it is true.
        written = written || (xml.contains("type=\"result\"") && xml.contains("<iq"));
    });
    mgr.setSavedShowAndStatus("away", "at lunch");
    // Waiting for the server's answer keeps the other session from reading before the write has
    // been stored.
    QVERIFY(waitFor([&] { return written; }));

    // The other session sees the new values and the other child unchanged.
    const QByteArray back = storage({ "get" });
    // The second argument of setContent() turns on namespace processing, without which
    // namespaceURI() would be empty in the checks below.
    QDomDocument d;
    QVERIFY2(d.setContent(back, true), back.constData());
    const QDomElement x = d.documentElement();
    QCOMPARE(x.namespaceURI(), QString("tovi:remote:options"));
    const QDomElement group = x.firstChildElement("mod_presence");
    QCOMPARE(group.firstChildElement("var_show").text(), QString("away"));
    QCOMPARE(group.firstChildElement("var_status").text(), QString("at lunch"));
    const QDomElement sound = x.firstChildElement("mod_sound");
    QCOMPARE(sound.attribute("enabled"), QString("1"));
    QCOMPARE(sound.firstChildElement("volume").text(), QString("7"));
    // The child must keep its namespace as well as its content after being read and written back
    // by the manager.
    QCOMPARE(sound.namespaceURI(), QString("tovi:remote:options"));
}

void tst_ProviderServicesProsody::gatewayRegistration()
{
    // A distinctive value, so that finding it in the trace or the output cannot be a chance match
    // with other text.
    const QString password = "Gw-Secret-77";
    QProcess gw;
    gw.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gw.start("/usr/bin/python3",
        { QFINDTESTDATA("providerpeer.py"), "gateway", "gateway.localhost", "gw-secret",
            QString::number(prosody.port("component_port")) });
    QVERIFY(gw.waitForReadyRead(15000));
    // The component must have said that it is ready before a request is sent to it; otherwise the
    // first check could reach an address where nothing answers.
    QCOMPARE(gw.readLine().trimmed(), QByteArray("ready"));
    // Output can arrive in pieces, so it is collected across calls, and gwSays() searches what has
    // come so far. The newline it adds makes it wait for a complete line.
    QByteArray gwOut;
    auto gwSays = [&](const QByteArray &line) {
        const bool said = waitFor([&] {
            gw.waitForReadyRead(20);
            gwOut += gw.readAll();
            return gwOut.contains(line + "\n");
        });
        if (!said)
            qWarning("the gateway said: %s", gwOut.constData());
        return said;
    };

    QString trace;
    QByteArray out;
    {
        // The capture comes before the account in this block, so it covers the login as well as
        // the registration.
        StdoutCapture capture(StdoutCapture::Show);
        Account alice("alice", "alice-secret", "gateway");
        // Three sources go into one string: XML received, XML sent and the client's debug text.
        // The string is declared outside the block because the connections write to it for as long
        // as alice exists.
        connect(
            &alice.client, &Client::xmlIncoming, this, [&](const QString &xml) { trace += xml; });
        connect(
            &alice.client, &Client::xmlOutgoing, this, [&](const QString &xml) { trace += xml; });
        connect(
            &alice.client, &Client::debugText, this, [&](const QString &text) { trace += text; });
        alice.login();
        QVERIFY(waitFor([&] { return alice.rosterDone; }, 15000));

        TransportRegistrationManager m(&alice.client, "gateway.localhost");
        QSignalSpy status(&m, &TransportRegistrationManager::registrationStatusChanged);
        QSignalSpy unregistered(&m, &TransportRegistrationManager::unregistrationFinished);
        m.checkTransportRegistration();
        QVERIFY(waitFor([&] { return status.count() == 1; }));
        // Not being registered is reported as false with an empty user name. The status list keeps
        // growing, so each later step looks at its own index, from 0 here to 4 at the end.
        QCOMPARE(status[0], (QVariantList { false, "" }));

        m.registerTransport("romeo", password);
        QVERIFY(waitFor([&] { return status.count() == 2; }));
        QCOMPARE(status[1], (QVariantList { true, "romeo" }));
        QVERIFY(gwSays("registered romeo"));

        // The gateway's answer names the user (and echoes the password).
        m.checkTransportRegistration();
        QVERIFY(waitFor([&] { return status.count() == 3; }));
        QCOMPARE(status[2], (QVariantList { true, "romeo" }));

        m.unregisterTransport();
        QVERIFY(waitFor([&] { return unregistered.count() == 1; }));
        // A removal emits two signals. The wait was for unregistrationFinished, so this line also
        // needs the status change to have come no later than that.
        QCOMPARE(status[3], (QVariantList { false, "" }));
        QVERIFY(gwSays("unregistered"));

        // A second removal is refused by the gateway: nothing is reported.
        m.unregisterTransport();
        // Silence cannot be waited for, so a check is sent behind the refused removal. Its answer
        // is the fifth status, and by then the removal count must still be 1.
        m.checkTransportRegistration();
        QVERIFY(waitFor([&] { return status.count() == 5; }));
        QCOMPARE(status[4], (QVariantList { false, "" }));
        QCOMPARE(unregistered.count(), 1);
        // Read while the capture still exists, as it ends with this block.
        out = capture.text();
    }
    // Closing the script's input is the request to stop; if it has not ended after five seconds it
    // is killed.
    gw.closeWriteChannel();
    if (!gw.waitForFinished(5000))
        gw.kill();

    // An empty trace would not contain the password either. These two checks show that the
    // registration and the user name were recorded, which gives the absence of the password its
    // meaning.
    QVERIFY(trace.contains("jabber:iq:register"));
    QVERIFY(trace.contains("romeo"));
    QVERIFY2(!trace.contains(password), qPrintable(trace));
    QVERIFY2(!out.contains(password.toUtf8()), out.constData());
}

void tst_ProviderServicesProsody::providerQueries()
{
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The namespace of the server variables is handed to the script, so both sides use the value
    // of the class and it is not written down twice.
    service.start("/usr/bin/python3",
        { QFINDTESTDATA("providerpeer.py"), "provider", "provider.localhost", "prov-secret",
            QString::number(prosody.port("component_port")),
            JT_ServerVars::serverVarsNamespace() });
    QVERIFY(service.waitForReadyRead(15000));
    QCOMPARE(service.readLine().trimmed(), QByteArray("ready"));

    Account alice("alice", "alice-secret", "queries");
    alice.login();
    QVERIFY(waitFor([&] { return alice.rosterDone; }, 15000));

    // As the account addresses them: the chat order to the item, the others
    // to the user as a node of the item.
    const Jid item("provider.localhost");
    const Jid asNode("alice%localhost@provider.localhost");
    Task *root = alice.client.rootTask();
    auto *live = new JT_ToviLiveUpdate(root, asNode);
    auto *order = new JT_ToviChatOrder(root, item);
    auto *vars = new JT_ServerVars(root, asNode);
    auto *debug = new JT_ToviDebug(root);
    debug->get(asNode);
    // What each read when it finished: later answers must not be what counts.
    QVariantMap read;
    // A failed task stores an invalid QVariant, so the map still reaches four entries and the
    // comparisons show which query failed, where a missing entry would just run into the timeout.
    connect(live, &Task::finished, this,
        [&] { read["live"] = live->success() ? QVariant(live->url()) : QVariant(); });
    connect(order, &Task::finished, this,
        [&] { read["order"] = order->success() ? QVariant(order->order()) : QVariant(); });
    connect(vars, &Task::finished, this,
        [&] { read["vars"] = vars->success() ? QVariant(vars->variables()) : QVariant(); });
    connect(debug, &Task::finished, this,
        [&] { read["debug"] = debug->success() ? QVariant(debug->isDebugger()) : QVariant(); });
    // go(true) lets the tasks delete themselves once finished, so the pointers must not be used
    // after the wait; the values are in the map by then.
    for (Task *t : std::initializer_list<Task *> { live, order, vars, debug })
        t->go(true);
    QVERIFY(waitFor([&] { return read.count() == 4; }));

    QCOMPARE(read["live"], QVariant(QString("https://updates.example/tovi-2.1")));
    // Both entries must be there, including b.example with weight 0, so a domain without a
    // positive weight is not dropped.
    QCOMPARE(read["order"], QVariant(QVariantMap { { "a.example", 3 }, { "b.example", 0 } }));
    QCOMPARE(read["vars"], QVariant(QVariantMap { { "k1", "v1" }, { "k2", "v2" } }));
    QCOMPARE(read["debug"], QVariant(true));

    // Ends the script as in gatewayRegistration(): its input is closed, and it is killed if it is
    // still running after five seconds.
    service.closeWriteChannel();
    if (!service.waitForFinished(5000))
        service.kill();
}

QTEST_GUILESS_MAIN(tst_ProviderServicesProsody)
#include "tst_providerservicesprosody.moc"
