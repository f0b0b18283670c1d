// A scripted TCP peer on loopback for the proxy tests: it accepts connections,
// records what each client sends, and once a trigger has arrived answers with
// fixed bytes, all at once or one byte per event-loop turn, then optionally
// closes. It stands in for a proxy only where no real one can send the reply.
#ifndef SCRIPTEDPEER_H
#define SCRIPTEDPEER_H

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "bytestream.h"

class ScriptedPeer : public QObject
{
public:
    QByteArray reply; // sent once `trigger` bytes have arrived
    int trigger = 1; // bytes to wait for (0: send on accept)
    QByteArray triggerText; // or: wait for this text
    bool byteByByte = false; // one byte per timer tick
    bool closeAfter = false; // close once the reply is out
    QByteArray received; // everything the client sent
    int accepted = 0;

    ScriptedPeer()
    {
        server.setProxy(QNetworkProxy::NoProxy);
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, &ScriptedPeer::accept);
    }
    quint16 port() const { return server.serverPort(); }

private:
    QTcpServer server;
    QPointer<QTcpSocket> sock;
    bool sent = false;
    int at = 0;

    void accept()
    {
        QTcpSocket *s = server.nextPendingConnection();
        if (!s)
            return;
        ++accepted;
        sock = s;
        sent = false;
        at = 0;
        connect(s, &QTcpSocket::readyRead, this, &ScriptedPeer::readMore);
        if (trigger == 0 && triggerText.isEmpty())
            start();
    }
    void readMore()
    {
        received += sock->readAll();
        if (sent)
            return;
        if (!triggerText.isEmpty() ? received.contains(triggerText) : received.size() >= trigger)
            start();
    }
    void start()
    {
        sent = true;
        if (!byteByByte) {
            sock->write(reply);
            finish();
            return;
        }
        step();
    }
    void step()
    {
        if (!sock)
            return;
        if (at >= reply.size()) {
            finish();
            return;
        }
        sock->write(reply.mid(at++, 1));
        sock->flush();
        QTimer::singleShot(2, this, &ScriptedPeer::step);
    }
    void finish()
    {
        if (closeAfter && sock) {
            sock->flush();
            sock->disconnectFromHost();
        }
    }
};

// A proxy client S (HttpConnect, SocksClient) deleted by a slot of connected()
// (onConnected) or of error(int) while it talks to peer: it must go, and emit
// no readyRead afterwards. ctx owns the slots.
template <class S> void checkDeletedInsideSignal(QObject *ctx, ScriptedPeer &peer, bool onConnected)
{
    QPointer<S> c = new S;
    int reads = 0;
    QObject::connect(c, &ByteStream::readyRead, ctx, [&] { ++reads; });
    auto kill = [&] { delete c.data(); };
    if (onConnected)
        QObject::connect(c, &S::connected, ctx, kill);
    else
        QObject::connect(c, &ByteStream::error, ctx, kill);
    c->connectToHost("127.0.0.1", peer.port(), "x", 1);
    QTRY_VERIFY(c.isNull());
    QTest::qWait(20);
    QCOMPARE(reads, 0);
}

#endif
