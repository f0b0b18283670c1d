// The second thread. Whichever side it runs, it takes the shared mutex first,
// so the main thread's wait in main() orders the two start-ups.
#include "altthread.h"

#include <QMutex>
#include <QWaitCondition>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "platform.h"

AltThread::AltThread(
    Platform *platform, int argc, char **argv, QMutex *sharedMutex, QWaitCondition *sharedCondition)
    : QThread(nullptr)
    , sharedMutex(sharedMutex)
    , sharedCondition(sharedCondition)
    , argc(argc)
    , argv(nullptr)
    , platform(platform)
{
    // One allocation: the pointers (and a terminating null) then the strings.
    size_t bytes = size_t(argc + 1) * sizeof(char *);
    for (int i = 0; i < argc; ++i)
        bytes += std::strlen(argv[i]) + 1;
    this->argv = static_cast<char **>(std::malloc(bytes));
    char *text = reinterpret_cast<char *>(this->argv + argc + 1);
    for (int i = 0; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]) + 1;
        std::memcpy(text, argv[i], n);
        this->argv[i] = text;
        text += n;
    }
    this->argv[argc] = nullptr;
}

AltThread::~AltThread()
{
    stop();
    std::free(argv);
}

void AltThread::stop()
{
    wait();
}

void AltThread::run()
{
    sharedMutex->lock();
    if (runsBackEnd) {
        m_exitCode = runBackEnd(argc, argv);
        platform->quit();
    } else {
        sharedCondition->wakeOne();
        platform->exec(argc, argv);
        sharedMutex->unlock();
    }
}
