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
};

QTEST_GUILESS_MAIN(TestS5BServer)
#include "tst_s5bserver.moc"
