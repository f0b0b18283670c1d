// XMPP::LiveRosterItem (a roster item with the contact's live resources) and
// XMPP::LiveRoster (the client's list of them); they travel together.
#ifndef XMPP_LIVEROSTER_H
#define XMPP_LIVEROSTER_H

#include <QList>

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

class LiveRoster : public QList<LiveRosterItem>
{
public:
    LiveRoster();
    ~LiveRoster();

    void flagAllForDelete();
    LiveRoster::Iterator find(const Jid &, bool compareRes = true);
    LiveRoster::ConstIterator find(const Jid &, bool compareRes = true) const;
};

} // namespace XMPP

#endif
