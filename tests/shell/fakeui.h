// A fake of the interface library for tests: the eight functions of the bridge,
// recording which ran on which thread, every start-up question and every call
// the back end sent, with a loop that reports ready and runs until stopped.
// Link the target `fakeui` instead of the stand-in library.
#ifndef FAKEUI_H
#define FAKEUI_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <functional>

#include "bridge.h"

namespace FakeUi {

struct Life
{
    QString fn;
    bool onMainThread;
};

struct Message
{
    QString method;
    QByteArray args; // the encoded argument list as the back end sent it
    bool onMainThread;
    void *context; // the handle the call carried
};

struct Config
{
    int needsMainThread = 0;
    bool reportReady = true; // the loop calls ready() once it is up
    bool endAfterReady = false; // the loop returns on its own after onReady
    QString refuse; // the check answers 0 for this method
    // Runs on the interface thread inside mac_platform_start, after ready().
    std::function<void()> onReady;
    // Runs inside mac_platform_stop and mac_platform_deinit, before they return.
    std::function<void()> onStop;
    bool echo = false; // also print each event as a line on standard output
};

Config &config();
void reset(); // clears the records and the configuration

QList<Life> life();
QStringList lifeNames();
QList<Message> checks();
QList<Message> invocations();
QStringList startArguments(); // argv of the last mac_platform_start

// The callbacks as the back end handed them over; waits (bounded) until then.
bool waitForCallbacks(int ms = 10000);
KpxCallbacks callbacks();
void *handle(); // the context handle the fake reports as ready

// Calls the back end's callback with an encoded argument list.
int invoke(const char *method, const QByteArray &args);
int check(const char *method, const QByteArray &args);

// Waits (bounded) until a run of mac_platform_start has returned.
bool waitForLoopReturn(int ms = 10000);

bool onMainThread();

// Held by a thread of the fake while it sends and reports a call;
// mac_platform_deinit waits for it, so the process cannot end between a call
// and its report.
QMutex &senderLock();

} // namespace FakeUi

#endif
