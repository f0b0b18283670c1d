// Presence, resources, subscriptions and capability queries.
#include "kpxapi.h"

#include <QLocale>
#include <QStringList>

#include "account.h"
#include "capsmanager.h"
#include "client.h"
#include "jt_clientversion.h"
#include "kpxapi_p.h"
#include "liveroster.h"

namespace {

// Capabilities are the account's capabilities manager's; an account without
// one records nothing.
void updateCaps(
    Account *a, const Jid &j, const QString &node, const QString &ver, const QString &ext)
{
    if (CapsManager *m = a->capsManager())
        m->updateCaps(j, node, ver, ext);
}

void removeCaps(Account *a, const Jid &j)
{
    if (CapsManager *m = a->capsManager())
        m->removeCaps(j);
}

// An account without a capabilities manager gives an empty list, so callers can test for a feature
// directly and get false instead of having to check for the manager.
QStringList capsFeatures(const Account *a, const Jid &j)
{
    const CapsManager *m = a->capsManager();
    return m ? m->features(j).list() : QStringList();
}

QString presenceWord(const Status &s)
{
    return Account::wordForShow(s.show(), s.isInvisible());
}

// Keeps the order of the client's list and filters nothing: a listed resource with a negative
// priority is named here although its own events are dropped by resourceEvent.
QVariantList resourceNames(const XMPP::ResourceList &list)
{
    QVariantList out;
    for (const Resource &r : list)
        out << r.name();
    return out;
}

QVariantList variantList(const QStringList &list)
{
    QVariantList out;
    for (const QString &s : list)
        out << s;
    return out;
}

// The handlers look the sender up with its bare JID as it is, so an item kept
// under a JID with a resource is not theirs.
const XMPP::LiveRosterItem *handlerItem(const Account *a, const Jid &j)
{
    const XMPP::LiveRoster &roster = a->client()->roster();
    const auto it = roster.find(Jid(j.bare()), true);
    // The pointer leads into the client's roster, so it is meant for use within the current call
    // and must not be kept across a change of that roster.
    return it == roster.end() ? nullptr : &*it;
}

// The live item of an entry: its address, whatever resource the item carries.
const XMPP::LiveRosterItem *entryItem(const ContactEntry *e)
{
    // The account is followed without a test, so the entry must have one.
    const XMPP::LiveRoster &roster = e->account->client()->roster();
    const auto it = roster.find(Jid(e->address), false);
    return it == roster.end() ? nullptr : &*it;
}

Jid resourceJid(const ContactEntry *e, const QString &resource)
{
    return Jid(e->address).withResource(resource);
}

// The resource's full JID: a bare sender stands for the resource it named.
Jid fullJid(const Jid &j, const Resource &r)
{
    // A bare sender with a resource named "home" gets "/home" appended. A sender that already
    // carries a resource is returned unchanged, whatever the name in r.
    return j.resource().isEmpty() ? j.withResource(r.name()) : j;
}

// What a resource event is about: the entry on a known account and the
// client's live item for it; nothing for a negative priority.
struct ResourceEvent
{
    Account *account = nullptr;
    ContactEntry *entry = nullptr;
    // Set only after the account and the entry were found, so a handler that has tested this one
    // field may follow all three.
    const XMPP::LiveRosterItem *item = nullptr;
};

ResourceEvent resourceEvent(
    KpxApi::Private *d, const Account *account, const Jid &j, const Resource &r)
{
    ResourceEvent ev;
    // Neither the arrival nor the departure of such a resource reaches the interface, and its
    // capabilities are not touched by the handlers either.
    if (r.priority() < 0)
        return ev;
    ev.account = d->knownAccount(account);
    ev.entry = d->findEntry(ev.account, j, false);
    // handlerItem follows the account pointer, which is null for an unknown account, so it is
    // called only once an entry was found.
    if (ev.entry)
        ev.item = handlerItem(ev.account, j);
    return ev;
}

} // namespace

// The presence posted is the one this resource has just sent, whatever its priority. Only a
// departure, in client_resourceUnavailable, makes the handlers compare the resources with each
// other.
void KpxApi::client_resourceAvailable(const Account *account, const Jid &j, const Resource &r)
{
    const ResourceEvent ev = resourceEvent(d.get(), account, j, r);
    if (!ev.item)
        return;
    Account *a = ev.account;
    ContactEntry *e = ev.entry;
    const XMPP::LiveRosterItem *item = ev.item;
    const Status &s = r.status();
    post(&KpxApi::notify_presenceUpdated, e->id, presenceWord(s), s.status());
    post(
        &KpxApi::notify_rosterEntryResourceListChanged, e->id, resourceNames(item->resourceList()));
    post(&KpxApi::notify_rosterEntryResourceChanged, e->id, j.resource());
    // Nickname and capabilities are optional parts of a presence. When one is missing, nothing is
    // posted or recorded for it, so what an earlier presence brought is not overwritten with an
    // empty value.
    if (!s.nickname().isEmpty())
        post(&KpxApi::notify_nicknameUpdated, e->id, s.nickname());
    if (!s.capsNode().isEmpty())
        updateCaps(a, fullJid(j, r), s.capsNode(), s.capsVersion(), s.capsExt());
}

void KpxApi::client_resourceUnavailable(const Account *account, const Jid &j, const Resource &r)
{
    const ResourceEvent ev = resourceEvent(d.get(), account, j, r);
    if (!ev.item)
        return;
    Account *a = ev.account;
    ContactEntry *e = ev.entry;
    const XMPP::LiveRosterItem *item = ev.item;
    // The client still lists the leaving resource; the best of the others
    // decides, the first of equals winning.
    const Resource *best = nullptr;
    QVariantList names;
    for (const Resource &other : item->resourceList()) {
        // The leaving resource is told apart by name and kept out of both the choice and the
        // posted list. resourceNames would still include it at this point.
        if (other.name() == r.name())
            continue;
        names << other.name();
        // The strict comparison keeps the earlier of two equals: if "phone" with 10 leaves "home"
        // and "work", both with 5, "home" is taken first and "work" does not replace it.
        if (!best || other.priority() > best->priority())
            best = &other;
    }
    // Without another resource the entry goes offline with an empty status text; the text that the
    // leaving resource sent is not passed on.
    if (best)
        post(&KpxApi::notify_presenceUpdated, e->id, presenceWord(best->status()),
            best->status().status());
    else
        post(&KpxApi::notify_presenceUpdated, e->id, QStringLiteral("Offline"), QString());
    post(&KpxApi::notify_rosterEntryResourceListChanged, e->id, names);
    // Comes last because the manager may report back before it returns, while item and best still
    // point into the client's list.
    removeCaps(a, fullJid(j, r));
}

// An unknown sender first gets a contact and an entry, whatever the type, so that the notification
// has an entry id to carry. The type then selects the notification; one that is none of the three
// compared below posts nothing further.
void KpxApi::client_subscription(const Account *account, const Jid &jid, const QString &type,
    const QString &nick, const QString &reason)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    ContactEntry *e = d->findEntry(a, jid, false);
    if (!e) {
        // A stranger: shown in "Not In List" until the server's roster
        // reports the address; the server roster is left alone.
        Group *notInList = d->findGroup(QStringLiteral("NotInList"), QStringLiteral("Not In List"));
        // The group is not made here, so without it a stranger's request is dropped.
        if (!notInList)
            return;
        const QString bare = jid.bare();
        // No contact is looked up by name, so two strangers with the same nickname stay two
        // contacts. Each can then join the roster separately.
        auto *c = new Contact;
        c->id = KpxIds::nextContact();
        c->name = nick.isEmpty() ? bare : nick;
        c->groups << notInList;
        notInList->contacts << c;
        // Must precede the notification, whose properties are fetched by id and would not be found
        // for an unregistered contact. The same holds for the entry below.
        d->registerContact(c);
        post(
            &KpxApi::notify_rosterContactAdded, notInList->id, c->id, rosterContactGetProps(c->id));
        e = new ContactEntry;
        e->account = a;
        e->contact = c;
        e->id = KpxIds::nextEntry();
        e->address = bare;
        e->name = c->name;
        e->subscription = QStringLiteral("none");
        c->entries << e;
        d->registerEntry(e);
        post(&KpxApi::notify_rosterEntryAdded, c->id, e->id, rosterEntryGetProps(e->id));
    }
    if (type == QLatin1String("subscribe"))
        post(&KpxApi::notify_authRequest, e->id, nick, reason);
    else if (type == QLatin1String("subscribed"))
        post(&KpxApi::notify_authGranted, e->id);
    else if (type == QLatin1String("unsubscribed"))
        post(&KpxApi::notify_authLost, e->id);
}

// The account pointer comes from a signal and may be out of date, so it goes through knownAccount
// first. The features are read back through the getter and thus reflect what the manager holds at
// this moment.
void KpxApi::capsManager_capsChanged(const Account *account, const Jid &j)
{
    ContactEntry *e = d->findEntry(d->knownAccount(account), j, false);
    if (!e)
        return;
    post(&KpxApi::notify_rosterEntryResourceCapabilitiesChanged, e->id, j.resource(),
        rosterEntryGetResourceCapsFeatures(e->id, j.resource()));
}

// Works only as a slot of the task's signal, since sender() is null in a plain call. A failed
// query ends without any notification.
void KpxApi::clientVersion_finished()
{
    auto *task = qobject_cast<XMPP::JT_ClientVersion *>(sender());
    if (!task || !task->success())
        return;
    // Account and entry are looked up afresh, because either may have been removed while the query
    // was under way.
    Account *a = d->findAccount(task->client());
    ContactEntry *e = d->findEntry(a, task->jid(), true);
    if (!e)
        return;
    post(&KpxApi::notify_rosterEntryResourceClientInfoReceived, e->id, task->jid().resource(),
        task->name(), task->version(), task->os());
}

QString KpxApi::rosterEntryGetFirstAvailableResource(int entry_id)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e || !e->account->client()->isActive())
        return QString();
    const XMPP::LiveRosterItem *item = entryItem(e);
    if (!item)
        return QString();
    // The choice is by priority, not by position in the list. An item without resources gives the
    // end iterator, which must not be followed.
    const auto best = item->resourceList().priority();
    return best == item->resourceList().end() ? QString() : best->name();
}

// Returns the first match in list order, regardless of priority, and an empty string when no
// resource has the feature.
QString KpxApi::rosterEntryGetResourceWithCapsFeature(int entry_id, const QString &feature)
{
    const ContactEntry *e = d->findEntry(entry_id);
    const XMPP::LiveRosterItem *item = e ? entryItem(e) : nullptr;
    if (!item)
        return QString();
    for (const Resource &r : item->resourceList()) {
        if (capsFeatures(e->account, resourceJid(e, r.name())).contains(feature))
            return r.name();
    }
    return QString();
}

// Asks the capabilities manager alone; whether the live roster still lists the resource is not
// checked. An unknown entry answers false.
bool KpxApi::rosterEntryResourceHasCapsFeature(
    int entry_id, const QString &resource, const QString &feature)
{
    const ContactEntry *e = d->findEntry(entry_id);
    return e && capsFeatures(e->account, resourceJid(e, resource)).contains(feature);
}

// An inactive client gives an empty list even if its live roster still holds resources from
// before.
QVariantList KpxApi::rosterEntryGetResourceList(int entry_id)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e || !e->account->client()->isActive())
        return QVariantList();
    const XMPP::LiveRosterItem *item = entryItem(e);
    return item ? resourceNames(item->resourceList()) : QVariantList();
}

QVariantList KpxApi::rosterEntryGetResourceCapsFeatures(int entry_id, const QString &resource)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return QVariantList();
    return variantList(capsFeatures(e->account, resourceJid(e, resource)));
}

// An unknown entry, an entry without a live item and an unlisted resource all give an empty map,
// whereas a listed resource has all four keys.
QVariantMap KpxApi::rosterEntryGetResourceProps(int entry_id, const QString &resource)
{
    const ContactEntry *e = d->findEntry(entry_id);
    const XMPP::LiveRosterItem *item = e ? entryItem(e) : nullptr;
    if (!item)
        return QVariantMap();
    const auto it = item->resourceList().find(resource);
    if (it == item->resourceList().end())
        return QVariantMap();
    const Status &s = it->status();
    QVariantMap m;
    m.insert(QStringLiteral("show"), presenceWord(s));
    m.insert(QStringLiteral("status"), s.status());
    // The system's own date and time format; tests do not pin its text.
    m.insert(QStringLiteral("last_updated"),
        QLocale::system().toString(s.timeStamp(), QLocale::ShortFormat));
    m.insert(QStringLiteral("capabilities"),
        capsFeatures(e->account, resourceJid(e, resource)).join(QLatin1Char(' ')));
    return m;
}

// Several queries may be in flight; each answer names what it asked.
void KpxApi::rosterEntryResourceClientInfoGet(int entry_id, const QString &resource)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return;
    auto *task = new XMPP::JT_ClientVersion(e->account->client()->rootTask());
    // Connected before the task starts, so that an early finish is not missed. The argument of
    // go() makes the task delete itself afterwards, which is why the slot does not.
    connect(task, &XMPP::Task::finished, this, &KpxApi::clientVersion_finished);
    task->get(resourceJid(e, resource));
    task->go(true);
}

// Only sends the request. The entry's subscription and ask fields stay as they are until a roster
// event reports the server's new state.
void KpxApi::authRequest(int entry_id, const QString &nick, const QString &reason)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return;
    e->account->client()->sendSubscription(
        Jid(e->address), QStringLiteral("subscribe"), nick, reason);
}

void KpxApi::authGrant(int entry_id, bool accept)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return;
    // "unsubscribed" serves both to refuse a pending request and to withdraw a grant given
    // earlier, so no separate call is needed for the latter.
    e->account->client()->sendSubscription(
        Jid(e->address), accept ? QStringLiteral("subscribed") : QStringLiteral("unsubscribed"));
}

// After a logout the capabilities of the entry's resources that the live
// roster still lists are forgotten.
void KpxApi::forgetCaps(Account *account, const ContactEntry *entry)
{
    const XMPP::LiveRosterItem *item = entryItem(entry);
    if (!item)
        return;
    // removeCaps may report back before it returns: walk a copy.
    const XMPP::ResourceList resources = item->resourceList();
    // Capabilities are kept per full JID, so each resource is removed by itself under the entry's
    // address.
    for (const Resource &r : resources)
        removeCaps(account, resourceJid(entry, r.name()));
}
