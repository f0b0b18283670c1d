// Bounded waits for the stream and connector tests: until a condition holds,
// or until a connection attempt has ended; and a loopback port to be refused on.
#ifndef WAITOUTCOME_H
#define WAITOUTCOME_H

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <functional>

// Runs the event loop until cond holds or ms have passed; cond's last value.
inline bool waitUntil(const std::function<bool()> &cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < ms)
        QTest::qWait(10);
    return cond();
}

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
