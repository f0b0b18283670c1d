// Runs tests/services/capspeer.py (a slixmpp peer) from the live tests of the
// capabilities and metacontacts services.
#ifndef CAPSPEER_H
#define CAPSPEER_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <memory>

#include "testbed.h"

namespace capspeer {

inline std::unique_ptr<QProcess> start(const QString &mode, const QStringList &args)
{
    std::unique_ptr<QProcess> p(new QProcess);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", testbed::sourceDir() + "/tests/testbed");
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start("/usr/bin/python3",
        QStringList { testbed::sourceDir() + "/tests/services/capspeer.py", mode } + args);
    return p;
}

// The JSON line the peer prints once it is ready (or done); empty on timeout.
inline QJsonObject readLine(QProcess *p, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!p->canReadLine() && t.elapsed() < ms && p->state() != QProcess::NotRunning)
        p->waitForReadyRead(200);
    if (!p->canReadLine())
        return {};
    return QJsonDocument::fromJson(p->readLine().trimmed()).object();
}

// Ends a long-running peer: it leaves when its stdin closes.
inline void stop(QProcess *p)
{
    if (!p || p->state() == QProcess::NotRunning)
        return;
    p->closeWriteChannel();
    if (!p->waitForFinished(5000)) {
        p->terminate();
        p->waitForFinished(3000);
    }
}

} // namespace capspeer

#endif
