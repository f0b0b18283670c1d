// What the client drivers of bench_peers.py share: the command line, the
// control lines read from standard input and the report lines written back.
//
//   DRIVER messages HOST PORT JID PASSWORD CA PEER_JID COUNT
//   DRIVER roster   HOST PORT JID PASSWORD CA COUNT CONTACT_DOMAIN
//   DRIVER login    HOST PORT JID PASSWORD CA RUNS
//
// A driver prints "ready" once it can start, then follows its commands:
// "recv" (ask the peer for COUNT messages, "recv-done N" after the last),
// "send" (send COUNT messages and "send done" to the peer, "sent" once the
// loop has returned), "go" (roster and login jobs: run, then print one JSON
// object), "quit".
#ifndef PEERDRIVER_H
#define PEERDRIVER_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace bench {

struct DriverArgs
{
    QString job, host, jid, password, ca;
    quint16 port = 0;
    QStringList rest;

    bool parse(const QStringList &a)
    {
        if (a.count() < 7)
            return false;
        job = a[1];
        host = a[2];
        port = quint16(a[3].toUInt());
        jid = a[4];
        password = a[5];
        ca = a[6];
        rest = a.mid(7);
        return (job == "messages" && rest.count() == 2) || (job == "roster" && rest.count() == 2)
            || (job == "login" && rest.count() == 1);
    }
};

// The report channel: a copy of the first standard output, so that a library
// writing its own diagnostics there can be sent to /dev/null without losing
// the reports.
class Reports
{
public:
    explicit Reports(bool silenceStdout)
    {
        std::fflush(stdout);
        out = fdopen(dup(1), "w");
        // $BENCH_TRACE names a file that keeps them, for looking into a failed run.
        const QByteArray keep = qgetenv("BENCH_TRACE");
        if (silenceStdout
            && !std::freopen(keep.isEmpty() ? "/dev/null" : keep.constData(), "w", stdout))
            std::perror("freopen");
    }
    void line(const QByteArray &text)
    {
        std::fwrite(text.constData(), 1, size_t(text.size()), out);
        std::fputc('\n', out);
        std::fflush(out);
    }
    void json(const QJsonObject &o) { line(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

private:
    FILE *out = nullptr;
};

// Control lines from standard input, handed to a callback one at a time.
class Commands : public QObject
{
public:
    explicit Commands(std::function<void(const QByteArray &)> onLine)
        : handler(std::move(onLine))
        , notifier(0, QSocketNotifier::Read)
    {
        connect(&notifier, &QSocketNotifier::activated, this, [this] {
            char chunk[256];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) {
                notifier.setEnabled(false);
                handler("quit");
                return;
            }
            pending.append(chunk, int(n));
            int nl;
            while ((nl = pending.indexOf('\n')) >= 0) {
                const QByteArray cmd = pending.left(nl).trimmed();
                pending.remove(0, nl + 1);
                if (!cmd.isEmpty())
                    handler(cmd);
            }
        });
    }

private:
    std::function<void(const QByteArray &)> handler;
    QSocketNotifier notifier;
    QByteArray pending;
};

} // namespace bench

#endif
