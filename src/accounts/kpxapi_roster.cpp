// Roster model requests and roster events.
//
// Every edit changes the model at once, posts its notifications in order and
// writes the server roster of each entry concerned without waiting for the
// answer; the server's own changes come back as roster events. Positions that
// the interface gives outside a list are clamped, so no list is indexed past
// its ends.
#include "kpxapi.h"

#include "account.h"
#include "client.h"
#include "jt_roster.h"
#include "kpxapi_p.h"

namespace {

// Groups are looked up by type and name together, so these strings must match exactly those that
// the built-in groups were made with. A "User" group named "General" is therefore distinct from
// the built-in one.
const QString User = QStringLiteral("User");
const QString NoGroup = QStringLiteral("NoGroup");
const QString NotInList = QStringLiteral("NotInList");
const QString General = QStringLiteral("General");
const QString NotInListName = QStringLiteral("Not In List");

// -1 appends; anything else lands between the first and one past the last.
template <typename T> void insertAt(QList<T> &list, T item, int pos)
{
    // In a list of three, 7 appends and -5 becomes 0; -1 is the only negative position that means
    // the end.
    if (pos == -1 || pos >= list.size())
        list.append(item);
    else
        list.insert(qMax(pos, 0), item);
}

// A negative from is what indexOf gives for an absent item, and then nothing moves. In a list of
// three, 9 becomes 2. Unlike in insertAt, -1 means the front here.
template <typename T> void moveTo(QList<T> &list, int from, int pos)
{
    if (from < 0 || list.isEmpty())
        return;
    list.move(from, qBound(0, pos, list.size() - 1));
}

template <typename T> void appendOnce(QList<T> &list, const T &item)
{
    if (!list.contains(item))
        list.append(item);
}

// Null for an entry without an account, so the writers below simply do nothing for it.
XMPP::Client *clientOf(const ContactEntry *e)
{
    return e->account ? e->account->client() : nullptr;
}

// Without a stream the client would send nothing, and the task would wait
// for an answer for as long as the client lives.
void writeRosterSet(const ContactEntry *e)
{
    XMPP::Client *c = clientOf(e);
    if (!c || !c->stream())
        return;
    auto *t = new XMPP::JT_Roster(c->rootTask());
    // A roster set replaces the whole item on the server, so the name and the complete group list
    // go along each time. The entry's fields must therefore be up to date before this is called.
    t->set(XMPP::Jid(e->address), e->name, e->groups);
    t->go(true);
}

// Reads the address from the entry, so it has to run before the entry is deleted.
void writeRosterRemoval(const ContactEntry *e)
{
    XMPP::Client *c = clientOf(e);
    if (!c || !c->stream())
        return;
    auto *t = new XMPP::JT_Roster(c->rootTask());
    t->remove(XMPP::Jid(e->address));
    t->go(true);
}

void sendSubscribe(const ContactEntry *e, const QString &nick, const QString &reason)
{
    if (XMPP::Client *c = clientOf(e))
        c->sendSubscription(XMPP::Jid(e->address), QStringLiteral("subscribe"), nick, reason);
}

// Built-in groups are left out because they exist only in this model. A contact that is only in
// "General" gives an empty list, which targetGroup maps back to "General" when the server reports
// it.
QStringList userGroupNames(const Contact *c)
{
    QStringList names;
    for (const Group *g : c->groups) {
        if (g->type == User)
            names << g->name;
    }
    return names;
}

} // namespace

// Where a roster item belongs: "General" without groups, else the "User"
// group of its first group name, made when missing.
static Group *targetGroup(KpxApi *api, KpxApi::Private *d, const XMPP::RosterItem &item)
{
    Group *g = nullptr;
    const QString first = item.groups().isEmpty() ? QString() : item.groups().constFirst();
    if (!first.isEmpty()) {
        g = d->findGroup(User, first);
        // Adding posts the group's notification at once, so the interface hears of the group
        // before the contact or entry that is placed in it.
        if (!g)
            g = d->findGroup(api->rosterGroupAdd(first, -1));
    }
    // A group without a name is no group the interface can show.
    return g ? g : d->findGroup(NoGroup, General);
}

// The contact of that name in the group, or a new one there (the request
// looks for it first).
static Contact *contactIn(KpxApi *api, KpxApi::Private *d, Group *g, const QString &name)
{
    return d->findContact(api->rosterContactAdd(g->id, name, -1));
}

// Follows a report, so the entry's name and groups stay as they are and nothing is written for it
// to the server. The two contacts must differ. The old contact is deleted when this empties it, so
// callers may not use a pointer to it afterwards.
static void moveEntry(KpxApi *api, ContactEntry *e, Contact *to)
{
    Contact *from = e->contact;
    from->entries.removeAll(e);
    to->entries.append(e);
    e->contact = to;
    api->post(&KpxApi::notify_rosterEntryContactChanged, e->id, from->id, to->id);
    if (from->entries.isEmpty())
        api->rosterContactRemove(from->id, true);
}

void KpxApi::client_rosterItemAdded(const Account *account, const RosterItem &i)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    ContactEntry *e = d->findEntry(a, i.jid(), false);
    // A repeated report, such as the server's answer to an entry that rosterEntryAdd has already
    // made, changes nothing.
    if (e && isRosterContact(e->contact))
        return;
    Group *target = targetGroup(this, d.get(), i);
    if (!target)
        return;
    const QString firstGroup = i.groups().isEmpty() ? QString() : i.groups().constFirst();
    if (!e) {
        e = new ContactEntry;
        e->id = KpxIds::nextEntry();
        e->account = a;
        e->address = i.jid().bare();
        e->name = i.name().isEmpty() ? e->address : i.name();
        e->subscription = i.subscription().toString();
        e->ask = !i.ask().isEmpty();
        e->groups = i.groups();
        e->groupName = firstGroup;
        // Contacts are matched by name within the group: two addresses both named "Ann" in "Work"
        // end up as two entries of one contact.
        Contact *c = contactIn(this, d.get(), target, e->name);
        if (!c) {
            // The entry is in no list or map yet, so deleting it is all the cleanup needed.
            // Linking and registering wait until a contact is certain.
            delete e;
            return;
        }
        e->contact = c;
        c->entries.append(e);
        d->registerEntry(e);
        post(&KpxApi::notify_rosterEntryAdded, c->id, e->id, d->entryProps(e));
        return;
    }
    // A stranger's contact joins the roster.
    Contact *c = e->contact;
    Group *outside = d->findGroup(NotInList, NotInListName);
    // The contact keeps its id and entries and only changes groups. Both sides of the link are
    // updated, the contact's list and the group's list, since each is read on its own elsewhere.
    c->groups.removeAll(outside);
    appendOnce(c->groups, target);
    if (outside)
        outside->contacts.removeAll(c);
    appendOnce(target->contacts, c);
    post(&KpxApi::notify_rosterContactGroupChanged, c->id, outside ? outside->id : -1, target->id);
    // Subscription and ask belong to the one address reported, while the groups are given to every
    // entry of the contact, because the contact has moved as a whole.
    e->subscription = i.subscription().toString();
    e->ask = !i.ask().isEmpty();
    for (ContactEntry *each : qAsConst(c->entries)) {
        each->groups = i.groups();
        each->groupName = firstGroup;
        post(&KpxApi::notify_rosterEntryChanged, each->id, d->entryProps(each));
    }
}

void KpxApi::client_rosterItemUpdated(const Account *account, const RosterItem &i)
{
    Account *a = d->knownAccount(account);
    ContactEntry *e = a ? d->findEntry(a, i.jid(), false) : nullptr;
    if (!e)
        return;
    e->subscription = i.subscription().toString();
    e->ask = !i.ask().isEmpty();
    // The entry moves only when its remembered group no longer fits. From "Work", a report of
    // "Work" and "Friends" leaves it in place, "Friends" alone moves it there, and no groups at
    // all moves it to "General". An ungrouped entry moves as soon as a group appears.
    const bool placed = (e->groups.isEmpty() && !i.groups().isEmpty())
        || (!e->groups.isEmpty() && !i.groups().contains(e->groupName));
    Group *target = nullptr;
    if (placed) {
        target = targetGroup(this, d.get(), i);
        e->groupName = i.groups().isEmpty() ? QString() : i.groups().constFirst();
    }
    // Overwritten only now, because the test above compares the old groups with the reported ones.
    e->groups = i.groups();
    // A report without a name keeps the present one. A new name goes to the entry alone; the
    // contact is not renamed.
    if (!i.name().isEmpty() && i.name() != e->name)
        e->name = i.name();
    if (target) {
        // Uses the name just updated, so the entry joins the contact of that name in the new
        // group. The result may be the contact it already has, and then nothing moves.
        Contact *c = contactIn(this, d.get(), target, e->name);
        if (c && c != e->contact)
            moveEntry(this, e, c);
    }
    post(&KpxApi::notify_rosterEntryChanged, e->id, d->entryProps(e));
}

void KpxApi::client_rosterItemRemoved(const Account *account, const RosterItem &i)
{
    Account *a = d->knownAccount(account);
    ContactEntry *e = a ? d->findEntry(a, i.jid(), false) : nullptr;
    if (!e)
        return;
    Contact *c = e->contact;
    // Kept for the notification, which is posted after the entry is gone.
    const int id = e->id;
    c->entries.removeAll(e);
    // Other records let go of the entry first, then the maps, and only then is it deleted; in
    // another order a chat or a lookup could hold a dangling pointer.
    d->forgetEntry(e);
    d->unregisterEntry(e);
    delete e;
    post(&KpxApi::notify_rosterEntryRemoved, id);
    // The contact has no entries left, so the true writes nothing to the server.
    if (c->entries.isEmpty())
        rosterContactRemove(c->id, true);
}

// The directory may report inside the call that changed it, and again for a
// contact's other entries while a tag is being handed out, so nothing here
// keeps a pointer across a call that can report.
void KpxApi::metacontactsDirectory_metacontactInfoForJIDDidChange(
    const Account *account, const QString &jid, const QString &tag, int)
{
    Account *a = d->knownAccount(account);
    ContactEntry *e = a ? d->findEntry(a, XMPP::Jid(jid), false) : nullptr;
    if (!e)
        return;
    Contact *c = e->contact;
    // Equal tags mean there is nothing to move, which also ends the chain of reports that handing
    // out a tag sets off.
    if (tag != c->metacontactTag && !c->groups.isEmpty()) {
        Group *home = c->groups.constFirst();
        // An empty tag means the entry leaves its metacontact; it then goes to an untagged contact
        // of its name in the same home group or to a new one.
        Contact *target = tag.isEmpty() ? nullptr : d->findContactByMetacontactTag(tag);
        if (!target) {
            // A contact found by name is taken only when it carries no tag:
            // another metacontact is never merged into this one or re-tagged.
            target = d->findContact(e->name, home->name, home->type);
            if (!target || !target->metacontactTag.isEmpty()) {
                target = new Contact;
                target->id = KpxIds::nextContact();
                target->name = e->name;
                target->groups = { home };
                home->contacts.append(target);
                d->registerContact(target);
                post(&KpxApi::notify_rosterContactAdded, home->id, target->id,
                    d->contactProps(target));
            }
            if (!tag.isEmpty())
                d->setMetacontactTagForContact(target, tag);
        }
        // The reports while the tag was handed out may have changed the model.
        const int targetId = target->id;
        // Pointers from before the tag was handed out may be stale, so the entry is found again by
        // address and the contact by id.
        e = d->findEntry(a, XMPP::Jid(jid), false);
        target = d->findContact(targetId);
        if (!e)
            return;
        // If the target has vanished meanwhile, the entry stays with its contact and is still
        // reported as changed below.
        if (target && target != e->contact)
            moveEntry(this, e, target);
    }
    post(&KpxApi::notify_rosterEntryChanged, e->id, d->entryProps(e));
}

// Writes the roster item of each saved address again with its present name and groups. Addresses
// without an entry are skipped, and a failed save writes nothing.
void KpxApi::metacontactsDirectory_finishedSaveToServer(
    const Account *account, bool succeeded, const QList<QString> &savedJIDs)
{
    Account *a = d->knownAccount(account);
    if (!a || !succeeded)
        return;
    for (const QString &jid : savedJIDs) {
        if (const ContactEntry *e = d->findEntry(a, XMPP::Jid(jid), false))
            writeRosterSet(e);
    }
}

// Posts the groups in display order; contacts and entries get no notifications of their own here.
void KpxApi::rosterStart()
{
    for (const Group *g : qAsConst(d->groups))
        post(&KpxApi::notify_rosterGroupAdded, g->id, d->groupProps(g));
}

int KpxApi::rosterGroupAdd(const QString &name, int pos)
{
    if (name.isEmpty())
        return -1;
    // Adding an existing name is not an error: the id of that group is returned, its position
    // stays and nothing is posted. This lets callers ask for a group without checking first.
    if (const Group *g = d->findGroup(User, name))
        return g->id;
    auto *g = new Group;
    g->id = KpxIds::nextGroup();
    g->name = name;
    g->type = User;
    insertAt(d->groups, g, pos);
    d->groupsById.insert(g->id, g);
    post(&KpxApi::notify_rosterGroupAdded, g->id, d->groupProps(g));
    return g->id;
}

void KpxApi::rosterGroupRemove(int group_id)
{
    Group *g = d->findGroup(group_id);
    if (!g || g->type != User)
        return;
    // A copy, because each removal takes the contact out of the group's own list. Contacts without
    // another group move to "General" on the way.
    const QList<Contact *> contacts = g->contacts;
    for (const Contact *c : contacts)
        rosterContactRemoveGroup(c->id, group_id);
    // No contact may keep the group, whatever the removals above left.
    for (Contact *c : qAsConst(d->contactsById))
        c->groups.removeAll(g);
    // The group leaves the ordered list and the id map before it is deleted, and the notification
    // carries only the id.
    d->groups.removeAll(g);
    d->groupsById.remove(group_id);
    delete g;
    post(&KpxApi::notify_rosterGroupRemoved, group_id);
}

void KpxApi::rosterGroupRename(int group_id, const QString &name)
{
    Group *g = d->findGroup(group_id);
    if (name.isEmpty() || !g || g->type != User)
        return;
    const QString old = g->name;
    g->name = name;
    for (const Contact *c : qAsConst(g->contacts)) {
        for (ContactEntry *e : c->entries) {
            // With "Work" renamed to "Office", the groups "Work", "Friends" become "Friends",
            // "Office". The remembered group follows the rename, so the server's report of the new
            // list does not move the entry.
            e->groups.removeAll(old);
            appendOnce(e->groups, name);
            if (e->groupName == old)
                e->groupName = name;
            // Groups exist on the server only as names within the items, so a rename has to be
            // written for each entry.
            writeRosterSet(e);
        }
    }
    post(&KpxApi::notify_rosterGroupChanged, group_id, d->groupProps(g));
}

void KpxApi::rosterGroupMove(int group_id, int pos)
{
    Group *g = d->findGroup(group_id);
    if (!g || g->type != User)
        return;
    const QList<Group *> before = d->groups;
    moveTo(d->groups, d->groups.indexOf(g), pos);
    for (int i = 0; i < before.size(); ++i) {
        // Posts each group whose place is now taken by another. Moving the third of four to the
        // front changes the first three places, so those three groups are posted and the fourth is
        // not.
        if (before[i] != d->groups[i])
            post(&KpxApi::notify_rosterGroupChanged, before[i]->id, d->groupProps(before[i]));
    }
}

QVariantMap KpxApi::rosterGroupGetProps(int group_id)
{
    const Group *g = d->findGroup(group_id);
    return g ? d->groupProps(g) : QVariantMap();
}

int KpxApi::rosterContactAdd(int group_id, const QString &name, int pos)
{
    Group *g = d->findGroup(group_id);
    if (name.isEmpty() || !g)
        return -1;
    // A name is used once per group: an existing contact is returned and the position ignored.
    if (Contact *c = d->findContact(name, g->name, g->type)) {
        if (!c->groups.contains(g))
            rosterContactAddGroup(c->id, group_id);
        return c->id;
    }
    auto *c = new Contact;
    c->id = KpxIds::nextContact();
    c->name = name;
    c->groups = { g };
    // The contact has no entries yet, so there is nothing to write to the server until one is
    // added.
    insertAt(g->contacts, c, pos);
    d->registerContact(c);
    post(&KpxApi::notify_rosterContactAdded, group_id, c->id, d->contactProps(c));
    return c->id;
}

void KpxApi::rosterContactRemove(int contact_id, bool modify_server_roster)
{
    Contact *c = d->findContact(contact_id);
    if (!c)
        return;
    // Ends only because rosterEntryRemove takes each entry out of this list. That needs every
    // entry here to be registered and to point back to this contact.
    while (!c->entries.isEmpty())
        rosterEntryRemove(c->entries.constFirst()->id, modify_server_roster);
    // Goes through all groups instead of the contact's own list, so no group can keep a pointer to
    // the deleted contact.
    for (Group *g : qAsConst(d->groups))
        g->contacts.removeAll(c);
    d->forgetContact(c);
    d->unregisterContact(c);
    delete c;
    post(&KpxApi::notify_rosterContactRemoved, contact_id);
}

void KpxApi::rosterContactRemove(int contact_id)
{
    rosterContactRemove(contact_id, true);
}

void KpxApi::rosterContactRename(int contact_id, const QString &name)
{
    Contact *c = d->findContact(contact_id);
    if (name.isEmpty() || !c)
        return;
    d->renameContact(c, name);
    for (ContactEntry *e : qAsConst(c->entries)) {
        // The server keeps a name per address, so all entries take the new name and each is
        // written.
        e->name = name;
        writeRosterSet(e);
    }
    post(&KpxApi::notify_rosterContactChanged, contact_id, d->contactProps(c));
}

void KpxApi::rosterContactSetAlt(int contact_id, const QString &name)
{
    Contact *c = d->findContact(contact_id);
    if (!c)
        return;
    // Kept in this model only, with no write to the server. An empty name is accepted and clears
    // the earlier one.
    c->altName = name;
    post(&KpxApi::notify_rosterContactChanged, contact_id, d->contactProps(c));
}

void KpxApi::rosterContactMove(int contact_id, int pos)
{
    Contact *c = d->findContact(contact_id);
    if (!c || c->groups.isEmpty())
        return;
    // Only the order in the home group changes; other groups that list the contact keep theirs.
    Group *home = c->groups.constFirst();
    const QList<Contact *> before = home->contacts;
    moveTo(home->contacts, home->contacts.indexOf(c), pos);
    for (int i = 0; i < before.size(); ++i) {
        if (before[i] != home->contacts[i])
            post(&KpxApi::notify_rosterContactChanged, before[i]->id, d->contactProps(before[i]));
    }
}

void KpxApi::rosterContactAddGroup(int contact_id, int group_id)
{
    Contact *c = d->findContact(contact_id);
    Group *g = d->findGroup(group_id);
    // Built-in groups cannot be added, and a group the contact already has is refused, so no
    // second notification or write follows.
    if (!c || !g || g->type != User || c->groups.contains(g))
        return;
    c->groups.append(g);
    appendOnce(g->contacts, c);
    for (ContactEntry *e : qAsConst(c->entries)) {
        appendOnce(e->groups, g->name);
        // The remembered group is filled only when there was none, so adding a further group does
        // not change where the entry counts as placed.
        if (e->groupName.isEmpty())
            e->groupName = g->name;
        writeRosterSet(e);
    }
    post(&KpxApi::notify_rosterContactGroupAdded, contact_id, group_id);
}

void KpxApi::rosterContactChangeGroup(int contact_id, int group_old_id, int group_new_id)
{
    Contact *c = d->findContact(contact_id);
    Group *from = d->findGroup(group_old_id);
    Group *to = d->findGroup(group_new_id);
    // The old group must be the contact's home group. "NotInList" is barred on both sides; a
    // stranger leaves it when the server reports the address or when rosterEntryAdd moves the
    // entry.
    if (!c || !from || !to || c->groups.isEmpty() || c->groups.constFirst() != from
        || from->type == NotInList || to->type == NotInList)
        return;
    // A contact is listed once in a group, even when moved to one it is in.
    c->groups.removeAll(from);
    appendOnce(c->groups, to);
    from->contacts.removeAll(c);
    appendOnce(to->contacts, c);
    for (ContactEntry *e : qAsConst(c->entries)) {
        // Only "User" names appear in an entry's groups. Moving from "Work" to "General" thus
        // removes "Work" and adds nothing, and the item is written without that group.
        if (from->type == User) {
            e->groups.removeAll(from->name);
            if (e->groupName == from->name)
                e->groupName.clear();
        }
        if (to->type == User) {
            appendOnce(e->groups, to->name);
            if (e->groupName.isEmpty())
                e->groupName = to->name;
        }
        writeRosterSet(e);
    }
    post(&KpxApi::notify_rosterContactGroupChanged, contact_id, group_old_id, group_new_id);
}

void KpxApi::rosterContactRemoveGroup(int contact_id, int group_id)
{
    Contact *c = d->findContact(contact_id);
    Group *g = d->findGroup(group_id);
    if (!c || !g || !c->groups.contains(g) || g->type == NotInList)
        return;
    c->groups.removeAll(g);
    g->contacts.removeAll(c);
    for (ContactEntry *e : qAsConst(c->entries)) {
        if (g->type == User) {
            e->groups.removeAll(g->name);
            if (e->groupName == g->name)
                e->groupName.clear();
        }
        writeRosterSet(e);
    }
    // A contact must stay in some group to be shown, so the last removal turns into a move to
    // "General" and is posted as a change of group. This relies on the built-in group being
    // present.
    if (c->groups.isEmpty()) {
        Group *general = d->findGroup(NoGroup, General);
        c->groups.append(general);
        appendOnce(general->contacts, c);
        post(&KpxApi::notify_rosterContactGroupChanged, contact_id, group_id, general->id);
    } else {
        post(&KpxApi::notify_rosterContactGroupRemoved, contact_id, group_id);
    }
}

void KpxApi::rosterContactSetMetacontactOrder(int contact_id, const QVariantList &entry_ids)
{
    Contact *c = d->findContact(contact_id);
    if (!c)
        return;
    // Makes and stores a tag if the contact has none. The directory may report during this call,
    // so the contact pointer is not used afterwards.
    const QString tag = d->metacontactTagForContact(c, true);
    // Counts down, so the first id gets the highest order: three valid ids get 3, 2 and 1. An id
    // that is not found uses up no number, so with the second unknown the third gets 2.
    int order = entry_ids.size();
    for (const QVariant &v : entry_ids) {
        bool ok = false;
        const int id = v.toInt(&ok);
        // Looked up anew in each round, because storing the previous order may have changed the
        // model.
        ContactEntry *e = ok ? d->findEntry(id) : nullptr;
        if (!e)
            continue;
        if (d->metacontacts && e->account)
            d->metacontacts->setTagAndOrderForJID(e->account, e->address, tag, order);
        --order;
    }
}

QVariantMap KpxApi::rosterContactGetProps(int contact_id)
{
    const Contact *c = d->findContact(contact_id);
    return c ? d->contactProps(c) : QVariantMap();
}

// The address is kept in its prepared bare form, the one that the server's
// roster events are matched by.
int KpxApi::rosterEntryAdd(int contact_id, const QString &accountUUID, const QString &address,
    const QString &myNick, const QString &reason, int pos)
{
    Contact *c = d->findContact(contact_id);
    Account *a = d->findAccount(accountUUID);
    const XMPP::Jid jid(address);
    if (!c || !a || address.isEmpty() || !jid.isValid() || jid.domain().isEmpty())
        return -1;
    // An address has one entry per account, so a known one is moved to the contact instead of
    // being added again, and the position is ignored.
    if (ContactEntry *e = d->findEntry(a, jid, false)) {
        const int id = e->id;
        Contact *old = e->contact;
        if (old == c)
            return id;
        // Has to be asked before the move, since the old contact may be deleted right after it.
        const bool wasInRoster = isRosterContact(old);
        rosterEntryChangeContact(id, old->id, contact_id);
        if (old->entries.isEmpty())
            rosterContactRemove(old->id, true);
        // Only an entry that was a stranger's needs the request; one from the roster has gone
        // through its subscription already.
        if (!wasInRoster)
            sendSubscribe(e, myNick, reason);
        return id;
    }
    auto *e = new ContactEntry;
    e->id = KpxIds::nextEntry();
    e->account = a;
    e->contact = c;
    e->address = jid.bare();
    e->name = c->name;
    e->subscription = QStringLiteral("none");
    const Group *home = c->groups.isEmpty() ? nullptr : c->groups.constFirst();
    // The entry starts with the home group only, and with no group when home is a built-in one.
    if (home && home->type == User)
        e->groups = QStringList { home->name };
    e->groupName = e->groups.isEmpty() ? QString() : e->groups.constFirst();
    insertAt(c->entries, e, pos);
    // An entry for a contact outside the roster stays local. Otherwise the set goes first, so that
    // the item has its name and groups before the subscription request refers to it.
    if (isRosterContact(c)) {
        writeRosterSet(e);
        sendSubscribe(e, myNick, reason);
    }
    d->registerEntry(e);
    post(&KpxApi::notify_rosterEntryAdded, contact_id, e->id, d->entryProps(e));
    return e->id;
}

void KpxApi::rosterEntryRemove(int entry_id, bool modify_server_roster)
{
    ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return;
    // Comes before the unlinking and deletion below because it reads the entry's contact, account
    // and address. An inactive client gets no removal, though the entry still leaves the model.
    if (modify_server_roster && isRosterContact(e->contact) && clientOf(e)
        && clientOf(e)->isActive())
        writeRosterRemoval(e);
    // The contact stays even when this was its last entry; callers that want it gone remove it
    // themselves.
    if (e->contact)
        e->contact->entries.removeAll(e);
    d->forgetEntry(e);
    d->unregisterEntry(e);
    delete e;
    post(&KpxApi::notify_rosterEntryRemoved, entry_id);
}

void KpxApi::rosterEntryRemove(int entry_id)
{
    rosterEntryRemove(entry_id, true);
}

void KpxApi::rosterEntryChangeContact(int entry_id, int contact_old_id, int contact_new_id)
{
    ContactEntry *e = d->findEntry(entry_id);
    Contact *from = d->findContact(contact_old_id);
    Contact *to = d->findContact(contact_new_id);
    // The old id must name the entry's present contact, so a request based on an outdated view is
    // ignored.
    if (!e || !from || !to || e->contact != from || from == to)
        return;
    from->entries.removeAll(e);
    to->entries.append(e);
    e->contact = to;
    // The entry takes over the name and all "User" groups of its new contact, and the server is
    // told. The old contact may be left empty and is not removed here.
    e->name = to->name;
    e->groups = userGroupNames(to);
    e->groupName = e->groups.isEmpty() ? QString() : e->groups.constFirst();
    writeRosterSet(e);
    post(&KpxApi::notify_rosterEntryContactChanged, entry_id, contact_old_id, contact_new_id);
}

QVariantMap KpxApi::rosterEntryGetProps(int entry_id)
{
    const ContactEntry *e = d->findEntry(entry_id);
    return e ? d->entryProps(e) : QVariantMap();
}

void KpxApi::rosterSortGroups(const QString &) { }

void KpxApi::rosterSortContacts(const QString &) { }

// Only "User" groups go; the built-in ones stay even when empty.
void KpxApi::removeEmptyGroups()
{
    // A copy, since each removal alters the registry's list.
    const QList<Group *> groups = d->groups;
    for (const Group *g : groups) {
        if (g->contacts.isEmpty())
            rosterGroupRemove(g->id);
    }
}

// One entry of an account or gateway going away: the entry, then its contact
// and its remembered "User" group when they are left empty.
static void removeEntryAndWhatEmpties(
    KpxApi *api, KpxApi::Private *d, int entry_id, bool modify_server_roster)
{
    const ContactEntry *e = d->findEntry(entry_id);
    if (!e)
        return;
    // Ids are noted before anything goes, because the removals below may delete the contact and
    // the group that the pointers lead to. Both are then looked up again, and -1 stands for none.
    const int contactId = e->contact ? e->contact->id : -1;
    const Group *g = e->groupName.isEmpty() ? nullptr : d->findGroup(User, e->groupName);
    const int groupId = g ? g->id : -1;
    api->rosterEntryRemove(entry_id, modify_server_roster);
    const Contact *c = d->findContact(contactId);
    if (c && c->entries.isEmpty())
        api->rosterContactRemove(contactId, modify_server_roster);
    // Tested after the contact, whose removal is what can empty the group.
    g = d->findGroup(groupId);
    if (g && g->contacts.isEmpty())
        api->rosterGroupRemove(groupId);
}

void KpxApi::removeAccountEntries(Account *account)
{
    if (!d->knownAccount(account))
        return;
    // Its chats end with it, silently, rather than outlive it without an entry.
    d->releaseChats(account);
    // The ids are collected first because each removal changes the map being walked.
    QList<int> ids;
    for (const ContactEntry *e : qAsConst(d->entriesById)) {
        if (e->account == account)
            ids << e->id;
    }
    // The server roster is left alone: the account goes away here, not its contacts on the server.
    for (int id : qAsConst(ids))
        removeEntryAndWhatEmpties(this, d.get(), id, false);
}

void KpxApi::removeTransportEntries(Account *account, const QString &transportJid)
{
    if (!d->knownAccount(account) || transportJid.isEmpty())
        return;
    // The "@" ties the match to the whole domain: the gateway's own address and users directly at
    // it match, but not users at a subdomain. The comparison is exact, so the gateway's JID must
    // be in the same prepared form as the stored addresses.
    const QString suffix = QLatin1Char('@') + transportJid;
    QList<int> ids;
    for (auto it = d->entriesByAddress.constBegin(); it != d->entriesByAddress.constEnd(); ++it) {
        if ((it.key() == transportJid || it.key().endsWith(suffix))
            && it.value()->account == account)
            ids << it.value()->id;
    }
    // The account itself stays, so the items are removed from its server roster too; otherwise the
    // server would still list them.
    for (int id : qAsConst(ids))
        removeEntryAndWhatEmpties(this, d.get(), id, true);
}
