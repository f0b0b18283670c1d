// The lookup manager and its worker threads; only ndns.cpp uses them.
#ifndef NDNS_P_H
#define NDNS_P_H

#include <QEvent>
#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <memory>

class NDns;
class NDnsWorker;

class NDnsWorker : public QThread
{
public:
    NDnsWorker(QObject *receiver, const QByteArray &host);

    bool success = false;
    bool cancelled = false;
    QHostAddress addr;
    QByteArray host;
    QObject *receiver;

protected:
    void run() override;
};

class NDnsWorkerEvent : public QEvent
{
public:
    enum { WorkerEvent = 1100 };
    explicit NDnsWorkerEvent(NDnsWorker *w)
        : QEvent(QEvent::Type(WorkerEvent))
        , worker(w)
    {
    }

    NDnsWorker *worker;
};

// Owns the running lookups; exists only while at least one is under way.
class NDnsManager : public QObject
{
    Q_OBJECT
public:
    struct Item
    {
        NDns *ndns; // null once the lookup is cancelled
        NDnsWorker *worker;
    };

    static NDnsManager *instance(); // null while no lookup runs
    static NDnsManager *create();

    void startLookup(NDns *self, const QString &host);
    void cancel(NDns *self);
    bool isBusy(const NDns *self) const;

protected:
    bool event(QEvent *e) override;

private slots:
    void app_aboutToQuit();

private:
    NDnsManager();
    ~NDnsManager() override;
    void destroyWhenIdle();

    class Private;
    std::unique_ptr<Private> d;
};

#endif
