// The live roster: the roster as the server last described it, plus each
// contact's available resources and last unavailable presence.
#include "liveroster.h"

namespace XMPP {

// Keeps roster entries together with presence data and finds them by JID without walking the whole
// list. A lookup through find() goes to indexOfJid() and indexesOf(), which builds a hash from
// bare JID to list positions on first use. append() extends that hash, while each call here that
// removes items throws it away, so the positions in it hold for the list as it stands.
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

// Copies only the roster fields; resources, the last unavailable status and the delete flag stay,
// so a roster update does not lose presence.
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

// Positions shift on removal: the index is rebuilt at the next lookup.
void LiveRoster::dropIndex()
{
    index_.clear();
    indexed_ = false;
}

QVector<int> LiveRoster::indexesOf(const Jid &j) const
{
    // With bare JIDs A, B, A in list order, A maps to 0 and 2 and B to 1; the ascending order is
    // what lets indexOfJid() return the first match.
    if (!indexed_) {
        index_.clear();
        index_.reserve(count());
        for (int n = 0; n < count(); ++n)
            index_[at(n).jid().bare()].append(n);
        indexed_ = true;
    }
    // value() yields an empty vector for an unknown JID and adds no entry to the hash.
    return index_.value(j.bare());
}

// The first item that compares equal, as a walk of the list would find; every
// item that can compare equal shares the bare JID.
int LiveRoster::indexOfJid(const Jid &j, bool compareRes) const
{
    for (int n : indexesOf(j)) {
        if (at(n).jid().compare(j, compareRes))
            return n;
    }
    return -1;
}

LiveRoster::Iterator LiveRoster::find(const Jid &j, bool compareRes)
{
    const int n = indexOfJid(j, compareRes);
    return n < 0 ? end() : begin() + n;
}

LiveRoster::ConstIterator LiveRoster::find(const Jid &j, bool compareRes) const
{
    const int n = indexOfJid(j, compareRes);
    return n < 0 ? end() : begin() + n;
}

void LiveRoster::append(const LiveRosterItem &i)
{
    QList<LiveRosterItem>::append(i);
    // An index not yet built needs nothing, as the next lookup covers the new item; a built one
    // gets the last position, 3 when the list held three items.
    if (indexed_)
        index_[i.jid().bare()].append(count() - 1);
}

LiveRoster &LiveRoster::operator+=(const LiveRosterItem &i)
{
    append(i);
    return *this;
}

LiveRosterItem LiveRoster::takeAt(int n)
{
    dropIndex();
    return QList<LiveRosterItem>::takeAt(n);
}

void LiveRoster::removeAt(int n)
{
    dropIndex();
    QList<LiveRosterItem>::removeAt(n);
}

LiveRoster::Iterator LiveRoster::erase(Iterator it)
{
    // Clearing the index does not touch the list, so the iterator is still good for the base call.
    dropIndex();
    return QList<LiveRosterItem>::erase(it);
}

void LiveRoster::clear()
{
    dropIndex();
    QList<LiveRosterItem>::clear();
}

} // namespace XMPP
