/*
 * Plays a scripted XMPP server against the client's login code, with no socket. A Driver runs the
 * protocol until it needs something: more input, TLS, a SASL step or a password. The test checks
 * that need, compares what was sent, injects the server's next bytes and runs again; the order
 * matters, because an answer counts only in the step the protocol has reached. There are two login
 * paths, SASL followed by resource binding and the older jabber:iq:auth query, and several tests
 * break one of them at a chosen point. Drivers are built inside the tests, so no protocol state
 * passes between them.
 */
#include <QtTest>

#include "protocolfixture.h"

using namespace testproto;

namespace {

// The start tag in the form takeSent() reports it, not the bytes on the wire, which are checked
// through d.wire. It fits the account that Driver::start() uses by default.
const QString openV1 = QStringLiteral("open to=example.com version=1.0 xml:lang=en");

QString authPlain(const QByteArray &b64)
{
    return x(
        QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
            .arg(QString::fromLatin1(b64)));
}

// The resource res comes from the default login JID. The id bind_1 is what an answer has to
// repeat: bindFailures() shows that one with another id is passed over.
const QString bindIq = x(QStringLiteral("<iq xmlns='jabber:client' type='set' id='bind_1'><bind "
                                        "xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                        "<resource>res</resource></bind></iq>"));

// The server assigns the resource bound instead of the requested res, so a check of boundJid()
// passes only if the JID was taken from this answer.
const QByteArray bindResult
    = "<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<jid>user@example.com/bound</jid></bind></iq>";

// Brings a driver to the point where SASL is to start.
void toSaslStart(Driver &d)
{
    d.start();
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    d.inject(serverHead() + features(mechs + bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStart));
    QCOMPARE(d.p.features.saslMechanisms, QStringList({ "DIGEST-MD5", "PLAIN" }));
    // Drops the opening tag, so that the caller's next takeSent() holds only what SASL sends.
    d.takeSent();
}

// From SASL success on: restart, features, bind, ready.
void finishAfterSasl(Driver &d)
{
    // This run() only reports that a security layer may go up. The new stream header is written by
    // the next run(), so that it already passes through that layer.
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslLayer));
    d.takeSent();
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { openV1 });
    // A list with bind but no mechanisms leads to binding here. Before SASL the same list leads to
    // the legacy login, see noMechanismsFallsBackToLegacy().
    d.inject(serverHead() + features(bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { bindIq });
    d.inject(bindResult);
    d.run();
    QVERIFY(d.p.isReady());
    QCOMPARE(d.p.boundJid().full(), QStringLiteral("user@example.com/bound"));
}

} // namespace

// Qt Test runs the private slots in the order declared here, and fills the rows for a slot from
// the one with the same name plus _data. A test that is not declared as a slot does not run.
class tst_CoreProtocol : public QObject
{
    Q_OBJECT

private slots:
    void fullNegotiationWithRestarts();
    void tlsNotNegotiated_data();
    void tlsNotNegotiated();
    void digestMd5Steps();
    void successCarriesFinalData();
    void emptyInitialResponse();
    void saslFailure_data();
    void saslFailure();
    void unexpectedSaslAnswer();
    void startTlsFailure();
    void compressionFailure();
    void bindFailures_data();
    void bindFailures();
    void bindNotOffered();
    void legacyDigestLogin();
    void legacyDigestMatchesXep0078();
    void legacyPlain_data();
    void legacyPlain();
    void legacyFieldsMissing();
    void legacyAnswerFromOtherJidIgnored();
    void legacyLoginFailureCode();
    void noMechanismsFallsBackToLegacy();
    void legacyOnlySendsNoVersion();
    void readyDropsForeignAndDeliversStanzas();
    void elementsOfOtherNamespacesIgnoredDuringNegotiation();
    void parseError();
};

// STARTTLS, compression, SASL PLAIN and binding, each ending in a restart with
// new features; the bytes after <proceed/> are handed on exactly.
void tst_CoreProtocol::fullNegotiationWithRestarts()
{
    Driver d;
    d.start();
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.p.notifyFlags, int(BasicProtocol::NotifyReceive));
    QCOMPARE(d.takeSent(), QStringList { openV1 });
    QVERIFY(d.wire.startsWith("<?xml version=\"1.0\"?>\n<stream:stream"));
    QVERIFY(d.wire.endsWith(">\n"));
    // Kept byte for byte, because the restart after TLS must write the whole header anew, XML
    // declaration included.
    const QByteArray firstHeader = d.wire;

    // All layers are on offer at once, yet only <starttls/> goes out. One step is taken per
    // feature list: TLS before compression, compression before SASL.
    d.inject(serverHead() + features(starttls + zlib + mechs + bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QVERIFY(d.p.features.tlsOffered && d.p.features.tlsRequired);
    QVERIFY(d.p.features.compressionOffered && d.p.features.bindOffered);
    QCOMPARE(
        d.takeSent(), QStringList { x("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>") });

    // The length is given because the fourth byte is NUL, where a plain C string would end. The
    // last three bytes are <, > and /, which a parser reading too far would take for markup.
    const QByteArray tlsHello("\x16\x03\x01\x00\x05\x01\x02<>/", 10);
    d.inject("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + tlsHello);
    QCOMPARE(d.run(), int(BasicProtocol::NeedTls));
    QCOMPARE(d.p.leftover, tlsHello);

    d.wire.clear();
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.wire, firstHeader); // the same start tag again
    d.takeSent();
    d.inject(serverHead() + features(zlib + mechs + bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(),
        QStringList { x("<compress xmlns='http://jabber.org/protocol/compress'>"
                        "<method>zlib</method></compress>") });
    // xyz arrives in the same chunk as the closing tag. It already belongs to the compressed
    // stream, so it must come back in leftover and not reach the XML parser.
    d.inject("<compressed xmlns='http://jabber.org/protocol/compress'/>xyz");
    QCOMPARE(d.run(), int(BasicProtocol::NeedCompression));
    QCOMPARE(d.p.leftover, QByteArray("xyz"));

    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { openV1 });
    d.inject(serverHead() + features(mechs + bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStart));
    // PLAIN is an authorization id, NUL, user, NUL, password. With the id left empty that makes 1
    // + 4 + 1 + 6 = 12 bytes; without the length the leading NUL would end the data at once.
    const QByteArray plain("\0user\0secret", 12);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), plain);
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { authPlain(plain.toBase64()) });
    // the trace carries the element without its credentials
    QVERIFY(!d.trace.join(QLatin1Char('\n')).contains(QLatin1String(plain.toBase64())));

    // An empty <success/> leads straight to NeedSaslLayer. With data inside, a NeedSaslStep comes
    // first, see successCarriesFinalData().
    d.inject("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslLayer));
    QCOMPARE(d.events.last(), int(BasicProtocol::EventSaslSucceeded));
    QVERIFY(!d.p.saslSuccessHasData());
    // the stanza-free part of the login is over; what remains is shared
    d.needs.clear();
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { openV1 });
    d.inject(serverHead() + features(bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(), QStringList { bindIq });
    d.inject(bindResult);
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QVERIFY(d.events.contains(BasicProtocol::EventReady));
    QCOMPARE(d.p.boundJid().full(), QStringLiteral("user@example.com/bound"));
}

void tst_CoreProtocol::tlsNotNegotiated_data()
{
    QTest::addColumn<bool>("allowTls");
    QTest::addColumn<bool>("tlsActive");
    QTest::newRow("tls not allowed, though required") << false << false;
    QTest::newRow("tls from the first byte") << true << true;
}

// Two ways past STARTTLS with a server that offers it: the client may not use TLS, or TLS is
// already on. In both, SASL is the next step and no <starttls/> goes out.
void tst_CoreProtocol::tlsNotNegotiated()
{
    QFETCH(bool, allowTls);
    QFETCH(bool, tlsActive);
    Driver d;
    d.start(XMPP::Jid(QStringLiteral("user@example.com/res")), false, tlsActive);
    d.p.setAllowTls(allowTls);
    d.run();
    d.takeSent();
    d.inject(serverHead() + features(starttls + mechs + bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStart));
    QVERIFY(d.takeSent().isEmpty());
}

// The protocol only carries SASL data: it decodes the server's base64, asks for a step and encodes
// what setSaslNext() was given. The digest values here therefore need not fit any password.
void tst_CoreProtocol::digestMd5Steps()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("DIGEST-MD5"), QByteArray());
    d.run();
    QCOMPARE(d.takeSent(),
        QStringList {
            x("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='DIGEST-MD5'/>") });

    const QByteArray challenge = "realm=\"example.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\","
                                 "charset=utf-8,algorithm=md5-sess";
    d.inject("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + challenge.toBase64()
        + "</challenge>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStep));
    QCOMPARE(d.p.saslData(), challenge);
    const QByteArray response = "username=\"user\",realm=\"example.com\",nonce=\"OA6MG9tEQGm2hh\","
                                "response=d388dad90d4bbd760a152321f2143af7";
    d.p.setSaslNext(response);
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(),
        QStringList { x("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
            + QString::fromLatin1(response.toBase64()) + "</response>") });
    QVERIFY(!d.trace.join(QString()).contains(QLatin1String(response.toBase64())));

    // the rspauth challenge, answered with an empty response
    const QByteArray rspauth = "rspauth=ea40f60335c427b5527b84dbabcdfffd";
    // White space around the base64 must not change the decoded data.
    d.inject("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>\n" + rspauth.toBase64()
        + "\n</challenge>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStep));
    QCOMPARE(d.p.saslData(), rspauth);
    d.p.setSaslNext(QByteArray());
    d.run();
    QCOMPARE(
        d.takeSent(), QStringList { x("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>") });
    d.inject("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    finishAfterSasl(d);
}

// RFC 6120: the server's last data may come inside <success/>; SASL must get it
// (a SCRAM server signature) before the layer goes up.
void tst_CoreProtocol::successCarriesFinalData()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("SCRAM-SHA-1"), "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");
    d.run();
    d.inject("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        + QByteArray("r=fyko,s=QSXCR+Q6sek8bf92,i=4096").toBase64() + "</challenge>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStep));
    d.p.setSaslNext("c=biws,r=fyko,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=");
    d.run();
    const QByteArray verifier = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";
    d.inject(
        "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + verifier.toBase64() + "</success>");
    // The need is the same as for a challenge, so a caller tells the two apart by
    // saslSuccessHasData(). Nothing is sent in return: finishAfterSasl() calls run() with no
    // setSaslNext() before it and gets NeedSaslLayer.
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStep));
    QCOMPARE(d.events.last(), int(BasicProtocol::EventSaslSucceeded));
    QVERIFY(d.p.saslSuccessHasData());
    QCOMPARE(d.p.saslData(), verifier);
    finishAfterSasl(d);
}

void tst_CoreProtocol::emptyInitialResponse()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), QByteArray());
    d.run();
    QCOMPARE(d.takeSent(),
        QStringList { x("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'/>") });
}

void tst_CoreProtocol::saslFailure_data()
{
    QTest::addColumn<QByteArray>("inner");
    QTest::addColumn<int>("condition");
    // The position in this array is the expected condition number, from aborted = 0 to
    // temporary-auth-failure = 6. Reordering the names or putting one in the middle changes what
    // the rows expect.
    const char *names[] = { "aborted", "incorrect-encoding", "invalid-authzid", "invalid-mechanism",
        "mechanism-too-weak", "not-authorized", "temporary-auth-failure" };
    for (int n = 0; n < 7; ++n)
        QTest::newRow(names[n]) << "<" + QByteArray(names[n]) + "/>" << n;
    QTest::newRow("empty failure") << QByteArray() << -1;
    QTest::newRow("unknown condition") << QByteArray("<account-disabled/>") << -1;
    // The tag name is not enough: not-authorized gives 5 in the SASL namespace but -1 in urn:x.
    QTest::newRow("condition in another namespace")
        << QByteArray("<not-authorized xmlns='urn:x'/>") << -1;
    // The condition is taken from the first child only. Here <text/> stands ahead of it, so the
    // result is -1 and not 5.
    QTest::newRow("text only") << QByteArray("<text>bad</text><not-authorized/>") << -1;
}

void tst_CoreProtocol::saslFailure()
{
    QFETCH(QByteArray, inner);
    QFETCH(int, condition);
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), "x");
    d.run();
    d.inject("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + inner + "</failure>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventError));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorAuth));
    QCOMPARE(d.p.streamErrorCondition, condition);
}

void tst_CoreProtocol::unexpectedSaslAnswer()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), "x");
    d.run();
    // <abort/> is in the SASL namespace, but it is the client that sends it, so it cannot be an
    // answer. It ends the login with ErrorProtocol, where an early message would just be passed
    // over.
    d.inject("<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorProtocol));
}

void tst_CoreProtocol::startTlsFailure()
{
    Driver d;
    d.start();
    d.run();
    d.inject(serverHead() + features(starttls));
    d.run();
    d.inject("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorStartTls));
}

// A refused compression must end in a defined error, never in silence.
void tst_CoreProtocol::compressionFailure()
{
    Driver d;
    d.start();
    d.run();
    // Without starttls, compression is the first step. SASL is offered too but has not begun when
    // the refusal arrives.
    d.inject(serverHead() + features(zlib + mechs));
    d.run();
    d.inject("<failure xmlns='http://jabber.org/protocol/compress'><setup-failed/></failure>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventError));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorCompression));
}

void tst_CoreProtocol::bindFailures_data()
{
    // Compared for the ErrorBind rows alone; in the ErrorProtocol rows this column has no effect.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("errorKind");
    QTest::addColumn<int>("condition");
    // The second @ is not what makes this JID invalid, since tst_jid.cpp parses a@b@c with the
    // domain b@c. The refusal comes from the resource, and it ends the login although the server
    // answered with a result.
    QTest::newRow("invalid jid") << QByteArray(
        "<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        "<jid>a@b@c/\xe2\x80\x8f\xd8\xa7x</jid></bind></iq>")
                                 << int(BasicProtocol::ErrorProtocol) << -1;
    QTest::newRow("no bind element")
        << QByteArray("<iq type='result' id='bind_1'/>") << int(BasicProtocol::ErrorProtocol) << -1;
    // Two conditions have numbers of their own, conflict 2 and not-allowed 1. Another one, such as
    // resource-constraint below, gives -1 but is still ErrorBind.
    QTest::newRow("conflict") << QByteArray(
        "<iq type='error' id='bind_1'><error type='cancel'>"
        "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                              << int(BasicProtocol::ErrorBind) << 2;
    QTest::newRow("not-allowed") << QByteArray(
        "<iq type='error' id='bind_1'><error type='cancel'>"
        "<not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                                 << int(BasicProtocol::ErrorBind) << 1;
    QTest::newRow("other error") << QByteArray(
        "<iq type='error' id='bind_1'><error type='wait'>"
        "<resource-constraint xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                                 << int(BasicProtocol::ErrorBind) << -1;
}

void tst_CoreProtocol::bindFailures()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, errorKind);
    QFETCH(int, condition);
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), "x");
    d.run();
    d.inject("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslLayer));
    d.run();
    d.inject(serverHead() + features(bind));
    d.run();
    // an answer with another id is passed over
    d.inject("<iq type='result' id='other'/>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    d.inject(answer);
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, errorKind);
    if (errorKind == BasicProtocol::ErrorBind)
        QCOMPARE(d.p.streamErrorCondition, condition);
}

void tst_CoreProtocol::bindNotOffered()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), "x");
    d.run();
    d.inject("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    // The first run() reports NeedSaslLayer, the second restarts the stream and waits for
    // features.
    d.run();
    d.run();
    d.inject(serverHead() + features(QByteArray()));
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorProtocol));
}

// A pre-1.0 server: the auth_1 query goes out at once, without features.
void tst_CoreProtocol::legacyDigestLogin()
{
    Driver d;
    d.start(XMPP::Jid(QStringLiteral("bill@shakespeare.lit/globe")));
    d.run();
    d.takeSent();
    // The second argument is the stream id. It matters in this login, because the digest is the
    // SHA-1 of the id followed by the password.
    d.inject(serverHead(QByteArray(), "3EE948B0"));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QVERIFY(d.p.legacyMode);
    QCOMPARE(d.p.versionMajor, 0);
    QCOMPARE(d.takeSent(),
        QStringList { x("<iq xmlns='jabber:client' to='shakespeare.lit' type='get' id='auth_1'>"
                        "<query xmlns='jabber:iq:auth'><username>bill</username></query></iq>") });
    d.inject("<iq type='result' id='auth_1'><query "
             "xmlns='jabber:iq:auth'><username/><password/><digest/>"
             "<resource/></query></iq>");
    // The password is asked for only after the server has listed its fields, since that list
    // decides between digest and plain text. Both are on offer here, and the digest is chosen.
    QCOMPARE(d.run(), int(BasicProtocol::NeedPassword));
    d.p.setPassword(QStringLiteral("Calli0pe"));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.takeSent(),
        QStringList { x("<iq xmlns='jabber:client' to='shakespeare.lit' type='set' id='auth_2'>"
                        "<query xmlns='jabber:iq:auth'><username>bill</username>"
                        "<digest>48fc78be9ec8f86d8ce1c39c320c97c21d62334d</digest>"
                        "<resource>globe</resource></query></iq>") });
    const QString trace = d.trace.join(QLatin1Char('\n'));
    QVERIFY(!trace.contains(QLatin1String("48fc78be9ec8f86d8ce1c39c320c97c21d62334d")));
    QVERIFY(trace.contains(QLatin1String("<digest/>")));
    d.inject("<iq type='result' id='auth_2'/>");
    d.run();
    QVERIFY(d.events.contains(BasicProtocol::EventReady));
    QVERIFY(d.p.isReady());
}

// Tests the hash alone, with the id and password of legacyDigestLogin(). If both tests fail, look
// at the hash; if only the login fails, look at the exchange around it.
void tst_CoreProtocol::legacyDigestMatchesXep0078()
{
    QCOMPARE(CoreProtocol::legacyDigest(QStringLiteral("3EE948B0"), QStringLiteral("Calli0pe")),
        QStringLiteral("48fc78be9ec8f86d8ce1c39c320c97c21d62334d"));
}

void tst_CoreProtocol::legacyPlain_data()
{
    QTest::addColumn<bool>("allowPlain");
    QTest::newRow("plain refused") << false;
    QTest::newRow("plain allowed") << true;
}

void tst_CoreProtocol::legacyPlain()
{
    QFETCH(bool, allowPlain);
    Driver d;
    d.start();
    d.p.setAllowPlain(allowPlain);
    d.run();
    d.inject(serverHead(QByteArray()));
    d.run();
    d.takeSent();
    // There is no <digest/> in the list, so plain text is the only way in and allowPlain decides.
    d.inject("<iq type='result' id='auth_1'><query xmlns='jabber:iq:auth'><username/><password/>"
             "<resource/></query></iq>");
    if (!allowPlain) {
        // The refusal comes before NeedPassword, so nobody is asked for a password that cannot be
        // used. As takeSent() was emptied above, the empty list below means that no auth_2 went
        // out.
        QCOMPARE(d.run(), int(Driver::Stopped));
        QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorPlainRefused));
        QVERIFY(d.takeSent().isEmpty());
        return;
    }
    QCOMPARE(d.run(), int(BasicProtocol::NeedPassword));
    d.p.setPassword(QStringLiteral("s3cret"));
    d.run();
    QCOMPARE(d.takeSent(),
        QStringList { x("<iq xmlns='jabber:client' to='example.com' type='set' id='auth_2'>"
                        "<query xmlns='jabber:iq:auth'><username>user</username>"
                        "<password>s3cret</password><resource>res</resource></query></iq>") });
    QVERIFY(!d.trace.join(QString()).contains(QLatin1String("s3cret")));
}

void tst_CoreProtocol::legacyFieldsMissing()
{
    // The form needs a user name, a resource and one of password or digest. The three queries
    // lack, in turn, the resource, both password and digest, and the user name.
    for (const QByteArray &q : { QByteArray("<username/><password/>"),
             QByteArray("<username/><resource/>"), QByteArray("<password/><resource/>") }) {
        Driver d;
        d.start();
        d.run();
        d.inject(serverHead(QByteArray()));
        d.run();
        d.inject(
            "<iq type='result' id='auth_1'><query xmlns='jabber:iq:auth'>" + q + "</query></iq>");
        QCOMPARE(d.run(), int(Driver::Stopped));
        QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorProtocol));
    }
}

void tst_CoreProtocol::legacyAnswerFromOtherJidIgnored()
{
    Driver d;
    d.start();
    d.run();
    d.inject(serverHead(QByteArray()));
    d.run();
    // The id fits but the sender does not, so the answer is dropped and the query stays open for
    // the right one. An answer with no from is accepted as well, as in legacyDigestLogin().
    d.inject("<iq from='evil.example' type='result' id='auth_1'><query xmlns='jabber:iq:auth'>"
             "<username/><digest/><resource/></query></iq>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    d.inject("<iq from='example.com' type='result' id='auth_1'><query xmlns='jabber:iq:auth'>"
             "<username/><digest/><resource/></query></iq>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedPassword));
}

void tst_CoreProtocol::legacyLoginFailureCode()
{
    Driver d;
    d.start();
    d.run();
    d.inject(serverHead(QByteArray()));
    d.run();
    d.inject("<iq type='error' id='auth_1'><error code='401'>Unauthorized</error></iq>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorAuth));
    // Here the field holds the server's numeric code, while after a SASL failure it is an index
    // from 0 to 6 or -1. errorKind is ErrorAuth in both cases and does not tell them apart.
    QCOMPARE(d.p.streamErrorCondition, 401);
}

void tst_CoreProtocol::noMechanismsFallsBackToLegacy()
{
    Driver d;
    d.start();
    d.run();
    d.takeSent();
    d.inject(serverHead() + features(bind));
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QVERIFY(d.p.legacyMode);
    const QStringList sent = d.takeSent();
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent[0].contains(QLatin1String("auth_1")));
}

void tst_CoreProtocol::legacyOnlySendsNoVersion()
{
    Driver d;
    // The second argument asks for the legacy login alone. The header then has no version
    // attribute, which tells a server that the client does not expect features.
    d.start(XMPP::Jid(QStringLiteral("user@example.com/res")), true);
    d.run();
    QCOMPARE(d.takeSent(), QStringList { "open to=example.com xml:lang=en" });
    d.inject(serverHead()); // even a 1.0 server gets the legacy login
    d.run();
    QVERIFY(d.p.legacyMode);
}

void tst_CoreProtocol::readyDropsForeignAndDeliversStanzas()
{
    Driver d;
    toSaslStart(d);
    d.p.setSaslFirst(QStringLiteral("PLAIN"), "x");
    d.run();
    d.inject("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    finishAfterSasl(d);
    // The first element has a stanza's tag name in a foreign namespace, so the name alone does not
    // make a stanza. The message has no xmlns and takes jabber:client from the stream header,
    // hence the attribute in the expected text.
    d.inject("<iq xmlns='urn:other' type='get' id='1'/><r xmlns='urn:xmpp:sm:3'/>"
             "<message from='a@b/c'><body>hi</body></message>");
    QCOMPARE(d.run(), int(BasicProtocol::NeedWait));
    QCOMPARE(d.stanzas,
        QStringList { x("<message xmlns='jabber:client' from='a@b/c'><body>hi</body></message>") });
    // stanzas are marked for the client's own trace
    for (const auto &i : d.p.transferItems)
        QVERIFY(i.isSent || i.isText || i.isExternal);
}

void tst_CoreProtocol::elementsOfOtherNamespacesIgnoredDuringNegotiation()
{
    Driver d;
    d.start();
    d.run();
    // This message is in the stream's own namespace but comes before the features. It is neither
    // delivered nor an error, and the negotiation goes on with the features behind it in the same
    // chunk.
    d.inject(serverHead() + "<message><body>early</body></message>" + features(mechs));
    QCOMPARE(d.run(), int(BasicProtocol::NeedSaslStart));
    QVERIFY(d.stanzas.isEmpty());
}

void tst_CoreProtocol::parseError()
{
    Driver d;
    d.start();
    d.run();
    // </b> closes <a>, so this is not well-formed XML. That has its own error kind, apart from
    // ErrorProtocol for sound XML with the wrong content.
    d.inject(serverHead() + "<features><a></b>");
    QCOMPARE(d.run(), int(Driver::Stopped));
    QCOMPARE(d.p.eventKind, int(BasicProtocol::EventError));
    QCOMPARE(d.p.errorKind, int(BasicProtocol::ErrorParse));
}

// A QCoreApplication is enough, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_CoreProtocol)
#include "tst_coreprotocol.moc"
