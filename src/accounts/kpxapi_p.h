// The registry behind the ids that the interface uses, and its records.
#ifndef KPXAPI_P_H
#define KPXAPI_P_H

#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QMultiMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "jid.h"
#include "kpxapi.h"

class Account;
class FileTransferHandler;
class MUCManager;
class QTimer;
struct Contact;
struct ContactEntry;
struct GroupChatContact;

namespace XMPP {
class Client;
class JT_VCard;
}

// Where the registry keeps the metacontact tags and orders of an account's
// addresses: the account's metacontacts directory. The directory reports every
// change at once through KpxApi::metacontactsDirectory_metacontactInfoForJIDDidChange,
// inside the call that made it.
class MetacontactsStore
{
public:
    virtual ~MetacontactsStore() = default;
    virtual void setTagForJID(Account *account, const QString &jid, const QString &tag) = 0;
    virtual void setTagAndOrderForJID(
        Account *account, const QString &jid, const QString &tag, int order)
        = 0;
};

// Records are plain structures; the registry's maps hold plain pointers and
// whoever deletes a record takes it out of every list and map first.

struct Group
{
    int id = 0;
    QString name;
    QString type; // "User", "NoGroup" or "NotInList"
    QList<Contact *> contacts; // display order
};

struct Contact
{
    QList<Group *> groups; // the first is the home group
    int id = 0;
    QString name;
    QString altName;
    QString metacontactTag;
    QList<ContactEntry *> entries; // metacontact order
};

struct ContactEntry
{
    Account *account = nullptr;
    Contact *contact = nullptr;
    int id = 0;
    QString address; // bare JID
    QString name;
    QString subscription;
    bool ask = false;
    QStringList groups;
    QString groupName;
};

struct Chat
{
    int id = 0;
    Contact *contact = nullptr;
    ContactEntry *entry = nullptr; // its account is the chat's
    XMPP::Jid jid;
    QString lastMessageId;
    bool composingRequested = false;
};

// Owns its manager and deletes it with itself; its occupants go through the
// registry first.
struct GroupChat
{
    GroupChat() = default;
    GroupChat(const GroupChat &) = delete;
    GroupChat &operator=(const GroupChat &) = delete;
    ~GroupChat();

    int id = 0;
    Account *account = nullptr;
    XMPP::Jid room;
    bool requestHistory = false;
    bool joined = false;
    QString nick;
    GroupChatContact *self = nullptr;
    MUCManager *manager = nullptr;
    QList<GroupChatContact *> occupants;
};

struct GroupChatContact
{
    int id = 0;
    Account *account = nullptr;
    QString jid; // room JID with the nickname as resource
    QString realJid;
    QString nickname;
    QString role;
    QString affiliation;
    QString show;
    QString status;
};

struct FileTransferInfo
{
    int id = 0;
    FileTransferHandler *handler = nullptr;
    Account *account = nullptr;
    QTimer *progressTimer = nullptr;
    qlonglong lastReportedSent = 0;
    qlonglong sent = 0;
};

struct TransInfo
{
    int id = 0;
    ContactEntry *entry = nullptr; // null for the publication of the own card
    XMPP::JT_VCard *task = nullptr;
};

// Process-wide id counters, one per kind of record. Ids are never reused.
namespace KpxIds {
int nextGroup();
int nextContact();
int nextEntry();
int nextChat();
int nextGroupChat();
int nextGroupChatContact();
int nextFileTransfer();
int nextTransInfo();
} // namespace KpxIds

namespace XMPP {
class VCard;
}
// The flat information map of a card that the interface shows.
QVariantMap vCardToInfoMap(const XMPP::VCard &card);

class KpxApi::Private : public QObject
{
    Q_OBJECT
public:
    explicit Private(KpxApi *q);
    // Frees only its own containers: records and accounts stay.
    ~Private() override;

    Group *findGroup(int id) const;
    Group *findGroup(const QString &type, const QString &name) const;
    Contact *findContact(int id) const;
    // The first contact of the first group of that type and name whose name
    // is the given one.
    Contact *findContact(
        const QString &name, const QString &groupName, const QString &groupType) const;
    Contact *findContactByMetacontactTag(const QString &tag) const;
    ContactEntry *findEntry(int id) const;
    ContactEntry *findEntry(const Account *account, const XMPP::Jid &jid, bool) const;
    Chat *findChat(int id) const;
    Chat *findChat(const Account *account, const XMPP::Jid &jid, bool compareResource) const;
    Chat *findChat(const Contact *contact) const;
    FileTransferInfo *findFileTransferInfo(int id) const;
    FileTransferInfo *findFileTransferInfo(const FileTransferHandler *handler) const;
    FileTransferInfo *findFileTransferInfo(const QTimer *timer) const;
    TransInfo *findTransInfo(const XMPP::JT_VCard *task) const;
    Account *findAccount(const QString &uuid) const;
    Account *findAccount(const XMPP::Client *client) const;
    // The account behind a pointer that a signal or a caller handed over, or
    // null when it is null or no longer (or never was) one of ours. The
    // pointer itself is only compared, never followed.
    Account *knownAccount(const Account *account) const;

    void registerContact(Contact *c);
    void unregisterContact(Contact *c);
    // A registered contact's name changes only here, so the lookup by name
    // stays right.
    void renameContact(Contact *c, const QString &name);
    void registerEntry(ContactEntry *e);
    void unregisterEntry(ContactEntry *e);
    void registerGroupChatContact(GroupChatContact *c);
    void unregisterGroupChatContact(GroupChatContact *c);
    // Group chats: rooms compare without resource.
    GroupChat *findGroupChat(int id) const;
    GroupChat *findGroupChat(const Account *account, const XMPP::Jid &room) const;
    GroupChat *findGroupChat(const MUCManager *manager) const;
    GroupChatContact *findGroupChatContact(const Account *account, const XMPP::Jid &jid) const;

    // Property maps of the roster model, as the getters and notifications
    // carry them.
    QVariantMap groupProps(const Group *g) const;
    QVariantMap contactProps(const Contact *c) const;
    QVariantMap entryProps(const ContactEntry *e) const;

    // The contact's metacontact tag; with create, an empty one is first made
    // and stored for each of its entries in their accounts' directories.
    QString metacontactTagForContact(Contact *c, bool create);
    void setMetacontactTagForContact(Contact *c, const QString &tag);
    // What the directories are reached through (the accounts' own unless a
    // test puts another in); null stores nothing.
    MetacontactsStore *metacontacts = nullptr;

    // Before an entry or contact is deleted: what other records keep of it
    // is forgotten (a chat keeps running without it and sends nothing).
    void forgetEntry(const ContactEntry *e);
    void forgetContact(const Contact *c);

    // Drops every record that refers to the account, without notifications,
    // so that nothing reaches it after it is deleted: what the interface
    // model still holds of it (entries, then contacts left empty), its chats,
    // group chats with their occupants, its vCard transactions; transfers
    // stay registered but forget it.
    void releaseAccount(const Account *account);
    // The account's chats, silently: the first step of releasing it.
    void releaseChats(const Account *account);

public slots:
    // Ends the vCard transaction whose task finished.
    void transinfo_finished();

public:
    KpxApi *q;
    QList<Group *> groups;
    QList<Chat *> chats;
    QList<GroupChat *> groupChats;
    QList<FileTransferInfo *> fileTransfers;
    QList<TransInfo *> transInfos;
    QMap<int, Group *> groupsById;
    QMap<int, Contact *> contactsById;
    QMap<QString, Contact *> contactsByTag;
    // Registered contacts by name, so that finding one in a large group does
    // not walk the group.
    QMultiHash<QString, Contact *> contactsByName;
    QMap<int, ContactEntry *> entriesById;
    QMultiMap<QString, ContactEntry *> entriesByAddress;
    QMap<int, GroupChatContact *> groupChatContactsById;
    QMap<QString, QSet<GroupChatContact *>> groupChatContactsByJid;
    QMap<QString, Account *> accounts;

private:
    void dropEntry(ContactEntry *e);
};

#endif
