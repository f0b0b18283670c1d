// How a connection attempt ended, for the stream and connector tests, and a
// loopback port to be refused on.
#ifndef WAITOUTCOME_H
#define WAITOUTCOME_H

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

// Waits up to ms for `connected` or `failed` from obj: -1 for connected, the
// failure's first argument (0 when it has none) for failed, -2 for neither.
template <class T, class Connected, class Failed>
int waitOutcome(T *obj, Connected connected, Failed failed, int ms)
{
    QSignalSpy conn(obj, connected);
    QSignalSpy err(obj, failed);
    QElapsedTimer t;
    t.start();
    while (conn.isEmpty() && err.isEmpty() && t.elapsed() < ms)
        QTest::qWait(5);
    if (!err.isEmpty())
        return err.first().isEmpty() ? 0 : err.first().first().toInt();
    return conn.isEmpty() ? -2 : -1;
}

// Nothing listens on it once the server that took it is gone.
inline quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

#endif
