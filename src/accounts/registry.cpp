// The registry of the interface model: ids, lookups and registration.
#include <QTimer>

#include "account.h"
#include "client.h"
#include "kpxapi_p.h"
#include "mucmanager.h"

namespace KpxIds {
namespace {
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

KpxApi::Private::Private(KpxApi *q)
    : QObject(q)
    , q(q)
{
}

// The API object is the last thing the back end deletes, after its event
// loop: no lookup can come later, so the records that only the registry
// holds go with it. Accounts are not ours to delete.
KpxApi::Private::~Private()
{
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
    return groupsById.value(id);
}

Group *KpxApi::Private::findGroup(const QString &type, const QString &name) const
{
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
    const auto range = entriesByAddress.equal_range(jid.bare());
    for (auto it = range.first; it != range.second; ++it) {
        if (it.value()->account == account)
            return it.value();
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
    for (Account *a : accounts) {
        if (a == account)
            return a;
    }
    return nullptr;
}

void KpxApi::Private::registerContact(Contact *c)
{
    contactsById.insert(c->id, c);
    if (!c->metacontactTag.isEmpty())
        contactsByTag.insert(c->metacontactTag, c);
}

void KpxApi::Private::unregisterContact(Contact *c)
{
    contactsById.remove(c->id);
    if (!c->metacontactTag.isEmpty())
        contactsByTag.remove(c->metacontactTag);
}

void KpxApi::Private::registerEntry(ContactEntry *e)
{
    entriesById.insert(e->id, e);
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
    groupChatContactsByJid[c->jid].insert(c);
}

void KpxApi::Private::unregisterGroupChatContact(GroupChatContact *c)
{
    groupChatContactsById.remove(c->id);
    auto it = groupChatContactsByJid.find(c->jid);
    if (it == groupChatContactsByJid.end())
        return;
    it->remove(c);
    if (it->isEmpty())
        groupChatContactsByJid.erase(it);
}

// Takes the entry out of the model; its contact goes too when it is left
// without entries, and out of every group that lists it.
void KpxApi::Private::dropEntry(ContactEntry *e)
{
    // A fetch of this entry's card has no one left to report to.
    for (auto it = transInfos.begin(); it != transInfos.end();) {
        if ((*it)->entry == e) {
            delete *it;
            it = transInfos.erase(it);
        } else {
            ++it;
        }
    }
    for (Chat *chat : chats) {
        if (chat->entry == e)
            chat->entry = nullptr;
    }
    unregisterEntry(e);
    Contact *c = e->contact;
    if (c)
        c->entries.removeAll(e);
    delete e;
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
    unregisterContact(c);
    delete c;
}

void KpxApi::Private::releaseAccount(const Account *account)
{
    if (!account)
        return;
    // Chats run through an entry; those of this account go before the entries.
    for (auto it = chats.begin(); it != chats.end();) {
        if ((*it)->entry && (*it)->entry->account == account) {
            delete *it;
            it = chats.erase(it);
        } else {
            ++it;
        }
    }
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
        for (GroupChatContact *o : gc->occupants) {
            unregisterGroupChatContact(o);
            delete o;
        }
        delete gc;
        it = groupChats.erase(it);
    }
    // Occupants that belong to no listed room.
    const QList<GroupChatContact *> occupants = groupChatContactsById.values();
    for (GroupChatContact *o : occupants) {
        if (o->account == account) {
            unregisterGroupChatContact(o);
            delete o;
        }
    }
    for (FileTransferInfo *f : fileTransfers) {
        if (f->account == account)
            f->account = nullptr;
    }
    for (auto it = accounts.begin(); it != accounts.end();) {
        if (it.value() == account)
            it = accounts.erase(it);
        else
            ++it;
    }
}

GroupChat::~GroupChat()
{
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
    const auto it = groupChatContactsByJid.constFind(jid.full());
    if (it == groupChatContactsByJid.constEnd())
        return nullptr;
    for (GroupChatContact *c : *it) {
        if (c->account == account)
            return c;
    }
    return nullptr;
}
