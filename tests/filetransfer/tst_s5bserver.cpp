// The bytestream server on loopback: a peer's SOCKS5 connection (curl, or our
// own client) reaches the manager that negotiates the requested stream key,
// and every other peer loses its socket. The negotiation runs over a scripted
// stream.
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTextStream>

#include "client.h"
#include "fakestream.h"
#include "s5bconnection.h"
#include "s5bmanager.h"
#include "s5bserver.h"
#include "socksclient.h"

using namespace XMPP;

namespace {

const QString Self = QStringLiteral("alice@example.com/home");
const QString Peer = QStringLiteral("bob@example.net/work");
const QString BS = QStringLiteral("http://jabber.org/protocol/bytestreams");

// An outgoing stream of a client attached to the server: its offer names the
// server, and peers may connect with its key until one has been adopted.
struct Outgoing
{
    FakeStream s;
    Client c;
    std::unique_ptr<S5BConnection> conn;
    QString sid, key, offerId;
    QDomElement offer;
    explicit Outgoing(S5BServer *serv)
    {
        s.attach(&c, Jid(Self));
        c.s5bManager()->attachToServer(serv);
        conn.reset(c.s5bManager()->createConnection());
        sid = c.s5bManager()->genUniqueSID(Jid(Peer));
        conn->connectToJid(Jid(Peer), sid);
        offer = s.takeSent();
        offerId = offer.attribute("id");
        key = S5BManager::makeKey(sid, Jid(Self), Jid(Peer));
    }
    // The target says it reached us.
    void peerUsedUs()
    {
        s.inject(QStringLiteral("<iq type='result' from='%1' id='%2'><query xmlns='%3'>"
                                "<streamhost-used jid='%4'/></query></iq>")
                     .arg(Peer, offerId, BS, Self));
    }
};

} // namespace

class TestS5BServer : public QObject
{
    Q_OBJECT

private slots:
    void idleServerAndLinks()
    {
        auto *serv = new S5BServer;
        QVERIFY(!serv->isActive());
        QCOMPARE(serv->port(), -1);
        serv->setHostList({ "192.0.2.1" });
        QCOMPARE(serv->hostList(), QStringList { "192.0.2.1" });

        auto *a = new Client;
        Client b;
        a->s5bManager()->attachToServer(serv);
        b.s5bManager()->attachToServer(serv);
        QCOMPARE(serv->managerList().size(), 2);
        // A manager that goes leaves the server's list; a server that goes
        // leaves its managers without a server.
        delete a;
        QCOMPARE(serv->managerList(), QList<S5BManager *> { b.s5bManager() });
        delete serv;
        QVERIFY(!b.s5bManager()->server());
    }

    void offersItsHosts()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1", "192.0.2.7" });
        Outgoing o(&serv);
        const QDomNodeList hosts = o.offer.elementsByTagName("streamhost");
        QCOMPARE(hosts.count(), 2);
        for (int n = 0; n < 2; ++n) {
            const QDomElement h = hosts.item(n).toElement();
            QCOMPARE(h.attribute("jid"), Self);
            QCOMPARE(h.attribute("port"), QString::number(serv.port()));
            QVERIFY(h.firstChildElement().isNull());
        }
        QCOMPARE(hosts.item(1).toElement().attribute("host"), QString("192.0.2.7"));
        QVERIFY(o.c.s5bManager()->findEntryByKey(o.key));
        // Without a listening server nothing of our own is offered.
        serv.stop();
        Outgoing idle(&serv);
        QCOMPARE(idle.offer.elementsByTagName("streamhost").count(), 0);
    }

    void handsOverByKey()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Client other;
        other.s5bManager()->attachToServer(&serv);
        Outgoing o(&serv);
        QVERIFY(!other.s5bManager()->findEntryByKey(o.key));
        QSignalSpy up(o.conn.get(), &S5BConnection::connected);

        SocksClient peer;
        QSignalSpy granted(&peer, &SocksClient::connected);
        peer.connectToHost("127.0.0.1", serv.port(), o.key, 0);
        QTRY_COMPARE(granted.count(), 1);
        QCOMPARE(up.count(), 0);
        o.peerUsedUs();
        QCOMPARE(up.count(), 1);
        QVERIFY(o.conn->isOpen());

        peer.write("ping");
        QTRY_COMPARE(o.conn->bytesAvailable(), 4);
        QCOMPARE(o.conn->read(), QByteArray("ping"));
        o.conn->write("pong");
        QTRY_COMPARE(peer.bytesAvailable(), 4);
        QCOMPARE(peer.read(), QByteArray("pong"));

        // The key was used: a second peer for it is denied.
        SocksClient second;
        QSignalSpy err(&second, &ByteStream::error);
        second.connectToHost("127.0.0.1", serv.port(), o.key, 0);
        QTRY_COMPARE(err.count(), 1);
        QVERIFY(o.conn->isOpen());
    }

    void curlThroughTheServer()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Outgoing o(&serv);
        QByteArray request;
        connect(o.conn.get(), &ByteStream::readyRead, this, [&] {
            request += o.conn->read();
            if (request.contains("\r\n\r\n"))
                o.conn->write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        });
        QProcess curl;
        curl.start("/usr/bin/curl",
            { "-s", "--max-time", "10", "-x",
                QStringLiteral("socks5h://127.0.0.1:%1").arg(serv.port()),
                QStringLiteral("http://%1:0/").arg(o.key) });
        QVERIFY(curl.waitForStarted());
        // Curl's socket is adopted as soon as it has asked for the key; the
        // target's answer then completes the link.
        QTest::qWait(500);
        o.peerUsedUs();
        QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 15000);
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello"));
        QVERIFY(request.startsWith("GET / HTTP/1.1\r\n"));
    }

    // Refusals: the peer never gets a granted request and loses its socket.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        const QByteArray greet("\x05\x01\x00", 3);
        QTest::newRow("unknown key") << greet << "ffffffffffffffffffffffffffffffffffffffff" << 0;
        QTest::newRow("the key's other direction") << greet << "out" << 0;
        QTest::newRow("port other than 0") << greet << "key" << 80;
        QTest::newRow("no method without authentication")
            << QByteArray("\x05\x01\x02", 3) << QString() << 0;
        QTest::newRow("not SOCKS5") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QString() << 0;
    }
    void refusals()
    {
        QFETCH(QByteArray, greeting);
        QFETCH(QString, host);
        QFETCH(int, port);
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Outgoing o(&serv);
        if (host == "key")
            host = o.key;
        else if (host == "out")
            host = S5BManager::makeKey(o.sid, Jid(Peer), Jid(Self));

        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, quint16(serv.port()));
        QVERIFY(peer.waitForConnected(5000));
        QByteArray bytes = greeting;
        if (!host.isEmpty()) {
            bytes += QByteArray("\x05\x01\x00\x03", 4);
            bytes += char(host.size());
            bytes += host.toLatin1();
            bytes += char(port >> 8);
            bytes += char(port & 0xff);
        }
        peer.write(bytes);
        QByteArray got;
        connect(&peer, &QTcpSocket::readyRead, this, [&] { got += peer.readAll(); });
        QTRY_COMPARE(peer.state(), QAbstractSocket::UnconnectedState);
        // No success reply ever came (a method choice may have).
        QVERIFY2(!got.contains(QByteArray("\x05\x00\x00", 3)), got.toHex().constData());
        // The key still waits for its peer.
        SocksClient good;
        QSignalSpy granted(&good, &SocksClient::connected);
        good.connectToHost("127.0.0.1", serv.port(), o.key, 0);
        QTRY_COMPARE(granted.count(), 1);
    }

    void streamGoneBeforeThePeerArrives()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Outgoing o(&serv);
        const QString key = o.key;
        o.conn.reset();
        QVERIFY(!o.c.s5bManager()->findEntryByKey(key));
        SocksClient peer;
        QSignalSpy up(&peer, &SocksClient::connected);
        QSignalSpy err(&peer, &ByteStream::error);
        peer.connectToHost("127.0.0.1", serv.port(), key, 0);
        QTRY_COMPARE(err.count(), 1);
        QCOMPARE(up.count(), 0);
    }

    // Bytes and the close that arrived before the link was complete are
    // reported after connected(), from the event loop, in that order.
    void pendingBytesAndClose()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Outgoing o(&serv);
        SocksClient peer;
        QSignalSpy granted(&peer, &SocksClient::connected);
        peer.connectToHost("127.0.0.1", serv.port(), o.key, 0);
        QTRY_COMPARE(granted.count(), 1);
        peer.write("0123456789");
        peer.close();
        QTest::qWait(300);

        QStringList events;
        connect(o.conn.get(), &S5BConnection::connected, this, [&] { events += "connected"; });
        connect(o.conn.get(), &ByteStream::readyRead, this,
            [&] { events += "read " + QString::fromLatin1(o.conn->read()); });
        connect(o.conn.get(), &ByteStream::connectionClosed, this, [&] { events += "closed"; });
        o.peerUsedUs();
        QCOMPARE(events, QStringList { "connected" });
        QTRY_COMPARE(events, QStringList({ "connected", "read 0123456789", "closed" }));
        QCOMPARE(o.conn->state(), int(S5BConnection::Idle));
    }

    // A reverse offer that comes when the target has already reached us is
    // refused; the link it reached goes on.
    void reverseOfferWithSocketInHand()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        serv.setHostList({ "127.0.0.1" });
        Outgoing o(&serv);
        SocksClient peer;
        QSignalSpy granted(&peer, &SocksClient::connected);
        peer.connectToHost("127.0.0.1", serv.port(), o.key, 0);
        QTRY_COMPARE(granted.count(), 1);
        QSignalSpy acc(o.conn.get(), &S5BConnection::accepted);
        QSignalSpy trying(o.conn.get(), &S5BConnection::tryingHosts);
        o.s.inject(QStringLiteral("<iq type='set' from='%1' id='rev'><query xmlns='%2' sid='%3'>"
                                  "<streamhost jid='%1' host='127.0.0.1' port='1'/></query></iq>")
                       .arg(Peer, BS, o.sid));
        QCOMPARE(acc.count(), 1);
        QCOMPARE(trying.count(), 0);
        EXPECT_SENT(o.s,
            QStringLiteral("<iq type='error' to='%1' id='rev'><error code='406' type='modify'>"
                           "<not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                           "Not acceptable</error></iq>")
                .arg(Peer));
        // The target names us; in fast mode the carriage return activates.
        QSignalSpy up(o.conn.get(), &S5BConnection::connected);
        o.peerUsedUs();
        QTRY_COMPARE(up.count(), 1);
        QTRY_COMPARE(peer.bytesAvailable(), 1);
        QCOMPARE(peer.read(), QByteArray("\r"));
    }

    // A target asked for the fast mode with nothing to offer sends no
    // reverse offer and simply uses the initiator's host.
    void fastTargetWithNothingToOffer()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        FakeStream s;
        Client c;
        s.attach(&c, Jid(Self));
        c.s5bManager()->disconnect(&c);
        QList<S5BConnection *> in;
        connect(c.s5bManager(), &S5BManager::incomingReady, this,
            [&] { in += c.s5bManager()->takeIncomingConnection(); });
        // The initiator's own host, a SOCKS5 server of its own.
        Client ini;
        FakeStream si;
        si.attach(&ini, Jid(Peer));
        ini.s5bManager()->attachToServer(&serv);
        serv.setHostList({ "127.0.0.1" });
        std::unique_ptr<S5BConnection> out(ini.s5bManager()->createConnection());
        out->connectToJid(Jid(Self), QStringLiteral("fast1"));
        const QDomElement offer = si.takeSent();
        QVERIFY(!offer.elementsByTagName("fast").isEmpty());
        // Hand the offer over as it would arrive.
        QString text;
        QTextStream ts(&text);
        offer.save(ts, -1);
        text.replace(
            QStringLiteral("to=\"%1\"").arg(Self), QStringLiteral("from=\"%1\"").arg(Peer));
        QVERIFY(s.inject(text));
        QCOMPARE(in.size(), 1);
        std::unique_ptr<S5BConnection> tgt(in.takeFirst());
        QSignalSpy up(tgt.get(), &S5BConnection::connected);
        tgt->accept();
        QTRY_COMPARE(up.count(), 1);
        // Only the answer naming the host went out: no reverse offer.
        const QDomElement ans = s.takeSent();
        QCOMPARE(ans.attribute("type"), QString("result"));
        QCOMPARE(
            ans.elementsByTagName("streamhost-used").item(0).toElement().attribute("jid"), Peer);
        QVERIFY(s.sent.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestS5BServer)
#include "tst_s5bserver.moc"
