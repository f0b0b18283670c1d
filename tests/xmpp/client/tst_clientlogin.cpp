// The client over a real client stream against a real Prosody on loopback:
// login, session, start, roster and presence, a group chat, and a server that
// dies while a request is out.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QtCrypto>
#include <csignal>
#include <memory>

#include "answerlogin.h"
#include "builtinsasl.h"
#include "client.h"
#include "clientstream.h"
#include "connector.h"
#include "jt_session.h"
#include "task.h"
#include "testbed.h"
#include "xmlcommon.h"

using namespace XMPP;

namespace {

// One account's login as the account object runs it: stream, client,
// session, then start.
struct Account : public QObject
{
    AdvancedConnector conn;
    std::unique_ptr<ClientStream> cs;
    Client client;
    QString user, pass;
    bool sessionDone = false, sessionOk = false, closed = false;
    int streamError = -1;
    QStringList in, out;

    Account(quint16 port, const QString &u, const QString &p)
        : user(u)
        , pass(p)
    {
        conn.setOptHostPort(QStringLiteral("127.0.0.1"), port);
        cs.reset(new ClientStream(&conn));
        cs->setAllowPlain(ClientStream::AllowPlain);
        answerLoginPrompts(cs.get(), this, user, pass);
        connect(cs.get(), &ClientStream::authenticated, this, [this] {
            // Before start(): the reply must pass iqVerify all the same.
            JT_Session *j = new JT_Session(client.rootTask());
            connect(j, &Task::finished, this, [this, j] {
                sessionDone = true;
                sessionOk = j->success();
                if (sessionOk)
                    client.start(QStringLiteral("localhost"), user, pass, QStringLiteral("test"));
            });
            j->go(true);
        });
        connect(cs.get(), &Stream::connectionClosed, this, [this] {
            closed = true;
            client.close();
        });
        connect(cs.get(), &Stream::error, this, [this](int e) { streamError = e; });
        connect(&client, &Client::xmlIncoming, this, [this](const QString &s) { in += s; });
        connect(&client, &Client::xmlOutgoing, this, [this](const QString &s) { out += s; });
    }
    ~Account() override
    {
        client.close();
        cs.reset();
    }
    void login() { client.connectToServer(cs.get(), Jid(user + "@localhost/test")); }
};

// A request that nobody answers while the server is frozen.
class PendingTask : public Task
{
    Q_OBJECT
public:
    using Task::Task;
    void onGo() override
    {
        QDomElement iq = makeIqElement(doc(), "get", "localhost", id());
        QDomElement q = doc()->createElement("query");
        q.setAttribute("xmlns", "jabber:iq:version");
        iq.appendChild(q);
        send(iq);
    }
    bool take(const QDomElement &x) override
    {
        if (!iqVerify(x, Jid("localhost"), id()))
            return false;
        setSuccess();
        return true;
    }
};

} // namespace

class tst_ClientLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void loginSessionStart();
    void groupChat();
    void serverKilledMidRequest();

private:
    testbed::Peer prosody;
    QCA::Initializer *qca = nullptr;
};

void tst_ClientLogin::initTestCase()
{
    qca = new QCA::Initializer;
    // The built-in provider (PLAIN): Debian's Cyrus plugin is not clean under
    // AddressSanitizer, and PLAIN lets the traces be checked for the payload.
    preferBuiltinSasl();
    TESTBED_REQUIRE_NETNS();
    prosody.info = testbed::run(
        { "prosody", "--muc", "--user", "juliet:jul-secret", "--user", "romeo:rom-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
}

void tst_ClientLogin::cleanupTestCase()
{
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

void tst_ClientLogin::loginSessionStart()
{
    Account a(prosody.port(), "juliet", "jul-secret");
    QSignalSpy act(&a.client, &Client::activated);
    a.login();
    QTRY_VERIFY_WITH_TIMEOUT(a.sessionDone, 10000);
    QVERIFY(a.sessionOk);
    QCOMPARE(act.count(), 1);
    QVERIFY(a.client.isActive());
    QCOMPARE(a.client.jid().full(), QString("juliet@localhost/test"));

    bool rosterOk = false;
    int rosterDone = 0;
    connect(&a.client, &Client::rosterRequestFinished, this, [&](bool ok, int, const QString &) {
        ++rosterDone;
        rosterOk = ok;
    });
    a.client.rosterRequest();
    QTRY_COMPARE_WITH_TIMEOUT(rosterDone, 1, 5000);
    QVERIFY(rosterOk);

    // The own presence comes back from the server as the own resource.
    QStringList avail;
    connect(&a.client, &Client::resourceAvailable, this,
        [&](const Jid &j, const Resource &) { avail += j.full(); });
    a.client.setPresence(Status("", "here", 1, true));
    QCOMPARE(avail, QStringList { "juliet@localhost/test" }); // applied at once
    QTRY_COMPARE_WITH_TIMEOUT(avail.count(), 2, 5000); // and echoed by the server
    QCOMPARE(a.client.resourceList().count(), 1);

    // The password went out in SASL only; the traces never show it.
    const QString plain = QString::fromLatin1(QByteArray("\0juliet\0jul-secret", 18).toBase64());
    QVERIFY(!a.out.isEmpty() && !a.in.isEmpty());
    for (const QString &t : a.in + a.out) {
        QVERIFY2(!t.contains("jul-secret") && !t.contains(plain), qPrintable(t));
        QVERIFY(t.endsWith('\n'));
    }
}

void tst_ClientLogin::groupChat()
{
    Account a(prosody.port(), "romeo", "rom-secret");
    a.login();
    QTRY_VERIFY_WITH_TIMEOUT(a.client.isActive(), 10000);
    a.client.setPresence(Status());

    QStringList log;
    connect(&a.client, &Client::groupChatJoined, this,
        [&](const Jid &j) { log += "joined " + j.full(); });
    connect(
        &a.client, &Client::groupChatLeft, this, [&](const Jid &j) { log += "left " + j.full(); });
    connect(&a.client, &Client::groupChatError, this, [&](const Jid &j, int code, const QString &) {
        log += QString("error %1 %2").arg(j.full()).arg(code);
    });

    const QString muc = prosody.str("muc");
    QVERIFY(a.client.groupChatJoin(muc, "verona", "romeo", QString(), 0, -1, -1, Status()));
    QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty(), 5000);
    QCOMPARE(log.first(), "joined verona@" + muc + "/romeo");
    QVERIFY(!a.client.groupChatJoin(muc, "verona", "romeo2"));

    log.clear();
    a.client.groupChatLeave(muc, "verona");
    QTRY_VERIFY_WITH_TIMEOUT(!log.isEmpty(), 5000);
    QCOMPARE(log.first(), "left verona@" + muc + "/romeo");
    QVERIFY(a.client.groupChats().isEmpty());
}

void tst_ClientLogin::serverKilledMidRequest()
{
    testbed::Peer doomed(
        { "prosody", "--port", "5422", "--tls-port", "5423", "--user", "juliet:jul-secret" });
    QVERIFY2(doomed.ok(), "second prosody did not start");
    Account a(doomed.port(), "juliet", "jul-secret");
    a.login();
    QTRY_VERIFY_WITH_TIMEOUT(a.client.isActive(), 10000);

    // Freeze the server, so the request stays unanswered, then kill it: the
    // whole process group, since the test bed watches its servers from a parent.
    const pid_t pid = doomed.info.value("pid").toInt();
    QCOMPARE(::kill(-pid, SIGSTOP), 0);
    PendingTask *t = new PendingTask(a.client.rootTask());
    QPointer<PendingTask> guard(t);
    bool ok = true;
    int code = -1;
    QString text;
    connect(t, &Task::finished, this, [&] {
        ok = t->success();
        code = t->statusCode();
        text = t->statusString();
    });
    t->go(true);
    QTest::qWait(100);
    QCOMPARE(code, -1);
    ::kill(-pid, SIGKILL);
    ::kill(-pid, SIGCONT);

    QTRY_VERIFY_WITH_TIMEOUT(code != -1, 10000);
    QVERIFY(!ok);
    QCOMPARE(code, 0);
    QCOMPARE(text, QString("Disconnected"));
    QVERIFY(!a.client.isActive());
    QTRY_VERIFY(guard.isNull());
}

QTEST_GUILESS_MAIN(tst_ClientLogin)
#include "tst_clientlogin.moc"
