// The negotiation over a scripted stream: stream ids and keys, the offers as
// read from peers, this side's requests, the answers it sends to peers
// (legacy code and text plus type and condition) and how the peer's answers
// end an outgoing stream.
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "fakestream.h"
#include "jt_s5b.h"
#include "s5bconnection.h"
#include "s5bmanager.h"
#include "s5bserver.h"
#include "socksclient.h"
#include "socksserver.h"

using namespace XMPP;

namespace {

const QString Self = QStringLiteral("alice@example.com/home");
const QString Peer = QStringLiteral("bob@example.net/work");
const QString BS = QStringLiteral("http://jabber.org/protocol/bytestreams");

// Builds the error answer this side is expected to send. The text follows the condition as bare
// text inside the error element. All values are filled in by one arg() call, so a percent sign in
// one of them isn't taken for a placeholder.
QString errorIq(const QString &id, int code, const QString &type, const QString &cond,
    const QString &text, const QString &to = Peer)
{
    return QStringLiteral("<iq type='error' to='%1' id='%2'><error code='%3' type='%4'>"
                          "<%5 xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>%6</error></iq>")
        .arg(to, id, QString::number(code), type, cond, text);
}

// Builds a peer's stream offer. inner holds the streamhost elements; extra lands inside the
// query's start tag, so it has to begin with a space, as in " mode='udp'".
QString offer(
    const QString &id, const QString &sid, const QString &inner, const QString &extra = QString())
{
    return QStringLiteral("<iq type='set' from='%1' id='%2'><query xmlns='%3' sid='%4'%5>%6"
                          "</query></iq>")
        .arg(Peer, id, BS, sid, extra, inner);
}

// A client on the scripted stream whose incoming connections stay with the
// test instead of the client's own handler.
struct Fixture
{
    // Declared before the client and so destroyed after it.
    FakeStream s;
    Client c;
    // Owned by the fixture. A test that deletes one of these itself has to take it out of the list
    // first.
    QList<S5BConnection *> in;
    Fixture()
    {
        // Attaching makes the client act as Self without any login, so stanzas can be injected
        // right after construction.
        s.attach(&c, Jid(Self));
        m()->disconnect(&c);
        QObject::connect(m(), &S5BManager::incomingReady, m(), [this] {
            while (S5BConnection *x = m()->takeIncomingConnection())
                in += x;
        });
    }
    // Runs before the members are destroyed, so the connections go while their manager still
    // exists.
    ~Fixture() { qDeleteAll(in); }
    S5BManager *m() { return c.s5bManager(); }
};

} // namespace

// Needs no network beyond loopback: a test injects the peer's stanzas and compares what the client
// sends. Checking a sent stanza takes it off the list, so the next one is then at index 0.
class TestS5BManager : public QObject
{
    Q_OBJECT

private slots:
    // Without the registration the spies on tryingHosts() couldn't store their list argument.
    void initTestCase() { qRegisterMetaType<StreamHostList>("StreamHostList"); }

    void streamIdsAndKeys()
    {
        // An id is the prefix plus 16 lowercase hex digits, which makes 64 bits.
        const QRegularExpression form(QStringLiteral("^s5b_[0-9a-f]{16}$"));
        QSet<QString> seen;
        for (int n = 0; n < 200; ++n) {
            const QString sid = S5BManager::makeSID();
            QVERIFY2(form.match(sid).hasMatch(), qPrintable(sid));
            seen += sid;
        }
        // The set drops duplicates, so a size of 200 means that all ids differ.
        QCOMPARE(seen.size(), 200);
        // The protocol's own example of the destination hash.
        QCOMPARE(S5BManager::makeKey(QStringLiteral("vxf9n471bn46"),
                     Jid(QStringLiteral("requester@example.com/foo")),
                     Jid(QStringLiteral("target@example.org/bar"))),
            QStringLiteral("98b8d688d0f5d895fd41c5e7309a2e9e33ba32ff"));
    }

    // Keys are shared by every manager on one server, in both directions.
    void idsInUseAcrossOneServer()
    {
        // The server isn't started: the test needs it only as the place where the managers share
        // their keys. It comes first so that it outlives the clients.
        S5BServer serv;
        FakeStream sa, sb;
        // The client "other" is left unattached and shows that the check covers one server only.
        Client a, b, other;
        sa.attach(&a, Jid(Self));
        sb.attach(&b, Jid(Peer));
        a.s5bManager()->attachToServer(&serv);
        b.s5bManager()->attachToServer(&serv);

        S5BConnection *c = a.s5bManager()->createConnection();
        const QString sid = a.s5bManager()->genUniqueSID(Jid(Peer));
        c->connectToJid(Jid(Peer), sid);
        // With neither proxy nor server there is nothing to look up, so the offer goes out within
        // the call.
        QCOMPARE(c->state(), int(S5BConnection::Requesting));
        // The same stream seen from the peer's manager on the same server.
        QVERIFY(!b.s5bManager()->isAcceptableSID(Jid(Self), sid));
        QVERIFY(!a.s5bManager()->isAcceptableSID(Jid(Peer), sid));
        // This manager isn't on the server, so the id is free as far as it can tell.
        QVERIFY(other.s5bManager()->isAcceptableSID(Jid(Self), sid));
        // A second connection for the id does nothing and says nothing.
        S5BConnection *dup = a.s5bManager()->createConnection();
        QSignalSpy req(dup, &S5BConnection::requesting);
        // Removes the first connection's offer, so the emptiness check below speaks for the
        // duplicate alone.
        sa.sent.clear();
        dup->connectToJid(Jid(Peer), sid);
        QCOMPARE(dup->state(), int(S5BConnection::Idle));
        QCOMPARE(req.count(), 0);
        QVERIFY(sa.sent.isEmpty());
        delete dup;
        delete c;
        // Deleting the connection gives its id free again for the same peer.
        QVERIFY(a.s5bManager()->isAcceptableSID(Jid(Peer), sid));
    }

    void outgoingOfferWithoutHosts()
    {
        Fixture f;
        S5BConnection *c = f.m()->createConnection();
        QSignalSpy req(c, &S5BConnection::requesting);
        c->connectToJid(Jid(Peer), QStringLiteral("s5b_0123456789abcdef"));
        // Already emitted when connectToJid() returns, as there is no proxy to ask first.
        QCOMPARE(req.count(), 1);
        // The stanza id is generated at run time, so it is read from the sent offer and put into
        // the expected text. value(0) gives a null element if nothing was sent.
        const QDomElement iq = f.s.sent.value(0);
        QVERIFY(!iq.isNull());
        EXPECT_SENT(f.s,
            QStringLiteral("<iq type='set' to='%1' id='%2'><query xmlns='%3' "
                           "sid='s5b_0123456789abcdef' mode='tcp'><fast xmlns='%4'/></query></iq>")
                .arg(Peer, iq.attribute("id"), BS, S5BManager::extensionNS()));
        delete c;
    }

    // How the target's answer to our offer ends the stream (before any
    // reverse offer).
    void initiatorFailures_data()
    {
        // The answers are templates: %1 becomes the sender and %2 the id of the request being
        // answered.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("error");
        QTest::newRow("404: could not connect")
            << "<iq type='error' from='%1' id='%2'><error code='404' type='cancel'>"
               "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
            << int(S5BConnection::ErrConnect);
        // Carries no legacy code on purpose of the row: the condition alone has to lead to the
        // refused error.
        QTest::newRow("503: refused")
            << "<iq type='error' from='%1' id='%2'><error type='cancel'>"
               "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
            << int(S5BConnection::ErrRefused);
        // Formally a success, but the named host is not in our offer, so there is nothing to
        // connect to and it counts as a failed connection.
        QTest::newRow("a host we never offered")
            << "<iq type='result' from='%1' id='%2'><query xmlns='" + BS
                + "'><streamhost-used jid='evil@example.org/x'/></query></iq>"
            << int(S5BConnection::ErrConnect);
        // Our own JID is no better here: without an attached server we offered no host of our own.
        QTest::newRow("claims to have reached us")
            << "<iq type='result' from='%1' id='%2'><query xmlns='" + BS
                + "'><streamhost-used jid='" + Self + "'/></query></iq>"
            << int(S5BConnection::ErrConnect);
    }
    void initiatorFailures()
    {
        QFETCH(QString, answer);
        QFETCH(int, error);
        Fixture f;
        std::unique_ptr<S5BConnection> c(f.m()->createConnection());
        QSignalSpy acc(c.get(), &S5BConnection::accepted);
        QSignalSpy err(c.get(), &ByteStream::error);
        c->connectToJid(Jid(Peer), f.m()->genUniqueSID(Jid(Peer)));
        // Takes the offer off the list and keeps its id, which the injected answer has to repeat
        // to be matched.
        const QString id = f.s.takeSent().attribute("id");
        // An answer from someone else is not taken.
        f.s.inject(answer.arg("mallory@example.org/x", id));
        QCOMPARE(err.count(), 0);
        f.s.inject(answer.arg(Peer, id));
        // accepted() means that the peer has answered, not that the stream works: it comes before
        // the error in all these rows.
        QCOMPARE(acc.count(), 1);
        QCOMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), error);
        QCOMPARE(c->state(), int(S5BConnection::Idle));
        // A failed stream gives up its id although the connection object still exists.
        QVERIFY(f.m()->isAcceptableSID(Jid(Peer), c->sid()));
    }

    // The hosts of a peer's offer as the target reads them: tried in offer
    // order, at most five, broken ones skipped.
    void offerParsing()
    {
        Fixture f;
        QString hosts;
        hosts += "<streamhost jid='h1@example.net/a' host='127.0.0.1' port='1'/>";
        // An empty JID makes an entry broken, as does the empty host in the next one. Neither
        // counts towards the limit of five.
        hosts += "<streamhost jid='' host='127.0.0.1' port='2'/>";
        hosts += "<streamhost jid='h2@example.net' host='' port='3'/>";
        // An unreadable port doesn't make the entry broken: it is read as 0 and the host keeps its
        // place in the list.
        hosts += "<streamhost jid='h3@example.net' host='127.0.0.1' port='x'/>";
        // Only a proxy element in the extension namespace sets the flag; the one in another
        // namespace further down leaves it unset.
        hosts += "<streamhost jid='proxy.example.net' host='127.0.0.1' port='4'><proxy xmlns='"
            + S5BManager::extensionNS() + "'/></streamhost>";
        hosts += "<streamhost jid='proxy2.example.net' host='127.0.0.1' port='5'><proxy "
                 "xmlns='urn:other'/></streamhost>";
        // Adds hosts 6 to 8. Nine entries are offered, two are broken and seven remain; the first
        // five end with host 6, so hosts 7 and 8 fall away.
        for (int n = 6; n < 9; ++n)
            hosts
                += QStringLiteral("<streamhost jid='h%1@example.net' host='127.0.0.1' port='%1'/>")
                       .arg(n);
        // The offer is handled within the call, so the connection is in the list without running
        // the event loop.
        f.s.inject(offer("o1", "s1", hosts, " mode='udp'"));
        QCOMPARE(f.in.size(), 1);
        S5BConnection *c = f.in.at(0);
        QCOMPARE(c->state(), int(S5BConnection::WaitingForAccept));
        QCOMPARE(c->peer().full(), Peer);
        QCOMPARE(c->sid(), QString("s1"));
        QCOMPARE(c->mode(), S5BConnection::Datagram);
        QVERIFY(c->isIncoming());

        QSignalSpy trying(c, &S5BConnection::tryingHosts);
        QSignalSpy err(c, &ByteStream::error);
        c->accept();
        // The hosts are announced inside accept(); the spies therefore have to be in place before
        // it.
        QCOMPARE(trying.count(), 1);
        const StreamHostList got = trying.at(0).at(0).value<StreamHostList>();
        QStringList seen;
        for (const StreamHost &h : got)
            seen += QStringLiteral("%1 %2%3")
                        .arg(h.jid().full())
                        .arg(h.port())
                        .arg(h.isProxy() ? " proxy" : "");
        // Shows the order, the port that was read as 0 and the single proxy flag at once.
        QCOMPARE(seen,
            QStringList({ "h1@example.net/a 1", "h3@example.net 0", "proxy.example.net 4 proxy",
                "proxy2.example.net 5", "h6@example.net 6" }));
        // Every host refuses: the peer hears 404 and the stream fails.
        QTRY_COMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), int(S5BConnection::ErrConnect));
        EXPECT_SENT(f.s,
            errorIq("o1", 404, "cancel", "item-not-found", "Could not connect to given hosts"));
    }

    void answersToPeers()
    {
        Fixture f;
        const QString host = "<streamhost jid='h@example.net' host='127.0.0.1' port='1'/>";
        f.s.inject(offer("a1", "dup", host));
        QCOMPARE(f.in.size(), 1);
        // The same stream id again while the first waits.
        f.s.inject(offer("a2", "dup", host));
        // The second offer is refused by the manager itself: no connection reaches the application
        // and the first one goes on waiting.
        QCOMPARE(f.in.size(), 1);
        EXPECT_SENT(f.s, errorIq("a2", 406, "modify", "not-acceptable", "SID in use"));
        // Declined before acceptance.
        f.in.at(0)->close();
        // Closing a stream that was not yet accepted declines it, with the same code as a busy id
        // but another text.
        QCOMPARE(f.in.at(0)->state(), int(S5BConnection::Idle));
        EXPECT_SENT(f.s, errorIq("a1", 406, "modify", "not-acceptable", "Not acceptable"));

        // An offer without hosts, accepted: nothing to try.
        f.s.inject(offer("a3", "empty", QString()));
        QCOMPARE(f.in.size(), 2);
        QSignalSpy err(f.in.at(1), &ByteStream::error);
        f.in.at(1)->accept();
        // The failure comes within accept(), with no time-out, because there is no host to wait
        // for.
        QCOMPARE(err.count(), 1);
        EXPECT_SENT(f.s,
            errorIq("a3", 404, "cancel", "item-not-found", "Could not connect to given hosts"));

        // A stream deleted while it still tries the peer's hosts.
        f.s.inject(
            offer("a4", "gone", "<streamhost jid='h@example.net' host='192.0.2.1' port='9'/>"));
        QCOMPARE(f.in.size(), 3);
        f.in.at(2)->accept();
        // The event loop doesn't run between accepting and deleting, so the attempt is still open.
        // takeAt() removes the entry first, or the fixture would delete it a second time.
        delete f.in.takeAt(2);
        EXPECT_SENT(f.s, errorIq("a4", 406, "modify", "not-acceptable", "Not acceptable"));
        // Each offer got exactly one answer; anything sent in addition would still be in the list.
        QVERIFY(f.s.sent.isEmpty());
    }

    // Notifications that match no stream are taken and go nowhere else.
    void strayNotifications()
    {
        Fixture f;
        QSignalSpy msg(&f.c, &Client::messageReceived);
        f.s.inject(QStringLiteral("<message from='%1'><udpsuccess xmlns='%2' dstaddr='abc'/>"
                                  "</message>")
                       .arg(Peer, BS));
        f.s.inject(QStringLiteral("<message from='%1'><activate xmlns='%2' sid='x' jid='%1'/>"
                                  "</message>")
                       .arg(Peer, S5BManager::extensionNS()));
        QCOMPARE(msg.count(), 0);
        // The peer gets no error for them either.
        QVERIFY(f.s.sent.isEmpty());
    }

    // Which notification a message carries: the first descendant of each
    // name, at any depth, and a datagram success before an activation.
    void notificationsInMessages_data()
    {
        // Each row holds the content of a message and the kind of notification expected from it.
        QTest::addColumn<QString>("inner");
        QTest::addColumn<QString>("taken"); // "udp", "activate" or ""
        const QString udp = QStringLiteral("<udpsuccess xmlns='%1' dstaddr='d'/>").arg(BS);
        const QString act = QStringLiteral("<activate xmlns='%1' sid='s' jid='%2'/>")
                                .arg(S5BManager::extensionNS(), Peer);
        QTest::newRow("success") << udp << "udp";
        QTest::newRow("success nested") << "<x><y/><z>" + udp + "</z></x>"
                                        << "udp";
        // The order in the document doesn't decide: success is looked for first and wins over the
        // activation before it.
        QTest::newRow("activation, then success") << act + udp << "udp";
        // The success element has the wrong namespace and doesn't count, but it doesn't keep the
        // activation from being found either.
        QTest::newRow("success in another namespace, activation")
            << "<udpsuccess xmlns='other' dstaddr='d'/><p>" + act + "</p>"
            << "activate";
        // The search has to climb back out of a branch two levels deep before it reaches the
        // activation beside it.
        QTest::newRow("activation after a deep sibling") << "<a><b><c/></b></a><d>" + act + "</d>"
                                                         << "activate";
        // The first element of that name is the only candidate. It has the wrong namespace, so the
        // valid one behind it is ignored and the message isn't taken.
        QTest::newRow("only the first activation counts")
            << "<activate xmlns='other' sid='s'/>" + act << "";
        QTest::newRow("neither") << QStringLiteral("<body>hi</body>") << "";
    }

    void notificationsInMessages()
    {
        QFETCH(QString, inner);
        QFETCH(QString, taken);
        Fixture f;
        // A task of the test's own, called directly, so that the return value of take() can be
        // checked along with the signals.
        JT_PushS5B *push = new JT_PushS5B(f.c.rootTask());
        QSignalSpy udp(push, &JT_PushS5B::incomingUDPSuccess);
        QSignalSpy act(push, &JT_PushS5B::incomingActivate);
        QDomDocument doc;
        // Parsed without namespace processing, so xmlns stays an ordinary attribute of the
        // elements.
        QVERIFY(doc.setContent(
            QStringLiteral("<message from='%1'>%2</message>").arg(Peer, inner), false));
        // take() returns true only when it has used the message.
        QCOMPARE(push->take(doc.documentElement()), !taken.isEmpty());
        QCOMPARE(udp.count(), taken == QLatin1String("udp") ? 1 : 0);
        QCOMPARE(act.count(), taken == QLatin1String("activate") ? 1 : 0);
        // Index 1 is the stream id in the signal's arguments.
        if (!act.isEmpty())
            QCOMPARE(act.at(0).at(1).toString(), QStringLiteral("s"));
    }

    // A proxy that never answers its address query: after 15 s the stream
    // goes on without it.
    void proxyQueryTimesOut()
    {
        Fixture f;
        std::unique_ptr<S5BConnection> c(f.m()->createConnection());
        c->setProxy(Jid(QStringLiteral("proxy.example.com")));
        QSignalSpy query(c.get(), &S5BConnection::proxyQuery);
        QSignalSpy result(c.get(), &S5BConnection::proxyResult);
        QSignalSpy req(c.get(), &S5BConnection::requesting);
        c->connectToJid(Jid(Peer), QStringLiteral("s5b_00000000000000aa"));
        // The query goes out at once and the offer waits for its result: until then the query is
        // the only stanza sent.
        QCOMPARE(query.count(), 1);
        const QString qid = f.s.sent.value(0).attribute("id");
        EXPECT_SENT(f.s,
            QStringLiteral("<iq type='get' to='proxy.example.com' id='%1'><query xmlns='%2'/></iq>")
                .arg(qid, BS));
        // Brackets the 15 s: no result after 14, one by 17 at the latest.
        QTest::qWait(14000);
        QCOMPARE(result.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(result.count(), 1, 3000);
        QCOMPARE(result.at(0).at(0).toBool(), false);
        // A failed query isn't an error of the stream. The offer follows directly, without any
        // host.
        QCOMPARE(req.count(), 1);
        const QString oid = f.s.sent.value(0).attribute("id");
        EXPECT_SENT(f.s,
            QStringLiteral("<iq type='set' to='%1' id='%2'><query xmlns='%3' "
                           "sid='s5b_00000000000000aa' mode='tcp'><fast xmlns='%4'/></query></iq>")
                .arg(Peer, oid, BS, S5BManager::extensionNS()));
        // The late answer is nobody's.
        f.s.inject(QStringLiteral("<iq type='result' from='proxy.example.com' id='%1'><query "
                                  "xmlns='%2'><streamhost jid='proxy.example.com' host='10.0.0.1' "
                                  "port='7777'/></query></iq>")
                       .arg(qid, BS));
        // The query has been given up, so a second result must not come from the old id.
        QCOMPARE(result.count(), 1);
    }

    // A proxy that answers is offered with the address it gave, flagged.
    void proxyOffered()
    {
        Fixture f;
        std::unique_ptr<S5BConnection> c(f.m()->createConnection());
        c->setProxy(Jid(QStringLiteral("proxy.example.com")));
        QSignalSpy result(c.get(), &S5BConnection::proxyResult);
        c->connectToJid(Jid(Peer), QStringLiteral("s5b_00000000000000bb"));
        // The answer has to repeat this id to be matched with the query.
        const QString qid = f.s.takeSent().attribute("id");
        f.s.inject(QStringLiteral("<iq type='result' from='proxy.example.com' id='%1'><query "
                                  "xmlns='%2'><streamhost jid='proxy.example.com' host='10.0.0.1' "
                                  "port='7777'/></query></iq>")
                       .arg(qid, BS));
        // The answer is processed within inject(), and the offer is already in the sent list when
        // it returns.
        QCOMPARE(result.count(), 1);
        QVERIFY(result.at(0).at(0).toBool());
        const QString oid = f.s.sent.value(0).attribute("id");
        // Host and port come from the proxy's answer; setProxy() only named its JID. The
        // placeholder %4 is used twice, for the proxy mark and for the fast mark.
        EXPECT_SENT(f.s,
            QStringLiteral("<iq type='set' to='%1' id='%2'><query xmlns='%3' "
                           "sid='s5b_00000000000000bb' mode='tcp'><streamhost "
                           "jid='proxy.example.com' host='10.0.0.1' port='7777'><proxy "
                           "xmlns='%4'/></streamhost><fast xmlns='%4'/></query></iq>")
                .arg(Peer, oid, BS, S5BManager::extensionNS()));
    }

    // Fast mode without an own proxy: the target's reverse offer of only a
    // proxy is held back until our own offer has failed.
    void lateProxyPass()
    {
        Fixture f;
        std::unique_ptr<S5BConnection> c(f.m()->createConnection());
        QSignalSpy trying(c.get(), &S5BConnection::tryingHosts);
        QSignalSpy acc(c.get(), &S5BConnection::accepted);
        QSignalSpy err(c.get(), &ByteStream::error);
        // Fixed, because the reverse offer must carry the same id to be tied to our outgoing
        // stream.
        const QString sid = QStringLiteral("s5b_00000000000000cc");
        c->connectToJid(Jid(Peer), sid);
        // Needed later to answer our own offer, while the peer's offer has the id "rev".
        const QString oid = f.s.takeSent().attribute("id");
        f.s.inject(offer("rev", sid,
            "<streamhost jid='proxy.example.net' host='127.0.0.1' port='1'><proxy xmlns='"
                + S5BManager::extensionNS() + "'/></streamhost>"));
        // A reverse offer counts as the peer's acceptance, even before our own offer has been
        // answered.
        QCOMPARE(acc.count(), 1);
        QCOMPARE(trying.count(), 0);
        // The held-back offer gets no answer yet, neither a success nor an error.
        QVERIFY(f.s.sent.isEmpty());
        f.s.inject(QStringLiteral("<iq type='error' from='%1' id='%2'><error code='404' "
                                  "type='cancel'><item-not-found "
                                  "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                       .arg(Peer, oid));
        // The peer's 404 to our own offer releases the proxy, and the attempt starts within
        // inject().
        QCOMPARE(trying.count(), 1);
        QCOMPARE(trying.at(0).at(0).value<StreamHostList>().value(0).jid().full(),
            QString("proxy.example.net"));
        // The proxy refuses: both sides have failed.
        QTRY_COMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), int(S5BConnection::ErrConnect));
        // The error goes to the peer's offer "rev". Our own offer was closed by the peer's 404 and
        // needs nothing more.
        EXPECT_SENT(f.s,
            errorIq("rev", 404, "cancel", "item-not-found", "Could not connect to given hosts"));
    }

    // The datagram mode as a target: a UDP association with the peer's host,
    // the own JID sent until the host confirms, then datagrams with virtual
    // ports both ways.
    void datagramTarget()
    {
        Fixture f;
        SocksServer host;
        // The second argument turns on UDP beside the TCP port.
        QVERIFY(host.listen(0, true));
        // Keeps the TCP link of the association open; in SOCKS5 the UDP association ends with it.
        std::unique_ptr<SocksClient> assoc;
        connect(&host, &SocksServer::incomingReady, this, [&] {
            SocksClient *c = host.takeIncoming();
            connect(c, &SocksClient::incomingMethods, c,
                [c](int) { c->chooseMethod(SocksClient::AuthNone); });
            connect(c, &SocksClient::incomingUDPAssociateRequest, c,
                [c] { c->grantUDPAssociate(QString(), 0); });
            assoc.reset(c);
        });
        // One datagram as the host sees it. The first two fields are the destination written in
        // the SOCKS header, where the stream's key stands in for a host name; addr and sourcePort
        // are the real sender, to which the test writes back.
        struct Dgram
        {
            QString host;
            int port;
            QHostAddress addr;
            int sourcePort;
            QByteArray data;
        };
        QList<Dgram> got;
        connect(&host, &SocksServer::incomingUDP, this,
            [&](const QString &h, int p, const QHostAddress &a, int sp, const QByteArray &d) {
                got += Dgram { h, p, a, sp, d };
            });

        const QString sid = QStringLiteral("udp1");
        f.s.inject(offer("u1", sid,
            QStringLiteral("<streamhost jid='host.example.net' host='127.0.0.1' port='%1'/>")
                .arg(host.port()),
            " mode='udp'"));
        QCOMPARE(f.in.size(), 1);
        S5BConnection *c = f.in.at(0);
        QCOMPARE(c->mode(), S5BConnection::Datagram);
        QSignalSpy up(c, &S5BConnection::connected);
        c->accept();
        // Initiator is the peer: the key towards its host is (sid, peer, us).
        const QString key = S5BManager::makeKey(sid, Jid(Peer), Jid(Self));
        // The own JID keeps being sent until it is confirmed, so this looks at the first datagram
        // as soon as it is there.
        QTRY_COMPARE(got.size(), 1);
        QCOMPARE(got.at(0).host, key);
        // Port 1 in the header marks the JID announcement; the payload datagram further down has
        // port 0.
        QCOMPARE(got.at(0).port, 1);
        QCOMPARE(got.at(0).data, Self.toUtf8());
        // Reaching the host isn't enough: the link counts as up only with the host's confirmation.
        QCOMPARE(up.count(), 0);

        // Confirmed by someone else: nothing; by the host: the link is up.
        f.s.inject(QStringLiteral("<message from='other.example.net'><udpsuccess xmlns='%1' "
                                  "dstaddr='%2'/></message>")
                       .arg(BS, key));
        // The key was right but the sender isn't the host in use, so the message has no effect.
        QCOMPARE(up.count(), 0);
        f.s.inject(QStringLiteral("<message from='host.example.net'><udpsuccess xmlns='%1' "
                                  "dstaddr='%2'/></message>")
                       .arg(BS, key));
        QCOMPARE(up.count(), 1);
        // The peer's offer is answered only now, after the confirmation, and names the host that
        // was used.
        EXPECT_SENT(f.s,
            QStringLiteral("<iq type='result' to='%1' id='u1'><query xmlns='%2'>"
                           "<streamhost-used jid='host.example.net'/></query></iq>")
                .arg(Peer, BS));

        // Stream writes are dropped in datagram mode.
        c->write("stream bytes");
        // Virtual source port 1, destination port 513 and two bytes of payload.
        c->sendDatagram(S5BDatagram(1, 513, "ab"));
        QTRY_COMPARE(got.size(), 2);
        QCOMPARE(got.at(1).host, key);
        QCOMPARE(got.at(1).port, 0);
        // Both ports come first, as two bytes each with the high byte in front: 1 is 00 01 and 513
        // is 2 * 256 + 1, so 02 01. With "ab" that makes 6 bytes. The literal is split because
        // "\x01ab" would read as one long hex escape, and the length is given because a zero byte
        // would end the string.
        QCOMPARE(got.at(1).data,
            QByteArray("\x00\x01\x02\x01"
                       "ab",
                6));
        // Leaves time for the stream bytes to arrive, had they been sent; they would show up on
        // the TCP link of the association.
        QTest::qWait(100);
        QCOMPARE(assoc->bytesAvailable(), 0);

        QSignalSpy ready(c, &S5BConnection::datagramReady);
        // Two bytes can't hold the four-byte port header, so this datagram has to be dropped
        // without a signal.
        host.writeUDP(got.at(1).addr, got.at(1).sourcePort, QByteArray("\x00\x07", 2));
        // Source port 7, destination port 9 and the payload "hi". Sent after the short one, so a
        // signal for either would be counted below.
        host.writeUDP(got.at(1).addr, got.at(1).sourcePort, QByteArray("\x00\x07\x00\x09hi", 6));
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(c->pendingDatagramCount(), 1);
        // Taking the datagram removes it from the queue, which the last check confirms.
        const S5BDatagram d = c->takeDatagram();
        QCOMPARE(d.sourcePort(), 7);
        QCOMPARE(d.destPort(), 9);
        QCOMPARE(d.data(), QByteArray("hi"));
        QCOMPARE(c->pendingDatagramCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestS5BManager)
#include "tst_s5bmanager.moc"
