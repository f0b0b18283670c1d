// The registry of the interface model: ids, lookups and registration.
#include <QTimer>
#include <QUuid>

#include "account.h"
#include "client.h"
#include "filetransferhandler.h"
#include "jt_vcard.h"
#include "kpxapi_p.h"
#include "metacontactsdirectory.h"
#include "mucmanager.h"
#include "vcard.h"

namespace KpxIds {
namespace {
// One counter per kind of object, so an id is unique within its kind only: group 0 and contact 0
// can exist at the same time. The counters are plain ints without a lock, so ids have to be drawn
// from one thread.
int groups = 0;
int contacts = 0;
int entries = 0;
int chats = 0;
int groupChats = 0;
int groupChatContacts = 0;
int fileTransfers = 0;
int transInfos = 0;
} // namespace

int nextGroup()
{
    // Post-increment hands out the old value: the first call returns 0, the next 1. Zero is
    // therefore a valid id and can't stand for "none". Nothing counts back down, so the id of a
    // deleted object isn't handed out again.
    return groups++;
}
int nextContact()
{
    return contacts++;
}
int nextEntry()
{
    return entries++;
}
int nextChat()
{
    return chats++;
}
int nextGroupChat()
{
    return groupChats++;
}
int nextGroupChatContact()
{
    return groupChatContacts++;
}
int nextFileTransfer()
{
    return fileTransfers++;
}
int nextTransInfo()
{
    return transInfos++;
}
} // namespace KpxIds

namespace {
// The accounts' own directories.
class AccountDirectories : public MetacontactsStore
{
public:
    void setTagForJID(Account *account, const QString &jid, const QString &tag) override
    {
        // An account without a directory is passed over silently; the caller gets no sign that the
        // tag wasn't stored.
        if (MetacontactsDirectory *m = account->metacontactsDirectory())
            m->setTagForJID(jid, tag);
    }
    void setTagAndOrderForJID(
        Account *account, const QString &jid, const QString &tag, int order) override
    {
        if (MetacontactsDirectory *m = account->metacontactsDirectory())
            m->setTagAndOrderForJID(jid, tag, order);
    }
};
AccountDirectories accountDirectories;
} // namespace

KpxApi::Private::Private(KpxApi *q)
    : QObject(q)
    , q(q)
{
    // Points at a static object that the registry doesn't own, which is why the destructor leaves
    // it alone.
    metacontacts = &accountDirectories;
}

// The API object is the last thing the back end deletes, after its event
// loop: no lookup can come later, so the records that only the registry
// holds go with it. Accounts are not ours to delete.
KpxApi::Private::~Private()
{
    // Records are deleted through one container per kind. The indexes by name, tag, address and
    // JID hold the same pointers, so running qDeleteAll on those as well would free records twice.
    qDeleteAll(groups);
    qDeleteAll(contactsById);
    qDeleteAll(entriesById);
    qDeleteAll(chats);
    qDeleteAll(groupChats);
    qDeleteAll(groupChatContactsById);
    qDeleteAll(fileTransfers);
    qDeleteAll(transInfos);
}

Group *KpxApi::Private::findGroup(int id) const
{
    // value() yields a null pointer for an unknown id, so callers have to check the result. The
    // other lookups by id report a miss the same way.
    return groupsById.value(id);
}

Group *KpxApi::Private::findGroup(const QString &type, const QString &name) const
{
    // Both type and name have to match exactly, including case; two groups may share a name if
    // their types differ.
    for (Group *g : groups) {
        if (g->type == type && g->name == name)
            return g;
    }
    return nullptr;
}

Contact *KpxApi::Private::findContact(int id) const
{
    return contactsById.value(id);
}

Contact *KpxApi::Private::findContact(
    const QString &name, const QString &groupName, const QString &groupType) const
{
    Group *g = findGroup(groupType, groupName);
    if (!g)
        return nullptr;
    // Usually one contact has the name; of several in the group the first
    // in the group's order counts.
    Contact *found = nullptr;
    // Position of the current candidate in the group, worked out only once a second match turns
    // up. Example: the group lists A, then B, both with this name, and the index yields B first.
    // When A comes, foundAt becomes 1, A is at 0, and A wins.
    int foundAt = -1;
    for (auto it = contactsByName.constFind(name);
         it != contactsByName.constEnd() && it.key() == name; ++it) {
        Contact *c = it.value();
        if (!c->groups.contains(g))
            continue;
        if (!found) {
            found = c;
            continue;
        }
        if (foundAt < 0)
            foundAt = g->contacts.indexOf(found);
        const int at = g->contacts.indexOf(c);
        // A candidate the group doesn't list itself (index -1) gives way to one that it does list,
        // and never displaces another.
        if (at >= 0 && (foundAt < 0 || at < foundAt)) {
            found = c;
            foundAt = at;
        }
    }
    return found;
}

Contact *KpxApi::Private::findContactByMetacontactTag(const QString &tag) const
{
    return contactsByTag.value(tag);
}

ContactEntry *KpxApi::Private::findEntry(int id) const
{
    return entriesById.value(id);
}

// QMultiMap::values lists the latest insertion first, which is the order the
// lookup wants.
ContactEntry *KpxApi::Private::findEntry(const Account *account, const XMPP::Jid &jid, bool) const
{
    if (!account)
        return nullptr;
    // The index is keyed by the address string, so the resource is cut off first: a lookup for
    // a@b/home searches under a@b. The unnamed bool has no influence on the result.
    const auto range = entriesByAddress.equal_range(jid.bare());
    for (auto it = range.first; it != range.second; ++it) {
        // Several accounts can have an entry for the same address, so the account decides among
        // them.
        if (it.value()->account == account)
            return it.value();
    }
    return nullptr;
}

Chat *KpxApi::Private::findChat(int id) const
{
    for (Chat *c : chats) {
        if (c->id == id)
            return c;
    }
    return nullptr;
}

// A chat without an entry belongs to no account and never matches.
Chat *KpxApi::Private::findChat(
    const Account *account, const XMPP::Jid &jid, bool compareResource) const
{
    if (!account)
        return nullptr;
    for (Chat *c : chats) {
        // With compareResource false, a chat with a@b/x also matches a@b/y.
        if (c->entry && c->entry->account == account && c->jid.compare(jid, compareResource))
            return c;
    }
    return nullptr;
}

Chat *KpxApi::Private::findChat(const Contact *contact) const
{
    // Chats whose contact was cleared by forgetContact hold null here; without this check a null
    // argument would match the first of them.
    if (!contact)
        return nullptr;
    for (Chat *c : chats) {
        if (c->contact == contact)
            return c;
    }
    return nullptr;
}

FileTransferInfo *KpxApi::Private::findFileTransferInfo(int id) const
{
    for (FileTransferInfo *f : fileTransfers) {
        if (f->id == id)
            return f;
    }
    return nullptr;
}

FileTransferInfo *KpxApi::Private::findFileTransferInfo(const FileTransferHandler *handler) const
{
    // releaseAccount leaves ended transfers in the list with handler and timer set to null. A null
    // argument must not match one of those, here or in the timer lookup.
    if (!handler)
        return nullptr;
    for (FileTransferInfo *f : fileTransfers) {
        if (f->handler == handler)
            return f;
    }
    return nullptr;
}

FileTransferInfo *KpxApi::Private::findFileTransferInfo(const QTimer *timer) const
{
    if (!timer)
        return nullptr;
    for (FileTransferInfo *f : fileTransfers) {
        if (f->progressTimer == timer)
            return f;
    }
    return nullptr;
}

TransInfo *KpxApi::Private::findTransInfo(const XMPP::JT_VCard *task) const
{
    // transinfo_finished passes on the result of a qobject_cast, which is null if the sender isn't
    // a vCard task.
    if (!task)
        return nullptr;
    for (TransInfo *t : transInfos) {
        if (t->task == task)
            return t;
    }
    return nullptr;
}

Account *KpxApi::Private::findAccount(const QString &uuid) const
{
    return accounts.value(uuid);
}

Account *KpxApi::Private::findAccount(const XMPP::Client *client) const
{
    if (!client)
        return nullptr;
    for (Account *a : accounts) {
        if (a->client() == client)
            return a;
    }
    return nullptr;
}

Account *KpxApi::Private::knownAccount(const Account *account) const
{
    if (!account)
        return nullptr;
    // The argument is only compared, not dereferenced, so this can tell whether a pointer still
    // belongs to a registered account. It also turns the const pointer into the stored non-const
    // one.
    for (Account *a : accounts) {
        if (a == account)
            return a;
    }
    return nullptr;
}

void KpxApi::Private::registerContact(Contact *c)
{
    // Name and tag serve as index keys, so both must be set before registration. Afterwards the
    // name changes through renameContact and the tag through setMetacontactTagForContact, or the
    // indexes go stale.
    contactsById.insert(c->id, c);
    contactsByName.insert(c->name, c);
    if (!c->metacontactTag.isEmpty())
        contactsByTag.insert(c->metacontactTag, c);
}

void KpxApi::Private::unregisterContact(Contact *c)
{
    contactsById.remove(c->id);
    // Removes just this pair; other contacts with the same name stay indexed.
    contactsByName.remove(c->name, c);
    if (!c->metacontactTag.isEmpty())
        contactsByTag.remove(c->metacontactTag);
}

void KpxApi::Private::renameContact(Contact *c, const QString &name)
{
    // Has to run before c->name changes, because the old name is the key. The count removed tells
    // whether the contact was registered; one that wasn't gets its new name but is not added to
    // the index.
    const bool registered = contactsByName.remove(c->name, c) > 0;
    c->name = name;
    if (registered)
        contactsByName.insert(name, c);
}

void KpxApi::Private::registerEntry(ContactEntry *e)
{
    entriesById.insert(e->id, e);
    // The address is the key that unregisterEntry uses later, so it must not change while the
    // entry is registered.
    entriesByAddress.insert(e->address, e);
}

void KpxApi::Private::unregisterEntry(ContactEntry *e)
{
    entriesById.remove(e->id);
    entriesByAddress.remove(e->address, e);
}

void KpxApi::Private::registerGroupChatContact(GroupChatContact *c)
{
    groupChatContactsById.insert(c->id, c);
    // operator[] creates an empty set for a JID seen for the first time. A set is needed because
    // occupants seen through different accounts can share one full JID.
    groupChatContactsByJid[c->jid].insert(c);
}

void KpxApi::Private::unregisterGroupChatContact(GroupChatContact *c)
{
    groupChatContactsById.remove(c->id);
    auto it = groupChatContactsByJid.find(c->jid);
    if (it == groupChatContactsByJid.end())
        return;
    it->remove(c);
    // The last occupant takes the set with it, so JIDs no longer in use don't pile up in the
    // index.
    if (it->isEmpty())
        groupChatContactsByJid.erase(it);
}

QVariantMap KpxApi::Private::groupProps(const Group *g) const
{
    // The position is the index in the list of groups, or -1 for a group that isn't in it. The
    // const_cast serves indexOf alone; the group isn't changed.
    return QVariantMap { { QStringLiteral("type"), g->type }, { QStringLiteral("name"), g->name },
        { QStringLiteral("pos"), int(groups.indexOf(const_cast<Group *>(g))) } };
}

QVariantMap KpxApi::Private::contactProps(const Contact *c) const
{
    // A contact can be in several groups, but the position reported is the one in its first group.
    // Second place there gives 1; a contact without groups gives -1.
    const Group *home = c->groups.isEmpty() ? nullptr : c->groups.constFirst();
    const int pos = home ? int(home->contacts.indexOf(const_cast<Contact *>(c))) : -1;
    return QVariantMap { { QStringLiteral("name"), c->name },
        { QStringLiteral("altName"), c->altName }, { QStringLiteral("pos"), pos } };
}

QVariantMap KpxApi::Private::entryProps(const ContactEntry *e) const
{
    // The position counts within the contact's own entries and is -1 for an entry without a
    // contact. An entry without an account reports an empty accountUUID.
    const int pos
        = e->contact ? int(e->contact->entries.indexOf(const_cast<ContactEntry *>(e))) : -1;
    return QVariantMap { { QStringLiteral("accountUUID"),
                             e->account ? e->account->uuid() : QString() },
        { QStringLiteral("address"), e->address }, { QStringLiteral("pos"), pos },
        { QStringLiteral("sub"), e->subscription }, { QStringLiteral("ask"), e->ask } };
}

QString KpxApi::Private::metacontactTagForContact(Contact *c, bool create)
{
    if (!c)
        return QString();
    // Creating a tag goes through the setter, so the index and the directories learn of it too.
    // Without create, an untagged contact yields an empty string, as does a null contact.
    if (c->metacontactTag.isEmpty() && create)
        setMetacontactTagForContact(c, QUuid::createUuid().toString());
    return c->metacontactTag;
}

// The directories report the change at once and their reports may move
// entries into this contact, so the entries are walked on a copy.
void KpxApi::Private::setMetacontactTagForContact(Contact *c, const QString &tag)
{
    // The tag may by now lead to another contact, whose index record must survive; hence the check
    // that it still points to this one.
    if (!c->metacontactTag.isEmpty() && contactsByTag.value(c->metacontactTag) == c)
        contactsByTag.remove(c->metacontactTag);
    // Field and index are updated before the directories are called, so reports that come back
    // during the loop already meet the new tag.
    c->metacontactTag = tag;
    if (!tag.isEmpty())
        contactsByTag.insert(tag, c);
    const QList<ContactEntry *> entries = c->entries;
    for (ContactEntry *e : entries) {
        // Entries whose account is no longer registered are skipped. An empty tag is passed on
        // like any other.
        if (metacontacts && e->account && knownAccount(e->account))
            metacontacts->setTagForJID(e->account, e->address, tag);
    }
}

void KpxApi::Private::forgetEntry(const ContactEntry *e)
{
    // A fetch of this entry's card has no one left to report to.
    for (auto it = transInfos.begin(); it != transInfos.end();) {
        // The record is deleted rather than just stripped of its entry, because transinfo_finished
        // takes a record without an entry for a publish and would announce the wrong result. When
        // the task ends later, its lookup finds nothing and it returns.
        if ((*it)->entry == e) {
            delete *it;
            it = transInfos.erase(it);
        } else {
            ++it;
        }
    }
    for (Chat *chat : chats) {
        // The chat stays in the list and can still be found by id, but no longer by account and
        // address.
        if (chat->entry == e)
            chat->entry = nullptr;
    }
}

void KpxApi::Private::forgetContact(const Contact *c)
{
    // Clears the link only; the chats live on, unlike in dropEntry, which deletes the chats of a
    // contact it removes.
    for (Chat *chat : chats) {
        if (chat->contact == c)
            chat->contact = nullptr;
    }
}

// Takes the entry out of the model; its contact goes too when it is left
// without entries, and out of every group that lists it.
void KpxApi::Private::dropEntry(ContactEntry *e)
{
    // Both calls need the entry alive: one compares pointers to it, the other reads its id and
    // address as keys. The contact is also fetched before the delete.
    forgetEntry(e);
    unregisterEntry(e);
    Contact *c = e->contact;
    if (c)
        c->entries.removeAll(e);
    delete e;
    // With two entries, dropping the first stops here and keeps the contact; dropping the second
    // goes on to remove it.
    if (!c || !c->entries.isEmpty())
        return;
    for (Group *g : groups)
        g->contacts.removeAll(c);
    for (auto it = chats.begin(); it != chats.end();) {
        if ((*it)->contact == c) {
            delete *it;
            it = chats.erase(it);
        } else {
            ++it;
        }
    }
    // Reads id, name and tag from the contact, so it has to come before the delete.
    unregisterContact(c);
    delete c;
}

// Chats run through an entry; those of the account go before its entries,
// which would leave them with neither entry nor account.
void KpxApi::Private::releaseChats(const Account *account)
{
    for (auto it = chats.begin(); it != chats.end();) {
        // Relies on the entry link, which forgetEntry clears. That is why releaseAccount calls
        // this before it drops any entry.
        if ((*it)->entry && (*it)->entry->account == account) {
            delete *it;
            it = chats.erase(it);
        } else {
            ++it;
        }
    }
}

void KpxApi::Private::releaseAccount(const Account *account)
{
    if (!account)
        return;
    releaseChats(account);
    // A copy, since dropEntry removes from entriesById while the loop runs.
    const QList<ContactEntry *> entries = entriesById.values();
    for (ContactEntry *e : entries) {
        if (e->account == account)
            dropEntry(e);
    }
    for (auto it = groupChats.begin(); it != groupChats.end();) {
        GroupChat *gc = *it;
        if (gc->account != account) {
            ++it;
            continue;
        }
        // Deleting a GroupChat frees its manager but not its occupants, so they are unregistered
        // and freed here first.
        for (GroupChatContact *o : gc->occupants) {
            unregisterGroupChatContact(o);
            delete o;
        }
        delete gc;
        it = groupChats.erase(it);
    }
    // Occupants that belong to no listed room.
    const QList<GroupChatContact *> occupants = groupChatContactsById.values();
    // Occupants of the rooms above have already left the index, so this pass can't delete them a
    // second time.
    for (GroupChatContact *o : occupants) {
        if (o->account == account) {
            unregisterGroupChatContact(o);
            delete o;
        }
    }
    // The account's client and its transfer manager go with it, so its
    // transfers end here, silently, as a cancellation would.
    for (FileTransferInfo *f : fileTransfers) {
        if (f->account != account)
            continue;
        delete f->handler;
        // The record itself stays in the list and can still be found by id; the destructor frees
        // it. The cleared pointers keep later code from reaching the deleted handler and timer.
        f->handler = nullptr;
        delete f->progressTimer;
        f->progressTimer = nullptr;
        f->account = nullptr;
    }
    for (auto it = accounts.begin(); it != accounts.end();) {
        // Matches by pointer instead of by UUID key, so the account object needn't be asked for
        // anything.
        if (it.value() == account)
            it = accounts.erase(it);
        else
            ++it;
    }
}

QVariantMap vCardToInfoMap(const XMPP::VCard &card)
{
    QVariantMap m {
        { QStringLiteral("fullname"), card.fullName() },
        { QStringLiteral("given"), card.givenName() },
        { QStringLiteral("family"), card.familyName() },
        { QStringLiteral("nickname"), card.nickname() },
        { QStringLiteral("bday"), card.birthday() },
        { QStringLiteral("url"), card.url() },
        { QStringLiteral("orgname"), card.org().name },
        { QStringLiteral("title"), card.title() },
        { QStringLiteral("role"), card.role() },
        { QStringLiteral("desc"), card.desc() },
    };
    // From here on, keys are added only if the card has a value, and of several values the first
    // counts. A card with two emails and no phone gives the first email's userid and no "phone"
    // key at all, whereas the ten fields above are present even when empty.
    if (!card.emails().isEmpty())
        m.insert(QStringLiteral("email"), card.emails().constFirst().userid);
    if (!card.phones().isEmpty())
        m.insert(QStringLiteral("phone"), card.phones().constFirst().number);
    if (!card.addresses().isEmpty()) {
        const XMPP::VCard::Address &a = card.addresses().constFirst();
        m.insert(QStringLiteral("street1"), a.street);
        m.insert(QStringLiteral("street2"), a.extaddr);
        m.insert(QStringLiteral("locality"), a.locality);
        m.insert(QStringLiteral("region"), a.region);
        m.insert(QStringLiteral("postal"), a.pcode);
        m.insert(QStringLiteral("country"), a.country);
    }
    if (!card.org().unit.isEmpty())
        m.insert(QStringLiteral("orgunit"), card.org().unit.constFirst());
    return m;
}

// The task deletes itself after this; the transaction goes now, so a
// second report of the same task finds nothing.
void KpxApi::Private::transinfo_finished()
{
    auto *task = qobject_cast<XMPP::JT_VCard *>(sender());
    TransInfo *t = findTransInfo(task);
    if (!t)
        return;
    // Three outcomes: failure reports the task's status text, success with an entry is a fetched
    // card, and success without one is a publish of our own. The id is read from the record, so
    // posting comes before the delete.
    if (!task->success())
        q->post(&KpxApi::notify_infoError, t->id, task->statusString());
    else if (t->entry)
        q->post(&KpxApi::notify_infoReady, t->id, vCardToInfoMap(task->vcard()));
    else
        q->post(&KpxApi::notify_infoPublished, t->id);
    transInfos.removeAll(t);
    delete t;
}

GroupChat::~GroupChat()
{
    // The room owns its manager. Its occupants are also held in the registry's indexes and are
    // released there.
    delete manager;
}

GroupChat *KpxApi::Private::findGroupChat(int id) const
{
    for (GroupChat *gc : groupChats) {
        if (gc->id == id)
            return gc;
    }
    return nullptr;
}

GroupChat *KpxApi::Private::findGroupChat(const Account *account, const XMPP::Jid &room) const
{
    if (!account)
        return nullptr;
    for (GroupChat *gc : groupChats) {
        // Compares without the resource, so room@host/nick finds the chat for room@host.
        if (gc->account == account && gc->room.compare(room, false))
            return gc;
    }
    return nullptr;
}

GroupChat *KpxApi::Private::findGroupChat(const MUCManager *manager) const
{
    if (!manager)
        return nullptr;
    for (GroupChat *gc : groupChats) {
        if (gc->manager == manager)
            return gc;
    }
    return nullptr;
}

GroupChatContact *KpxApi::Private::findGroupChatContact(
    const Account *account, const XMPP::Jid &jid) const
{
    if (!account)
        return nullptr;
    // Unlike the room lookup, this uses the full JID: the resource tells the occupants of one room
    // apart.
    const auto it = groupChatContactsByJid.constFind(jid.full());
    if (it == groupChatContactsByJid.constEnd())
        return nullptr;
    for (GroupChatContact *c : *it) {
        // Two accounts in the same room each have their own record for an occupant, so the account
        // picks the right one from the set.
        if (c->account == account)
            return c;
    }
    return nullptr;
}
