// Roster model requests and roster events.
#include "kpxapi.h"

void KpxApi::client_rosterItemAdded(const Account *, const RosterItem &) { }

void KpxApi::client_rosterItemUpdated(const Account *, const RosterItem &) { }

void KpxApi::client_rosterItemRemoved(const Account *, const RosterItem &) { }

void KpxApi::metacontactsDirectory_metacontactInfoForJIDDidChange(
    const Account *, const QString &, const QString &, int)
{
}

void KpxApi::metacontactsDirectory_finishedSaveToServer(
    const Account *, bool, const QList<QString> &)
{
}

void KpxApi::rosterStart() { }

int KpxApi::rosterGroupAdd(const QString &, int)
{
    return -1;
}

void KpxApi::rosterGroupRemove(int) { }

void KpxApi::rosterGroupRename(int, const QString &) { }

void KpxApi::rosterGroupMove(int, int) { }

QVariantMap KpxApi::rosterGroupGetProps(int)
{
    return QVariantMap();
}

int KpxApi::rosterContactAdd(int, const QString &, int)
{
    return -1;
}

void KpxApi::rosterContactRemove(int, bool) { }

void KpxApi::rosterContactRemove(int) { }

void KpxApi::rosterContactRename(int, const QString &) { }

void KpxApi::rosterContactSetAlt(int, const QString &) { }

void KpxApi::rosterContactMove(int, int) { }

void KpxApi::rosterContactAddGroup(int, int) { }

void KpxApi::rosterContactChangeGroup(int, int, int) { }

void KpxApi::rosterContactRemoveGroup(int, int) { }

void KpxApi::rosterContactSetMetacontactOrder(int, const QVariantList &) { }

QVariantMap KpxApi::rosterContactGetProps(int)
{
    return QVariantMap();
}

int KpxApi::rosterEntryAdd(
    int, const QString &, const QString &, const QString &, const QString &, int)
{
    return -1;
}

void KpxApi::rosterEntryRemove(int, bool) { }

void KpxApi::rosterEntryRemove(int) { }

void KpxApi::rosterEntryChangeContact(int, int, int) { }

QVariantMap KpxApi::rosterEntryGetProps(int)
{
    return QVariantMap();
}

void KpxApi::rosterSortGroups(const QString &) { }

void KpxApi::rosterSortContacts(const QString &) { }

// The roster model takes the account's entries out here, posting the removals
// of entries, emptied contacts and emptied "User" groups; what is left over is
// released silently by the registry.
void KpxApi::removeAccountEntries(Account *) { }
