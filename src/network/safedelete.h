// SafeDelete and SafeDeleteLock: drop objects (sockets, DNS queries) that may
// still be delivering a signal, or emit a signal whose receiver may delete the
// emitter. While a lock is held, objects are only collected; when it ends they
// go to deleteLater(). SafeDeleteLater is a process-wide collector that
// deletes outright on the next turn of the event loop. The three travel
// together, so they share this header.
#ifndef SAFEDELETE_H
#define SAFEDELETE_H

#include <QList>
#include <QObject>

class SafeDeleteLock;

class SafeDelete
{
public:
    SafeDelete();
    SafeDelete(const SafeDelete &from);
    SafeDelete &operator=(const SafeDelete &) = delete;
    ~SafeDelete();

    void deleteLater(QObject *obj);

    // The same as obj->deleteLater(), for callers that hold no SafeDelete.
    static void deleteSingle(QObject *obj);

private:
    friend class SafeDeleteLock;

    void deleteAll();
    void unlock();

    QList<QObject *> list;
    SafeDeleteLock *lock = nullptr;
};

class SafeDeleteLock
{
public:
    explicit SafeDeleteLock(SafeDelete *sd);
    ~SafeDeleteLock();
    SafeDeleteLock(const SafeDeleteLock &) = delete;
    SafeDeleteLock &operator=(const SafeDeleteLock &) = delete;

private:
    friend class SafeDelete;

    void takeOverCopy();

    SafeDelete *sd = nullptr;
    bool own = false;
};

class SafeDeleteLater : public QObject
{
    Q_OBJECT
public:
    static SafeDeleteLater *instance();
    void add(QObject *obj);

private slots:
    void explode();

private:
    SafeDeleteLater();
    ~SafeDeleteLater() override;

    QList<QObject *> list;
    static SafeDeleteLater *self;
};

#endif
