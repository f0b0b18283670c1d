// The fake interface library. Every record is kept under one mutex, so the
// functions may be called from any thread, as the real library's are.
#include "fakeui.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <cstdio>
#include <unistd.h>

namespace {

QMutex lock;
QWaitCondition changed;
FakeUi::Config cfg;
QList<FakeUi::Life> lifeRecords;
QList<FakeUi::Message> checkRecords;
QList<FakeUi::Message> invokeRecords;
QStringList lastArgs;
KpxCallbacks given { nullptr, nullptr };
bool haveCallbacks = false;
bool stopRequested = false;
int handleObject;

void note(const char *fn)
{
    const bool main = FakeUi::onMainThread();
    QMutexLocker l(&lock);
    lifeRecords.append({ QString::fromLatin1(fn), main });
    if (cfg.echo) {
        std::printf("fakeui: life %s %s\n", fn, main ? "main" : "other");
        std::fflush(stdout);
    }
}

FakeUi::Message message(const char *method, const KpxBlob *args)
{
    FakeUi::Message m;
    m.method = QString::fromLatin1(method);
    if (args && args->data && args->size > 0)
        m.args = QByteArray(args->data, args->size);
    m.onMainThread = FakeUi::onMainThread();
    return m;
}

} // namespace

namespace FakeUi {

Config &config()
{
    return cfg;
}

void reset()
{
    QMutexLocker l(&lock);
    cfg = Config();
    lifeRecords.clear();
    checkRecords.clear();
    invokeRecords.clear();
    lastArgs.clear();
    given = { nullptr, nullptr };
    haveCallbacks = false;
    stopRequested = false;
}

QList<Life> life()
{
    QMutexLocker l(&lock);
    return lifeRecords;
}

QStringList lifeNames()
{
    QStringList names;
    for (const Life &l : life())
        names << l.fn;
    return names;
}

QList<Message> checks()
{
    QMutexLocker l(&lock);
    return checkRecords;
}

QList<Message> invocations()
{
    QMutexLocker l(&lock);
    return invokeRecords;
}

QStringList startArguments()
{
    QMutexLocker l(&lock);
    return lastArgs;
}

bool waitForCallbacks(int ms)
{
    QElapsedTimer t;
    t.start();
    QMutexLocker l(&lock);
    while (!haveCallbacks && t.elapsed() < ms)
        changed.wait(&lock, 50);
    return haveCallbacks;
}

KpxCallbacks callbacks()
{
    QMutexLocker l(&lock);
    return given;
}

void *handle()
{
    return &handleObject;
}

int invoke(const char *method, const QByteArray &args)
{
    const KpxCallbacks cb = callbacks();
    const KpxBlob blob { int32_t(args.size()), args.constData() };
    return cb.invoke ? cb.invoke(handle(), method, &blob) : 0;
}

int check(const char *method, const QByteArray &args)
{
    const KpxCallbacks cb = callbacks();
    const KpxBlob blob { int32_t(args.size()), args.constData() };
    return cb.check ? cb.check(handle(), method, &blob) : 0;
}

bool onMainThread()
{
    return gettid() == getpid();
}

} // namespace FakeUi

extern "C" {

int mac_platform_needs_main_thread(void)
{
    note("mac_platform_needs_main_thread");
    QMutexLocker l(&lock);
    return cfg.needsMainThread;
}

void mac_platform_init(void)
{
    note("mac_platform_init");
}

void mac_platform_start(int argc, char **argv, void (*ready)(void *context))
{
    note("mac_platform_start");
    bool reportReady, endAfterReady;
    std::function<void()> onReady;
    {
        QMutexLocker l(&lock);
        lastArgs.clear();
        for (int i = 0; i < argc; ++i)
            lastArgs << QString::fromLocal8Bit(argv[i]);
        reportReady = cfg.reportReady;
        endAfterReady = cfg.endAfterReady;
        onReady = cfg.onReady;
        stopRequested = false;
    }
    if (!reportReady)
        return;
    ready(&handleObject);
    if (onReady)
        onReady();
    if (endAfterReady)
        return;
    QMutexLocker l(&lock);
    while (!stopRequested)
        changed.wait(&lock);
    stopRequested = false;
}

void mac_platform_stop(void)
{
    note("mac_platform_stop");
    QMutexLocker l(&lock);
    stopRequested = true;
    changed.wakeAll();
}

void mac_platform_deinit(void)
{
    note("mac_platform_deinit");
}

void tarnwell_platform_init(void *context, const KpxCallbacks *callbacks)
{
    note("tarnwell_platform_init");
    QMutexLocker l(&lock);
    if (context == &handleObject && callbacks) {
        given = *callbacks;
        haveCallbacks = true;
    }
    changed.wakeAll();
}

int tarnwell_platform_checkMethod(void *, const char *method, const KpxBlob *args)
{
    FakeUi::Message m = message(method, args);
    QMutexLocker l(&lock);
    checkRecords.append(m);
    const bool answer = m.method != cfg.refuse;
    if (cfg.echo) {
        std::printf("fakeui: check %s %d\n", method, int(answer));
        std::fflush(stdout);
    }
    return answer ? 1 : 0;
}

int tarnwell_platform_invokeMethod(void *, const char *method, const KpxBlob *args)
{
    FakeUi::Message m = message(method, args);
    QMutexLocker l(&lock);
    invokeRecords.append(m);
    if (cfg.echo) {
        std::printf("fakeui: invoke %s %s\n", method, m.onMainThread ? "main" : "other");
        std::fflush(stdout);
    }
    changed.wakeAll();
    return 1;
}

} // extern "C"
