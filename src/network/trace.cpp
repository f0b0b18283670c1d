// Lines wait in the standard library's buffer until the thread's event loop is
// about to wait for more: a burst of lines (each stanza prints several) leaves
// in one write, and none waits longer than the work in hand. A thread without
// a running event loop writes each line at once.
#include "trace.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QThread>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void flushSoon()
{
    // The thread and its dispatcher are looked up once per thread (a line is
    // written several times per stanza); the loop level is asked every time.
    thread_local QThread *thread = QThread::currentThread();
    thread_local QPointer<QAbstractEventDispatcher> hooked;
    QAbstractEventDispatcher *dispatcher = hooked.data();
    if (!dispatcher) {
        dispatcher = QAbstractEventDispatcher::instance(thread);
        if (dispatcher) {
            hooked = dispatcher;
            QObject::connect(
                dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { std::fflush(stdout); });
        }
    }
    if (!dispatcher || thread->loopLevel() == 0)
        std::fflush(stdout);
}

void writeLine(const char *text, size_t n)
{
    // One lock for the line and its end.
    flockfile(stdout);
    std::fwrite(text, 1, n, stdout);
    if (n == 0 || text[n - 1] != '\n')
        putc_unlocked('\n', stdout);
    funlockfile(stdout);
    flushSoon();
}

} // namespace

void trace(const QString &text)
{
    trace(text.toUtf8());
}

void trace(const QByteArray &text)
{
    writeLine(text.constData(), size_t(text.size()));
}

void trace(const char *text)
{
    writeLine(text, std::strlen(text));
}

void tracef(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    flushSoon();
}
