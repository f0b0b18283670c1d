// Process entry: decides which thread lends itself to the interface loop and
// which runs the back end, then waits for both to end.
#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>
#include <cstring>

#include "altthread.h"
#include "app.h"
#include "bridge.h"
#include "platform.h"

int main(int argc, char **argv)
{
    // Qt's glib dispatcher writes its wake-up descriptor for every posted
    // event, a system call for each notification; the plain one writes once
    // a wait. Both threads' dispatchers are made after this.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QMutex sharedMutex;
    QWaitCondition sharedCondition;
    Platform platform(&sharedMutex, &sharedCondition);
    AltThread thread(&platform, argc, argv, &sharedMutex, &sharedCondition);

    bool backEndOnMain = false; // "--appmain-main"
    bool interfaceOnMain = false; // "--appmain-alt" before any "--appmain-main"
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--appmain-main") == 0)
            backEndOnMain = true;
        else if (std::strcmp(argv[i], "--appmain-alt") == 0 && !backEndOnMain)
            interfaceOnMain = true;
    }
    if (!interfaceOnMain && mac_platform_needs_main_thread() != 0 && !backEndOnMain)
        interfaceOnMain = true;

    if (interfaceOnMain) {
        sharedMutex.lock();
        thread.setRunsBackEnd(true);
        thread.start();
        platform.exec(argc, argv);
        sharedMutex.unlock();
        thread.stop();
        return thread.exitCode();
    }

    sharedMutex.lock();
    thread.setRunsBackEnd(false);
    thread.start();
    sharedCondition.wait(&sharedMutex); // until the interface thread is initialised
    const int result = runBackEnd(argc, argv);
    platform.quit();
    thread.stop();
    return result;
}
