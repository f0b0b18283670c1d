// XMPP::Resource (one resource of a contact with its last presence) and
// XMPP::ResourceList (a contact's resources), which always travel together.
#ifndef XMPP_RESOURCE_H
#define XMPP_RESOURCE_H

#include "status.h"

#include <QList>
#include <QString>

namespace XMPP {

class Resource
{
public:
    Resource(const QString &name = QString(), const Status &s = Status());
    ~Resource();

    const QString &name() const;
    int priority() const;
    const Status &status() const;

    void setName(const QString &);
    void setStatus(const Status &);

private:
    QString v_name;
    Status v_status;
};

class ResourceList : public QList<Resource>
{
public:
    ResourceList();
    ~ResourceList();

    ResourceList::Iterator find(const QString &);
    ResourceList::Iterator priority();

    ResourceList::ConstIterator find(const QString &) const;
    ResourceList::ConstIterator priority() const;
};

} // namespace XMPP

#endif
