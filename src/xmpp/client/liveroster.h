// XMPP::LiveRosterItem (a roster item with the contact's live resources) and
// XMPP::LiveRoster (the client's list of them); they travel together.
#ifndef XMPP_LIVEROSTER_H
#define XMPP_LIVEROSTER_H

#include <QHash>
#include <QList>
#include <QVector>

#include "jid.h"
#include "resource.h"
#include "rosteritem.h"
#include "status.h"

namespace XMPP {

class LiveRosterItem : public RosterItem
{
public:
    LiveRosterItem(const Jid &j = Jid());
    LiveRosterItem(const RosterItem &);
    ~LiveRosterItem() override;
    LiveRosterItem(const LiveRosterItem &) = default;
    LiveRosterItem &operator=(const LiveRosterItem &) = default;

    void setRosterItem(const RosterItem &);

    ResourceList &resourceList();
    ResourceList::Iterator priority();
    const ResourceList &resourceList() const;
    ResourceList::ConstIterator priority() const;

    bool isAvailable() const;
    const Status &lastUnavailableStatus() const;
    bool flagForDelete() const;

    void setLastUnavailableStatus(const Status &);
    void setFlagForDelete(bool);

private:
    ResourceList v_resourceList;
    Status v_lastUnavailableStatus;
    bool v_flagForDelete = false;
};

// Lookups go through an index by bare JID. The list calls that add or remove
// items are shadowed here to keep it current; an item's JID must not be
// changed in place to another bare JID.
class LiveRoster : public QList<LiveRosterItem>
{
public:
    LiveRoster();
    ~LiveRoster();

    void flagAllForDelete();
    LiveRoster::Iterator find(const Jid &, bool compareRes = true);
    LiveRoster::ConstIterator find(const Jid &, bool compareRes = true) const;
    // The positions of the items whose bare JID is that of the argument, in order.
    QVector<int> indexesOf(const Jid &) const;

    void append(const LiveRosterItem &);
    LiveRoster &operator+=(const LiveRosterItem &);
    LiveRosterItem takeAt(int);
    void removeAt(int);
    Iterator erase(Iterator);
    void clear();

private:
    int indexOfJid(const Jid &, bool compareRes) const;
    void dropIndex();

    mutable QHash<QString, QVector<int>> index_;
    mutable bool indexed_ = false;
};

} // namespace XMPP

#endif
