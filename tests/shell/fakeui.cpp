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

// Function-local, so a configuration set from another file's static
// initialiser survives.
struct State
{
    QMutex lock;
    // One condition serves every kind of waiter. A wake-up says only that something changed, so
    // each waiter checks its own flag again in a loop.
    QWaitCondition changed;
    FakeUi::Config cfg;
    QList<FakeUi::Life> life;
    QList<FakeUi::Message> checks;
    QList<FakeUi::Message> invocations;
    QStringList lastArgs;
    KpxCallbacks given { nullptr, nullptr };
    bool haveCallbacks = false;
    bool stopRequested = false;
    bool returned = false;
};

State &st()
{
    static State s;
    return s;
}

// Only its address matters: it is the handle given to ready() and the one tarnwell_platform_init
// compares with.
int handleObject;

// Takes the lock itself, and the mutex is not recursive, so callers must call it before they lock.
void note(const char *fn)
{
    const bool main = FakeUi::onMainThread();
    QMutexLocker l(&st().lock);
    st().life.append({ QString::fromLatin1(fn), main });
    if (st().cfg.echo) {
        std::printf("fakeui: life %s %s\n", fn, main ? "main" : "other");
        std::fflush(stdout);
    }
}

// Copies the bytes, so the record outlives the caller's blob. A null or empty blob leaves args
// empty. It touches no shared state and can run before the lock is taken.
FakeUi::Message message(void *context, const char *method, const KpxBlob *args)
{
    FakeUi::Message m;
    m.context = context;
    m.method = QString::fromLatin1(method);
    if (args && args->data && args->size > 0)
        m.args = QByteArray(args->data, args->size);
    m.onMainThread = FakeUi::onMainThread();
    return m;
}

} // namespace

namespace FakeUi {

// Hands out a reference without holding the lock, so change the configuration before other threads
// use the fake.
Config &config()
{
    return st().cfg;
}

void reset()
{
    QMutexLocker l(&st().lock);
    st().cfg = Config();
    st().life.clear();
    st().checks.clear();
    st().invocations.clear();
    st().lastArgs.clear();
    st().given = { nullptr, nullptr };
    st().haveCallbacks = false;
    st().stopRequested = false;
    st().returned = false;
}

QList<Life> life()
{
    QMutexLocker l(&st().lock);
    return st().life;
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
    QMutexLocker l(&st().lock);
    return st().checks;
}

QList<Message> invocations()
{
    QMutexLocker l(&st().lock);
    return st().invocations;
}

QStringList startArguments()
{
    QMutexLocker l(&st().lock);
    return st().lastArgs;
}

// Waits in slices of 50 ms and looks at the clock between them, so it can overrun ms by about one
// slice. After a timeout the result is false.
bool waitForCallbacks(int ms)
{
    QElapsedTimer t;
    t.start();
    QMutexLocker l(&st().lock);
    while (!st().haveCallbacks && t.elapsed() < ms)
        st().changed.wait(&st().lock, 50);
    return st().haveCallbacks;
}

KpxCallbacks callbacks()
{
    QMutexLocker l(&st().lock);
    return st().given;
}

void *handle()
{
    return &handleObject;
}

// The callbacks are copied under the lock and called without it, so the back end may call into the
// fake from inside. The blob points into args, which must live until the call returns. Without a
// callback the result is 0.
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

bool waitForLoopReturn(int ms)
{
    QElapsedTimer t;
    t.start();
    QMutexLocker l(&st().lock);
    while (!st().returned && t.elapsed() < ms)
        st().changed.wait(&st().lock, 50);
    return st().returned;
}

QMutex &senderLock()
{
    static QMutex lock;
    return lock;
}

bool onMainThread()
{
    // On Linux the first thread of a process has the process id as its thread id.
    return gettid() == getpid();
}

} // namespace FakeUi

extern "C" {

int mac_platform_needs_main_thread(void)
{
    note("mac_platform_needs_main_thread");
    QMutexLocker l(&st().lock);
    return st().cfg.needsMainThread;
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
        QMutexLocker l(&st().lock);
        st().lastArgs.clear();
        for (int i = 0; i < argc; ++i)
            st().lastArgs << QString::fromLocal8Bit(argv[i]);
        reportReady = st().cfg.reportReady;
        endAfterReady = st().cfg.endAfterReady;
        // Everything needed later is copied inside this block. onReady runs after the lock is
        // released, because it may call functions here that take it.
        onReady = st().cfg.onReady;
        st().stopRequested = false;
        st().returned = false;
        if (st().cfg.echo) {
            std::printf("fakeui: args %s\n", qPrintable(st().lastArgs.join(' ')));
            std::fflush(stdout);
        }
    }
    if (reportReady) {
        ready(&handleObject);
        if (onReady)
            onReady();
        if (!endAfterReady) {
            QMutexLocker l(&st().lock);
            // Has no time limit: only mac_platform_stop ends the wait. The loop is needed because
            // tarnwell_platform_init and incoming calls wake the same condition.
            while (!st().stopRequested)
                st().changed.wait(&st().lock);
        }
    }
    QMutexLocker l(&st().lock);
    st().stopRequested = false;
    st().returned = true;
    st().changed.wakeAll();
}

void mac_platform_stop(void)
{
    note("mac_platform_stop");
    std::function<void()> onStop;
    {
        QMutexLocker l(&st().lock);
        st().stopRequested = true;
        st().changed.wakeAll();
        // onStop is copied here and run after the lock is released. The loop may therefore return
        // while onStop is still running.
        onStop = st().cfg.onStop;
    }
    if (onStop)
        onStop();
}

void mac_platform_deinit(void)
{
    note("mac_platform_deinit");
    std::function<void()> onStop;
    {
        QMutexLocker l(&st().lock);
        onStop = st().cfg.onStop;
    }
    if (onStop)
        onStop();
    // The state lock must be free at this point. A sender holds senderLock and then needs the
    // state lock to read the callbacks, so holding both here would deadlock.
    QMutexLocker wait(&FakeUi::senderLock());
}

void tarnwell_platform_init(void *context, const KpxCallbacks *callbacks)
{
    note("tarnwell_platform_init");
    QMutexLocker l(&st().lock);
    // Only the handle this fake gave out is accepted. The waiters are woken in either case and
    // look at haveCallbacks themselves.
    if (context == &handleObject && callbacks) {
        st().given = *callbacks;
        st().haveCallbacks = true;
    }
    st().changed.wakeAll();
}

int tarnwell_platform_checkMethod(void *context, const char *method, const KpxBlob *args)
{
    FakeUi::Message m = message(context, method, args);
    QMutexLocker l(&st().lock);
    // Recorded before the answer is worked out, so a refused question is also in the list, as its
    // last entry if the caller stops there.
    st().checks.append(m);
    const bool answer = m.method != st().cfg.refuse;
    if (st().cfg.echo) {
        std::printf("fakeui: check %s %d\n", method, int(answer));
        std::fflush(stdout);
    }
    return answer ? 1 : 0;
}

int tarnwell_platform_invokeMethod(void *context, const char *method, const KpxBlob *args)
{
    FakeUi::Message m = message(context, method, args);
    QMutexLocker l(&st().lock);
    st().invocations.append(m);
    if (st().cfg.echo) {
        std::printf("fakeui: invoke %s %s\n", method, m.onMainThread ? "main" : "other");
        std::fflush(stdout);
    }
    st().changed.wakeAll();
    return 1;
}

} // extern "C"
