/*
 * Checks a SASL provider registered with QCA, together with the property list and digest response
 * classes it is tested against. The parser, writer and RFC cases call those classes directly,
 * while the login cases run a client through Session, which records the provider's signals as
 * flags and a growing list of steps. A test plays the server: it waits for a step, hands over the
 * next message with putStep() and waits again for success or failure. initTestCase() has to run
 * first, because the sessions find the provider by the name it registers.
 */
#include <QtCrypto>
#include <QtTest>

#include "simplesasl.h"

using XMPP::DIGESTMD5Response;
using XMPP::PropList;

namespace {
// Mixes quoted and bare values. The RFC example and the first parser row share it, so a change
// here affects both.
const QByteArray RfcChallenge = "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                                "qop=\"auth\",algorithm=md5-sess,charset=utf-8";

// Drives one QCA::SASL client and records what it reports.
struct Session
{
    // Connects every handler before startClient(), so no signal is missed even if the provider
    // answers at once. The lambdas capture this but use sasl as their context object, so the
    // connections end with it.
    explicit Session(const QString &provider, QCA::SASL::AuthFlags flags, const QStringList &mechs,
        const QString &host = "example.com", const QString &authz = QString())
        : sasl(nullptr, provider)
        , authzid(authz)
    {
        // The data is stored even when empty, so a started client has one step whatever its
        // mechanism: DIGEST-MD5 leaves an empty entry at index 0, PLAIN its whole message.
        QObject::connect(
            &sasl, &QCA::SASL::clientStarted, &sasl, [this](bool init, const QByteArray &data) {
                started = true;
                clientInit = init;
                steps << data;
            });
        QObject::connect(
            &sasl, &QCA::SASL::nextStep, &sasl, [this](const QByteArray &data) { steps << data; });
        // Supplies the user name and password only if asked for, but the authorisation identity
        // whenever the test gave one. The exchange stays suspended until continueAfterParams().
        QObject::connect(&sasl, &QCA::SASL::needParams, &sasl, [this](const QCA::SASL::Params &p) {
            ++paramRequests;
            if (p.needUsername())
                sasl.setUsername(user);
            if (p.needPassword())
                sasl.setPassword(QCA::SecureArray(password.toUtf8()));
            if (!authzid.isEmpty())
                sasl.setAuthzid(authzid);
            sasl.continueAfterParams();
        });
        QObject::connect(&sasl, &QCA::SASL::authenticated, &sasl, [this] { authenticated = true; });
        QObject::connect(&sasl, &QCA::SASL::error, &sasl, [this] { failed = true; });
        // The constraints decide which mechanisms are acceptable, so they are set before the
        // client starts choosing.
        sasl.setConstraints(flags);
        // AllowClientSendFirst lets PLAIN put its message into the first step instead of waiting
        // for a challenge.
        sasl.startClient("xmpp", host, mechs, QCA::SASL::AllowClientSendFirst);
    }

    // Here n is the total since the start, not the number of further steps: after the first
    // putStep() a test waits for 2. The loop runs the event loop in slices of 5 ms and stops early
    // on failure or authentication, since waiting longer would only delay the verdict.
    bool waitSteps(int n)
    {
        QElapsedTimer t;
        t.start();
        while (steps.size() < n && !failed && !authenticated && t.elapsed() < 5000)
            QTest::qWait(5);
        return steps.size() >= n;
    }

    QCA::SASL sasl;
    QString authzid;
    QString user = "juliet";
    // Six characters but seven bytes in UTF-8, because the accented letter takes two. A conversion
    // to another encoding would change both the PLAIN message and the digest.
    QString password = QString::fromUtf8("s3cr\u00e9t");
    bool started = false, clientInit = false, authenticated = false, failed = false;
    // Counts the needParams signals, which lets digestLogin() check that the credentials are
    // requested once.
    int paramRequests = 0;
    QList<QByteArray> steps;
};

} // namespace

class tst_SimpleSASL : public QObject
{
    Q_OBJECT
    QCA::Initializer qcaInit { QCA::Practical, 64 };

private slots:
    void initTestCase();
    void rfc2831Example();
    void parser_data();
    void parser();
    void writer();
    void mechanismChoice_data();
    void mechanismChoice();
    void digestLogin_data();
    void digestLogin();
    void digestCnonceIsRandom();
    void digestBadChallenge();
    void plainLogin();
    void plainThenChallenge();
    void securityLayerPassesThrough();
    void cyrusProviderStarts();
};

// Qt Test runs this before the other test functions. The MD5 check makes a missing hash show up
// here and not as a puzzling failure in the digest tests.
void tst_SimpleSASL::initTestCase()
{
    QVERIFY(QCA::insertProvider(new XMPP::QCASimpleSASL, 0));
    QVERIFY(QCA::isSupported("sasl", "simplesasl"));
    QVERIFY(QCA::isSupported("md5"));
}

// With a fixed cnonce the result is reproducible, so the whole reply can be compared, including
// field order and which values are quoted. The realm argument is empty, and the realm used comes
// from the challenge.
void tst_SimpleSASL::rfc2831Example()
{
    // RFC 2831, section 4: the IMAP example with its fixed cnonce.
    const DIGESTMD5Response r(RfcChallenge, "imap", "elwood.innosoft.com", QString(), QString(),
        "chris", QCA::SecureArray(QByteArray("secret")), "OA6MHXh6VqTrRk");
    QVERIFY(r.isValid());
    QCOMPARE(r.usedRealm(), QString("elwood.innosoft.com"));
    // The server's proof differs from the client's own response value below, so a server that
    // echoes the response back does not pass.
    QCOMPARE(r.expectedRspauth(), QByteArray("ea40f60335c427b5527b84dbabcdfffd"));
    QCOMPARE(r.value(),
        QByteArray("username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                   "cnonce=\"OA6MHXh6VqTrRk\",nc=00000001,"
                   "digest-uri=\"imap/elwood.innosoft.com\",qop=auth,"
                   "response=d388dad90d4bbd760a152321f2143af7,charset=utf-8"));

    // an authorisation identity goes into A1 and the reply
    const DIGESTMD5Response z(RfcChallenge, "imap", "elwood.innosoft.com", QString(), "admin",
        "chris", QCA::SecureArray(QByteArray("secret")), "OA6MHXh6VqTrRk");
    QVERIFY(z.value().endsWith(",charset=utf-8,authzid=\"admin\""));
    // The response value must change as well: an identity merely appended to the reply would not
    // be covered by the digest.
    QVERIFY(!z.value().contains("d388dad90d4bbd760a152321f2143af7"));
}

// A row with ok set to false leaves pairs empty, because parser() returns before comparing them.
// Acceptance depends on nonce and algorithm each occurring exactly once.
void tst_SimpleSASL::parser_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("pairs"); // var=val;... as parsed

    QTest::newRow("rfc challenge") << RfcChallenge << true
                                   << QByteArray("realm=elwood.innosoft.com;nonce=OA6MG9tEQGm2hh;"
                                                 "qop=auth;algorithm=md5-sess;charset=utf-8");
    // A list value becomes one entry per item under the same name, so qop appears twice in the
    // result.
    QTest::newRow("qop list splits")
        << QByteArray("nonce=\"n\",qop=\"auth,auth-int\",algorithm=md5-sess") << true
        << QByteArray("nonce=n;qop=auth;qop=auth-int;algorithm=md5-sess");
    QTest::newRow("cipher list with tabs")
        << QByteArray("nonce=n,\tcipher=\"des\t3des rc4\",algorithm=x") << true
        << QByteArray("nonce=n;cipher=des;cipher=3des;cipher=rc4;algorithm=x");
    QTest::newRow("spaces between pairs") << QByteArray("  nonce=abc ,  algorithm=md5-sess") << true
                                          << QByteArray("nonce=abc;algorithm=md5-sess");
    // Splitting depends on the name: the comma inside a quoted realm is kept, unlike the one in
    // qop.
    QTest::newRow("quoted value keeps comma and equals")
        << QByteArray("realm=\"a,b=c\",nonce=n,algorithm=x") << true
        << QByteArray("realm=a,b=c;nonce=n;algorithm=x");
    // Presence is what counts, not content, so an empty nonce and an empty algorithm are both
    // accepted.
    QTest::newRow("empty values") << QByteArray("nonce=,algorithm=\"\"") << true
                                  << QByteArray("nonce=;algorithm=");
    QTest::newRow("two nonces") << QByteArray("nonce=a,nonce=b,algorithm=x") << false
                                << QByteArray();
    QTest::newRow("no algorithm") << QByteArray("nonce=a,qop=auth") << false << QByteArray();
    QTest::newRow("no nonce") << QByteArray("algorithm=x") << false << QByteArray();
    QTest::newRow("two algorithms")
        << QByteArray("nonce=a,algorithm=x,algorithm=y") << false << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("no equals") << QByteArray("nonce") << false << QByteArray();
    // In this row and the next the damage comes before algorithm is read, so the list lacks a
    // required entry and is refused.
    QTest::newRow("unterminated quote stops before algorithm")
        << QByteArray("nonce=\"abc,algorithm=x") << false << QByteArray();
    QTest::newRow("garbage after quoted value stops parsing")
        << QByteArray("nonce=\"a\"x,algorithm=y") << false << QByteArray();
    QTest::newRow("trailing comma")
        << QByteArray("nonce=a,algorithm=x,") << true << QByteArray("nonce=a;algorithm=x");
    QTest::newRow("only separators") << QByteArray(",,, \t") << false << QByteArray();
    QTest::newRow("equals at end")
        << QByteArray("nonce=a,algorithm=") << true << QByteArray("nonce=a;algorithm=");
    QTest::newRow("binary bytes") << QByteArray("nonce=\xff\x00\x01,algorithm=x", 20) << true
                                  << QByteArray("nonce=\xff\x00\x01;algorithm=x", 20);
}

void tst_SimpleSASL::parser()
{
    QFETCH(QByteArray, in);
    QFETCH(bool, ok);
    QFETCH(QByteArray, pairs);

    PropList list;
    // The earlier entry shows both outcomes: it must survive a failed parse and be gone after a
    // successful one, as pairs never contains it.
    list.set("old", "content");
    QCOMPARE(list.fromString(in), ok);
    if (!ok) {
        QCOMPARE(list.size(), 1); // a failed parse leaves the list alone
        QCOMPARE(list.get("old"), QByteArray("content"));
        return;
    }
    // Rebuilds the text in list order, so the comparison also catches entries that are reordered
    // or dropped.
    QByteArrayList got;
    for (const XMPP::Prop &p : list)
        got << p.var + '=' + p.val;
    QCOMPARE(got.join(';'), pairs);
}

// Output follows insertion order, and quoting depends on the name: username and authzid are
// quoted, nc and qop are not.
void tst_SimpleSASL::writer()
{
    PropList l;
    l.set("username", "u");
    l.set("nc", "00000001");
    l.set("authzid", "a");
    l.set("qop", "auth");
    l.set("qop", "auth-int"); // set() appends, never replaces
    QCOMPARE(
        l.toString(), QByteArray("username=\"u\",nc=00000001,authzid=\"a\",qop=auth,qop=auth-int"));
    // With several entries of one name get() returns the first, here "auth" and not "auth-int".
    // Code that must refuse duplicates therefore needs varCount().
    QCOMPARE(l.get("qop"), QByteArray("auth"));
    QCOMPARE(l.varCount("qop"), 2);
    // A missing name reads the same as an entry with an empty value, so get() alone cannot tell
    // them apart.
    QCOMPARE(l.get("missing"), QByteArray());
}

// An empty chosen means the start must fail. The warnings are those the provider has to print in
// that case.
void tst_SimpleSASL::mechanismChoice_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("warnings");

    // Stored as an int because a value streamed into a row must have the type of its column.
    const int plain = QCA::SASL::AllowPlain;
    // The server's order does not matter: DIGEST-MD5 wins although PLAIN is listed first and
    // allowed.
    QTest::newRow("digest after plain, plain allowed")
        << QStringList { "PLAIN", "DIGEST-MD5" } << plain << "DIGEST-MD5" << QStringList();
    QTest::newRow("digest after plain, plain refused")
        << QStringList { "PLAIN", "DIGEST-MD5" } << 0 << "DIGEST-MD5" << QStringList();
    QTest::newRow("plain alone, allowed")
        << QStringList { "SCRAM-SHA-1", "PLAIN" } << plain << "PLAIN" << QStringList();
    QTest::newRow("plain alone, refused") << QStringList { "PLAIN" } << 0 << QString()
                                          << QStringList { "simplesasl: No mechanism available" };
    // Refused even though DIGEST-MD5 is offered and digestLogin() shows the server being verified:
    // the provider does not claim this capability.
    QTest::newRow("mutual auth required")
        << QStringList { "DIGEST-MD5" } << int(QCA::SASL::RequireMutualAuth) << QString()
        << QStringList { "simplesasl: Not enough capabilities" };
    // Both warnings are expected, so the missing capability does not end the checks before the
    // mechanisms are looked at.
    QTest::newRow("forward secrecy required and nothing usable")
        << QStringList { "SCRAM-SHA-1" } << int(QCA::SASL::RequireForwardSecrecy) << QString()
        << QStringList { "simplesasl: Not enough capabilities",
               "simplesasl: No mechanism available" };
    QTest::newRow("names compared exactly") << QStringList { "digest-md5",
        "plain" } << plain << QString() << QStringList { "simplesasl: No mechanism available" };
}

void tst_SimpleSASL::mechanismChoice()
{
    QFETCH(QStringList, offered);
    QFETCH(int, flags);
    QFETCH(QString, chosen);
    QFETCH(QStringList, warnings);

    // Registered before the Session exists, since its constructor already starts the client. An
    // expected warning that never arrives fails the test.
    for (const QString &w : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(w));
    Session s("simplesasl", QCA::SASL::AuthFlags(flags), offered);
    QTRY_VERIFY(s.started || s.failed);
    if (chosen.isEmpty()) {
        QVERIFY(s.failed);
        // Unmet requirements and an unusable mechanism list are reported under the same condition.
        QCOMPARE(s.sasl.authCondition(), QCA::SASL::NoMechanism);
    } else {
        QVERIFY(!s.failed);
        QCOMPARE(s.sasl.mechanism(), chosen);
    }
}

// Each value of rspauth selects the server's final message in digestLogin(). Only a single correct
// proof may lead to success.
void tst_SimpleSASL::digestLogin_data()
{
    QTest::addColumn<QString>("rspauth"); // "good", "bad", "other", "none" or "twice"
    QTest::addColumn<bool>("success");

    QTest::newRow("server proves the password") << "good" << true;
    QTest::newRow("wrong rspauth is a bad server") << "bad" << false;
    QTest::newRow("rspauth of another digest") << "other" << false;
    // A server that knows no password can always leave its proof out.
    QTest::newRow("final challenge without rspauth") << "none" << false;
    QTest::newRow("empty final challenge") << "empty" << false;
    // The good proof comes first, so a lookup with get() alone would accept this message. The
    // duplicate itself has to be refused.
    QTest::newRow("good and bad rspauth together") << "twice" << false;
}

// Plays a full login: empty first step, challenge, reply, then the final message chosen by the
// row. The expected values are computed from the cnonce the client picked, which is known only
// once its reply is read.
void tst_SimpleSASL::digestLogin()
{
    QFETCH(QString, rspauth);
    QFETCH(bool, success);

    // PLAIN is offered first but AllowPlain is not set, so DIGEST-MD5 has to be chosen.
    Session s("simplesasl", QCA::SASL::AuthFlagsNone, { "PLAIN", "DIGEST-MD5" }, "example.com");
    QVERIFY(s.waitSteps(1));
    QVERIFY(!s.clientInit);
    QVERIFY(s.steps.at(0).isEmpty()); // no initial response
    QCOMPARE(s.sasl.mechanism(), QString("DIGEST-MD5"));

    const QByteArray challenge = "realm=\"example.com\",nonce=\"abcdefg\",qop=\"auth,auth-int\","
                                 "charset=utf-8,algorithm=md5-sess";
    s.sasl.putStep(challenge);
    QVERIFY(s.waitSteps(2));
    QCOMPARE(s.paramRequests, 1);

    // username, realm, nonce, cnonce, nc, digest-uri, qop, response, charset
    const QByteArray reply = s.steps.at(1);
    // The cnonce is captured for the computation below. Its 44 base64 characters stand for 31 to
    // 33 bytes. Of the two qop values offered, the reply must pick auth.
    QRegularExpression shape("^username=\"juliet\",realm=\"example.com\",nonce=\"abcdefg\","
                             "cnonce=\"([A-Za-z0-9+/=]{44})\",nc=00000001,"
                             "digest-uri=\"xmpp/example.com\",qop=auth,"
                             "response=[0-9a-f]{32},charset=utf-8$");
    const QRegularExpressionMatch m = shape.match(QString::fromUtf8(reply));
    QVERIFY2(m.hasMatch(), reply.constData());

    // the same computation with the cnonce that was sent gives the same reply
    const QByteArray cnonce = m.captured(1).toUtf8();
    const DIGESTMD5Response expect(challenge, "xmpp", "example.com", QString(), QString(), "juliet",
        QCA::SecureArray(s.password.toUtf8()), cnonce);
    // Confirms that both sides agree on the digest, so that a refusal later on is due to the
    // altered proof and not to a mismatch in the inputs.
    QCOMPARE(reply, expect.value());

    QByteArray proof = expect.expectedRspauth();
    // Both wrong proofs have the shape of a real one, 32 hex digits. The second is even computed
    // from the same challenge and cnonce, with only the password differing, so a check of the form
    // alone would let it through.
    if (rspauth == "bad")
        proof = QByteArray(32, '0');
    else if (rspauth == "other")
        proof = DIGESTMD5Response(challenge, "xmpp", "example.com", QString(), QString(), "juliet",
            QCA::SecureArray(QByteArray("wrong")), cnonce)
                    .expectedRspauth();
    QByteArray last = "rspauth=" + proof;
    if (rspauth == "none")
        last = "qop=auth";
    else if (rspauth == "empty")
        last.clear();
    else if (rspauth == "twice")
        last = "rspauth=" + proof + ",rspauth=" + QByteArray(32, '0');
    s.sasl.putStep(last);
    if (success) {
        // Complete once the server is verified, and only then.
        QTRY_VERIFY(s.authenticated || s.failed);
        QVERIFY(s.authenticated);
        QVERIFY(!s.failed);
        QCOMPARE(s.steps.size(), 3);
        QVERIFY(s.steps.at(2).isEmpty()); // the answer to a proof in a challenge
    } else {
        QTRY_VERIFY(s.failed);
        QCOMPARE(s.sasl.authCondition(), QCA::SASL::BadServer);
        // No third step: after a bad proof the client sends nothing more.
        QCOMPARE(s.steps.size(), 2);
    }
}

// Sessions given the same challenge must still differ. A constant cnonce would collapse to one
// entry in the set, leaving its size below 3.
void tst_SimpleSASL::digestCnonceIsRandom()
{
    QSet<QByteArray> cnonces;
    for (int i = 0; i < 3; ++i) {
        Session s("simplesasl", QCA::SASL::AuthFlagsNone, { "DIGEST-MD5" });
        QVERIFY(s.waitSteps(1));
        s.sasl.putStep("nonce=\"n\",algorithm=md5-sess");
        QVERIFY(s.waitSteps(2));
        const QByteArray r = s.steps.at(1);
        // The 8 is the length of the searched text, cnonce=" with its quote, so the index lands on
        // the first character of the value, which runs to the next quote.
        const int a = r.indexOf("cnonce=\"") + 8;
        cnonces.insert(r.mid(a, r.indexOf('"', a) - a));
        QVERIFY(!r.contains("realm=")); // no realm offered, none sent
    }
    QCOMPARE(cnonces.size(), 3);
}

// The parser refuses two nonces, and the provider reports that as a protocol error, distinct from
// the BadServer of a failed proof.
void tst_SimpleSASL::digestBadChallenge()
{
    Session s("simplesasl", QCA::SASL::AuthFlagsNone, { "DIGEST-MD5" });
    QVERIFY(s.waitSteps(1));
    s.sasl.putStep("nonce=\"a\",nonce=\"b\",algorithm=md5-sess");
    QTRY_VERIFY(s.failed);
    QCOMPARE(s.sasl.authCondition(), QCA::SASL::BadProtocol);
}

// The PLAIN message is the authorisation identity, a zero byte, the user name, a zero byte and the
// password, sent as the first step.
void tst_SimpleSASL::plainLogin()
{
    Session s("simplesasl", QCA::SASL::AllowPlain, { "PLAIN" });
    QVERIFY(s.waitSteps(1));
    QVERIFY(s.clientInit);
    // The length is given because the text begins with a zero byte: 1 + 6 + 1 + 7 = 15, the
    // password taking seven bytes.
    QCOMPARE(s.steps.at(0), QByteArray("\0juliet\0s3cr\xc3\xa9t", 15));

    Session z("simplesasl", QCA::SASL::AllowPlain, { "PLAIN" }, "example.com", "admin@example.com");
    QVERIFY(z.waitSteps(1));
    // The identity adds 17 bytes in front of the same 15, giving 32.
    QCOMPARE(z.steps.at(0), QByteArray("admin@example.com\0juliet\0s3cr\xc3\xa9t", 32));
}

// PLAIN is finished after its first message, so data from the server is a protocol error, while an
// empty step completes the login.
void tst_SimpleSASL::plainThenChallenge()
{
    Session s("simplesasl", QCA::SASL::AllowPlain, { "PLAIN" });
    QVERIFY(s.waitSteps(1));
    s.sasl.putStep("realm=\"x\"");
    QTRY_VERIFY(s.failed);
    QCOMPARE(s.sasl.authCondition(), QCA::SASL::BadProtocol);

    // The empty data of <success/> ends PLAIN: it has nothing to verify.
    Session ok("simplesasl", QCA::SASL::AllowPlain, { "PLAIN" });
    QVERIFY(ok.waitSteps(1));
    // Having sent the password is not yet success; the client waits for the server's verdict.
    QVERIFY(!ok.authenticated);
    ok.sasl.putStep(QByteArray());
    QTRY_VERIFY(ok.authenticated);
    QVERIFY(!ok.failed);
}

// The login must be completed first, proof included, before data can pass through the SASL object.
// A strength of 0 states that the layer adds no protection.
void tst_SimpleSASL::securityLayerPassesThrough()
{
    Session s("simplesasl", QCA::SASL::AuthFlagsNone, { "DIGEST-MD5" });
    QVERIFY(s.waitSteps(1));
    const QByteArray challenge = "nonce=\"n\",algorithm=md5-sess";
    s.sasl.putStep(challenge);
    QVERIFY(s.waitSteps(2));
    const QByteArray reply = s.steps.at(1);
    const int a = reply.indexOf("cnonce=\"") + 8;
    const DIGESTMD5Response expect(challenge, "xmpp", "example.com", QString(), QString(), "juliet",
        QCA::SecureArray(s.password.toUtf8()), reply.mid(a, reply.indexOf('"', a) - a));
    s.sasl.putStep("rspauth=" + expect.expectedRspauth());
    QTRY_VERIFY(s.authenticated);
    QCOMPARE(s.sasl.ssf(), 0);

    // The spy is created before write(), otherwise a signal emitted at once would be lost.
    QSignalSpy out(&s.sasl, &QCA::SASL::readyReadOutgoing);
    const QByteArray data(100, 'x');
    s.sasl.write(data);
    QTRY_VERIFY(out.count() >= 1);
    // Receives how many plain bytes the outgoing data stands for. As nothing is wrapped, 100 bytes
    // in give 100 bytes out and a count of 100, which a stream on top needs to report its written
    // bytes.
    int plain = 0;
    QCOMPARE(s.sasl.readOutgoing(&plain), data);
    QCOMPARE(plain, 100);

    QSignalSpy in(&s.sasl, &QCA::SASL::readyRead);
    s.sasl.writeIncoming("<stanza/>");
    QTRY_VERIFY(in.count() >= 1);
    QCOMPARE(s.sasl.read(), QByteArray("<stanza/>"));
}

// QCA's own SASL provider (Cyrus on Debian) is the default route: it must be
// present and able to start the same mechanisms.
void tst_SimpleSASL::cyrusProviderStarts()
{
#if defined(__SANITIZE_ADDRESS__)
    // Debian's Cyrus plugin frees a new[] block with delete in its destructor,
    // and the mechanism modules it unloads leave leaks with no module name.
    QSKIP("the Cyrus SASL plugin is not clean under AddressSanitizer");
#endif
    // Looked up by name first, so an installation without the plugin skips the test instead of
    // failing it.
    QCA::Provider *def = QCA::findProvider("qca-cyrus-sasl");
    if (!def)
        QSKIP("no Cyrus SASL provider in this QCA installation");
    Session s("qca-cyrus-sasl", QCA::SASL::AllowPlain, { "PLAIN" });
    QVERIFY(s.waitSteps(1));
    QCOMPARE(s.sasl.mechanism(), QString("PLAIN"));
    // The same 15 bytes as in plainLogin(), so for PLAIN the two providers can replace each other
    // without the server noticing.
    QCOMPARE(s.steps.at(0), QByteArray("\0juliet\0s3cr\xc3\xa9t", 15));
}

// Supplies a main() with a core application only: the waits need an event loop, but no display is
// required.
QTEST_GUILESS_MAIN(tst_SimpleSASL)
#include "tst_simplesasl.moc"
