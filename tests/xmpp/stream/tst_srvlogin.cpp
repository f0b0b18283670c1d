// A login that finds its server by SRV alone: dnsmasq answers
// "_xmpp-client._tcp.localhost" with a target that refuses and, behind it, the
// real server. The connector has no fixed host and must fall through to the
// working target; STARTTLS is checked against the system store (holding the
// test CA) and the domain; SASL runs through the built-in provider (PLAIN on
// Prosody, DIGEST-MD5 on ejabberd) and QCA's Cyrus provider (SCRAM on Prosody).
//
// One name can only carry one SRV answer, so the nameserver is started for the
// server the rows need: the rows are grouped by server and it is swapped once.
#include <QtCrypto>
#include <QtTest>

#include "checkedtls.h"
#include "clientstream.h"
#include "connector.h"
#include "simplesasl.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "waitoutcome.h"

using XMPP::AdvancedConnector;
using XMPP::ClientStream;
using XMPP::Jid;

namespace {

const int Refused = 5299; // nothing listens there inside the namespace
const int ProsodyPort = 5222;
const int EjabberdPort = 5322;

void preferSasl(const QString &name)
{
    const bool builtin = name == QLatin1String("simplesasl");
    QCA::setProviderPriority("simplesasl", builtin ? 0 : 20);
    if (QCA::findProvider("qca-cyrus-sasl"))
        QCA::setProviderPriority("qca-cyrus-sasl", builtin ? 20 : 0);
}

} // namespace

class tst_SrvLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void login_data();
    void login();

private:
    bool serveSrvFor(const QString &server);

    testbed::Peer prosody;
    testbed::Peer ejabberd;
    testbed::Peer dns;
    QString dnsServes;
    QCA::Initializer *qca = nullptr;
};

void tst_SrvLogin::initTestCase()
{
    qca = new QCA::Initializer;
    QCA::insertProvider(new XMPP::QCASimpleSASL, 10);
    if (!testbed::inNetns())
        return;
    prosody.info = testbed::run({ "prosody", "--port", QString::number(ProsodyPort),
        "--require-tls", "--trust", "--user", "alice:alice-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    ejabberd.info = testbed::run({ "ejabberd", "--port", QString::number(EjabberdPort),
        "--tls-port", "5323", "--trust", "--user", "dave:dave-secret" });
    QVERIFY2(ejabberd.ok(), "ejabberd did not start");

    // Both test CAs must be in the store QCA reads, or the check proves nothing.
    const QList<QCA::Certificate> store = QCA::systemStore().certificates();
    for (const testbed::Peer *p : { &prosody, &ejabberd }) {
        QFile ca(p->str("ca"));
        QVERIFY(ca.open(QIODevice::ReadOnly));
        QVERIFY(store.contains(QCA::Certificate::fromPEM(QString::fromLatin1(ca.readAll()))));
    }
    QVERIFY(serveSrvFor("prosody"));
}

void tst_SrvLogin::cleanupTestCase()
{
    testbed::stop(dns.info); // first: it holds the resolv.conf mount
    testbed::stop(ejabberd.info);
    testbed::stop(prosody.info);
    dns.info = ejabberd.info = prosody.info = QJsonObject();
    delete qca;
}

bool tst_SrvLogin::serveSrvFor(const QString &server)
{
    if (dnsServes == server)
        return true;
    testbed::stop(dns.info);
    dns.info = QJsonObject();
    dnsServes.clear();
    const int port = server == QLatin1String("prosody") ? ProsodyPort : EjabberdPort;
    dns.info = testbed::run({ "dns", "--resolv", "--srv",
        "_xmpp-client._tcp.localhost,dead.srv.test," + QString::number(Refused) + ",0,0", "--srv",
        "_xmpp-client._tcp.localhost,xmpp.srv.test," + QString::number(port) + ",5,0", "--host",
        "dead.srv.test,127.0.0.1", "--host", "xmpp.srv.test,127.0.0.1" });
    if (!dns.ok())
        return false;
    dnsServes = server;
    return true;
}

void tst_SrvLogin::login_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("mechanism"); // asked for; empty: the provider's pick
    QTest::addColumn<QString>("sent");
    QTest::newRow("prosody plain built-in") << "prosody"
                                            << "alice"
                                            << "simplesasl"
                                            << "PLAIN"
                                            << "PLAIN";
    QTest::newRow("prosody scram cyrus") << "prosody"
                                         << "alice"
                                         << "qca-cyrus-sasl"
                                         << ""
                                         << "SCRAM-SHA-256";
    QTest::newRow("ejabberd digest-md5 built-in") << "ejabberd"
                                                  << "dave"
                                                  << "simplesasl"
                                                  << "DIGEST-MD5"
                                                  << "DIGEST-MD5";
}

void tst_SrvLogin::login()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, provider);
    QFETCH(QString, mechanism);
    QFETCH(QString, sent);
    if (provider != QLatin1String("simplesasl") && !cyrusUsable())
        QSKIP("QCA's Cyrus provider is not usable in this build");
    QVERIFY(serveSrvFor(server));
    preferSasl(provider);
    const QString password = user + "-secret";
    const int port = server == QLatin1String("prosody") ? ProsodyPort : EjabberdPort;

    StdoutCapture cap(StdoutCapture::Show);
    AdvancedConnector conn; // no fixed host: the domain's SRV records decide
    QSignalSpy srvLookup(&conn, &AdvancedConnector::srvLookup);
    int peerPort = 0;
    connect(&conn, &AdvancedConnector::connected, this, [&] { peerPort = conn.peerPort(); });

    CheckedTls checked;
    ClientStream cs(&conn, &checked.handler);
    cs.setAllowPlain(ClientStream::AllowPlainOverTLS);
    if (!mechanism.isEmpty())
        cs.setSASLMechanism(mechanism);
    bool authed = false;
    int errorCode = -1;
    QList<int> layers, warnings;
    QString sentMechanism;
    connect(&cs, &ClientStream::warning, this, [&](int w) {
        warnings << w;
        cs.continueAfterWarning();
    });
    connect(&cs, &ClientStream::needAuthParams, this, [&](bool nu, bool np, bool nr) {
        if (nu)
            cs.setUsername(user);
        if (np)
            cs.setPassword(password);
        if (nr)
            cs.setRealm("localhost");
        cs.continueAfterParams();
    });
    connect(&cs, &ClientStream::outgoingXml, this, [&](const QString &x) {
        const int i = x.indexOf(QLatin1String("mechanism="));
        if (i != -1 && sentMechanism.isEmpty())
            sentMechanism = x.mid(i + 11).section(QRegularExpression("['\"]"), 0, 0);
    });
    connect(&cs, &ClientStream::securityLayerActivated, this, [&](int l) { layers << l; });
    connect(&cs, &ClientStream::authenticated, this, [&] { authed = true; });
    connect(&cs, &XMPP::Stream::error, this, [&](int e) { errorCode = e; });

    cs.connectToServer(Jid(user + "@localhost/srv"));
    const bool done = waitUntil([&] { return authed || errorCode != -1; }, 10000);
    cs.close();
    waitUntil([&] { return !cs.isActive(); }, 3000);
    const QByteArray out = cap.text();
    QVERIFY2(done && authed,
        qPrintable(QStringLiteral("no login (error %1): ").arg(errorCode)
            + QString::fromUtf8(out.right(3000))));

    QCOMPARE(srvLookup.count(), 1);
    QCOMPARE(srvLookup.at(0).at(0).toString(), QStringLiteral("localhost"));
    // The refusing target is tried first, then the server behind it.
    const int first = out.indexOf("trying 127.0.0.1:" + QByteArray::number(Refused) + '\n');
    const int second = out.indexOf("trying 127.0.0.1:" + QByteArray::number(port) + '\n');
    QVERIFY2(first != -1 && second > first, out.right(2000).constData());
    QCOMPARE(peerPort, port);

    QCOMPARE(checked.identity, QCA::TLS::Valid); // chain to the test CA, and "localhost"
    QCOMPARE(layers.value(0, -1), int(ClientStream::LayerTLS));
    QVERIFY(warnings.isEmpty());
    QCOMPARE(sentMechanism, sent);
    QCOMPARE(cs.jid().full(), user + QStringLiteral("@localhost/srv"));

    const QByteArray u = user.toUtf8(), p = password.toUtf8();
    const QByteArray bare = u + "@localhost";
    for (const QByteArray &secret : { p, p.toBase64(), QByteArray('\0' + u + '\0' + p).toBase64(),
             QByteArray(u + '\0' + u + '\0' + p).toBase64(),
             QByteArray(bare + '\0' + u + '\0' + p).toBase64() }) {
        QVERIFY2(!out.contains(secret), qPrintable("trace shows a secret: " + secret));
    }
}

QTEST_GUILESS_MAIN(tst_SrvLogin)
#include "tst_srvlogin.moc"
