// The hand-over between the two threads. The shared mutex is held by the
// back-end thread whenever the interface loop is not running; the interface
// thread holds it only while the library starts up, and releases it from
// inside the library's ready callback. Lock order: the private mutex first,
// then the shared one.
#include "platform.h"

#include "bridge.h"

namespace {
Platform *thePlatform = nullptr;
}

Platform::Platform(QMutex *sharedMutex, QWaitCondition *sharedCondition)
    : sharedMutex(sharedMutex)
    , sharedCondition(sharedCondition)
{
    thePlatform = this;
}

Platform::~Platform()
{
    if (thePlatform == this)
        thePlatform = nullptr;
}

// Interface thread, the shared mutex held on entry and on return.
void Platform::exec(int argc, char **argv)
{
    mac_platform_init();
    quitRequested = false;
    for (;;) {
        sharedCondition->wait(sharedMutex);
        if (quitRequested)
            break;
        {
            QMutexLocker l(&mutex);
            ready = false;
            stopRequested = false;
            insideLoop = true;
        }
        mac_platform_start(argc, argv, &Platform::platform_ready);

        mutex.lock();
        if (ready) {
            const bool stopping = stopRequested;
            sharedMutex->lock(); // released by platform_ready
            if (stopping)
                condition.wakeOne();
        } else {
            // The back-end thread still waits in start(); it learns from the
            // null context that the interface gave up.
            context = nullptr;
            sharedCondition->wakeOne();
        }
        insideLoop = false;
        mutex.unlock();
    }
    mac_platform_deinit();
}

// Interface thread, from inside mac_platform_start.
void Platform::platform_ready(void *context)
{
    Platform *p = thePlatform;
    if (!p || p->ready)
        return; // a second report would release the shared mutex twice
    p->context = context;
    p->ready = true;
    p->sharedCondition->wakeOne();
    p->sharedMutex->unlock();
}

// Back-end thread, holding the shared mutex.
void Platform::start()
{
    sharedCondition->wakeOne();
    sharedCondition->wait(sharedMutex);
    sharedMutex->unlock();
}

// Back-end thread; returns holding the shared mutex.
void Platform::stop()
{
    mutex.lock();
    if (insideLoop) {
        stopRequested = true;
        mac_platform_stop();
        condition.wait(&mutex);
    }
    mutex.unlock();
    sharedMutex->lock();
}

// Back-end thread, holding the shared mutex.
void Platform::quit()
{
    quitRequested = true;
    sharedCondition->wakeOne();
    sharedMutex->unlock();
}

void *startUserInterface()
{
    Platform *p = thePlatform;
    if (!p)
        return nullptr;
    p->start();
    return p->context;
}

void stopUserInterface()
{
    if (Platform *p = thePlatform)
        p->stop();
}
