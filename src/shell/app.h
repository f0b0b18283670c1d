#ifndef APP_H
#define APP_H

#include <QByteArray>
#include <QObject>

#include "bridge.h"
#include "kpxobject.h"

// The application object on the back-end thread: owns the front-end API
// object and the queue of calls from the interface, and runs those calls.
class App : public QObject
{
    Q_OBJECT
public:
    App();
    ~App() override;

    // Bounds of the call queue: beyond them the invoke callback refuses a
    // call (never the quit). They cap what a flood can hold in memory (a
    // queue full of small calls is about 20 MB; decoded values take a few
    // times the byte bound at most) and lie well above an interface's bursts:
    // 10,000 chat messages of a kilobyte each fit. doCalls runs at most
    // DrainBatch calls before it lets the event loop run again.
    static constexpr int MaxQueuedCalls = 65536;
    static constexpr qint64 MaxQueuedBytes = 16 << 20;
    static constexpr int DrainBatch = 64;

signals:
    void quit();

public slots:
    void start();
    void bivo_quit();
    void doCalls();
    void doCall(const KpxCall &call);
};

// The two callbacks handed to the interface library; any thread may call them.
int invokeCallback(const void *context, const char *method, const KpxBlob *args);
int checkCallback(const void *context, const char *method, const KpxBlob *args);

bool checkCall(QObject *api, const char *method, const KpxArgumentList &args);
QByteArray returnTypeOf(QObject *api, const char *method);
bool checkFrontEndMethods(QObject *api);

// The back end's event loop; returns 0.
int runBackEnd(int argc, char **argv);

#endif
