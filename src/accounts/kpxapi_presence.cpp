// Presence, resources, subscriptions and capability queries.
#include "kpxapi.h"

void KpxApi::client_resourceAvailable(const Account *, const Jid &, const Resource &) { }

void KpxApi::client_resourceUnavailable(const Account *, const Jid &, const Resource &) { }

void KpxApi::client_subscription(
    const Account *, const Jid &, const QString &, const QString &, const QString &)
{
}

void KpxApi::capsManager_capsChanged(const Account *, const Jid &) { }

void KpxApi::clientVersion_finished() { }

QString KpxApi::rosterEntryGetFirstAvailableResource(int)
{
    return QString();
}

QString KpxApi::rosterEntryGetResourceWithCapsFeature(int, const QString &)
{
    return QString();
}

bool KpxApi::rosterEntryResourceHasCapsFeature(int, const QString &, const QString &)
{
    return false;
}

QVariantList KpxApi::rosterEntryGetResourceList(int)
{
    return QVariantList();
}

QVariantList KpxApi::rosterEntryGetResourceCapsFeatures(int, const QString &)
{
    return QVariantList();
}

QVariantMap KpxApi::rosterEntryGetResourceProps(int, const QString &)
{
    return QVariantMap();
}

void KpxApi::rosterEntryResourceClientInfoGet(int, const QString &) { }

void KpxApi::authRequest(int, const QString &, const QString &) { }

void KpxApi::authGrant(int, bool) { }

// After a logout the capabilities of the entry's resources that the live
// roster still lists are forgotten; the capabilities manager does that once it
// exists.
void KpxApi::forgetCaps(Account *, const ContactEntry *) { }
