#include <QPointer>
#include <QtTest>

#include "safedelete.h"

namespace {

// Records the order in which objects are destroyed.
struct Tracker
{
    QStringList gone;

    QObject *make(const QString &name)
    {
        QObject *o = new QObject;
        o->setObjectName(name);
        QObject::connect(o, &QObject::destroyed, [this, name] { gone << name; });
        return o;
    }
};

void runDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An owner that a receiver deletes while the owner's lock is held.
struct Owner
{
    SafeDelete sd;
};

} // namespace

class tst_SafeDelete : public QObject
{
    Q_OBJECT
private slots:
    void withoutLockDefersAtOnce();
    void lockCollectsThenReleasesInOrder();
    void nestedLockHoldsNothing();
    void ownerDeletedUnderLock();
    void deleteSingle();
    void safeDeleteLater();
};

void tst_SafeDelete::withoutLockDefersAtOnce()
{
    Tracker t;
    SafeDelete sd;
    sd.deleteLater(t.make("a"));
    QVERIFY(t.gone.isEmpty()); // deferred, not immediate
    runDeferredDeletes();
    QCOMPARE(t.gone, QStringList { "a" });
}

void tst_SafeDelete::lockCollectsThenReleasesInOrder()
{
    Tracker t;
    SafeDelete sd;
    {
        SafeDeleteLock lock(&sd);
        sd.deleteLater(t.make("a"));
        sd.deleteLater(t.make("b"));
        sd.deleteLater(t.make("c"));
        runDeferredDeletes();
        QVERIFY(t.gone.isEmpty()); // nothing goes before the lock ends
    }
    runDeferredDeletes();
    QCOMPARE(t.gone, (QStringList { "a", "b", "c" }));
}

void tst_SafeDelete::nestedLockHoldsNothing()
{
    Tracker t;
    SafeDelete sd;
    {
        SafeDeleteLock outer(&sd);
        sd.deleteLater(t.make("a"));
        {
            SafeDeleteLock inner(&sd);
            sd.deleteLater(t.make("b"));
        }
        runDeferredDeletes();
        QVERIFY(t.gone.isEmpty()); // the inner lock's end released nothing
        sd.deleteLater(t.make("c"));
    }
    // After the outer lock, a new lock can take charge again.
    {
        SafeDeleteLock again(&sd);
        sd.deleteLater(t.make("d"));
    }
    runDeferredDeletes();
    QCOMPARE(t.gone, (QStringList { "a", "b", "c", "d" }));
}

// The owner of the SafeDelete dies while a lock on it is active, as when a
// receiver deletes the emitter: what was collected is still released, and
// nothing leaks (ASan/LSan would report the copy).
void tst_SafeDelete::ownerDeletedUnderLock()
{
    Tracker t;
    Owner *owner = new Owner;
    {
        SafeDeleteLock lock(&owner->sd);
        owner->sd.deleteLater(t.make("a"));
        owner->sd.deleteLater(t.make("b"));
        delete owner;
        runDeferredDeletes();
        QVERIFY(t.gone.isEmpty());
    }
    runDeferredDeletes();
    QCOMPARE(t.gone, (QStringList { "a", "b" }));
}

void tst_SafeDelete::deleteSingle()
{
    Tracker t;
    SafeDelete::deleteSingle(t.make("a"));
    QVERIFY(t.gone.isEmpty());
    runDeferredDeletes();
    QCOMPARE(t.gone, QStringList { "a" });
}

void tst_SafeDelete::safeDeleteLater()
{
    Tracker t;
    SafeDeleteLater *sdl = SafeDeleteLater::instance();
    QCOMPARE(SafeDeleteLater::instance(), sdl);
    sdl->add(t.make("a"));
    sdl->add(t.make("b"));
    QPointer<SafeDeleteLater> guard(sdl);
    QTRY_VERIFY(guard.isNull()); // the next turn of the loop
    QCOMPARE(t.gone, (QStringList { "a", "b" }));
}

QTEST_GUILESS_MAIN(tst_SafeDelete)
#include "tst_safedelete.moc"
