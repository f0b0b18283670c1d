// The bytestream server on loopback: a peer's SOCKS5 connection (curl, or our
// own client) reaches the manager that negotiates the requested stream key,
// and every other peer loses its socket.
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include "client.h"
#include "s5bmanager.h"
#include "s5bserver.h"
#include "socksclient.h"

using namespace XMPP;

namespace {

const QString Key = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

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

    void handsOverByHostName()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        QVERIFY(serv.isActive());
        Client other, c;
        other.s5bManager()->attachToServer(&serv);
        c.s5bManager()->attachToServer(&serv);
        S5BManager *m = c.s5bManager();
        m->addServerKey(Key);
        QVERIFY(!other.s5bManager()->findEntryByKey(Key));
        QSignalSpy adopted(m, &S5BManager::serverClientAdopted);

        SocksClient peer;
        QSignalSpy up(&peer, &SocksClient::connected);
        peer.connectToHost("127.0.0.1", serv.port(), Key, 0);
        QTRY_COMPARE(up.count(), 1);
        QCOMPARE(adopted.count(), 1);
        QCOMPARE(adopted.at(0).at(0).toString(), Key);
        std::unique_ptr<SocksClient> ours(m->takeAdoptedClient(Key));
        QVERIFY(ours);

        peer.write("ping");
        QTRY_COMPARE(ours->bytesAvailable(), 4);
        QCOMPARE(ours->read(), QByteArray("ping"));
        ours->write("pong");
        QTRY_COMPARE(peer.bytesAvailable(), 4);
        QCOMPARE(peer.read(), QByteArray("pong"));

        // The key was used: a second peer for it is denied.
        SocksClient second;
        QSignalSpy err(&second, &ByteStream::error);
        second.connectToHost("127.0.0.1", serv.port(), Key, 0);
        QTRY_COMPARE(err.count(), 1);
        QCOMPARE(adopted.count(), 1);
    }

    void curlThroughTheServer()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        Client c;
        c.s5bManager()->attachToServer(&serv);
        c.s5bManager()->addServerKey(Key);
        std::unique_ptr<SocksClient> ours;
        QByteArray request;
        connect(c.s5bManager(), &S5BManager::serverClientAdopted, this, [&](const QString &k) {
            ours.reset(c.s5bManager()->takeAdoptedClient(k));
            connect(ours.get(), &ByteStream::readyRead, this, [&] {
                request += ours->read();
                if (request.contains("\r\n\r\n"))
                    ours->write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            });
        });

        QProcess curl;
        curl.start("/usr/bin/curl",
            { "-s", "--max-time", "10", "-x",
                QStringLiteral("socks5h://127.0.0.1:%1").arg(serv.port()),
                QStringLiteral("http://%1:0/").arg(Key) });
        QVERIFY(curl.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 15000);
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello"));
        QVERIFY(request.startsWith("GET / HTTP/1.1\r\n"));
    }

    // Refusals: the peer never gets a granted request and loses its socket.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray greet("\x05\x01\x00", 3);
        auto req = [](const QString &host, int port) {
            QByteArray r("\x05\x01\x00\x03", 4);
            r += char(host.size());
            r += host.toLatin1();
            r += char(port >> 8);
            r += char(port & 0xff);
            return r;
        };
        QTest::newRow("unknown key") << greet + req("ffffffffffffffffffffffffffffffffffffffff", 0);
        QTest::newRow("port other than 0") << greet + req(Key, 80);
        QTest::newRow("no method without authentication") << QByteArray("\x05\x01\x02", 3);
        QTest::newRow("not SOCKS5") << QByteArray("GET / HTTP/1.0\r\n\r\n");
    }
    void refusals()
    {
        QFETCH(QByteArray, bytes);
        S5BServer serv;
        QVERIFY(serv.start(0));
        Client c;
        c.s5bManager()->attachToServer(&serv);
        c.s5bManager()->addServerKey(Key);
        QSignalSpy adopted(c.s5bManager(), &S5BManager::serverClientAdopted);

        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, quint16(serv.port()));
        QVERIFY(peer.waitForConnected(5000));
        peer.write(bytes);
        QByteArray got;
        connect(&peer, &QTcpSocket::readyRead, this, [&] { got += peer.readAll(); });
        QTRY_COMPARE(peer.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(adopted.count(), 0);
        // No success reply ever came (a method choice may have).
        QVERIFY2(!got.contains(QByteArray("\x05\x00\x00", 3)), got.toHex().constData());
        // The key still waits for its peer.
        QVERIFY(c.s5bManager()->findEntryByKey(Key));
    }

    void keyRemovedBeforeThePeerArrives()
    {
        S5BServer serv;
        QVERIFY(serv.start(0));
        Client c;
        c.s5bManager()->attachToServer(&serv);
        c.s5bManager()->addServerKey(Key);
        c.s5bManager()->removeServerKey(Key);
        SocksClient peer;
        QSignalSpy up(&peer, &SocksClient::connected);
        QSignalSpy err(&peer, &ByteStream::error);
        peer.connectToHost("127.0.0.1", serv.port(), Key, 0);
        QTRY_COMPARE(err.count(), 1);
        QCOMPARE(up.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestS5BServer)
#include "tst_s5bserver.moc"
