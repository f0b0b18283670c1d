// The argument names a notification slot really sends, read back from the
// fake interface. Link `fakeui`.
#ifndef SENTNAMES_H
#define SENTNAMES_H

#include <QMetaMethod>
#include <QStringList>
#include <QVariant>

#include "fakeui.h"
#include "kpxobject.h"

// Calls the slot with an empty value of each declared type; empty when the
// call fails or sends anything but one call of its own name.
inline QStringList sentArgumentNames(QObject *api, const QMetaMethod &m)
{
    QVariant values[10];
    QGenericArgument args[10];
    for (int p = 0; p < m.parameterCount() && p < 10; ++p) {
        values[p] = QVariant(m.parameterType(p), nullptr);
        args[p] = QGenericArgument(values[p].typeName(), values[p].constData());
    }
    FakeUi::reset();
    if (!QMetaObject::invokeMethod(api, m.name().constData(), Qt::DirectConnection, args[0],
            args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9]))
        return {};
    const QList<FakeUi::Message> sent = FakeUi::invocations();
    if (sent.size() != 1 || sent[0].method != QString::fromLatin1(m.name()))
        return {};
    QStringList names;
    for (const KpxArgument &a : KpxArgumentList::fromByteArray(sent[0].args))
        names << a.name;
    return names;
}

#endif
