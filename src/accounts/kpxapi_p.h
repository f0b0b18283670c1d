// The registry behind the ids that the interface uses.
#ifndef KPXAPI_P_H
#define KPXAPI_P_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "kpxapi.h"

struct Contact;

struct Group
{
    int id = 0;
    QString name;
    QString type;
    QList<Contact *> contacts;
};

class KpxApi::Private : public QObject
{
    Q_OBJECT
public:
    explicit Private(KpxApi *q)
        : QObject(q)
        , q(q)
    {
    }
    // The records outlive every lookup once the API object goes (it is the
    // last thing the back end deletes), so the registry frees them.
    ~Private() override { qDeleteAll(groups); }

    KpxApi *q;
    QList<Group *> groups;
    QMap<int, Group *> groupsById;
};

#endif
