// The client stream against real servers (Prosody, ejabberd, a slixmpp peer)
// and against the test bed's scripted server for what no real server sends on
// purpose. Every login's standard output is captured and searched for the
// password and for the Base64 of the PLAIN message.
#include <QThread>
#include <QtCrypto>
#include <QtTest>

#include "bytestream.h"
#include "checkedtls.h"
#include "clientstream.h"
#include "connector.h"
#include "qcatlshandler.h"
#include "simplesasl.h"
#include "stdoutcapture.h"
#include "streamlogin.h"
#include "testbed.h"
#include "waitoutcome.h"

using XMPP::ClientStream;
using XMPP::Jid;
using XMPP::Stanza;

namespace {

// The forms in which a password could leak into a trace.
QList<QByteArray> secretForms(const QString &user, const QString &domain, const QString &pass)
{
    const QByteArray u = user.toUtf8(), p = pass.toUtf8();
    const QByteArray bare = u + '@' + domain.toUtf8();
    return { p, QByteArray('\0' + u + '\0' + p).toBase64(),
        QByteArray(u + '\0' + u + '\0' + p).toBase64(),
        QByteArray(bare + '\0' + u + '\0' + p).toBase64(), p.toBase64() };
}

using Login = StreamLogin;

bool waitFor(const std::function<bool()> &cond, int ms = 15000)
{
    return waitUntil(cond, ms);
}

} // namespace

class tst_ClientStream : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void refusedPort();

    void prosodyLogin_data();
    void prosodyLogin();
    void prosodyAllowPlain_data();
    void prosodyAllowPlain();
    void prosodyWrongPassword();
    void prosodyMessageRoundTrip();
    void prosodyResourceConflict();
    void keepAliveAndClose();

    void ejabberdLogin_data();
    void ejabberdLogin();
    void ejabberdLegacyLogin();
    void ejabberdCompression();

    void scripted_data();
    void scripted();
    void stanzaBeforeClose_data();
    void stanzaBeforeClose();
    void shutdownThenClose_data();
    void shutdownThenClose();
    void secretsSplitAcrossReads();
    void legacyWarnings();
    void compressionRefused();
    void writeOutsideActiveDropped();
    void unreadBytesBounded();
    void stanzaBeforeConnectorError();
    void serverProof_data();
    void serverProof();
    void directTlsWithoutHandler_data();
    void directTlsWithoutHandler();
    void deleteInAnyOrder_data();
    void deleteInAnyOrder();

    void prosodyShutdown(); // last: stops the Prosody of the test file

private:
    void checkTraces(
        const QByteArray &out, const QString &user, const QString &domain, const QString &pass);

    testbed::Peer prosody;
    testbed::Peer ejabberd;
    testbed::Peer fake;
    testbed::Peer tlsFake;
    QCA::Initializer *qca = nullptr;
};

void tst_ClientStream::initTestCase()
{
    qca = new QCA::Initializer;
    if (!testbed::inNetns())
        return;
    prosody.info = testbed::run({ "prosody", "--trust", "--user", "alice:alice-secret", "--user",
        "bob:bob-secret", "--user", "carol:carol-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    ejabberd.info = testbed::run({ "ejabberd", "--port", "5322", "--tls-port", "5323", "--trust",
        "--zlib", "--user", "dave:dave-secret" });
    QVERIFY2(ejabberd.ok(), "ejabberd did not start");
    fake.info = testbed::run({ "fakeserver" });
    QVERIFY2(fake.ok(), "fake server did not start");
    tlsFake.info = testbed::run({ "tlsfake", "--listen", "127.0.0.7:5223:scripts" });
    QVERIFY2(tlsFake.ok(), "tls fake server did not start");

    // The bind-mounted bundle must be the one QCA reads, or every TLS case
    // would pass or fail for the wrong reason.
    QFile ca(prosody.str("ca"));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QCA::Certificate caCert = QCA::Certificate::fromPEM(QString::fromLatin1(ca.readAll()));
    QVERIFY(QCA::systemStore().certificates().contains(caCert));
}

void tst_ClientStream::cleanupTestCase()
{
    testbed::stop(tlsFake.info);
    testbed::stop(fake.info);
    testbed::stop(ejabberd.info);
    testbed::stop(prosody.info);
    tlsFake.info = fake.info = ejabberd.info = prosody.info = QJsonObject();
    delete qca;
}

void tst_ClientStream::checkTraces(
    const QByteArray &out, const QString &user, const QString &domain, const QString &pass)
{
    QVERIFY(out.contains("Processing step..."));
    for (const QByteArray &secret : secretForms(user, domain, pass))
        QVERIFY2(!out.contains(secret), qPrintable("trace shows a secret: " + secret));
}

void tst_ClientStream::refusedPort()
{
    Login l(1, false, false, "alice", "alice-secret");
    l.start();
    QVERIFY(waitFor([&] { return l.finished(); }));
    QCOMPARE(l.errorCode, int(ClientStream::ErrConnection));
    QVERIFY(!l.cs->isActive());
}

void tst_ClientStream::prosodyLogin_data()
{
    QTest::addColumn<bool>("direct");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("mechanism");
    QTest::newRow("starttls plain built-in") << false << "simplesasl"
                                             << "PLAIN";
    QTest::newRow("direct tls plain built-in") << true << "simplesasl"
                                               << "PLAIN";
    // Cyrus picks the strongest SCRAM that Prosody offers.
    QTest::newRow("starttls scram cyrus") << false << "qca-cyrus-sasl"
                                          << "SCRAM-SHA-256";
    QTest::newRow("direct tls scram cyrus") << true << "qca-cyrus-sasl"
                                            << "SCRAM-SHA-256";
}

void tst_ClientStream::prosodyLogin()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, direct);
    QFETCH(QString, provider);
    QFETCH(QString, mechanism);
    if (provider != QLatin1String("simplesasl") && !cyrusUsable())
        QSKIP("QCA's Cyrus provider is not usable in this build");
    preferSasl(provider);

    StdoutCapture cap(StdoutCapture::Show);
    Login l(direct ? 5223 : 5222, true, direct, "alice", "alice-secret");
    l.start("desk");
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY2(done && l.authed, out.right(3000).constData());
    QCOMPARE(l.identity, QCA::TLS::Valid);
    QCOMPARE(l.layers.value(0, -1), int(ClientStream::LayerTLS));
    QVERIFY(l.warnings.isEmpty());
    QCOMPARE(l.sentMechanism(), mechanism);
    QCOMPARE(l.cs->jid().full(), QStringLiteral("alice@localhost/desk"));
    QVERIFY(!l.cs->isLegacy());
    // SCRAM's server proof travels in <success/>: the mechanism checked it
    // (PLAIN has none) before the login went on.
    QVERIFY2(out.contains("sasl authed!!"), "the mechanism never reported success");
    QVERIFY(out.indexOf("sasl authed!!") < out.indexOf("Done!"));
    checkTraces(out, "alice", "localhost", "alice-secret");
    // The XML trace: protocol elements both ways, SASL payloads left out.
    const QByteArray xmlTrace = (l.outXml + l.inXml).join("\n").toUtf8();
    QVERIFY(xmlTrace.contains("<stream:features"));
    QVERIFY(xmlTrace.contains("urn:ietf:params:xml:ns:xmpp-bind"));
    checkTraces("Processing step..." + xmlTrace, "alice", "localhost", "alice-secret");

    l.cs->close();
    QVERIFY(waitFor([&] { return l.delayedClosed || l.closed; }));
}

void tst_ClientStream::prosodyAllowPlain_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("allowPlain");
    QTest::addColumn<bool>("ok");
    // Without a TLS handler STARTTLS is not offered to the machine, and a
    // server that offers it gives no warning.
    QTest::newRow("no tls handler, plain always") << false << 1 << true;
    QTest::newRow("no tls handler, plain over tls only") << false << 2 << false;
    QTest::newRow("starttls, plain over tls only") << true << 2 << true;
    QTest::newRow("starttls, plain never") << true << 0 << false;
}

void tst_ClientStream::prosodyAllowPlain()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, tls);
    QFETCH(int, allowPlain);
    QFETCH(bool, ok);
    preferSasl("simplesasl"); // PLAIN is all it could use against Prosody
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5222, tls, false, "alice", "alice-secret");
    l.cs->setAllowPlain(allowPlain);
    l.start("plain");
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY(done);
    QVERIFY(l.warnings.isEmpty());
    QCOMPARE(l.authed, ok);
    QCOMPARE(l.layers.contains(ClientStream::LayerTLS), tls);
    if (!ok) {
        QCOMPARE(l.errorCode, int(ClientStream::ErrAuth));
        QCOMPARE(l.cs->errorCondition(), int(ClientStream::NoMech));
    }
    checkTraces(out, "alice", "localhost", "alice-secret");
}

void tst_ClientStream::prosodyWrongPassword()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5222, true, false, "alice", "not-the-password");
    l.start();
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY(done);
    QCOMPARE(l.errorCode, int(ClientStream::ErrAuth));
    QCOMPARE(l.cs->errorCondition(), int(ClientStream::NotAuthorized));
    QVERIFY(!l.authed);
    checkTraces(out, "alice", "localhost", "not-the-password");
}

void tst_ClientStream::prosodyMessageRoundTrip()
{
    TESTBED_REQUIRE_NETNS();
    testbed::Peer bob({ "peer", "--jid", "bob@localhost", "--password", "bob-secret", "--ca",
        prosody.str("ca"), "--echo", "--resource", "echo" });
    QVERIFY(bob.ok());
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5222, true, false, "alice", "alice-secret");
    l.start("chat");
    QVERIFY(waitFor([&] { return l.finished(); }));
    QVERIFY(l.authed);

    Stanza m = l.cs->createStanza(Stanza::Message, Jid(bob.str("jid")), "chat", "m1");
    m.appendChild(m.createTextElement("jabber:client", "body", QStringLiteral("hyvää päivää")));
    l.cs->write(m);
    const bool got = waitFor([&] {
        for (const Stanza &s : l.received)
            if (s.kind() == Stanza::Message)
                return true;
        return false;
    });
    const QByteArray out = cap.text();
    QVERIFY2(got, out.right(2000).constData());
    Stanza echo;
    for (const Stanza &s : l.received)
        if (s.kind() == Stanza::Message)
            echo = s;
    QCOMPARE(echo.from().bare(), QStringLiteral("bob@localhost"));
    QCOMPARE(echo.element().firstChildElement("body").text(), QStringLiteral("hyvää päivää"));
    QCOMPARE(echo.type(), QStringLiteral("chat"));
    checkTraces(out, "alice", "localhost", "alice-secret");
}

void tst_ClientStream::prosodyResourceConflict()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login first(5222, true, false, "carol", "carol-secret");
    first.start("same");
    QVERIFY(waitFor([&] { return first.finished(); }));
    QVERIFY(first.authed);

    Login second(5222, true, false, "carol", "carol-secret");
    second.start("same");
    // Prosody keeps the newcomer and ends the old session with a conflict.
    QVERIFY(waitFor([&] { return second.finished() && first.errorCode != -1; }));
    checkTraces(cap.text(), "carol", "localhost", "carol-secret");
    QVERIFY(second.authed);
    QCOMPARE(first.errorCode, int(ClientStream::ErrStream));
    QCOMPARE(first.cs->errorCondition(), int(ClientStream::Conflict));
}

void tst_ClientStream::keepAliveAndClose()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5222, true, false, "bob", "bob-secret");
    l.cs->setNoopTime(30);
    l.start("ka");
    QVERIFY(waitFor([&] { return l.finished(); }));
    QVERIFY(l.authed);
    QTest::qWait(200);
    l.cs->setNoopTime(0); // stops at once
    QTest::qWait(10);
    QByteArray out = cap.text();
    const int pings = out.count("doPing");
    QVERIFY2(pings >= 2, out.right(500).constData());
    for (const QString &x : l.outXml)
        QVERIFY(!x.trimmed().isEmpty()); // keep-alives never reach the XML trace

    StdoutCapture cap2(StdoutCapture::Show);
    QTest::qWait(150);
    l.cs->close();
    QVERIFY(waitFor([&] { return l.delayedClosed; }));
    out = cap2.text();
    QVERIFY(!out.contains("doPing"));
    QVERIFY(!l.cs->isActive());
    QVERIFY(!l.closed);
}

void tst_ClientStream::ejabberdLogin_data()
{
    QTest::addColumn<bool>("direct");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("mechanism");
    QTest::newRow("starttls digest-md5 built-in") << false << "simplesasl"
                                                  << "DIGEST-MD5";
    QTest::newRow("direct tls digest-md5 built-in") << true << "simplesasl"
                                                    << "DIGEST-MD5";
    QTest::newRow("starttls scram cyrus") << false << "qca-cyrus-sasl"
                                          << "SCRAM-SHA-1";
}

void tst_ClientStream::ejabberdLogin()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, direct);
    QFETCH(QString, provider);
    QFETCH(QString, mechanism);
    if (provider != QLatin1String("simplesasl") && !cyrusUsable())
        QSKIP("QCA's Cyrus provider is not usable in this build");
    preferSasl(provider);
    StdoutCapture cap(StdoutCapture::Show);
    Login l(direct ? 5323 : 5322, true, direct, "dave", "dave-secret");
    l.cs->setSASLMechanism(mechanism);
    l.start("pc");
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY2(done && l.authed, out.right(3000).constData());
    QCOMPARE(l.sentMechanism(), mechanism);
    // The mechanism checked the server's proof before the login went on.
    QVERIFY(out.indexOf("sasl authed!!") != -1);
    QVERIFY(out.indexOf("sasl authed!!") < out.indexOf("Done!"));
    QCOMPARE(l.cs->jid().full(), QStringLiteral("dave@localhost/pc"));
    checkTraces(out, "dave", "localhost", "dave-secret");
}

void tst_ClientStream::ejabberdLegacyLogin()
{
    TESTBED_REQUIRE_NETNS();
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5322, true, false, "dave", "dave-secret");
    l.cs->setLegacyOnly(true);
    l.start("old");
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY2(done && l.authed, out.right(3000).constData());
    QVERIFY(l.cs->isLegacy());
    // Pre-1.0: both warnings in turn, then the password alone.
    QCOMPARE(l.warnings, (QList<int> { 0, 1 }));
    QVERIFY(l.events.contains("needAuthParams010"));
    checkTraces(out, "dave", "localhost", "dave-secret");
}

// Off by default; when asked for, zlib runs under TLS after authentication.
void tst_ClientStream::ejabberdCompression()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5322, true, false, "dave", "dave-secret");
    l.cs->setSASLMechanism("DIGEST-MD5");
    l.cs->setCompress(true);
    l.start("zip");
    const bool done = waitFor([&] { return l.finished(); });
    const QByteArray out = cap.text();
    QVERIFY2(done && l.authed, out.right(3000).constData());
    QVERIFY(out.contains("Need compress"));
    QVERIFY(l.outXml.join("").contains("<compress"));

    Stanza iq = l.cs->createStanza(Stanza::IQ, Jid("localhost"), "get", "v1");
    iq.appendChild(iq.createElement("jabber:iq:version", "query"));
    l.cs->write(iq);
    QVERIFY(waitFor([&] { return !l.received.isEmpty(); }));
    QCOMPARE(l.received.at(0).id(), QStringLiteral("v1"));
    checkTraces(out, "dave", "localhost", "dave-secret");
}

void tst_ClientStream::scripted_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("condition");
    QTest::newRow("malformed xml") << "malformed" << 0 << -1;
    QTest::newRow("nesting bomb") << "deep" << 0 << -1;
    QTest::newRow("entity bomb dtd") << "dtd" << 0 << -1;
    QTest::newRow("see-other-host") << "see-other-host" << 11 << 3;
    QTest::newRow("host-unknown") << "host-unknown" << 11 << 1;
    QTest::newRow("stream conflict") << "conflict" << 2 << 1;
    QTest::newRow("system-shutdown") << "system-shutdown" << 2 << 8;
    QTest::newRow("sasl temporary failure") << "sasl-temp" << 13 << 10;
    QTest::newRow("sasl not-authorized") << "sasl-notauth" << 13 << 9;
    QTest::newRow("sasl invalid-authzid") << "sasl-authzid" << 13 << 5;
    QTest::newRow("bind conflict") << "bind-conflict" << 15 << 1;
    QTest::newRow("bind unnamed error") << "bind-other" << 1 << -1;
    QTest::newRow("no bind offered") << "no-bind" << 1 << -1;
    QTest::newRow("legacy 401") << "legacy-401" << 13 << 9;
}

void tst_ClientStream::scripted()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, script);
    QFETCH(int, error);
    QFETCH(int, condition);
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), script);
    l.start();
    const bool done = waitFor([&] { return l.errorCode != -1 || l.closed; }, 10000);
    const QByteArray out = cap.text();
    QVERIFY2(done, out.right(2000).constData());
    QCOMPARE(l.errorCode, error);
    if (condition != -1)
        QCOMPARE(l.cs->errorCondition(), condition);
    if (script == QLatin1String("see-other-host"))
        QCOMPARE(l.cs->errorText(), QString());
    if (script == QLatin1String("system-shutdown"))
        QCOMPARE(l.cs->errorText(), QStringLiteral("go away"));
    QVERIFY(!l.cs->isActive());
    checkTraces(out, "alice", script, fake.str("password"));
}

void tst_ClientStream::stanzaBeforeClose_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("last");
    QTest::newRow("stanza and end tag in one chunk") << "stanza-close"
                                                     << "closed";
    QTest::newRow("stanza and stream error in one chunk") << "stanza-error"
                                                          << "error2";
}

// The reader gets the stanza before the close or error is reported, and the
// stanza stays usable after the reset that came with it.
void tst_ClientStream::stanzaBeforeClose()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, script);
    QFETCH(QString, last);
    preferSasl("simplesasl");
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), script);
    l.start();
    QVERIFY(waitFor([&] { return l.errorCode != -1 || l.closed; }, 10000));
    QTest::qWait(20); // any late readyRead would show here
    QCOMPARE(l.events.mid(l.events.indexOf("authenticated")),
        (QList<QString> { "authenticated", "stanza", last }));
    QCOMPARE(l.received.size(), 1);
    // Reconnecting resets the machine and replaces its document.
    l.cs->connectToServer(Jid("alice@ok/again"));
    QCOMPARE(
        l.received.at(0).element().firstChildElement("body").text(), QStringLiteral("last words"));
    QCOMPARE(l.received.at(0).id(), QStringLiteral("last"));
    if (script == QLatin1String("stanza-error"))
        QCOMPARE(l.cs->errorCondition(), int(ClientStream::SystemShutdown));
    QVERIFY(waitFor([&] { return l.events.count("authenticated") == 2; }, 10000));
}

void tst_ClientStream::shutdownThenClose_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("direct tls") << true;
}

// The server sends a stanza and its shutdown error and closes the connection
// at once: over TLS the last record is still being decoded when the close
// comes, and must reach the reader before it.
void tst_ClientStream::shutdownThenClose()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, tls);
    preferSasl("simplesasl");
    const testbed::Peer &server = tls ? tlsFake : fake;
    const QString domain
        = tls ? QStringLiteral("shutdown-close.fake.test") : QStringLiteral("shutdown-close");
    Login l(quint16(tls ? 5223 : fake.port()), tls, tls, "alice", server.str("password"), domain);
    if (tls) {
        l.conn.setOptHostPort(QStringLiteral("127.0.0.7"), 5223);
        QFile ca(tlsFake.str("ca"));
        QVERIFY(ca.open(QIODevice::ReadOnly));
        QCA::CertificateCollection trusted;
        trusted.addCertificate(QCA::Certificate::fromPEM(QString::fromLatin1(ca.readAll())));
        l.tls->setTrustedCertificates(trusted);
    }
    // A busy owner: the last bytes and the close are both waiting when the
    // stream reads again.
    connect(l.cs.get(), &ClientStream::authenticated, &l, [] { QThread::msleep(300); });
    l.start();
    QVERIFY(waitFor([&] { return l.errorCode != -1 || l.closed; }, 20000));
    QTest::qWait(20); // any late signal would show here
    QCOMPARE(l.events.mid(l.events.indexOf("authenticated")),
        (QList<QString> { "authenticated", "stanza", "error2" }));
    QCOMPARE(l.cs->errorCondition(), int(ClientStream::SystemShutdown));
    QCOMPARE(l.received.at(0).id(), QStringLiteral("last"));
    if (tls)
        QCOMPARE(l.layers, (QList<int> { ClientStream::LayerTLS }));
}

// The server cuts a room password and a text-private form value in two
// sends: neither half reaches a trace line, and the stanzas keep them whole.
// A password written directly is blanked on standard output too.
void tst_ClientStream::secretsSplitAcrossReads()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), "split-secret");
    l.start();
    QVERIFY(waitFor([&] { return l.received.size() == 2 || l.errorCode != -1; }, 10000));
    l.cs->writeDirect("<presence to='r@c/n'><x xmlns='http://jabber.org/protocol/muc'>"
                      "<password>DIRECTPW</password></x></presence>");
    QTest::qWait(50);
    const QByteArray out = cap.text();
    QCOMPARE(l.received.size(), 2);
    QVERIFY(l.received.at(0).element().text().contains("SPLITONESPLITTWO"));
    QVERIFY(l.received.at(1).element().text().contains("FORMONEFORMTWO"));
    // Each half came in a read of its own.
    QVERIFY2(out.contains("<password>]"), out.right(3000).constData());
    QVERIFY2(out.contains("<value>]"), out.right(3000).constData());
    const QString xml = l.outXml.join('\n') + l.inXml.join('\n');
    QVERIFY2(out.contains("<password></password>"), out.right(3000).constData());
    for (const char *secret : { "SPLITONE", "SPLITTWO", "FORMONE", "FORMTWO", "DIRECTPW" }) {
        QVERIFY2(!out.contains(secret), secret);
        QVERIFY2(!xml.contains(secret), secret);
    }
    checkTraces(out, "alice", "split-secret", fake.str("password"));
}

void tst_ClientStream::legacyWarnings()
{
    TESTBED_REQUIRE_NETNS();
    struct Case
    {
        const char *script;
        int allowPlain;
        bool ok;
        int cond;
    };
    const Case cases[] = {
        { "legacy", ClientStream::NoAllowPlain, true, -1 }, // digest needs no plain text
        { "legacy-plain", ClientStream::AllowPlain, true, -1 },
        { "legacy-plain", ClientStream::NoAllowPlain, false, ClientStream::NoMech },
    };
    for (const Case &c : cases) {
        StdoutCapture cap(StdoutCapture::Show);
        Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), c.script);
        l.cs->setAllowPlain(c.allowPlain);
        l.start();
        const bool done = waitFor([&] { return l.finished(); }, 10000);
        const QByteArray out = cap.text();
        QVERIFY2(done, c.script);
        QCOMPARE(l.warnings, (QList<int> { 0, 1 }));
        QCOMPARE(l.authed, c.ok);
        if (c.ok) {
            QVERIFY(l.cs->isLegacy());
            QVERIFY(l.events.contains("needAuthParams010"));
            QCOMPARE(l.cs->jid().full(), QStringLiteral("alice@%1/test").arg(c.script));
        } else {
            QCOMPARE(l.errorCode, int(ClientStream::ErrAuth));
            QCOMPARE(l.cs->errorCondition(), c.cond);
            QCOMPARE(l.authParams, 0);
        }
        checkTraces(out, "alice", c.script, fake.str("password"));
    }
}

// The client asks for compression only when told to; a server that offers it
// and then refuses ends the login as a security-layer error, not a hang.
void tst_ClientStream::compressionRefused()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), "compress-fail");
    l.cs->setCompress(true);
    l.start();
    QVERIFY(waitFor([&] { return l.finished(); }, 10000));
    QCOMPARE(l.errorCode, int(ClientStream::ErrSecurityLayer));

    // By default the same offer is passed over and the login goes on to SASL.
    Login plain(quint16(fake.port()), false, false, "alice", fake.str("password"), "compress-fail");
    plain.start();
    QVERIFY(waitFor([&] { return plain.finished(); }, 10000));
    QVERIFY(plain.authed);
    QVERIFY(!plain.outXml.join("").contains("<compress"));
}

void tst_ClientStream::writeOutsideActiveDropped()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), "ok");
    Stanza early = l.cs->createStanza(Stanza::Message, Jid("echo@ok"), "chat");
    l.cs->write(early); // idle: dropped without a report
    l.start();
    l.cs->write(early); // negotiating: dropped too
    QVERIFY(waitFor([&] { return l.finished(); }, 10000));
    QVERIFY(l.authed);
    QVERIFY(!l.outXml.join("").contains("<message"));
    QVERIFY(l.cs->read().isNull());

    Stanza m = l.cs->createStanza(Stanza::Message, Jid("echo@ok"), "chat");
    m.appendChild(m.createTextElement("jabber:client", "body", "one"));
    l.cs->write(m);
    QVERIFY(waitFor([&] { return !l.received.isEmpty(); }, 10000));
    QCOMPARE(
        l.received.at(0).element().firstChildElement("body").text(), QStringLiteral("echo: one"));

    // close while negotiating: reset at once, no signal
    Login n(quint16(fake.port()), false, false, "alice", fake.str("password"), "ok");
    n.start();
    QVERIFY(waitFor([&] { return n.inXml.size() > 0; }, 10000));
    const int seen = n.events.size();
    n.cs->close();
    QVERIFY(!n.cs->isActive());
    QTest::qWait(50);
    QCOMPARE(n.events.size(), seen);
}

// A server that keeps sending while the owner has not answered a warning:
// the bytes wait unparsed, and past what one element may hold the stream
// ends (before, 300 MiB of white space grew the process by 320 MB).
void tst_ClientStream::unreadBytesBounded()
{
    TESTBED_REQUIRE_NETNS();
    StdoutCapture cap(StdoutCapture::Drop); // the trace shows every byte received
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), "flood-features");
    l.holdWarnings = true;
    l.start();
    QVERIFY(waitFor([&] { return l.errorCode != -1; }, 20000));
    QCOMPARE(l.warnings, QList<int> { ClientStream::WarnNoTLS });
    QCOMPARE(l.errorCode, int(ClientStream::ErrParse));
    QVERIFY(!l.cs->isActive());
}

// The connector reports an error in the same turn as a stanza arrived (its
// byte stream failing right after the data): the reader gets the stanza
// first, as for a close or a stream error, and nothing after the error.
void tst_ClientStream::stanzaBeforeConnectorError()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), "ok");
    bool armed = false;
    // connected() comes after the secure stream took the byte stream, so this
    // slot runs after the stanza went up through it
    connect(l.cs.get(), &ClientStream::connected, &l, [&] {
        connect(l.conn.stream(), &ByteStream::readyRead, &l, [&] {
            if (armed) {
                armed = false;
                emit l.conn.error();
            }
        });
    });
    l.start();
    QVERIFY(waitFor([&] { return l.finished(); }, 10000));
    QVERIFY(l.authed);
    Stanza m = l.cs->createStanza(Stanza::Message, Jid("echo@ok"), "chat", "m1");
    m.appendChild(m.createTextElement("jabber:client", "body", QStringLiteral("ping")));
    armed = true;
    l.cs->write(m);
    QVERIFY(waitFor([&] { return l.errorCode != -1; }, 10000));
    QTest::qWait(20); // any late readyRead would show here
    QCOMPARE(l.events.mid(l.events.indexOf("authenticated")),
        (QList<QString> { "authenticated", "stanza", "error10" }));
    QCOMPARE(
        l.received.last().element().firstChildElement("body").text(), QStringLiteral("echo: ping"));
}

void tst_ClientStream::serverProof_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("condition"); // -1: any
    const int badServ = ClientStream::BadServ;
    QTest::newRow("digest: rspauth in a last challenge") << "digest"
                                                         << "simplesasl" << true << -1;
    QTest::newRow("digest: rspauth in success") << "digest-final"
                                                << "simplesasl" << true << -1;
    QTest::newRow("digest: success without data") << "digest-skip"
                                                  << "simplesasl" << false << badServ;
    QTest::newRow("digest: last challenge without rspauth") << "digest-noproof"
                                                            << "simplesasl" << false << badServ;
    QTest::newRow("digest: wrong rspauth in success") << "digest-badproof"
                                                      << "simplesasl" << false << badServ;
    QTest::newRow("plain: success is enough") << "ok"
                                              << "simplesasl" << true << -1;
    QTest::newRow("scram: signature in success") << "scram"
                                                 << "qca-cyrus-sasl" << true << -1;
    QTest::newRow("scram: success without data") << "scram-nodata"
                                                 << "qca-cyrus-sasl" << false << -1;
    QTest::newRow("scram: wrong signature") << "scram-badproof"
                                            << "qca-cyrus-sasl" << false << -1;
    QTest::newRow("plain cyrus: success is enough") << "ok"
                                                    << "qca-cyrus-sasl" << true << -1;
}

// A login ends only after the mechanism has verified the server: a server
// that does not know the password must not get past SASL, whatever it sends.
void tst_ClientStream::serverProof()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, script);
    QFETCH(QString, provider);
    QFETCH(bool, ok);
    QFETCH(int, condition);
    if (provider != QLatin1String("simplesasl") && !cyrusUsable())
        QSKIP("QCA's Cyrus provider is not usable in this build");
    preferSasl(provider);
    StdoutCapture cap(StdoutCapture::Show);
    Login l(quint16(fake.port()), false, false, "alice", fake.str("password"), script);
    l.start();
    const bool done = waitFor([&] { return l.finished(); }, 10000);
    const QByteArray out = cap.text();
    QVERIFY2(done, out.right(2000).constData());
    QVERIFY2(l.authed == ok, out.right(2000).constData());
    if (ok) {
        QCOMPARE(l.cs->jid().full(), QStringLiteral("alice@%1/test").arg(script));
        QCOMPARE(int(out.count("sasl authed!!")), 1);
        QVERIFY(out.indexOf("sasl authed!!") < out.indexOf("Done!"));
    } else {
        QVERIFY(!out.contains("sasl authed!!"));
        QCOMPARE(l.errorCode, int(ClientStream::ErrAuth));
        if (condition != -1)
            QCOMPARE(l.cs->errorCondition(), condition);
        QVERIFY(!l.cs->isActive());
        QVERIFY(!l.outXml.join("").contains("xmpp-bind"));
    }
    checkTraces(out, "alice", script, fake.str("password"));
}

void tst_ClientStream::directTlsWithoutHandler_data()
{
    QTest::addColumn<bool>("probe");
    QTest::newRow("fixed host with the SSL option") << false;
    QTest::newRow("probe answered on 5223") << true;
}

// A route that speaks TLS from the first byte needs a TLS handler; without one
// the login fails with the TLS error.
void tst_ClientStream::directTlsWithoutHandler()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, probe);
    testbed::Peer dns;
    Login l(5223, false, true, "alice", "alice-secret", probe ? "probe.test" : "localhost");
    if (probe) {
        dns.info = testbed::run({ "dns", "--resolv", "--host", "probe.test,127.0.0.1" });
        QVERIFY(dns.ok());
        l.conn.setOptHostPort(QString(), 0);
        l.conn.setOptSSL(false);
        l.conn.setOptProbe(true);
    }
    QSignalSpy connected(&l.conn, &XMPP::Connector::connected);
    StdoutCapture cap(StdoutCapture::Show);
    l.start();
    QVERIFY(waitFor([&] { return l.finished(); }));
    QCOMPARE(connected.count(), 1);
    QVERIFY(cap.text().contains("trying 127.0.0.1:5223"));
    QCOMPARE(l.errorCode, int(ClientStream::ErrTLS));
    QCOMPARE(l.cs->errorCondition(), int(ClientStream::TLSFail));
    QVERIFY(!l.cs->isActive());
    QVERIFY(l.outXml.isEmpty()); // not a byte in the clear
}

void tst_ClientStream::deleteInAnyOrder_data()
{
    // c: connector, t: QCA::TLS with its handler, s: the stream
    QTest::addColumn<QString>("order");
    for (const char *o : { "sct", "stc", "cst", "cts", "tsc", "tcs" })
        QTest::newRow(o) << QString::fromLatin1(o);
}

// An owner of the connector, the TLS handler and the stream may delete them in
// any order, while the stream is active over TLS.
void tst_ClientStream::deleteInAnyOrder()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, order);
    preferSasl("simplesasl");
    auto *conn = new XMPP::AdvancedConnector;
    conn->setOptHostPort(QStringLiteral("127.0.0.1"), 5222);
    auto *tls = new QCA::TLS;
    tls->setTrustedCertificates(QCA::systemStore());
    auto *handler = new XMPP::QCATLSHandler(tls);
    connect(handler, &XMPP::QCATLSHandler::tlsHandshaken, handler,
        [handler] { handler->continueAfterHandshake(); });
    auto *cs = new ClientStream(conn, handler);
    cs->setAllowPlain(ClientStream::AllowPlain);
    cs->setNoopTime(5); // keep-alives keep writing through every layer
    bool authed = false;
    connect(cs, &ClientStream::needAuthParams, cs, [cs](bool u, bool p, bool) {
        if (u)
            cs->setUsername(QStringLiteral("carol"));
        if (p)
            cs->setPassword(QStringLiteral("carol-secret"));
        cs->continueAfterParams();
    });
    connect(cs, &ClientStream::authenticated, cs, [&] { authed = true; });
    cs->connectToServer(Jid(QStringLiteral("carol@localhost/gone")));
    QVERIFY(waitFor([&] { return authed || !cs->isActive(); }));
    QVERIFY(authed);
    QTest::qWait(20);

    for (const QChar c : order) {
        if (c == 'c') {
            delete conn;
            conn = nullptr;
        } else if (c == 't') {
            delete tls;
            tls = nullptr;
        } else {
            delete cs;
            cs = nullptr;
        }
        QTest::qWait(30); // timers, deferred deletes and late reads run here
        if (cs) {
            QVERIFY(!cs->isActive()); // the connection went with its part
            cs->connectToServer(Jid(QStringLiteral("carol@localhost/again")));
            QTest::qWait(30);
            cs->close();
        }
    }
}

void tst_ClientStream::prosodyShutdown()
{
    TESTBED_REQUIRE_NETNS();
    preferSasl("simplesasl");
    StdoutCapture cap(StdoutCapture::Show);
    Login l(5222, true, false, "bob", "bob-secret");
    l.start("down");
    QVERIFY(waitFor([&] { return l.finished(); }));
    QVERIFY(l.authed);
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    QVERIFY(waitFor([&] { return l.errorCode != -1 || l.closed; }));
    checkTraces(cap.text(), "bob", "localhost", "bob-secret");
    QCOMPARE(l.errorCode, int(ClientStream::ErrStream));
    QCOMPARE(l.cs->errorCondition(), int(ClientStream::SystemShutdown));
}

QTEST_GUILESS_MAIN(tst_ClientStream)
#include "tst_clientstream.moc"
