// The account's login against a real Prosody on loopback, with the API object
// in the same process and the notifications read where the interface would
// get them (the fake interface library): login by a fixed host, the order of
// the notifications, a wrong password, logout and a second login, how a
// session ends at the server (logout, removal while online), and the
// provider's agents cutting the start-up wait short.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QtCrypto>

#include "account.h"
#include "bridge.h"
#include "builtinsasl.h"
#include "client.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxobject.h"
#include "stdoutcapture.h"
#include "testbed.h"

namespace {

// XML special characters: the password must survive every layer.
const QString Password = QStringLiteral("jul<&>'\"secret");
const char Uuid[] = "a0c2d4e6-0000-4000-8000-000000000001";

struct Note
{
    QString method;
    QVariantList args;
    QString text() const
    {
        QStringList parts { method };
        for (const QVariant &v : args) {
            QStringList items;
            for (const QVariant &i : v.toList())
                items << i.toString();
            parts << (v.userType() == QMetaType::QVariantList ? items.join(',') : v.toString());
        }
        return parts.join(' ');
    }
};

// Every notification the interface received so far, oldest first.
QList<Note> notes()
{
    QList<Note> out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        Note n { m.method, {} };
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            n.args << a.value;
        out << n;
    }
    return out;
}

QStringList texts(const QString &method)
{
    QStringList out;
    for (const Note &n : notes())
        if (n.method == method)
            out << n.text();
    return out;
}

// Neither the password nor the PLAIN message (in any framing) may show.
void verifyNoSecret(const QByteArray &where, const QByteArray &what)
{
    const QByteArray pw = Password.toUtf8();
    const QByteArray plain = QByteArray("\0juliet\0", 8) + pw;
    const QByteArray plainAuthz = QByteArray("juliet@localhost\0juliet\0", 24) + pw;
    for (const QByteArray &secret :
        { pw, plain.toBase64(), plainAuthz.toBase64(), QByteArray("jul&lt;&amp;&gt;") })
        QVERIFY2(!where.contains(secret), (what + ": " + where.left(400)).constData());
}

void verifyNotificationsClean()
{
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            verifyNoSecret(a.value.toString().toUtf8(), m.method.toUtf8());
    }
}

int count(const QString &method)
{
    return texts(method).size();
}

} // namespace

class tst_AccountLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void loginLogoutAndAgain();
    void logoutThenLoginAtOnce();
    void wrongPassword();
    void rejectedCertificate_data();
    void rejectedCertificate();
    void logoutReachesOtherResource();
    void statusBeforeCleanup_data();
    void statusBeforeCleanup();
    void sessionEndsCleanly_data();
    void sessionEndsCleanly();
    void agentsCutTheWaitShort();
    void agentsAfterTheWait();
    void partnerDomainGoesToProviderHost();

private:
    Account *newAccount(const QString &password = Password, const QString &uuid = Uuid);
    int serverSessions() const;
    QString lastDisconnect(qint64 from) const;
    void startComponent(const QString &name, const QString &delay);
    void stopComponent();

    testbed::Peer prosody;
    QProcess component;
    QCA::Initializer *qca = nullptr;
    KpxApi *api = nullptr;
};

void tst_AccountLogin::initTestCase()
{
    qca = new QCA::Initializer;
    // The built-in PLAIN: Debian's Cyrus plugin is not clean under
    // AddressSanitizer, and PLAIN lets the outputs be checked for its payload.
    preferBuiltinSasl();
    TESTBED_REQUIRE_NETNS();
    prosody.info = testbed::run({ "prosody", "--trust", "--user", "juliet:" + Password, "--user",
        "romeo:rom-secret", "--component", "agents.localhost:comp-secret", "--component",
        "late.localhost:comp-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    api = new KpxApi;
    theApi = api;
    setInterfaceContext(this);
}

void tst_AccountLogin::init()
{
    FakeUi::reset();
}

void tst_AccountLogin::cleanupTestCase()
{
    stopComponent();
    setInterfaceContext(nullptr);
    theApi = nullptr;
    delete api;
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

Account *tst_AccountLogin::newAccount(const QString &password, const QString &uuid)
{
    auto *a = new Account(uuid);
    a->setJid(XMPP::Jid("juliet@localhost"));
    a->setHost("127.0.0.1");
    a->setUseSSL(true); // port 5223, TLS from the first byte, checked against "localhost"
    a->setPassword(password);
    a->setResource("balcony");
    return a;
}

// Connections whose server end is the direct-TLS port and that the server has
// not closed yet (established, or CLOSE_WAIT; not the TIME_WAIT a server's own
// close leaves): in the private namespace only this test's own.
int tst_AccountLogin::serverSessions() const
{
    const QByteArray port = QByteArray::number(prosody.port("tls_port"), 16).toUpper();
    int n = 0;
    for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() > 3 && cols[1].endsWith(":" + port.rightJustified(4, '0'))
                && (cols[3] == "01" || cols[3] == "03" || cols[3] == "08"))
                ++n;
        }
    }
    return n;
}

void tst_AccountLogin::loginLogoutAndAgain()
{
    StdoutCapture out(StdoutCapture::Show);
    std::unique_ptr<Account> a(newAccount());
    const QString uuid = a->uuid();

    // Two requests while connecting: one login, with the second one's status.
    a->setStatus("Online", "first", false, false);
    a->setStatus("Away", "second", false, false);
    QVERIFY(a->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_statusUpdated") == 1, 20000);
    QVERIFY(a->isOnline());
    QCOMPARE(count("notify_accountConnectedToServer"), 1);
    QStringList order;
    for (const Note &n : notes())
        if (n.method != "notify_accountXmlIO")
            order << n.method;
    QCOMPARE(order.first(), QString("notify_accountConnectedToServer"));
    QCOMPARE(order.last(), QString("notify_statusUpdated"));
    QCOMPARE(texts("notify_accountConnectedToServer").first(),
        "notify_accountConnectedToServer " + uuid + " 127.0.0.1 127.0.0.1");
    QCOMPARE(texts("notify_statusUpdated"),
        QStringList { "notify_statusUpdated " + uuid + " Away second" });
    QCOMPARE(count("notify_connectionError"), 0);
    QCOMPARE(a->jid().full(), QString("juliet@localhost"));
    QCOMPARE(a->resource(), QString("balcony"));

    // The XML went through, the initial presence among it.
    QStringList outgoing;
    for (const Note &n : notes())
        if (n.method == "notify_accountXmlIO" && !n.args.value(1).toBool())
            outgoing << n.args.value(2).toString();
    QVERIFY(outgoing.join('\n').contains("<show>away</show>"));

    // A change while online goes out at once.
    a->setStatus("Bogus", "busy", false, false);
    QTRY_COMPARE(count("notify_statusUpdated"), 2);
    QCOMPARE(texts("notify_statusUpdated").last(),
        "notify_statusUpdated " + uuid + " DoNotDisturb busy");

    // Logout: one "Offline", no error, then idle.
    a->setStatus("Offline", "gone", false, false);
    a->setStatus("Offline", "again", false, false);
    QTRY_VERIFY(!a->isActive());
    QTest::qWait(50);
    QCOMPARE(texts("notify_statusUpdated").last(), "notify_statusUpdated " + uuid + " Offline ");
    QCOMPARE(count("notify_statusUpdated"), 3);
    QCOMPARE(count("notify_connectionError"), 0);

    // Idle: "Offline" posts nothing; a new login works on the same account.
    FakeUi::reset();
    a->setStatus("Offline", QString(), false, false);
    QTest::qWait(20);
    QVERIFY(notes().isEmpty());
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_statusUpdated") == 1, 20000);
    QCOMPARE(texts("notify_statusUpdated").first(), "notify_statusUpdated " + uuid + " Online ");
    a->setStatus("Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive());

    verifyNotificationsClean();
    verifyNoSecret(out.text(), "stdout");
    QVERIFY(out.text().contains("Logging in..."));
    QVERIFY(out.text().contains("TOVI Dovovuver: Successful TLS handshake."));
    QVERIFY(out.text().contains("Logging out..."));
}

// A login asked for before the last one's clean-up has run: that clean-up runs
// first, and its deferred run later leaves the new login alone.
void tst_AccountLogin::logoutThenLoginAtOnce()
{
    std::unique_ptr<Account> a(newAccount());
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline(), 20000);
    FakeUi::reset();
    a->setStatus("Offline", QString(), false, false);
    a->setStatus("Online", "back", false, false);
    QVERIFY(a->isActive());
    QVERIFY(!a->isOnline());
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline(), 20000);
    QTest::qWait(200);
    QVERIFY(a->isOnline());
    QCOMPARE(texts("notify_statusUpdated"),
        (QStringList { "notify_statusUpdated " + a->uuid() + " Offline ",
            "notify_statusUpdated " + a->uuid() + " Online back" }));
    QCOMPARE(count("notify_connectionError"), 0);
    QCOMPARE(count("notify_accountConnectedToServer"), 1);
    a->setStatus("Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive());
}

void tst_AccountLogin::wrongPassword()
{
    StdoutCapture out(StdoutCapture::Show);
    std::unique_ptr<Account> a(newAccount(Password + "x"));
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_connectionError") == 1, 20000);
    QCOMPARE(texts("notify_connectionError"),
        QStringList { "notify_connectionError " + a->uuid() + " AuthenticationError 13 9" });
    QTRY_VERIFY(!a->isActive());
    QTest::qWait(50);
    QCOMPARE(texts("notify_statusUpdated"),
        QStringList { "notify_statusUpdated " + a->uuid() + " Offline " });
    QCOMPARE(count("notify_connectionError"), 1);
    QVERIFY(!a->isOnline());
    verifyNotificationsClean();
    verifyNoSecret(out.text(), "stdout");
}

// A TLS server whose certificate fails the check: the login ends at the
// handshake as "TLSError" and no credentials leave. openssl listens on
// another loopback address, where the fixed direct-TLS port is free.
void tst_AccountLogin::rejectedCertificate_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("address"); // one per row: no port is reused
    QTest::newRow("for another name") << "other"
                                      << "127.0.0.2";
    QTest::newRow("expired") << "expired"
                             << "127.0.0.3";
    QTest::newRow("untrusted CA") << "untrusted"
                                  << "127.0.0.4";
}

void tst_AccountLogin::rejectedCertificate()
{
    QFETCH(QString, cert);
    QFETCH(QString, address);
    const QString dir = prosody.str("certs");
    // It prints "ACCEPT" once it listens.
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start("openssl",
        { "s_server", "-accept", address + ":5223", "-cert", dir + "/" + cert + ".crt", "-key",
            dir + "/" + cert + ".key", "-naccept", "1" });
    QByteArray banner;
    QTRY_VERIFY_WITH_TIMEOUT((banner += server.readAll()).contains("ACCEPT"), 20000);

    StdoutCapture out(StdoutCapture::Show);
    std::unique_ptr<Account> a(newAccount());
    a->setHost(address);
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_connectionError") == 1, 20000);
    QCOMPARE(texts("notify_connectionError"),
        QStringList { "notify_connectionError " + a->uuid() + " TLSError 12 -1" });
    QTRY_VERIFY(!a->isActive());
    QTest::qWait(50);
    QCOMPARE(count("notify_statusUpdated"), 1);
    QCOMPARE(count("notify_connectionError"), 1);
    const QByteArray printed = out.text();
    QVERIFY(!printed.contains("Successful TLS handshake"));
    QVERIFY(!printed.contains("<auth"));
    verifyNoSecret(printed, "stdout");
    server.kill();
    server.waitForFinished();
}

// The unavailable presence of a logout gets out before the clean-up closes
// the connection: the user's other resource sees its text.
void tst_AccountLogin::logoutReachesOtherResource()
{
    std::unique_ptr<Account> a(newAccount());
    std::unique_ptr<Account> b(newAccount(Password, "a0c2d4e6-0000-4000-8000-000000000002"));
    b->setResource("tomb");
    a->setStatus("Online", QString(), false, false);
    b->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline() && b->isOnline(), 20000);
    QStringList seen;
    connect(b->client(), &XMPP::Client::resourceUnavailable, this,
        [&](const XMPP::Jid &j, const XMPP::Resource &r) {
            seen << j.full() + " " + r.status().status();
        });
    a->setStatus("Offline", "ignored", false, false);
    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 5000);
    QCOMPARE(seen.first(), QString("juliet@localhost/balcony Logged out"));
    b->setStatus("Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive() && !b->isActive());
}

// A status request that comes after a login has failed but before its
// clean-up has run: "Offline" adds nothing to the end already reported; any
// other word runs the clean-up at once and logs in anew with that status,
// rather than reporting a presence for a connection that is gone. The scripted
// server ends every login with a stream error in place of its features.
void tst_AccountLogin::statusBeforeCleanup_data()
{
    QTest::addColumn<QString>("show");
    QTest::addColumn<int>("logins");
    QTest::newRow("Offline") << "Offline" << 1;
    QTest::newRow("Away") << "Away" << 2;
}

void tst_AccountLogin::statusBeforeCleanup()
{
    QFETCH(QString, show);
    QFETCH(int, logins);
    testbed::Peer fake({ "fakeserver", "--port", "5222", "--address", "127.0.0.6" });
    QVERIFY2(fake.ok(), "fakeserver did not start");
    std::unique_ptr<Account> a(newAccount());
    a->setJid(XMPP::Jid("alice@conflict"));
    a->setHost("127.0.0.6");
    a->setUseSSL(false);
    // The error's XML is traced before the error is handled: a request queued
    // from there runs once the login has failed and before its clean-up,
    // which is queued after it.
    bool asked = false;
    bool inWindow = false;
    connect(a->client(), &XMPP::Client::xmlIncoming, this, [&](const QString &xml) {
        if (asked || !xml.contains("<conflict"))
            return;
        asked = true;
        QMetaObject::invokeMethod(
            this,
            [&, show] {
                inWindow = a->isActive() && count("notify_statusUpdated") == 0;
                a->setStatus(show, "back", false, false);
            },
            Qt::QueuedConnection);
    });
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_connectionError") == logins, 10000);
    QTRY_VERIFY(!a->isActive());
    QTest::qWait(100);
    QVERIFY(inWindow);
    QCOMPARE(a->status(), show == "Offline" ? int(Account::Online) : int(Account::Away));
    QStringList statuses;
    for (int i = 0; i < logins; ++i)
        statuses << "notify_statusUpdated " + a->uuid() + " Offline ";
    QCOMPARE(texts("notify_statusUpdated"), statuses);
    QCOMPARE(count("notify_connectionError"), logins);
}

// The reason Prosody's log gives for the last client connection that ended
// past the first `from` bytes of the log; empty while none has.
QString tst_AccountLogin::lastDisconnect(qint64 from) const
{
    QFile f(prosody.str("log"));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(from))
        return QString();
    const QByteArray marker = "Client disconnected: ";
    QString reason;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            reason = QString::fromUtf8(line.mid(at + marker.size()));
    }
    return reason;
}

// However the session ends, the server sees the stream's end tag and then
// TLS's close alert before the connection closes: a cut shows in Prosody's
// log as "unexpected eof while reading". A removal while logged in ends the
// session the same way and tells the interface nothing.
void tst_AccountLogin::sessionEndsCleanly_data()
{
    QTest::addColumn<bool>("remove");
    QTest::newRow("logout") << false;
    QTest::newRow("removeAccount while online") << true;
}

void tst_AccountLogin::sessionEndsCleanly()
{
    QFETCH(bool, remove);
    // Sessions of earlier cases may still be closing.
    QTRY_COMPARE_WITH_TIMEOUT(serverSessions(), 0, 5000);
    api->setAccount(Uuid, "juliet@localhost", "127.0.0.1", Password, "balcony", true);
    const auto removeAtEnd = qScopeGuard([this] { api->removeAccount(Uuid); });
    Account *a = Account::accounts().last();
    api->setStatus(Uuid, "Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(a->isOnline(), 20000);
    QCOMPARE(serverSessions(), 1);
    const qint64 from = QFileInfo(prosody.str("log")).size();
    FakeUi::reset();
    if (remove)
        api->removeAccount(Uuid);
    else
        api->setStatus(Uuid, "Offline", QString(), false, false);
    QTRY_COMPARE_WITH_TIMEOUT(serverSessions(), 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!lastDisconnect(from).isEmpty(), 5000);
    QCOMPARE(lastDisconnect(from), QString("connection closed"));
    QCOMPARE(count("notify_statusUpdated"), remove ? 0 : 1);
    QCOMPARE(count("notify_connectionError"), 0);
}

void tst_AccountLogin::startComponent(const QString &name, const QString &delay)
{
    component.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    component.start("/usr/bin/python3",
        { QFINDTESTDATA("agentscomponent.py"), name, "comp-secret",
            QString::number(prosody.port("component_port")), delay });
    QVERIFY(component.waitForReadyRead(15000));
    QCOMPARE(component.readLine().trimmed(), QByteArray("ready"));
}

void tst_AccountLogin::stopComponent()
{
    if (component.state() == QProcess::NotRunning)
        return;
    component.closeWriteChannel();
    if (!component.waitForFinished(5000))
        component.kill();
    component.waitForFinished(2000);
}

void tst_AccountLogin::agentsCutTheWaitShort()
{
    startComponent("agents.localhost", "0.5");
    if (QTest::currentTestFailed())
        return;

    std::unique_ptr<Account> a(newAccount());
    // When the session request and the roster request leave: the wait
    // between them is what the description cuts short.
    QElapsedTimer clock;
    clock.start();
    qint64 sessionAt = -1, rosterAt = -1;
    connect(a->client(), &XMPP::Client::xmlOutgoing, this, [&](const QString &xml) {
        if (xml.contains("urn:ietf:params:xml:ns:xmpp-session"))
            sessionAt = clock.elapsed();
        if (xml.contains("jabber:iq:roster") && rosterAt < 0)
            rosterAt = clock.elapsed();
    });
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_statusUpdated") == 1, 20000);

    // The description came first, then the client started: well before the
    // 5000 ms that the wait takes otherwise.
    QStringList order;
    for (const Note &n : notes())
        if (n.method != "notify_accountXmlIO")
            order << n.method;
    QVERIFY2(order.indexOf("notify_toviAgentsUpdated") >= 0, qPrintable(order.join(' ')));
    QVERIFY(order.indexOf("notify_toviAgentsUpdated") < order.indexOf("notify_statusUpdated"));
    QVERIFY(sessionAt >= 0 && rosterAt > sessionAt);
    QVERIFY2(rosterAt - sessionAt < 4000, qPrintable(QString::number(rosterAt - sessionAt)));
    QVERIFY(order.indexOf("notify_serverItemsUpdated") >= 0);
    QVERIFY(texts("notify_serverItemsUpdated").first().contains("agents.localhost"));

    // The agents' map as the interface gets it.
    for (const Note &n : notes()) {
        if (n.method != "notify_toviAgentsUpdated")
            continue;
        const QVariantMap agents = n.args.value(1).toMap();
        QCOMPARE(agents.keys(), QStringList { "msn.agents.localhost" });
        QCOMPARE(
            agents.value("msn.agents.localhost").toMap().value("name").toString(), QString("MSN"));
    }

    // The timer does not start the client a second time.
    QTest::qWait(int(qMax<qint64>(0, sessionAt + 5500 - clock.elapsed())));
    int rosterGets = 0;
    for (const Note &n : notes())
        if (n.method == "notify_accountXmlIO" && !n.args.value(1).toBool()
            && n.args.value(2).toString().contains("jabber:iq:roster"))
            ++rosterGets;
    QCOMPARE(rosterGets, 1);
    QCOMPARE(count("notify_statusUpdated"), 1);
    a->setStatus("Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive());
}

// The description arrives after the wait has started the client: it is still
// reported, and starts nothing a second time.
void tst_AccountLogin::agentsAfterTheWait()
{
    stopComponent();
    startComponent("late.localhost", "6.5");
    if (QTest::currentTestFailed())
        return;
    std::unique_ptr<Account> a(newAccount());
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_statusUpdated") == 1, 20000);
    QCOMPARE(count("notify_toviAgentsUpdated"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_toviAgentsUpdated") == 1, 10000);
    QVERIFY(texts("notify_toviAgentsUpdated").first().contains(a->uuid()));
    QTest::qWait(100);
    int rosterGets = 0;
    for (const Note &n : notes())
        if (n.method == "notify_accountXmlIO" && !n.args.value(1).toBool()
            && n.args.value(2).toString().contains("jabber:iq:roster"))
            ++rosterGets;
    QCOMPARE(rosterGets, 1);
    QCOMPARE(count("notify_statusUpdated"), 1);
    a->setStatus("Offline", QString(), false, false);
    QTRY_VERIFY(!a->isActive());
    stopComponent();
}

// An account of a partner mail domain, without a host, logs in at the
// provider's server on 5222 (here: the test server under that name, which
// does not serve the domain). Last: the name server's mount stays behind.
void tst_AccountLogin::partnerDomainGoesToProviderHost()
{
    testbed::Peer dns({ "dns", "--host", "xmpp.tovi.example,127.0.0.1", "--resolv" });
    QVERIFY(dns.ok());
    std::unique_ptr<Account> a(newAccount());
    a->setJid(XMPP::Jid("juliet@partner3.example"));
    a->setHost(QString());
    a->setUseSSL(false);
    a->setStatus("Online", QString(), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(count("notify_connectionError") == 1, 20000);
    QCOMPARE(texts("notify_accountConnectedToServer"),
        QStringList { "notify_accountConnectedToServer " + a->uuid() + " 127.0.0.1 127.0.0.1" });
    QCOMPARE(texts("notify_connectionError"),
        QStringList { "notify_connectionError " + a->uuid() + " UnknownHost 11 1" });
    QTRY_VERIFY(!a->isActive());
}

QTEST_GUILESS_MAIN(tst_AccountLogin)
#include "tst_accountlogin.moc"
