// Configures the fake interface from the environment, for the back end built
// with it (tovi-backend-fake), and makes it print every event on stdout:
// FAKEUI_NEEDS_MAIN=1, FAKEUI_NO_READY, FAKEUI_END_AFTER_READY,
// FAKEUI_REFUSE=method, FAKEUI_SEND=method,method (sent without arguments once
// the callbacks are there; after the loop has ended with FAKEUI_END_AFTER_READY).
#include <QThread>
#include <cstdio>
#include <thread>

#include "fakeui.h"
#include "kpxobject.h"

namespace {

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
