// The live roster: the roster as the server last described it, plus each
// contact's available resources and last unavailable presence.
#include "liveroster.h"

namespace XMPP {

LiveRosterItem::LiveRosterItem(const Jid &jid)
    : RosterItem(jid)
    , v_lastUnavailableStatus(QString(), QString(), 0, true)
{
}

LiveRosterItem::LiveRosterItem(const RosterItem &i)
    : v_lastUnavailableStatus(QString(), QString(), 0, true)
{
    setRosterItem(i);
}

LiveRosterItem::~LiveRosterItem() = default;

void LiveRosterItem::setRosterItem(const RosterItem &i)
{
    setJid(i.jid());
    setName(i.name());
    setGroups(i.groups());
    setSubscription(i.subscription());
    setAsk(i.ask());
    setIsPush(i.isPush());
}

ResourceList &LiveRosterItem::resourceList()
{
    return v_resourceList;
}

ResourceList::Iterator LiveRosterItem::priority()
{
    return v_resourceList.priority();
}

const ResourceList &LiveRosterItem::resourceList() const
{
    return v_resourceList;
}

ResourceList::ConstIterator LiveRosterItem::priority() const
{
    return v_resourceList.priority();
}

bool LiveRosterItem::isAvailable() const
{
    return !v_resourceList.isEmpty();
}

const Status &LiveRosterItem::lastUnavailableStatus() const
{
    return v_lastUnavailableStatus;
}

bool LiveRosterItem::flagForDelete() const
{
    return v_flagForDelete;
}

void LiveRosterItem::setLastUnavailableStatus(const Status &s)
{
    v_lastUnavailableStatus = s;
}

void LiveRosterItem::setFlagForDelete(bool b)
{
    v_flagForDelete = b;
}

LiveRoster::LiveRoster() = default;
LiveRoster::~LiveRoster() = default;

void LiveRoster::flagAllForDelete()
{
    for (LiveRosterItem &i : *this)
        i.setFlagForDelete(true);
}

LiveRoster::Iterator LiveRoster::find(const Jid &j, bool compareRes)
{
    for (Iterator it = begin(); it != end(); ++it) {
        if (it->jid().compare(j, compareRes))
            return it;
    }
    return end();
}

LiveRoster::ConstIterator LiveRoster::find(const Jid &j, bool compareRes) const
{
    for (ConstIterator it = begin(); it != end(); ++it) {
        if (it->jid().compare(j, compareRes))
            return it;
    }
    return end();
}

} // namespace XMPP
