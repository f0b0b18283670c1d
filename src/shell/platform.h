#ifndef PLATFORM_H
#define PLATFORM_H

#include <QMutex>
#include <QWaitCondition>

// Drives the interface library's loop on the interface thread and hands the
// process over between that loop and the back end (one per process).
class Platform
{
public:
    Platform(QMutex *sharedMutex, QWaitCondition *sharedCondition);
    ~Platform();
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    void exec(int argc, char **argv);
    void start();
    void stop();
    void quit();

    static void platform_ready(void *context);

private:
    friend void *startUserInterface();

    QMutex *sharedMutex;
    QWaitCondition *sharedCondition;
    void *context = nullptr;
    bool ready = false;
    bool quitRequested = false;
    bool stopRequested = false;
    QMutex mutex;
    QWaitCondition condition;
    bool insideLoop = false;
};

// Starts one run of the interface loop and returns its context handle, null
// when the interface did not come up (or there is no Platform).
void *startUserInterface();
// Stops a running interface loop and waits for it.
void stopUserInterface();

#endif
