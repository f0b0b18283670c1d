#include <QSignalSpy>
#include <QtTest>

#include "kpxapi.h"
#include "kpxapi_p.h"

class tst_KpxApi : public QObject
{
    Q_OBJECT
private slots:
    void builtInGroups();
    void systemQuitEmitsCallQuit();
    void slotTableShape();
};

void tst_KpxApi::builtInGroups()
{
    KpxApi api;
    // Reach the registry through the object tree: it is the API's only child.
    auto *d = api.findChild<KpxApi::Private *>();
    QVERIFY(d);
    QCOMPARE(d->groups.size(), 2);
    QCOMPARE(d->groups[0]->name, QString("General"));
    QCOMPARE(d->groups[0]->type, QString("NoGroup"));
    QCOMPARE(d->groups[1]->name, QString("Not In List"));
    QCOMPARE(d->groups[1]->type, QString("NotInList"));
    QCOMPARE(d->groupsById.value(d->groups[0]->id), d->groups[0]);
    QCOMPARE(d->groups[1]->id, d->groups[0]->id + 1);
}

void tst_KpxApi::systemQuitEmitsCallQuit()
{
    KpxApi api;
    QSignalSpy spy(&api, &KpxApi::call_quit);
    api.systemQuit();
    QCOMPARE(spy.count(), 1);
}

// The bridge relies on the slot table: the signal first, no cloned methods
// from default arguments, every parameter named, and the meta types posted
// notifications carry.
void tst_KpxApi::slotTableShape()
{
    KpxApi api;
    const QMetaObject *mo = api.metaObject();
    const int first = mo->methodOffset();
    QVERIFY(mo->methodCount() > first);
    QCOMPARE(mo->method(first).methodSignature(), QByteArray("call_quit()"));
    QCOMPARE(mo->method(first).methodType(), QMetaMethod::Signal);
    for (int i = first + 1; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        QVERIFY2(m.methodType() == QMetaMethod::Slot, m.methodSignature().constData());
        QVERIFY2(!(m.attributes() & QMetaMethod::Cloned), m.methodSignature().constData());
        if (m.name().startsWith("notify_")) {
            for (const QByteArray &name : m.parameterNames())
                QVERIFY2(!name.isEmpty(), m.methodSignature().constData());
        }
    }
    QVERIFY(mo->indexOfSlot("systemQuit()") > first);
    for (const char *t : { "qlonglong", "QVariantList", "QVariantMap" })
        QVERIFY(QMetaType::type(t) != QMetaType::UnknownType);
}

QTEST_GUILESS_MAIN(tst_KpxApi)
#include "tst_kpxapi.moc"
