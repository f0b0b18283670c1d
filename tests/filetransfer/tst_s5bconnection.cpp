// SOCKS5 bytestreams between real peers on loopback: our clients and a
// slixmpp peer on Prosody with its proxy65, through the proxy both ways, from
// the peer's own direct stream host, in the fast mode between two of our own
// clients, and the failures with their error codes.
#include <QCryptographicHash>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QtCrypto>
#include <memory>

#include "answerlogin.h"
#include "builtinsasl.h"
#include "client.h"
#include "clientstream.h"
#include "connector.h"
#include "jt_session.h"
#include "s5bconnection.h"
#include "s5bmanager.h"
#include "s5bserver.h"
#include "testbed.h"

using namespace XMPP;

namespace {

// Fills n bytes with the sequence 0 to 250 over and over: byte 250 is 250, byte 251 is 0 again and
// byte 256 is 5. As 251 shares no factor with block sizes such as 4096, a block that is lost,
// doubled or moved changes the content. The tests that receive from the slixmpp peer compare
// against this same sequence, so it can't be changed on this side alone.
QByteArray pattern(int n)
{
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = char(i % 251);
    return b;
}

// Gives the digest as lowercase hex text. One test compares it character by character with the
// digest in the peer's chat report, so the spelling has to stay the one the peer uses.
QString sha256(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// One of our clients logged in; its incoming bytestreams stay with the test.
struct Account : public QObject
{
    // Declared before the stream that gets a pointer to it, so it is destroyed after the stream.
    AdvancedConnector conn;
    std::unique_ptr<ClientStream> cs;
    Client client;
    QString user, pass;
    // Turns true only at the end of the login chain set up in the constructor; login() waits on
    // it.
    bool ready = false;
    // Bodies received and not yet consumed, oldest first. waitChat() removes the one it returns
    // and leaves the others for a later wait.
    QStringList chats;
    // Owned by the account: tests use these pointers without deleting them, and they go when the
    // account is reset.
    QList<S5BConnection *> incoming;

    // Only wires things up; nothing connects until login(). From there the steps trigger one
    // another: authentication on the stream, the session task, the client's start with its
    // presence, and last the ready flag.
    Account(quint16 port, const QString &u, const QString &p)
        : user(u)
        , pass(p)
    {
        // The accounts live under the domain localhost, but the server's port is known only at run
        // time, so the connector is told host and port explicitly.
        conn.setOptHostPort(QStringLiteral("127.0.0.1"), port);
        cs.reset(new ClientStream(&conn));
        cs->setAllowPlain(ClientStream::AllowPlain);
        answerLoginPrompts(cs.get(), this, user, pass);
        connect(cs.get(), &ClientStream::authenticated, this, [this] {
            JT_Session *j = new JT_Session(client.rootTask());
            connect(j, &Task::finished, this, [this, j] {
                // A refused session leaves ready false, so login() runs into its time-out and
                // returns false.
                if (!j->success())
                    return;
                client.start(QStringLiteral("localhost"), user, pass, QStringLiteral("test"));
                client.setPresence(Status("", "", 0, true));
                // Set last, so login() can't return before the client has been started.
                ready = true;
            });
            j->go(true);
        });
        connect(&client, &Client::messageReceived, this,
            [this](const Message &m) { chats += m.body(); });
        // Cuts only the links from the manager to the client. With them in place the client's own
        // handler could take a connection before the lambda below moves it into the list.
        m()->disconnect(&client);
        connect(m(), &S5BManager::incomingReady, this, [this] {
            // Takes connections until the manager returns null, so none stays queued when several
            // wait at one signal.
            while (S5BConnection *c = m()->takeIncomingConnection())
                incoming += c;
        });
    }
    // Takes things down from the top: the connections while the client and its manager still
    // exist, then the session, then the stream. Left to member order, the client would be
    // destroyed before the stream.
    ~Account() override
    {
        qDeleteAll(incoming);
        client.close();
        cs.reset();
    }
    S5BManager *m() { return client.s5bManager(); }
    // The resource has to match the one given to client.start() in the constructor.
    Jid jid() const { return Jid(user + "@localhost/test"); }
    bool login()
    {
        client.connectToServer(cs.get(), jid());
        // Runs the event loop while waiting and gives up after 10 s with false.
        return QTest::qWaitFor([this] { return ready; }, 10000);
    }
    void say(const Jid &to, const QString &text)
    {
        Message m(to);
        m.setType("chat");
        m.setBody(text);
        client.sendMessage(m);
    }
    // Waits for a chat message starting with prefix; returns it (empty on
    // time-out).
    QString waitChat(const QString &prefix, int ms = 20000)
    {
        QString got;
        (void)QTest::qWaitFor(
            [&] {
                // The condition is also checked before any waiting, so a message that came in
                // earlier is found at once.
                for (int n = 0; n < chats.size(); ++n) {
                    if (chats.at(n).startsWith(prefix)) {
                        // Removing the match means that a second wait for the same prefix needs a
                        // new message.
                        got = chats.takeAt(n);
                        return true;
                    }
                }
                return false;
            },
            ms);
        return got;
    }
};

// Everything a connection receives until it closes or fails.
struct Sink : public QObject
{
    QByteArray data;
    bool connected = false, closed = false;
    // -1 stands for no error so far; done() counts any code from 0 up as a failure.
    int error = -1;
    // Has to be created before the connection is started or accepted, or early signals are missed.
    // Tests declare it after the connection's owner, so it is destroyed first.
    explicit Sink(S5BConnection *c)
    {
        connect(c, &S5BConnection::connected, this, [this] { connected = true; });
        // Moves the bytes over at each signal, so data holds the whole stream in order once it has
        // ended.
        connect(c, &ByteStream::readyRead, this, [this, c] { data += c->read(); });
        connect(c, &ByteStream::connectionClosed, this, [this] { closed = true; });
        connect(c, &ByteStream::error, this, [this](int e) { error = e; });
    }
    // True once the stream has ended in either way. Being connected does not count, so waits for a
    // link check that flag separately.
    bool done() const { return closed || error >= 0; }
};

} // namespace

// The server and the slixmpp peer are started once and shared by the tests, while the accounts are
// made anew around each test. Tests steer the peer with chat commands and read its reports the
// same way.
class TestS5BConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void toPeerThroughProxy();
    void fromPeerThroughProxy();
    void fromPeerDirectHost();
    void fastModeBetweenOurClients();
    void fastModeThroughTheTargetsProxy();
    void proxyRefusesActivation();
    void linkDroppedWhenActive();
    void noHostReachableInTime();

private:
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
    testbed::Peer peer;
    // Full JID as the peer reports it; offers go to it and the tests compare it with the sender of
    // incoming streams.
    Jid peerJid;
    Jid proxy;
    // Alice is logged in before each test; Bob is created only by the two fast-mode tests and is
    // null in the others.
    std::unique_ptr<Account> alice, bob;
};

void TestS5BConnection::initTestCase()
{
    // QSignalSpy can store the host list of tryingHosts() only when its type is registered under
    // this name.
    qRegisterMetaType<StreamHostList>("StreamHostList");
    // QCA needs its initializer to exist before anything else in it is used, and until the last
    // use is over.
    qca = new QCA::Initializer;
    preferBuiltinSasl();
    TESTBED_REQUIRE_NETNS();
    // The server has to come first: the peer started below needs its port and certificate
    // authority to log in. Alice and Bob are for our own clients, Carol is for the slixmpp peer.
    prosody.info = testbed::run({ "prosody", "--proxy65", "7777", "--user", "alice:alice-secret",
        "--user", "bob:bob-secret", "--user", "carol:carol-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
    proxy = Jid(prosody.str("proxy65"));
    peer.info = testbed::run({ "s5bpeer", "--jid", "carol@localhost", "--password", "carol-secret",
        "--port", QString::number(prosody.port()), "--ca", prosody.str("ca"), "--resource", "slix",
        "--lifetime", "600" });
    QVERIFY2(peer.ok(), "slixmpp peer did not start");
    peerJid = Jid(peer.str("jid"));
}

void TestS5BConnection::cleanupTestCase()
{
    // The peer goes before the server it is logged in to. Emptying the info afterwards keeps it
    // from describing a process that has been stopped.
    testbed::stop(peer.info);
    peer.info = QJsonObject();
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

void TestS5BConnection::init()
{
    alice.reset(new Account(quint16(prosody.port()), "alice", "alice-secret"));
    // A failed check here makes QTest skip the test function, so the tests can rely on Alice being
    // online.
    QVERIFY(alice->login());
}

// Also runs after a failed test. By then the test's own locals are gone, so outgoing connections
// are deleted before the managers that made them.
void TestS5BConnection::cleanup()
{
    alice.reset();
    bob.reset();
}

void TestS5BConnection::toPeerThroughProxy()
{
    alice->say(peerJid, "hello");
    QVERIFY(!alice->waitChat("hello").isEmpty());

    // The connection belongs to the caller, not to the manager, hence the owning pointer.
    std::unique_ptr<S5BConnection> c(alice->m()->createConnection());
    QStringList events;
    connect(c.get(), &S5BConnection::proxyQuery, this, [&] { events += "proxyQuery"; });
    connect(c.get(), &S5BConnection::proxyResult, this,
        [&](bool ok) { events += ok ? "proxyResult ok" : "proxyResult fail"; });
    connect(c.get(), &S5BConnection::requesting, this, [&] { events += "requesting"; });
    connect(c.get(), &S5BConnection::accepted, this, [&] { events += "accepted"; });
    connect(c.get(), &S5BConnection::proxyConnect, this, [&] { events += "proxyConnect"; });
    Sink sink(c.get());
    c->setProxy(proxy);
    c->connectToJid(peerJid, alice->m()->genUniqueSID(peerJid));
    // Waits for either outcome, so a failure ends the wait early and shows its error code in the
    // next check.
    QTRY_VERIFY_WITH_TIMEOUT(sink.connected || sink.error >= 0, 20000);
    QCOMPARE(sink.error, -1);
    // The proxy is asked for its address first because the offer has to carry it. Only after the
    // peer has accepted does our side connect to the proxy itself.
    QCOMPARE(events,
        QStringList({ "proxyQuery", "proxyResult ok", "requesting", "accepted", "proxyConnect" }));
    QVERIFY(c->isOpen());

    const QByteArray data = pattern(300000);
    c->write(data);
    // Closing directly after the write must not lose queued bytes: the peer has to report all
    // 300000 of them and their digest.
    c->close();
    const QString got = alice->waitChat("received ");
    QCOMPARE(got, QStringLiteral("received %1 %2").arg(data.size()).arg(sha256(data)));
}

void TestS5BConnection::fromPeerThroughProxy()
{
    const QString sid = QStringLiteral("slix-proxy-1");
    // Orders the peer to offer a stream with this id and to send 200000 pattern bytes through it.
    alice->say(peerJid, QStringLiteral("send %1 200000").arg(sid));
    QTRY_COMPARE_WITH_TIMEOUT(alice->incoming.size(), 1, 20000);
    S5BConnection *c = alice->incoming.at(0);
    QCOMPARE(c->sid(), sid);
    QCOMPARE(c->peer().full(), peerJid.full());
    Sink sink(c);
    QSignalSpy trying(c, &S5BConnection::tryingHosts);
    c->accept();
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 20000);
    QCOMPARE(sink.error, -1);
    QVERIFY(sink.connected);
    QCOMPARE(trying.count(), 1);
    // value(0) yields a default host for an empty list, so a missing offer fails the comparison
    // instead of reading past the end.
    QCOMPARE(trying.at(0).at(0).value<StreamHostList>().value(0).jid().full(), proxy.full());
    QCOMPARE(sha256(sink.data), sha256(pattern(200000)));
    QCOMPARE(alice->waitChat("sent"), QString("sent 200000"));
}

void TestS5BConnection::fromPeerDirectHost()
{
    const QString sid = QStringLiteral("slix-direct-1");
    alice->say(peerJid, QStringLiteral("direct %1 100000 close").arg(sid));
    QTRY_COMPARE_WITH_TIMEOUT(alice->incoming.size(), 1, 20000);
    S5BConnection *c = alice->incoming.at(0);
    Sink sink(c);
    c->accept();
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 20000);
    QCOMPARE(sink.error, -1);
    QCOMPARE(sha256(sink.data), sha256(pattern(100000)));
    // The peer reports which stream host our client named as used; its own JID means that the
    // direct host was taken and no proxy.
    QCOMPARE(alice->waitChat("direct result"), "direct result " + peerJid.full());
}

// Bob's own server is his stream host: Alice offers nothing, Bob answers with
// a reverse offer, Alice connects to Bob and activates the link with one
// carriage return.
void TestS5BConnection::fastModeBetweenOurClients()
{
    bob.reset(new Account(quint16(prosody.port()), "bob", "bob-secret"));
    QVERIFY(bob->login());
    S5BServer serv;
    // Port 0 lets the system pick a free one; the check on the tried host further down reads it
    // back from the server.
    QVERIFY(serv.start(0));
    serv.setHostList({ "127.0.0.1" });
    // Attaching the server is what gives Bob a host to offer. Alice has neither server nor proxy,
    // so she offers none.
    bob->m()->attachToServer(&serv);

    std::unique_ptr<S5BConnection> c(alice->m()->createConnection());
    Sink out(c.get());
    QSignalSpy trying(c.get(), &S5BConnection::tryingHosts);
    c->connectToJid(bob->jid(), alice->m()->genUniqueSID(bob->jid()));
    QTRY_COMPARE_WITH_TIMEOUT(bob->incoming.size(), 1, 10000);
    S5BConnection *in = bob->incoming.at(0);
    Sink sink(in);
    in->accept();
    QTRY_VERIFY_WITH_TIMEOUT(out.connected && sink.connected, 10000);
    QCOMPARE(trying.count(), 1);
    QCOMPARE(trying.at(0).at(0).value<StreamHostList>().value(0).port(), serv.port());

    const QByteArray data = pattern(1 << 20);
    c->write(data);
    c->close();
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 10000);
    QCOMPARE(sink.error, -1);
    QCOMPARE(sink.data.size(), data.size());
    QVERIFY(sink.data == data);
}

// Only Bob has a proxy: Alice holds it back from his reverse offer until her
// own offer has failed, then both meet there and Alice's carriage return
// activates the link.
void TestS5BConnection::fastModeThroughTheTargetsProxy()
{
    bob.reset(new Account(quint16(prosody.port()), "bob", "bob-secret"));
    QVERIFY(bob->login());
    std::unique_ptr<S5BConnection> c(alice->m()->createConnection());
    Sink out(c.get());
    QSignalSpy trying(c.get(), &S5BConnection::tryingHosts);
    c->connectToJid(bob->jid(), alice->m()->genUniqueSID(bob->jid()));
    QTRY_COMPARE_WITH_TIMEOUT(bob->incoming.size(), 1, 10000);
    S5BConnection *in = bob->incoming.at(0);
    Sink sink(in);
    QSignalSpy query(in, &S5BConnection::proxyQuery);
    QSignalSpy pc(in, &S5BConnection::proxyConnect);
    // Set before accept(), since accepting starts the answer in which the proxy is to be named.
    in->setProxy(proxy);
    in->accept();
    QTRY_VERIFY_WITH_TIMEOUT(out.done() || (out.connected && sink.connected), 15000);
    QCOMPARE(out.error, -1);
    // Needed because the wait above also ends when Alice's side is done, which says nothing about
    // Bob's side yet.
    QTRY_VERIFY_WITH_TIMEOUT(sink.connected || sink.done(), 15000);
    QCOMPARE(sink.error, -1);
    QCOMPARE(query.count(), 1);
    QCOMPARE(pc.count(), 1);
    QCOMPARE(trying.count(), 1);
    const StreamHostList tried = trying.at(0).at(0).value<StreamHostList>();
    QCOMPARE(tried.size(), 1);
    // The flag is what lets Alice tell a proxy from a direct host and hold it back.
    QVERIFY(tried.at(0).isProxy());

    const QByteArray data = pattern(100000);
    c->write(data);
    c->close();
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 10000);
    QCOMPARE(sink.error, -1);
    QCOMPARE(sink.data.size(), data.size());
    QVERIFY(sink.data == data);
}

// The peer names the proxy without having connected to it: the proxy refuses
// to activate a stream that has only one side.
void TestS5BConnection::proxyRefusesActivation()
{
    alice->say(peerJid, "lazy");
    // The confirmation makes sure that the peer has changed its behaviour before our offer
    // arrives.
    QCOMPARE(alice->waitChat("lazy"), QString("lazy ok"));
    std::unique_ptr<S5BConnection> c(alice->m()->createConnection());
    Sink sink(c.get());
    QSignalSpy pc(c.get(), &S5BConnection::proxyConnect);
    c->setProxy(proxy);
    c->connectToJid(peerJid, alice->m()->genUniqueSID(peerJid));
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 20000);
    // Our side did get as far as connecting to the proxy, so the failure comes from the activation
    // and is reported as a proxy error, not as a failed connection.
    QCOMPARE(pc.count(), 1);
    QCOMPARE(sink.error, int(S5BConnection::ErrProxy));
    QVERIFY(!sink.connected);
}

// The peer's direct host resets the link once it is active.
void TestS5BConnection::linkDroppedWhenActive()
{
    alice->say(peerJid, "direct slix-reset-1 5000 reset");
    QTRY_COMPARE_WITH_TIMEOUT(alice->incoming.size(), 1, 20000);
    S5BConnection *c = alice->incoming.at(0);
    Sink sink(c);
    c->accept();
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 20000);
    QVERIFY(sink.connected);
    // The network layer reports a reset like the peer's close: the stream
    // ends with connectionClosed(), which the file transfer counts as a
    // failed stream when bytes are missing.
    QVERIFY(sink.closed);
    QCOMPARE(sink.error, -1);
    QVERIFY(!c->isOpen());
    QCOMPARE(c->state(), int(S5BConnection::Idle));
    // A reset may discard bytes still on their way, so any amount up to the 5000 sent is right.
    QVERIFY(sink.data.size() <= 5000);
}

// The peer's only stream host takes the connection and never answers: after
// 30 s the peer hears 404 and the stream fails.
void TestS5BConnection::noHostReachableInTime()
{
    alice->say(peerJid, "direct slix-silent-1 10 silent");
    QTRY_COMPARE_WITH_TIMEOUT(alice->incoming.size(), 1, 20000);
    S5BConnection *c = alice->incoming.at(0);
    Sink sink(c);
    QElapsedTimer t;
    t.start();
    c->accept();
    // Brackets the time-out: not over at 28 s, over by about 33 s. The elapsed check then narrows
    // the lower end to 29.5 s, half a second of tolerance on 30.
    QTest::qWait(28000);
    QVERIFY(!sink.done());
    QTRY_VERIFY_WITH_TIMEOUT(sink.done(), 5000);
    QVERIFY(t.elapsed() >= 29500);
    QCOMPARE(sink.error, int(S5BConnection::ErrConnect));
    // The peer sees the 404 as the condition item-not-found.
    QCOMPARE(alice->waitChat("direct error"), QString("direct error item-not-found"));
}

QTEST_GUILESS_MAIN(TestS5BConnection)
#include "tst_s5bconnection.moc"
