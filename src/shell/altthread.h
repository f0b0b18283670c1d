#ifndef ALTTHREAD_H
#define ALTTHREAD_H

#include <QThread>

class Platform;
class QMutex;
class QWaitCondition;

// The process's second thread: it runs either the back end or the interface
// loop, on its own copy of the arguments.
class AltThread : public QThread
{
    Q_OBJECT
public:
    AltThread(Platform *platform, int argc, char **argv, QMutex *sharedMutex,
        QWaitCondition *sharedCondition);
    ~AltThread() override;

    void setRunsBackEnd(bool on) { runsBackEnd = on; }
    int exitCode() const { return m_exitCode; }
    void stop();

protected:
    void run() override;

private:
    QMutex *sharedMutex;
    QWaitCondition *sharedCondition;
    int argc;
    char **argv;
    Platform *platform;
    int m_exitCode = 0;
    bool runsBackEnd = false;
};

#endif
