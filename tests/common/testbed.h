// Starting real peers from C++ tests: a thin wrapper over
// "python3 -m testbed MODULE ARGS..." (tests/testbed/testbed/), which starts the
// peer in a process group of its own and prints one JSON object describing it.
#ifndef TESTBED_H
#define TESTBED_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QtTest>

namespace testbed {

inline QString sourceDir()
{
    return QString::fromLocal8Bit(qgetenv("TOVI_SOURCE_DIR"));
}

inline bool inNetns()
{
    return qgetenv("TOVI_IN_NETNS") == "1";
}

// Runs the test bed CLI; returns its JSON, or an empty object (with a warning
// holding the CLI's stderr) when it failed.
inline QJsonObject run(const QStringList &args, int timeoutMs = 60000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", sourceDir() + "/tests/testbed");
    p.setProcessEnvironment(env);
    p.start("/usr/bin/python3", QStringList { "-m", "testbed" } + args);
    if (!p.waitForFinished(timeoutMs) || p.exitCode() != 0) {
        qWarning("testbed %s failed: %s", qPrintable(args.join(' ')),
            p.readAllStandardError().constData());
        p.kill();
        return {};
    }
    const QByteArray out = p.readAllStandardOutput().trimmed();
    return QJsonDocument::fromJson(out.mid(out.lastIndexOf('\n') + 1)).object();
}

inline void stop(const QJsonObject &peer)
{
    if (peer.contains("pid"))
        run({ "stop", QString::number(peer.value("pid").toInt()) });
}

// A peer stopped when the guard goes out of scope.
class Peer
{
public:
    Peer() = default;
    explicit Peer(const QStringList &args)
        : info(run(args))
    {
    }
    ~Peer() { stop(info); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool ok() const { return info.contains("pid"); }
    int port(const char *key = "port") const { return info.value(key).toInt(); }
    QString str(const char *key) const { return info.value(key).toString(); }
    QJsonObject info;
};

} // namespace testbed

// Live tests must run inside tests/testbed/netns-run.sh (CTest does that).
#define TESTBED_REQUIRE_NETNS()                                                                    \
    do {                                                                                           \
        if (!testbed::inNetns())                                                                   \
            QSKIP("needs the private namespace of tests/testbed/netns-run.sh");                    \
    } while (0)

#endif
