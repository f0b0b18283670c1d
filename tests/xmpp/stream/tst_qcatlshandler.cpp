/*
 * Drives QCATLSHandler as a TLS client against live peers on local ports: one per test
 * certificate, a plain-text sender and a Prosody server. initTestCase puts the test CA into the
 * bundle behind the system store before it starts them, and cleanupTestCase stops them. In the
 * certificate and error cases a Client connects a socket, stacks the TLS layer on it and counts
 * what comes back. The hand-shake then pauses until continueAfterHandshake is called, which is
 * where a test judges the peer's identity. The Prosody case builds the same stack by hand over a
 * connector.
 */
#include <QtCrypto>
#include <QtTest>

#include "bsocket.h"
#include "connector.h"
#include "qcatlshandler.h"
#include "quietprovider.h"
#include "securestream.h"
#include "testbed.h"

using XMPP::QCATLSHandler;

namespace {

// One TLS client the way the account builds it: a fresh QCA::TLS trusting the
// system store, a handler over it, and the security layer stack over a socket.
struct Client
{
    Client(int port, const QString &host, bool xmppCheck = false)
        : tls(new QCA::TLS)
        , handler(new QCATLSHandler(tls))
    {
        tls->setTrustedCertificates(QCA::systemStore());
        handler->setXMPPCertCheck(xmppCheck);
        QObject::connect(handler, &QCATLSHandler::tlsHandshaken, handler, [this] { ++handshakes; });
        // The stack is built only once the socket is connected, so ss is null until then. A test
        // has to wait for a hand-shake or an error before it touches ss.
        QObject::connect(&sock, &BSocket::connected, &sock, [this, host] {
            ss.reset(new SecureStream(&sock));
            QObject::connect(
                ss.get(), &SecureStream::tlsHandshaken, ss.get(), [this] { ++established; });
            QObject::connect(
                ss.get(), &ByteStream::error, ss.get(), [this](int e) { errors << e; });
            QObject::connect(
                ss.get(), &ByteStream::readyRead, ss.get(), [this] { received += ss->read(); });
            QObject::connect(
                ss.get(), &ByteStream::bytesWritten, ss.get(), [this](int n) { written += n; });
            // Comes last because it brings in the TLS layer: the slots above are already in place
            // for whatever the stack reports from here on.
            ss->addTLSHandlerLayer(handler, host);
        });
        sock.connectToHost("127.0.0.1", quint16(port));
    }
    ~Client()
    {
        // The stack uses the handler, so it must go before tls is deleted. Leaving ss to the
        // member destructors would be too late, as they run after this body.
        ss.reset();
        delete tls; // takes the handler with it
    }

    // What Account::tls_handshaken does: go on only for a valid identity.
    bool accountCheck()
    {
        if (tls->peerIdentityResult() != QCA::TLS::Valid)
            return false;
        handler->continueAfterHandshake();
        return true;
    }

    // Declared before handler, and so initialised first: the constructor passes tls on to the new
    // handler.
    QCA::TLS *tls;
    QCATLSHandler *handler;
    BSocket sock;
    std::unique_ptr<SecureStream> ss;
    // handshakes counts the pauses for the identity check, established the reports from the stack
    // after the owner has continued, and written the plain bytes reported as sent.
    int handshakes = 0, established = 0, written = 0;
    QList<int> errors;
    QByteArray received;
};

} // namespace

class tst_QCATLSHandler : public QObject
{
    Q_OBJECT
    QCA::Initializer qcaInit { QCA::Practical, 64 };
    // Paths of the test certificates by name. A server's key is stored under the same name with
    // "_key" added, as in "expired" and "expired_key".
    QJsonObject certs;
    QMap<QString, int> ports;
    QList<QJsonObject> peers;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void systemStoreHoldsTestCA();
    void certificates_data();
    void certificates();
    void plainTextPeer();
    void continueOnlyOnce();
    void xmppAddressCheck_data();
    void xmppAddressCheck();
    void prosody_data();
    void prosody();
};

void tst_QCATLSHandler::initTestCase()
{
    TESTBED_REQUIRE_NETNS();
    quietprovider::install();
    QVERIFY(QCA::isSupported("tls"));
    certs = testbed::run({ "certs" });
    QVERIFY(certs.contains("ca"));
    QVERIFY(testbed::run({ "certs", "install", certs.value("ca").toString() }).contains("bundle"));
    for (const char *name : { "localhost", "other", "expired", "untrusted", "xmpp" }) {
        const QJsonObject p = testbed::run({ "tls", certs.value(name).toString(),
            certs.value(QString(name) + "_key").toString() });
        QVERIFY2(p.contains("pid"), name);
        // Recorded as soon as it runs, so that cleanupTestCase can still stop it when a later peer
        // fails to start.
        peers << p;
        ports[name] = p.value("port").toInt();
    }
    const QJsonObject plain = testbed::run({ "echo", "send", "--bytes", "2000" });
    QVERIFY(plain.contains("pid"));
    peers << plain;
    ports["plain"] = plain.value("port").toInt();
    // These two ports are fixed and not entered in ports; prosody() repeats them as literals, so
    // change both places together.
    const QJsonObject prosody
        = testbed::run({ "prosody", "--port", "5322", "--tls-port", "5323", "--trust" });
    QVERIFY(prosody.contains("pid"));
    peers << prosody;
}

void tst_QCATLSHandler::cleanupTestCase()
{
    for (const QJsonObject &p : qAsConst(peers))
        testbed::stop(p);
}

// The bind-mounted bundle is what QCA reads: a wrong path would make every
// certificate case below fail for the wrong reason.
void tst_QCATLSHandler::systemStoreHoldsTestCA()
{
    QCA::ConvertResult r;
    const QCA::Certificate ca = QCA::Certificate::fromPEMFile(certs.value("ca").toString(), &r);
    QCOMPARE(r, QCA::ConvertGood);
    QVERIFY(QCA::systemStore().certificates().contains(ca));
    // This CA must stay out of the store, or the "untrusted CA" row would find a valid chain.
    const QCA::Certificate untrusted
        = QCA::Certificate::fromPEMFile(certs.value("untrusted_ca").toString(), &r);
    QVERIFY(!QCA::systemStore().certificates().contains(untrusted));
}

void tst_QCATLSHandler::certificates_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("identity");
    QTest::addColumn<int>("validity");

    QTest::newRow("valid") << "localhost" << int(QCA::TLS::Valid) << int(QCA::ValidityGood);
    // The chain itself is good here and only the name differs, so validity stays ValidityGood
    // while the identity result fails.
    QTest::newRow("host mismatch")
        << "other" << int(QCA::TLS::HostMismatch) << int(QCA::ValidityGood);
    QTest::newRow("expired") << "expired" << int(QCA::TLS::InvalidCertificate)
                             << int(QCA::ErrorExpired);
    // A validity of -1 means that the exact error is left open: certificates() then accepts any
    // code but ValidityGood.
    QTest::newRow("untrusted CA") << "untrusted" << int(QCA::TLS::InvalidCertificate) << -1;
}

void tst_QCATLSHandler::certificates()
{
    QFETCH(QString, peer);
    QFETCH(int, identity);
    QFETCH(int, validity);

    Client c(ports.value(peer), "localhost");
    QTRY_COMPARE_WITH_TIMEOUT(c.handshakes, 1, 10000);
    QCOMPARE(int(c.tls->peerIdentityResult()), identity);
    if (validity != -1)
        QCOMPARE(int(c.tls->peerCertificateValidity()), validity);
    else
        QVERIFY(c.tls->peerCertificateValidity() != QCA::ValidityGood);
    QVERIFY(!c.tls->peerCertificateChain().isEmpty());

    // Paused: the stack does not report TLS until the owner continues, so the
    // client stream would send nothing.
    QTest::qWait(200);
    QCOMPARE(c.established, 0);
    QVERIFY(c.errors.isEmpty());

    const bool ok = c.accountCheck();
    // Only the "valid" row goes on from here. The other three check that a refused peer stays
    // unestablished and then return.
    QCOMPARE(ok, identity == QCA::TLS::Valid);
    if (!ok) {
        QTest::qWait(100);
        QCOMPARE(c.established, 0);
        return;
    }
    QTRY_COMPARE(c.established, 1);
    // Plain bytes are counted, not record sizes; a one-byte write is the
    // case where the provider's own count (one less) would say nothing.
    c.ss->write("hello tls\n");
    // The peer sends a line back reversed, so the right answer proves that the text was decrypted
    // at both ends.
    QTRY_COMPARE_WITH_TIMEOUT(c.received, QByteArray("slt olleh\n"), 10000);
    QTRY_COMPARE(c.written, 10);
    // The lone "a" gets no answer until "b\n" completes the line, which returns as "ba\n". The
    // count grows by 1 and 2, from 10 to 13.
    c.ss->write("a");
    c.ss->write("b\n");
    QTRY_COMPARE(c.received, QByteArray("slt olleh\nba\n"));
    QTRY_COMPARE(c.written, 13);
    QCOMPARE(c.ss->bytesToWrite(), 0);
}

// A peer that does not speak TLS must end in one ErrTLS from the stack, with no hand-shake
// reported and the cause kept in tlsError().
void tst_QCATLSHandler::plainTextPeer()
{
    Client c(ports.value("plain"), "localhost");
    QTRY_COMPARE_WITH_TIMEOUT(c.errors.size(), 1, 10000);
    QCOMPARE(c.errors.at(0), int(SecureStream::ErrTLS));
    QCOMPARE(c.handshakes, 0);
    QCOMPARE(c.received, QByteArray()); // the peer's plain bytes never reach the reader
    QVERIFY(c.handler->tlsError() != -1);
    QCOMPARE(c.handler->tlsError(), int(c.tls->errorCode()));
    // tlsError() is -1 when there is no error; a handler that is reset and started again must not
    // carry the old code over.
    c.handler->reset();
    c.handler->startClient("localhost");
    QCOMPARE(c.handler->tlsError(), -1);
}

// success may be emitted once per hand-shake, however often the owner continues, because a second
// one would report the same session as established again.
void tst_QCATLSHandler::continueOnlyOnce()
{
    Client c(ports.value("localhost"), "localhost");
    QSignalSpy success(c.handler, &XMPP::TLSHandler::success);
    c.handler->continueAfterHandshake(); // before the hand-shake: nothing
    QCOMPARE(success.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(c.handshakes, 1, 10000);
    c.handler->continueAfterHandshake();
    c.handler->continueAfterHandshake();
    QCOMPARE(success.count(), 1);
    QTRY_COMPARE(c.established, 1);
}

void tst_QCATLSHandler::xmppAddressCheck_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("matches");

    QTest::newRow("xmppAddr entry, check on") << "xmpp" << true << true;
    // The same certificate as the row above: its address entry counts as a match only when the
    // check is switched on.
    QTest::newRow("xmppAddr entry, check off") << "xmpp" << false << false;
    QTest::newRow("DNS name, check on") << "localhost" << true << true;
    QTest::newRow("other name, check on") << "other" << true << false;
}

void tst_QCATLSHandler::xmppAddressCheck()
{
    QFETCH(QString, peer);
    QFETCH(bool, check);
    QFETCH(bool, matches);

    Client c(ports.value(peer), "localhost", check);
    QTRY_COMPARE_WITH_TIMEOUT(c.handshakes, 1, 10000);
    // With the check on, the two results are separate. For "other" the identity is Valid but
    // certMatchesHostname() is false, so an owner that uses this check must ask for both.
    QCOMPARE(c.handler->certMatchesHostname(), matches);
    if (check) // QCA was given no host name, so only the chain counted
        QCOMPARE(c.tls->peerIdentityResult(), QCA::TLS::Valid);
}

void tst_QCATLSHandler::prosody_data()
{
    QTest::addColumn<bool>("direct");
    QTest::newRow("TLS from the first byte") << true;
    QTest::newRow("STARTTLS") << false;
}

// A real XMPP server, reached through the connector: the hand-shake pauses,
// the account's check passes against the system store, and the XMPP stream
// runs inside the TLS session.
void tst_QCATLSHandler::prosody()
{
    QFETCH(bool, direct);
    const QByteArray header = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                              "xmlns:stream='http://etherx.jabber.org/streams' to='localhost' "
                              "version='1.0'>";

    XMPP::AdvancedConnector conn;
    conn.setOptHostPort("localhost", quint16(direct ? 5323 : 5322));
    conn.setOptSSL(direct);
    QSignalSpy connected(&conn, &XMPP::Connector::connected);
    conn.connectToServer("localhost");
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
    QCOMPARE(conn.useSSL(), direct);

    auto *tls = new QCA::TLS;
    // Declared before ss, so it is destroyed after it: the stack is gone before tls and its
    // handler are deleted.
    std::unique_ptr<QCA::TLS> owner(tls);
    auto *handler = new QCATLSHandler(tls);
    tls->setTrustedCertificates(QCA::systemStore());
    int established = 0;
    QByteArray in;
    SecureStream ss(conn.stream());
    connect(&ss, &SecureStream::tlsHandshaken, this, [&] { ++established; });
    connect(&ss, &ByteStream::readyRead, this, [&] { in += ss.read(); });
    connect(handler, &QCATLSHandler::tlsHandshaken, this, [&] {
        if (tls->peerIdentityResult() == QCA::TLS::Valid)
            handler->continueAfterHandshake();
    });

    if (!direct) {
        ss.write(header);
        QTRY_VERIFY_WITH_TIMEOUT(in.contains("</stream:features>"), 10000);
        QVERIFY(in.contains("urn:ietf:params:xml:ns:xmpp-tls"));
        // Emptied so that the later wait for the features cannot be met by the ones received in
        // plain text.
        in.clear();
        ss.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        QTRY_VERIFY_WITH_TIMEOUT(in.contains("<proceed"), 10000);
        in.clear();
    }
    // With direct TLS this is the first thing done on the connection; with STARTTLS it must wait
    // for the server's proceed, since the bytes before that are plain.
    ss.addTLSHandlerLayer(handler, "localhost");
    QTRY_COMPARE_WITH_TIMEOUT(established, 1, 10000);
    // The stream starts afresh inside TLS, so the header is sent again even when it already went
    // out in plain text.
    ss.write(header);
    QTRY_VERIFY_WITH_TIMEOUT(in.contains("</stream:features>"), 10000);
    QVERIFY(in.contains("<stream:stream"));
    QVERIFY(in.contains("urn:ietf:params:xml:ns:xmpp-sasl"));
    conn.done();
}

QTEST_GUILESS_MAIN(tst_QCATLSHandler)
#include "tst_qcatlshandler.moc"
