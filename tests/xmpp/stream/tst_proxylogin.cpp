// A whole login through each kind of proxy: a real Prosody behind real HTTP
// CONNECT and SOCKS5 proxies, STARTTLS with the certificate checked, SASL,
// bind, and one iq ping answered by the server. Standard output is captured
// and searched for the account password and the proxy credentials.
//
// HTTP polling is not covered here: no XMPP server on this machine serves
// XEP-0025 (Prosody has no polling endpoint), and the route itself is tested
// against the test bed's polling server in tst_connectorproxy.
#include <QtCrypto>
#include <QtTest>

#include "builtinsasl.h"
#include "checkedtls.h"
#include "clientstream.h"
#include "connector.h"
#include "stdoutcapture.h"
#include "testbed.h"
#include "waitoutcome.h"

using XMPP::AdvancedConnector;
using XMPP::ClientStream;
using XMPP::Jid;
using XMPP::Stanza;

namespace {

const char *const kProxyUser = "tunnelkeeper";
const char *const kProxyPass = "tunnel-pw-5150";

bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    return waitUntil(cond, ms);
}

} // namespace

class tst_ProxyLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void login_data();
    void login();

private:
    testbed::Peer *prosody = nullptr;
    QHash<QString, testbed::Peer *> proxies;
    QCA::Initializer *qca = nullptr;
};

void tst_ProxyLogin::initTestCase()
{
    qca = new QCA::Initializer;
    if (!testbed::inNetns())
        return;
    prosody = new testbed::Peer(
        { "prosody", "--trust", "--require-tls", "--user", "alice:alice-secret" });
    QVERIFY2(prosody->ok(), "prosody did not start");
    const QStringList auth { "--user", kProxyUser, "--password", kProxyPass };
    proxies["tinyproxy"] = new testbed::Peer(QStringList { "proxies", "tinyproxy" } + auth);
    proxies["squid"] = new testbed::Peer(QStringList { "proxies", "squid" } + auth);
    proxies["microsocks"] = new testbed::Peer({ "proxies", "microsocks" });
    proxies["microsocks-auth"] = new testbed::Peer(QStringList { "proxies", "microsocks" } + auth);
    proxies["dante-auth"] = new testbed::Peer(QStringList { "proxies", "dante" } + auth);
    for (auto it = proxies.cbegin(); it != proxies.cend(); ++it)
        QVERIFY2(it.value()->ok(), qPrintable(it.key() + " did not start"));

    // The certificate check must rest on the test CA being in the store QCA reads.
    QFile ca(prosody->str("ca"));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QCA::Certificate caCert = QCA::Certificate::fromPEM(QString::fromLatin1(ca.readAll()));
    QVERIFY(QCA::systemStore().certificates().contains(caCert));

    // Cyrus is not clean under AddressSanitizer; PLAIN over TLS is what
    // Prosody takes from the built-in provider.
    preferBuiltinSasl();
}

void tst_ProxyLogin::cleanupTestCase()
{
    qDeleteAll(proxies); // dante-auth holds a passwd mount until it stops
    proxies.clear();
    delete prosody;
    prosody = nullptr;
    delete qca;
}

void tst_ProxyLogin::login_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("target"); // fixed target host; empty: the domain
    QTest::addColumn<bool>("direct");
    const int connect = AdvancedConnector::Proxy::HttpConnect;
    const int socks = AdvancedConnector::Proxy::Socks;
    // CONNECT tunnels to the domain on 5222; the proxy resolves "localhost".
    QTest::newRow("http connect tinyproxy basic") << connect << "tinyproxy" << true << "" << false;
    QTest::newRow("http connect squid basic") << connect << "squid" << true << "" << false;
    QTest::newRow("http connect squid direct tls")
        << connect << "squid" << true << "127.0.0.1" << true;
    QTest::newRow("socks5 microsocks no auth")
        << socks << "microsocks" << false << "127.0.0.1" << false;
    QTest::newRow("socks5 microsocks user/pass")
        << socks << "microsocks-auth" << true << "127.0.0.1" << false;
    // A name as the target: the SOCKS5 request carries it for the proxy to resolve.
    QTest::newRow("socks5 microsocks user/pass, name target")
        << socks << "microsocks-auth" << true << "localhost" << false;
    QTest::newRow("socks5 dante user/pass direct tls")
        << socks << "dante-auth" << true << "127.0.0.1" << true;
}

void tst_ProxyLogin::login()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(int, type);
    QFETCH(QString, proxy);
    QFETCH(bool, auth);
    QFETCH(QString, target);
    QFETCH(bool, direct);
    const testbed::Peer *peer = proxies.value(proxy);
    QVERIFY(peer);

    StdoutCapture cap(StdoutCapture::Show);
    AdvancedConnector conn;
    AdvancedConnector::Proxy p;
    if (type == AdvancedConnector::Proxy::HttpConnect)
        p.setHttpConnect(peer->str("host"), peer->port());
    else
        p.setSocks(peer->str("host"), peer->port());
    if (auth)
        p.setUserPass(kProxyUser, kProxyPass);
    conn.setProxy(p);
    if (!target.isEmpty())
        conn.setOptHostPort(target, quint16(direct ? prosody->port("tls_port") : prosody->port()));
    conn.setOptSSL(direct);

    CheckedTls checked;
    ClientStream cs(&conn, &checked.handler);
    cs.setAllowPlain(ClientStream::AllowPlainOverTLS);
    bool authed = false;
    int errorCode = -1;
    QList<int> layers, warnings;
    QList<Stanza> received;
    connect(&cs, &ClientStream::warning, this, [&](int w) {
        warnings << w;
        cs.continueAfterWarning();
    });
    connect(&cs, &ClientStream::needAuthParams, this, [&](bool nu, bool np, bool nr) {
        if (nu)
            cs.setUsername("alice");
        if (np)
            cs.setPassword("alice-secret");
        if (nr)
            cs.setRealm("localhost");
        cs.continueAfterParams();
    });
    connect(&cs, &ClientStream::securityLayerActivated, this, [&](int l) { layers << l; });
    connect(&cs, &ClientStream::authenticated, this, [&] { authed = true; });
    connect(&cs, &XMPP::Stream::error, this, [&](int e) { errorCode = e; });
    connect(&cs, &XMPP::Stream::readyRead, this, [&] {
        while (cs.stanzaAvailable())
            received << cs.read();
    });

    cs.connectToServer(Jid("alice@localhost/tunnel"));
    const bool done = waitFor([&] { return authed || errorCode != -1; });
    if (!done || !authed) {
        const QByteArray out = cap.text();
        QFAIL(qPrintable(QStringLiteral("no login (error %1): ").arg(errorCode)
            + QString::fromUtf8(out.right(3000))));
    }
    QCOMPARE(checked.identity, QCA::TLS::Valid);
    QCOMPARE(layers.value(0, -1), int(ClientStream::LayerTLS));
    QVERIFY(warnings.isEmpty());
    QCOMPARE(cs.jid().full(), QStringLiteral("alice@localhost/tunnel"));

    Stanza ping = cs.createStanza(Stanza::IQ, Jid("localhost"), "get", "proxy-ping");
    ping.appendChild(ping.createElement("urn:xmpp:ping", "ping"));
    cs.write(ping);
    const auto answered = [&] {
        for (const Stanza &s : received)
            if (s.kind() == Stanza::IQ && s.id() == QLatin1String("proxy-ping"))
                return true;
        return false;
    };
    const bool got = waitFor(answered);
    cs.close();
    waitFor([&] { return !cs.isActive(); }, 3000);
    const QByteArray out = cap.text();
    QVERIFY2(got, out.right(2000).constData());
    for (const Stanza &s : received)
        if (s.id() == QLatin1String("proxy-ping"))
            QCOMPARE(s.type(), QStringLiteral("result"));

    // The route taken is the one asked for.
    QVERIFY(out.contains(
        type == AdvancedConnector::Proxy::HttpConnect ? "do_connect2" : "do_connect3"));
    QVERIFY(out.contains("Processing step..."));
    const QByteArray basic = QByteArray(QByteArray(kProxyUser) + ':' + kProxyPass).toBase64();
    const QByteArray plain = QByteArray(QByteArray("\0alice\0alice-secret", 19)).toBase64();
    for (const QByteArray &secret : { QByteArray("alice-secret"), plain, QByteArray(kProxyUser),
             QByteArray(kProxyPass), basic }) {
        QVERIFY2(!out.contains(secret), qPrintable("trace shows a secret: " + secret));
    }
}

QTEST_GUILESS_MAIN(tst_ProxyLogin)
#include "tst_proxylogin.moc"
