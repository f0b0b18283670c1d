// The lock lives on the stack of the emitting slot, the SafeDelete inside the
// emitter. When a receiver deletes the emitter, the SafeDelete dies first: the
// lock then takes over a heap copy of the collected list, so the objects are
// still released (and the copy freed) when the emitting slot returns.
#include "safedelete.h"

#include <QTimer>

SafeDelete::SafeDelete() = default;

SafeDelete::SafeDelete(const SafeDelete &from)
    : list(from.list)
    , lock(from.lock)
{
}

SafeDelete::~SafeDelete()
{
    if (lock)
        lock->takeOverCopy();
    // What was collected now belongs to the copy; nothing is deleted here.
}

void SafeDelete::deleteLater(QObject *obj)
{
    if (!obj)
        return;
    if (lock)
        list.append(obj);
    else
        obj->deleteLater();
}

void SafeDelete::deleteAll()
{
    const QList<QObject *> objs = list;
    list.clear();
    for (QObject *obj : objs)
        obj->deleteLater();
}

void SafeDelete::unlock()
{
    lock = nullptr;
    deleteAll();
}

void SafeDelete::deleteSingle(QObject *obj)
{
    if (obj)
        obj->deleteLater();
}

SafeDeleteLock::SafeDeleteLock(SafeDelete *_sd)
{
    // Nested locks on one SafeDelete leave the outermost in charge.
    if (_sd && !_sd->lock) {
        sd = _sd;
        sd->lock = this;
    }
}

SafeDeleteLock::~SafeDeleteLock()
{
    if (!sd)
        return;
    sd->unlock();
    if (own)
        delete sd;
}

void SafeDeleteLock::takeOverCopy()
{
    sd = new SafeDelete(*sd);
    own = true;
}

SafeDeleteLater *SafeDeleteLater::self = nullptr;

SafeDeleteLater *SafeDeleteLater::instance()
{
    if (!self)
        self = new SafeDeleteLater;
    return self;
}

SafeDeleteLater::SafeDeleteLater()
{
    self = this;
    QTimer::singleShot(0, this, &SafeDeleteLater::explode);
}

SafeDeleteLater::~SafeDeleteLater()
{
    while (!list.isEmpty())
        delete list.takeFirst();
    self = nullptr;
}

void SafeDeleteLater::add(QObject *obj)
{
    list.append(obj);
}

void SafeDeleteLater::explode()
{
    delete this;
}
