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
#include <QTimer>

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

#endif
