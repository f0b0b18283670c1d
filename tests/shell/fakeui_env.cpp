// Configures the fake interface from the environment, for the back end built
// with it (tovi-backend-fake), and makes it print every event on stdout:
// FAKEUI_NEEDS_MAIN=1, FAKEUI_NO_READY, FAKEUI_END_AFTER_READY,
// FAKEUI_REFUSE=method, FAKEUI_SEND=method,method (sent without arguments once
// the callbacks are there; after the loop has ended with FAKEUI_END_AFTER_READY).
// FAKEUI_FLOOD=N: N threads call systemQuit with an extra argument without
// pause until the loop stops; FAKEUI_SEND then waits FAKEUI_FLOOD_MS (default
// 1000) and prints "fakeui: quit at MS" (monotonic clock) before sending.
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "fakeui.h"
#include "kpxobject.h"

namespace {

// The monotonic clock in ms, the same in every process of the machine.
qint64 monotonicMs()
{
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

void sendAll(const QStringList &methods)
{
    FakeUi::waitForCallbacks();
    for (const QString &m : methods) {
        QMutexLocker sending(&FakeUi::senderLock());
        const int r = FakeUi::invoke(m.toLatin1().constData(), KpxArgumentList().toByteArray());
        std::printf("fakeui: sent %s %d\n", qPrintable(m), r);
        std::fflush(stdout);
    }
}

class Flood
{
public:
    void start(int threads)
    {
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([this] { run(); });
    }
    // Stops and joins the senders once; later calls return at once.
    void stop()
    {
        std::lock_guard<std::mutex> l(lock);
        if (senders.empty())
            return;
        stopping = true;
        for (std::thread &t : senders)
            t.join();
        senders.clear();
        std::printf("fakeui: flood accepted %lld refused %lld\n", accepted.load(), refused.load());
        std::fflush(stdout);
    }
    ~Flood() { stop(); }

private:
    void run()
    {
        FakeUi::waitForCallbacks();
        const KpxCallbacks cb = FakeUi::callbacks();
        for (int i = 0; !stopping; ++i) {
            KpxArgumentList args;
            args << KpxArgument("n", i);
            const QByteArray bytes = args.toByteArray();
            const KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
            if (cb.invoke && cb.invoke(FakeUi::handle(), "systemQuit", &blob))
                ++accepted;
            else
                ++refused;
        }
    }

    std::mutex lock;
    std::vector<std::thread> senders;
    std::atomic<bool> stopping { false };
    std::atomic<long long> accepted { 0 };
    std::atomic<long long> refused { 0 };
};

Flood flood;

struct EnvConfig
{
    EnvConfig()
    {
        FakeUi::Config &c = FakeUi::config();
        c.echo = true;
        c.needsMainThread = qEnvironmentVariableIntValue("FAKEUI_NEEDS_MAIN");
        c.reportReady = !qEnvironmentVariableIsSet("FAKEUI_NO_READY");
        c.endAfterReady = qEnvironmentVariableIsSet("FAKEUI_END_AFTER_READY");
        c.refuse = qEnvironmentVariable("FAKEUI_REFUSE");
        const QStringList send = qEnvironmentVariable("FAKEUI_SEND").split(',', Qt::SkipEmptyParts);
        const int floodThreads = qEnvironmentVariableIntValue("FAKEUI_FLOOD");
        if (floodThreads > 0) {
            bool ok = false;
            int ms = qEnvironmentVariableIntValue("FAKEUI_FLOOD_MS", &ok);
            if (!ok)
                ms = 1000;
            c.onStop = [] { flood.stop(); };
            c.onReady = [floodThreads, ms, send] {
                flood.start(floodThreads);
                std::thread([ms, send] {
                    FakeUi::waitForCallbacks();
                    QThread::msleep(ulong(ms));
                    std::printf("fakeui: quit at %lld\n", monotonicMs());
                    std::fflush(stdout);
                    sendAll(send);
                }).detach();
            };
            return;
        }
        if (send.isEmpty())
            return;
        if (c.endAfterReady) {
            // A thread of the library's own calls in after the loop has ended.
            c.onReady = [send] {
                std::thread([send] {
                    FakeUi::waitForLoopReturn();
                    QThread::msleep(100);
                    sendAll(send);
                }).detach();
            };
        } else {
            c.onReady = [send] { sendAll(send); };
        }
    }
} envConfig;

} // namespace
