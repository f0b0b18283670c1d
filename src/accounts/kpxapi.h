/*
 * Declares the object that stands between the interface and the accounts. A request arrives as a
 * slot call that names an account by its uuid or a model record by an integer id; the account
 * requests in kpxapi.cpp look the account up and pass the work on to it. An account reports back
 * by calling a handler slot directly or by posting a notification slot, which post() holds back
 * until the event loop runs. The groups, accounts and other records are kept behind Private, so
 * this header needs only forward declarations of them. The object is reached through the global
 * theApi, which can be null, so callers test it first.
 */
#ifndef KPXAPI_H
#define KPXAPI_H

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "jid.h"
#include "message.h"
#include "resource.h"
#include "rosteritem.h"
#include "status.h"
#include "vcard.h"
#include "xdata.h"

namespace XMPP {
// A forward declaration is enough because the slots below take a FileTransfer by pointer only. The
// using declaration further down needs the name to be declared before it.
class FileTransfer;
}

// The slot table names these types unqualified, and moc records the names as
// written, so they are brought into scope here.
using XMPP::FileTransfer;
using XMPP::Jid;
using XMPP::Message;
using XMPP::Resource;
using XMPP::RosterItem;
using XMPP::Status;
using XMPP::VCard;
using XMPP::XData;

// Account and the records below appear here only as pointers, so their headers stay out of this
// one. Code that looks inside them must include the full definitions itself, as kpxapi.cpp does
// with account.h for Account.
class Account;
struct Contact;
struct ContactEntry;
struct Chat;
struct GroupChat;
struct FileTransferInfo;

// The one front-end API object. Its own methods are the contract with the
// interface: the bridge walks and calls them by name in declaration order, so
// the order below is the signal first, then the handler slots, the request
// slots and the notification slots. No slot may have default arguments (moc
// would add clones and shift the table), and nothing else may be declared as
// a slot.
class KpxApi : public QObject
{
    Q_OBJECT
public:
    // Makes the two built-in groups, "General" with type "NoGroup" and "Not In List" with type
    // "NotInList", and enters each in both the ordered list and the id lookup. They have to come
    // before any other group, since ids are handed out in sequence and these two take the first
    // ones. Nothing is posted for them here, and the constructor does not set theApi.
    KpxApi();
    // Defaulted in kpxapi.cpp and not here, because destroying the unique_ptr needs the complete
    // Private, which is only forward declared in this header. Writing "= default" on this line
    // would break every file that includes the header without kpxapi_p.h.
    ~KpxApi() override;

    // Public so that code outside the class can name the type that registry() returns. It is
    // defined elsewhere, so changing the model's records does not force users of this header to
    // rebuild.
    class Private;

signals:
    // Emitted by systemQuit() and carries no data. The request itself ends nothing: no account is
    // logged out or deleted on that path, so whoever is connected decides what quitting involves.
    void call_quit();

public slots:
    // Handlers: Account calls these with itself first; the API's own objects
    // are connected to the others.
    void client_rosterItemAdded(const Account *account, const RosterItem &i);
    void client_rosterItemUpdated(const Account *account, const RosterItem &i);
    void client_rosterItemRemoved(const Account *account, const RosterItem &i);
    void client_resourceAvailable(const Account *account, const Jid &j, const Resource &r);
    void client_resourceUnavailable(const Account *account, const Jid &j, const Resource &r);
    void client_subscription(const Account *account, const Jid &jid, const QString &type,
        const QString &nick, const QString &reason);
    // Called by Account from inside the directory's own signal, not through the queue. Whatever
    // this handler posts therefore takes its place in the order in which the directory reported
    // the changes.
    void metacontactsDirectory_metacontactInfoForJIDDidChange(
        const Account *account, const QString &jid, const QString &tag, int order);
    // Reports the end of a save, failed ones included: Account passes the success flag on
    // unchanged and does not filter. The counterpart for a finished update from the server has no
    // handler here, as Account's own slot for it is empty.
    void metacontactsDirectory_finishedSaveToServer(
        const Account *account, bool succeeded, const QList<QString> &savedJIDs);
    void client_messageReceived(const Account *account, const Message &m);
    // The account relays this straight from the push task's signal, with itself put in front of
    // the sender's address and the audible's resource name. The last two parameters have no names
    // here because moc records only the types.
    void audible_received(const Account *account, const Jid &, const QString &);
    void capsManager_capsChanged(const Account *account, const Jid &j);
    void avatarFactory_avatarChanged(const Account *account, const Jid &);
    void avatarFactory_selfAvatarChanged(const Account *account, const QByteArray &);
    void vCardFactory_selfVCardChanged(const Account *account, const VCard &myVCard);
    void clientVersion_finished();
    void smsCreditManager_updated(const Account *account, const QVariantMap &);
    void fileTransferMgr_incomingFileTransfer(const Account *account, FileTransfer *ft);
    void fileTransferHandler_accepted();
    void fileTransferHandler_statusMessage(const QString &s);
    void fileTransferHandler_connected();
    void fileTransferHandler_progress(int p, qlonglong currentTotalSent);
    void fileTransferTimer_updateProgress();
    void fileTransferHandler_error(int, int, const QString &s);
    void getGCConfiguration_success(const XData &d);
    void getGCConfiguration_error(int, const QString &err_msg);
    void setGCConfiguration_success();
    void setGCConfiguration_error(int, const QString &err_msg);
    void client_groupChatJoined(const Account *account, const Jid &j);
    void client_groupChatLeft(const Account *account, const Jid &j);
    void client_groupChatPresence(const Account *account, const Jid &j, const Status &s);
    void client_groupChatError(const Account *account, const Jid &j, int code, const QString &str);

    // Requests of the interface.
    // Process, settings and accounts.
    void systemQuit();
    // Goes to a static function of Account, as do the time zone, caches folder and capability
    // feature requests below. These are settings of the process, so no uuid is given and no
    // account has to exist yet.
    void setClientInfo(const QString &client_name, const QString &client_version,
        const QString &os_name, const QString &caps_node, const QString &caps_version);
    void setTimeZoneInfo(const QString &tz_name, int tz_offset);
    // The folder is handed to Account as it is. When it is applied, the capabilities store becomes
    // the folder plus "/CapabilitiesStore.xml", so "/home/u/cache" gives
    // "/home/u/cache/CapabilitiesStore.xml". An empty or relative path, or one with a null
    // character, gives an empty store name instead, and the store is reloaded only when its name
    // differs from the current one.
    void setCachesFolder(const QString &pathname);
    void addCapsFeature(const QString &feature);
    // Creates the account when the uuid is new and otherwise updates the existing one in place, so
    // records that point to the account stay valid. All five values are set again on each call, so
    // a caller that wants to change one must repeat the others. It does not start a login by
    // itself.
    void setAccount(const QString &uuid, const QString &jid, const QString &host,
        const QString &pass, const QString &resource, bool use_ssl);
    // The steps depend on their order: the login ends first, then the roster entries go, then the
    // model drops what is left, and only then is the account deleted. The middle steps still use
    // the account, so the deletion must stay last. An unknown uuid changes nothing.
    void removeAccount(const QString &uuid);
    // Only stores the text, without parsing it or telling any account. One value serves the whole
    // process, whereas each account separately remembers the bytestreams proxy that its server
    // announced.
    void setCustomDataTransferProxy(const QString &proxyJid);
    // An unknown uuid is ignored without an error or a notification, and the same holds for the
    // other requests in kpxapi.cpp that look an account up. The caller cannot tell from the call
    // whether anything was sent.
    void accountSendXml(const QString &accountUUID, const QString &xml);
    void setStatus(const QString &accountUUID, const QString &show, const QString &status,
        bool saveToServer, bool alsoSaveStatusMessage);
    // Roster model, resources and subscriptions.
    void rosterStart();
    int rosterGroupAdd(const QString &name, int pos);
    void rosterGroupRemove(int group_id);
    void rosterGroupRename(int group_id, const QString &name);
    void rosterGroupMove(int group_id, int pos);
    QVariantMap rosterGroupGetProps(int group_id);
    int rosterContactAdd(int group_id, const QString &name, int pos);
    // A pair of overloads stands in for a default argument, so each form has its own entry in the
    // slot table. Taking the address of this name needs a cast or qOverload to choose between
    // them; rosterEntryRemove is built the same way.
    void rosterContactRemove(int contact_id, bool modify_server_roster);
    void rosterContactRemove(int contact_id);
    void rosterContactRename(int contact_id, const QString &name);
    void rosterContactSetAlt(int contact_id, const QString &name);
    void rosterContactMove(int contact_id, int pos);
    void rosterContactAddGroup(int contact_id, int group_id);
    void rosterContactChangeGroup(int contact_id, int group_old_id, int group_new_id);
    void rosterContactRemoveGroup(int contact_id, int group_id);
    void rosterContactSetMetacontactOrder(int contact_id, const QVariantList &entry_ids);
    QVariantMap rosterContactGetProps(int contact_id);
    int rosterEntryAdd(int contact_id, const QString &accountUUID, const QString &address,
        const QString &myNick, const QString &reason, int pos);
    void rosterEntryRemove(int entry_id, bool modify_server_roster);
    void rosterEntryRemove(int entry_id);
    void rosterEntryChangeContact(int entry_id, int contact_old_id, int contact_new_id);
    QVariantMap rosterEntryGetProps(int entry_id);
    QString rosterEntryGetFirstAvailableResource(int entry_id);
    QString rosterEntryGetResourceWithCapsFeature(int entry_id, const QString &feature);
    bool rosterEntryResourceHasCapsFeature(
        int entry_id, const QString &resource, const QString &feature);
    QVariantList rosterEntryGetResourceList(int entry_id);
    QVariantList rosterEntryGetResourceCapsFeatures(int entry_id, const QString &resource);
    QVariantMap rosterEntryGetResourceProps(int entry_id, const QString &resource);
    void rosterEntryResourceClientInfoGet(int entry_id, const QString &resource);
    void rosterSortGroups(const QString &mode);
    void rosterSortContacts(const QString &mode);
    void authRequest(int entry_id, const QString &nick, const QString &reason);
    void authGrant(int entry_id, bool accept);
    // Chats.
    QVariantMap chatStart(int contact_id, int entry_id);
    void chatChangeEntry(int chat_id, int entry_id);
    void chatEnd(int chat_id);
    void chatMessageSend(
        int chat_id, const QString &plain, const QString &xhtml, const QVariantList &urls);
    void chatAudibleSend(int chat_id, const QString &audibleResourceName,
        const QString &plainTextAlternative, const QString &htmlAlternative);
    void chatSendInvalidAudibleError(int chat_id, const QString &errorMsg,
        const QString &audibleResourceName, const QString &originalMsgBody,
        const QString &originalMsgHTMLBody);
    void chatTopicSet(int chat_id, const QString &topic);
    void chatUserTyping(int chat_id, bool typing);
    // Chat-room browsing and group chats.
    void fetchChatRoomsListOnHost(const QString &accountUUID, const QString &host);
    // Like the list request above, it does nothing until the account has a room browser. The
    // browser is made when a server item announces the conference feature and is deleted with the
    // login's services, so a request made too early or after a logout gets no answer.
    void fetchChatRoomInfo(const QString &accountUUID, const QString &room_jid);
    int groupChatJoin(const QString &accountUUID, const QString &room_name, const QString &nickname,
        const QString &password, bool request_history);
    void groupChatRetryJoin(int group_chat_id, const QString &nickname, const QString &password);
    void groupChatChangeNick(int group_chat_id, const QString &nick);
    void groupChatChangeTopic(int group_chat_id, const QString &topic);
    void groupChatSetStatus(int group_chat_id, const QString &show, const QString &status);
    void groupChatSendMessage(int group_chat_id, const QString &msg);
    void groupChatEnd(int group_chat_id);
    void groupChatInvite(const QString &accountUUID, const QString &jid, const QString &roomJid,
        const QString &reason);
    void groupChatFetchConfigurationForm(int group_chat_id);
    void submitGroupChatConfigurationForm(int group_chat_id, const QString &configurationForm);
    // Avatars, files, contact information and SMS.
    void avatarSet(int contact_id, const QString &type, const QByteArray &data);
    void avatarPublish(const QString &type, const QByteArray &data);
    int fileStart(int entry_id, const QString &filesrc, const QString &desc);
    int fileCreatePending(int entry_id);
    void fileStartPending(
        int transfer_id, int entry_id, const QString &filesrc, const QString &desc);
    void fileAccept(int file_id, const QString &filedest);
    void fileCancel(int file_id);
    QVariantMap fileGetProps(int file_id);
    int infoGet(int contact_id);
    int infoPublish(const QString &accountUUID, const QVariantMap &info);
    void sendSMS(int entry_id, const QString &text);
    // Gateways.
    void transportRegister(const QString &accountUUID, const QString &host, const QString &username,
        const QString &password);
    // Reaches only gateways that the current login has a manager for; another host is ignored.
    // When the manager reports the unregistration finished, the account calls
    // removeTransportEntries(), unless that manager has been replaced or dropped in the meantime.
    void transportUnregister(const QString &accountUUID, const QString &host);

    // Notifications: each sends itself to the interface. Post them with post()
    // (queued, in order) except where a direct call is the point.
    void notify_accountXmlIO(const QString &accountUUID, bool inbound, const QString &xml);
    void notify_accountConnectedToServer(
        const QString &accountUUID, const QString &local_address, const QString &remote_address);
    void notify_connectionError(
        const QString &accountUUID, const QString &error_name, int error_kind, int error_code);
    void notify_statusUpdated(
        const QString &accountUUID, const QString &show, const QString &status);
    // Posted each time the remote options are updated, so it can arrive more than once in a login.
    // The show is worked out from the stored show together with whether the account is invisible
    // at that moment, and the status text is passed on as stored.
    void notify_savedStatusReceived(
        const QString &accountUUID, const QString &show, const QString &status);
    void notify_rosterGroupAdded(int group_id, const QVariantMap &group_props);
    void notify_rosterGroupChanged(int group_id, const QVariantMap &group_props);
    void notify_rosterGroupRemoved(int group_id);
    void notify_rosterContactAdded(int group_id, int contact_id, const QVariantMap &props);
    void notify_rosterContactChanged(int contact_id, const QVariantMap &props);
    void notify_rosterContactGroupAdded(int contact_id, int group_id);
    void notify_rosterContactGroupChanged(int contact_id, int group_old_id, int group_new_id);
    void notify_rosterContactGroupRemoved(int contact_id, int group_id);
    void notify_rosterContactRemoved(int contact_id);
    void notify_rosterEntryAdded(int contact_id, int entry_id, const QVariantMap &props);
    void notify_rosterEntryChanged(int entry_id, const QVariantMap &props);
    void notify_rosterEntryContactChanged(int entry_id, int contact_old_id, int contact_new_id);
    void notify_rosterEntryRemoved(int entry_id);
    // Carries the list as it stood when posted, so an empty list means no resources.
    // accountCleanup() posts one after the "Offline" presence for each entry it visits: a contact
    // with one entry of the account in three groups yields three such pairs.
    void notify_rosterEntryResourceListChanged(int entry_id, const QVariantList &resourceList);
    void notify_rosterEntryResourceChanged(int entry_id, const QString &resource);
    void notify_rosterEntryResourceCapabilitiesChanged(
        int entry_id, const QString &resource, const QVariantList &capsFeatures);
    void notify_rosterEntryResourceClientInfoReceived(int entry_id, const QString &resource,
        const QString &client_name, const QString &client_version, const QString &os_name);
    void notify_authGranted(int entry_id);
    void notify_authRequest(int entry_id, const QString &nick, const QString &reason);
    void notify_authLost(int entry_id);
    void notify_presenceUpdated(int entry_id, const QString &show, const QString &status);
    void notify_nicknameUpdated(int entry_id, const QString &nickname);
    void notify_chatIncoming(int chat_id, int contact_id, int entry_id, const QString &address);
    void notify_chatIncomingPrivate(
        int chat_id, int groupchat_id, const QString &nick, const QString &address);
    void notify_chatEntryChanged(int chat_id, int entry_id);
    void notify_chatJoined(int chat_id);
    void notify_chatError(int chat_id, const QString &message);
    void notify_chatPresence(
        int chat_id, const QString &nick, const QString &show, const QString &status);
    void notify_chatMessageReceived(int chat_id, const QString &nick, const QString &subject,
        const QString &plain, const QString &xhtml, const QVariantList &urls);
    void notify_chatAudibleReceived(int chat_id, const QString &audibleResourceName,
        const QString &body, const QString &htmlBody);
    void notify_chatSystemMessageReceived(int chat_id, const QString &plain);
    void notify_chatTopicChanged(int chat_id, const QString &topic);
    void notify_chatContactTyping(int chat_id, const QString &nick, bool typing);
    void notify_groupChatJoined(
        int group_chat_id, const QString &room_jid, const QString &nickname);
    void notify_groupChatLeft(int group_chat_id);
    void notify_groupChatCreated(int group_chat_id);
    void notify_groupChatDestroyed(
        int group_chat_id, const QString &reason, const QString &alternate_room_jid);
    void notify_groupChatContactJoined(int group_chat_id, const QString &nickname,
        const QString &jid, const QString &role, const QString &affiliation);
    void notify_groupChatContactRoleOrAffiliationChanged(int group_chat_id, const QString &nickname,
        const QString &role, const QString &affiliation);
    void notify_groupChatContactStatusChanged(
        int group_chat_id, const QString &nickname, const QString &show, const QString &status);
    void notify_groupChatContactNicknameChanged(
        int group_chat_id, const QString &old_nickname, const QString &new_nickname);
    void notify_groupChatContactBanned(
        int group_chat_id, const QString &nickname, const QString &actor, const QString &reason);
    void notify_groupChatContactKicked(
        int group_chat_id, const QString &nickname, const QString &actor, const QString &reason);
    void notify_groupChatContactRemoved(int group_chat_id, const QString &nickname,
        const QString &due_to, const QString &actor, const QString &reason);
    void notify_groupChatContactLeft(
        int group_chat_id, const QString &nickname, const QString &status);
    void notify_groupChatError(int group_chat_id, int code, const QString &str);
    void notify_groupChatTopicChanged(
        int group_chat_id, const QString &actor, const QString &new_topic);
    void notify_groupChatMessageReceived(
        int group_chat_id, const QString &from_nick, const QString &plain_body);
    void notify_groupChatInvitationReceived(const QString &accountUUID, const QString &room_jid,
        const QString &sender, const QString &reason, const QString &password);
    void notify_groupChatConfigurationFormReceived(
        int group_chat_id, const QString &formXDataXML, const QString &err_msg);
    void notify_groupChatConfigurationModificationResult(
        int group_chat_id, bool success, const QString &err_msg);
    void notify_offlineMessageReceived(const QString &accountUUID, const QString &timestamp,
        const QString &fromJID, const QString &nick, const QString &subject, const QString &plain,
        const QString &xhtml, const QVariantList &urls);
    void notify_headlineNotificationMessageReceived(const QString &accountUUID,
        const QString &channel, const QString &item_url, const QString &flash_url,
        const QString &icon_url, const QString &nick, const QString &subject, const QString &plain,
        const QString &xhtml);
    void notify_avatarChanged(int entry_id, const QString &type, const QByteArray &data);
    void notify_selfAvatarChanged(
        const QString &accountUUID, const QString &type, const QByteArray &data);
    void notify_fileIncoming(int file_id);
    void notify_fileAccepted(int file_id);
    void notify_fileProgress(int file_id, const QString &status, qlonglong sent,
        qlonglong progressAt, qlonglong progressTotal);
    void notify_fileFinished(int file_id);
    void notify_fileError(int file_id, const QString &message);
    void notify_infoReady(int trans_id, const QVariantMap &info);
    void notify_infoPublished(int trans_id);
    void notify_infoError(int trans_id, const QString &message);
    void notify_serverItemsUpdated(const QString &account_uuid, const QVariantList &server_items);
    // Posted last, after the account has noted the item's proxy, SMS and conference features and
    // started the provider queries. The item is reported even when none of those features is
    // present.
    void notify_serverItemInfoUpdated(const QString &account_uuid, const QString &item,
        const QString &name, const QVariantList &identities, const QVariantList &features);
    // The account first adds a gateway for each agent whose description has a "transport" key and,
    // if it was still waiting to finish connecting, goes on with that. Notifications posted during
    // those steps are therefore delivered before this one.
    void notify_toviAgentsUpdated(
        const QString &account_uuid, const QVariantMap &tovi_agents_description);
    // This slot and the next are connected directly to the room browser's signals instead of being
    // posted. Their parameters must keep matching those signals, and there is no account uuid
    // among them, so the interface has only the host or the room address to go by. Within one
    // thread they can overtake notifications that are still queued.
    void notify_chatRoomsListReceived(const QString &host, const QVariantList &rooms_list);
    void notify_chatRoomInfoReceived(const QString &room_jid, const QVariantMap &info);
    void notify_smsCreditUpdated(
        const QString &accountUUID, int credit, int free_msgs, int total_sent_this_month);
    void notify_smsSent(const QString &accountUUID, int result, int nr_used_msgs, int nr_used_chars,
        const QString &destination_phone_nr, const QString &body, int credit, int free_msgs,
        int total_sent_this_month);
    void notify_smsReceived(const QString &accountUUID, const QString &date_received,
        const QString &source_phone_nr, const QString &body, int credit, int free_msgs,
        int total_sent_this_month);
    // Posted only when the query succeeded. Silence can mean a failure as well as a service that
    // was never announced, so the interface must not wait for it; the chat order, server variables
    // and debugger notifications follow the same rule.
    void notify_liveUpdateURLReceived(const QString &accountUUID, const QString &url);
    void notify_toviChatOrderReceived(const QString &accountUUID, const QVariantMap &orderMap);
    // Comes from the gateway's current manager; a report from one that has been replaced is
    // dropped. When a login ends with notification on, each gateway gets this with false and an
    // empty user name, followed by the logged-in notification with false.
    void notify_transportRegistrationStatusUpdated(const QString &accountUUID,
        const QString &transportAgent, bool registered, const QString &registeredUsername);
    // Posted for any presence change the account relays, even for an address without a manager.
    // With a manager, the registration is checked again first, and its result comes through the
    // notification above.
    void notify_transportLoggedInStatusUpdated(
        const QString &accountUUID, const QString &transportAgent, bool logged_in);
    void notify_serverVarsReceived(const QString &accountUUID, const QVariantMap &varsValues);
    void notify_selfVCardChanged(const QString &accountUUID, const QVariantMap &vCard);
    void notify_debuggerStatusChanged(const QString &accountUUID, bool isDebugger);

public:
    // The API's share of an account's clean-up after a logout or a lost
    // connection: every entry of the account is reported offline.
    void accountCleanup(const Account *account);
    // Looks at the first group only and at its type, not its name, so renaming a group does not
    // change the answer. A contact whose first group is "General" (type "NoGroup") counts as
    // roster; one whose first group has type "NotInList" does not. A null contact, a contact
    // without groups and a null first group all give false.
    static bool isRosterContact(const Contact *contact);
    // When a roster fetch has ended: the "User" groups left without contacts go.
    void removeEmptyGroups();
    // When a gateway registration has ended: the gateway's entries of the
    // account go, from the server roster too.
    void removeTransportEntries(Account *account, const QString &transportJid);
    // The chat for a sender, made with the sender's contact and entry when
    // there are none yet (a stranger's contact goes to "Not In List").
    Chat *chatForJid(const Account *account, const XMPP::Jid &from);

    // Queues a notification slot with copies of the values, so it leaves from
    // the event loop after the posting code has returned, in posting order,
    // carrying the values of the moment it was posted.
    template <typename... P, typename... A> void post(void (KpxApi::*slot)(P...), A &&...args)
    {
        // Compares the slot's parameters with the values given.
        // notify_rosterEntryResourceListChanged takes two, so posting it with the id alone gives 2
        // against 1 and stops the build with this message. The parameter types are deduced from
        // the slot, so a notification name must not be overloaded.
        static_assert(sizeof...(P) == sizeof...(A), "a notification takes all its arguments");
        // Each value is converted now to the slot's parameter type without reference or const, so
        // a "const QString &" parameter is held as a QString of its own. Keeping references would
        // leave the queued call reading temporaries such as the QString() that accountCleanup()
        // passes. Naming this object as the context also means that a call still pending when it
        // is destroyed is dropped and not run on a dead object.
        QMetaObject::invokeMethod(
            this,
            [this, slot, values = std::make_tuple(std::decay_t<P>(std::forward<A>(args))...)]() {
                // Unpacks the tuple in parameter order, so values (7, list) become a call with 7
                // and then the list. The lambda is not mutable, so the slot sees the values as
                // const; a slot taking a non-const reference could not be posted.
                std::apply([this, slot](const auto &...v) { (this->*slot)(v...); }, values);
            },
            Qt::QueuedConnection);
    }

    // Lends the pointer and keeps ownership, so callers must not delete it or hold it beyond this
    // object's life. Using what it points to requires the definition of Private.
    Private *registry() const { return d.get(); }

    // A "groupchat" message from a room the account has joined.
    void handleGroupChatMessage(GroupChat *gc, const Message &m);

private:
    GroupChat *createGroupChat(
        const Account *account, const Jid &room, const QString &nick, bool requestHistory);
    void leaveGroupChat(GroupChat *gc);
    void deleteGroupChat(GroupChat *gc);
    bool joinRoom(Account *account, const Jid &room, const QString &nick, const QString &password,
        bool requestHistory);

    // Runs in removeAccount() after the login is torn down and before the model releases the
    // account, so the account must still be alive here.
    void removeAccountEntries(Account *account);
    int createFileTransfer(Account *account, FileTransfer *ft);
    void releaseFileTransfer(FileTransferInfo *f, bool inSignal);
    XMPP::Jid fileTransferProxy(const Account *account) const;
    // Called by accountCleanup() directly, while the notifications for the same entry are still
    // queued. Cleanup visits an entry once for each group its contact is in, so this has to cope
    // with repeated calls for one entry.
    void forgetCaps(Account *account, const ContactEntry *entry);

    // Created in the constructor with a pointer back to this object and never replaced in
    // kpxapi.cpp. As it is declared before the proxy text, it is destroyed after it.
    std::unique_ptr<Private> d;
    // Empty until the interface sets it, and not tied to any account, so removing an account
    // leaves it as it is.
    QString customDataTransferProxy;
};

// The one API object, set by the application object while it exists.
extern KpxApi *theApi;

#endif
