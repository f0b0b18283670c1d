// gethostbyname is not reentrant, so workers take a process-wide lookup mutex
// for their whole run: one resolver call at a time, in the order they get it.
// A cancelled lookup still runs to its end; its result is dropped when its
// event arrives. The manager deletes itself (and both mutexes) when the last
// lookup has ended, before that result is delivered.
#include "ndns.h"
#include "ndns_p.h"

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

namespace {
NDnsManager *manager = nullptr;
QMutex *workerMutex = nullptr; // held by a worker for its whole run
QMutex *workerCancelled = nullptr; // guards the cancelled flags
} // namespace

NDnsWorker::NDnsWorker(QObject *_receiver, const QByteArray &_host)
    : host(_host)
    , receiver(_receiver)
{
}

void NDnsWorker::run()
{
    QMutexLocker locker(workerMutex);

    bool cancel;
    {
        QMutexLocker c(workerCancelled);
        cancel = cancelled;
    }

    if (!cancel) {
        hostent *h = gethostbyname(host.constData());
        if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0]) {
            quint32 raw;
            std::memcpy(&raw, h->h_addr_list[0], sizeof(raw));
            addr.setAddress(ntohl(raw));
            success = true;
        }
    }

    QCoreApplication::postEvent(receiver, new NDnsWorkerEvent(this));
}

class NDnsManager::Private
{
public:
    QList<Item *> list;

    Item *find(const NDns *n) const
    {
        for (Item *i : list)
            if (i->ndns == n)
                return i;
        return nullptr;
    }

    Item *find(const NDnsWorker *w) const
    {
        for (Item *i : list)
            if (i->worker == w)
                return i;
        return nullptr;
    }
};

NDnsManager *NDnsManager::instance()
{
    return manager;
}

NDnsManager *NDnsManager::create()
{
    if (!manager)
        manager = new NDnsManager;
    return manager;
}

NDnsManager::NDnsManager()
    : d(new Private)
{
    workerMutex = new QMutex;
    workerCancelled = new QMutex;
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &NDnsManager::app_aboutToQuit);
}

NDnsManager::~NDnsManager()
{
    // Only reached with no worker running, so nobody holds the mutexes.
    qDeleteAll(d->list);
    d->list.clear();
    delete workerMutex;
    workerMutex = nullptr;
    delete workerCancelled;
    workerCancelled = nullptr;
}

void NDnsManager::startLookup(NDns *self, const QString &host)
{
    Item *i = new Item;
    i->ndns = self;
    i->worker = new NDnsWorker(this, host.toUtf8());
    d->list.append(i);
    i->worker->start();
}

void NDnsManager::cancel(NDns *self)
{
    Item *i = d->find(self);
    if (!i)
        return;
    i->ndns = nullptr;
    QMutexLocker c(workerCancelled);
    i->worker->cancelled = true;
}

bool NDnsManager::isBusy(const NDns *self) const
{
    return d->find(self) != nullptr;
}

bool NDnsManager::event(QEvent *e)
{
    if (int(e->type()) != NDnsWorkerEvent::WorkerEvent)
        return false;

    NDnsWorker *worker = static_cast<NDnsWorkerEvent *>(e)->worker;
    worker->wait();

    Item *i = d->find(worker);
    if (i) {
        const QHostAddress addr = worker->addr;
        NDns *ndns = i->ndns;
        delete worker;
        d->list.removeAll(i);
        delete i;
        destroyWhenIdle(); // may delete this: nothing of ours is touched below

        if (ndns)
            ndns->finished(addr);
    }
    return true;
}

void NDnsManager::destroyWhenIdle()
{
    if (!d->list.isEmpty())
        return;
    manager = nullptr;
    delete this;
}

void NDnsManager::app_aboutToQuit()
{
    // Every running lookup delivers its event before the application quits.
    while (manager)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

NDns::NDns(QObject *parent)
    : QObject(parent)
{
}

NDns::~NDns()
{
    stop();
}

void NDns::resolve(const QString &host)
{
    stop();
    NDnsManager::create()->startLookup(this, host);
}

void NDns::stop()
{
    if (NDnsManager *m = NDnsManager::instance())
        m->cancel(this);
}

bool NDns::isBusy() const
{
    NDnsManager *m = NDnsManager::instance();
    return m && m->isBusy(this);
}

QHostAddress NDns::result() const
{
    return addr;
}

QString NDns::resultText() const
{
    if (addr.isNull())
        return QString();
    return addr.toString();
}

void NDns::finished(const QHostAddress &a)
{
    addr = a;
    emit resultsReady();
}
