// The notification slots: each hands its values, in parameter order, to the
// interface. The argument names and record types come from the slot table,
// read once: each slot's declared parameters, with the renames below.
#include <QHash>
#include <QMetaMethod>
#include <QVector>
#include <cstring>

#include "bridge.h"
#include "kpxapi.h"
#include "kpxobject.h"

namespace {

// The notifications that send an argument under another name than the one
// they declare, and announce at start-up. The interface expects both.
struct SentAs
{
    // Compared by content with the slot's name from the meta-object, so it has to be spelled
    // exactly as the slot is, without class or parameters.
    const char *method;
    // The parameter name as moc records it from the class declaration. Renaming the parameter
    // there without changing this field makes the row stop matching, with no error: the argument
    // then goes out under its new declared name.
    const char *declared;
    // The name that ends up in the record head and so the one the interface sees. It is read as
    // Latin-1.
    const char *sent;
};

// Method and declared name together form the key, because the same word is treated differently by
// slot: "props" goes out as "contact_props" for a contact and as "entry_props" for an entry, while
// a group's "group_props" goes out as plain "props". A slot or parameter with no row here keeps
// its declared name, as contact_id does in notify_rosterContactAdded.
constexpr SentAs sentAs[] = {
    { "notify_rosterGroupAdded", "group_props", "props" },
    { "notify_rosterGroupChanged", "group_props", "props" },
    { "notify_rosterContactAdded", "props", "contact_props" },
    { "notify_rosterContactChanged", "props", "contact_props" },
    { "notify_rosterEntryAdded", "props", "entry_props" },
    { "notify_rosterEntryChanged", "props", "entry_props" },
    { "notify_rosterEntryResourceListChanged", "resourceList", "resource_list" },
    { "notify_rosterEntryResourceCapabilitiesChanged", "capsFeatures", "features" },
    { "notify_chatAudibleReceived", "audibleResourceName", "audible_resource_name" },
    { "notify_transportRegistrationStatusUpdated", "registeredUsername", "username" },
};

// Gives the name under which an argument is sent: the first matching row's, or else the declared
// one. The linear search costs little, since it runs only while headsOf builds its table and not
// for each notification.
QString argumentName(const QByteArray &method, const QByteArray &declared)
{
    for (const SentAs &s : sentAs) {
        // Both comparisons are QByteArray against const char *, which compares the characters and
        // not the pointers.
        if (method == s.method && declared == s.declared)
            return QString::fromLatin1(s.sent);
    }
    return QString::fromLatin1(declared);
}

// The record heads of each notification's arguments, by slot name.
using Heads = QVector<QByteArray>;

// Finds the prepared heads for a slot by its bare name, one per parameter in declaration order.
// The returned reference points into static storage, so callers may keep it without copying. The
// name must end in a null byte, as its length is measured with strlen.
const Heads &headsOf(const char *method)
{
    // Filled by the lambda on the first call only and constant from then on. Walking the
    // meta-object and building the heads is thus paid once, and later notifications cost one hash
    // lookup.
    static const QHash<QByteArray, Heads> table = [] {
        QHash<QByteArray, Heads> t;
        const QMetaObject &mo = KpxApi::staticMetaObject;
        // Starting at methodOffset leaves out the methods inherited from the base classes;
        // methodCount counts those too, so it is the right end for absolute indexes.
        for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
            const QMetaMethod m = mo.method(i);
            const QByteArray name = m.name();
            // The first method of a given name wins. An overload with another number of parameters
            // would find the first one's heads and be dropped by the count check in send, so
            // notification names need to be unique.
            if (!name.startsWith("notify_") || t.contains(name))
                continue;
            Heads heads;
            // Has one item for each parameter, and an empty one where the declaration leaves the
            // parameter unnamed, so params[p] stays in range but the name sent would be empty.
            const QList<QByteArray> params = m.parameterNames();
            // The order of this loop is what send relies on: head p must belong to parameter p.
            // Each head joins the parameter's meta-type id with the name after renaming.
            for (int p = 0; p < m.parameterCount(); ++p)
                heads << KpxRecordWriter::head(m.parameterType(p), argumentName(name, params[p]));
            t.insert(name, heads);
        }
        return t;
    }();
    // Something to refer to for an unknown name. It must be static, as the function returns a
    // reference, and being empty it fails the count check in send for a call with any values.
    static const Heads none;
    // The key borrows the caller's characters instead of copying them. That holds because it is
    // used for this lookup alone and never stored.
    const auto it = table.constFind(QByteArray::fromRawData(method, int(std::strlen(method))));
    return it == table.cend() ? none : *it;
}

// Pairs the values with the slot's heads by position and passes the finished record on. Only the
// number of values is checked: two values of the same type given in the wrong order compile, pass
// the check and reach the interface under each other's names.
template <typename... Values> void send(const char *method, const Values &...values)
{
    const Heads &heads = headsOf(method);
    Q_ASSERT(heads.size() == int(sizeof...(Values)));
    // Q_ASSERT vanishes in release builds, so the test is repeated here. On a mismatch the
    // notification is dropped whole, which also keeps heads[i++] below from running past the end.
    if (heads.size() != int(sizeof...(Values)))
        return;
    KpxRecordWriter w(int(sizeof...(Values)));
    // The fold over the comma operator runs strictly left to right, so each value meets its own
    // head. For notify_connectionError i goes from 0 to 3: accountUUID takes heads[0] and
    // error_code takes heads[3].
    int i = 0;
    (w.add(heads[i++], values), ...);
    // The C++ slot name itself is what the interface is told, so renaming a slot changes the
    // protocol with it.
    notifyFrontEnd(method, w.finish());
}

} // namespace

// Inside a member function __func__ is the bare name, here "notify_accountXmlIO", the same text
// QMetaMethod::name() gives and headsOf looks up. It must therefore be written in the slot's own
// body: from a lambda or a helper it would name that function, no heads would be found and nothing
// would be sent.
void KpxApi::notify_accountXmlIO(const QString &accountUUID, bool inbound, const QString &xml)
{
    send(__func__, accountUUID, inbound, xml);
}

void KpxApi::notify_accountConnectedToServer(
    const QString &accountUUID, const QString &local_address, const QString &remote_address)
{
    send(__func__, accountUUID, local_address, remote_address);
}

// Kind and code are both int, so nothing but their order here tells them apart.
void KpxApi::notify_connectionError(
    const QString &accountUUID, const QString &error_name, int error_kind, int error_code)
{
    send(__func__, accountUUID, error_name, error_kind, error_code);
}

void KpxApi::notify_statusUpdated(
    const QString &accountUUID, const QString &show, const QString &status)
{
    send(__func__, accountUUID, show, status);
}

// Carries the same values as notify_statusUpdated; the interface tells the two apart by the method
// name alone.
void KpxApi::notify_savedStatusReceived(
    const QString &accountUUID, const QString &show, const QString &status)
{
    send(__func__, accountUUID, show, status);
}

void KpxApi::notify_rosterGroupAdded(int group_id, const QVariantMap &group_props)
{
    send(__func__, group_id, group_props);
}

void KpxApi::notify_rosterGroupChanged(int group_id, const QVariantMap &group_props)
{
    send(__func__, group_id, group_props);
}

void KpxApi::notify_rosterGroupRemoved(int group_id)
{
    send(__func__, group_id);
}

void KpxApi::notify_rosterContactAdded(int group_id, int contact_id, const QVariantMap &props)
{
    send(__func__, group_id, contact_id, props);
}

void KpxApi::notify_rosterContactChanged(int contact_id, const QVariantMap &props)
{
    send(__func__, contact_id, props);
}

void KpxApi::notify_rosterContactGroupAdded(int contact_id, int group_id)
{
    send(__func__, contact_id, group_id);
}

// The old group comes before the new one. Both are plain ids, so a swap would go unnoticed by the
// compiler and by send.
void KpxApi::notify_rosterContactGroupChanged(int contact_id, int group_old_id, int group_new_id)
{
    send(__func__, contact_id, group_old_id, group_new_id);
}

void KpxApi::notify_rosterContactGroupRemoved(int contact_id, int group_id)
{
    send(__func__, contact_id, group_id);
}

void KpxApi::notify_rosterContactRemoved(int contact_id)
{
    send(__func__, contact_id);
}

void KpxApi::notify_rosterEntryAdded(int contact_id, int entry_id, const QVariantMap &props)
{
    send(__func__, contact_id, entry_id, props);
}

void KpxApi::notify_rosterEntryChanged(int entry_id, const QVariantMap &props)
{
    send(__func__, entry_id, props);
}

void KpxApi::notify_rosterEntryContactChanged(int entry_id, int contact_old_id, int contact_new_id)
{
    send(__func__, entry_id, contact_old_id, contact_new_id);
}

void KpxApi::notify_rosterEntryRemoved(int entry_id)
{
    send(__func__, entry_id);
}

// The list goes out as "resource_list" through the rename table; the local name in this body has
// no part in that.
void KpxApi::notify_rosterEntryResourceListChanged(int entry_id, const QVariantList &resourceList)
{
    send(__func__, entry_id, resourceList);
}

void KpxApi::notify_rosterEntryResourceChanged(int entry_id, const QString &resource)
{
    send(__func__, entry_id, resource);
}

// Of the three arguments only capsFeatures has a row, and goes out as "features".
void KpxApi::notify_rosterEntryResourceCapabilitiesChanged(
    int entry_id, const QString &resource, const QVariantList &capsFeatures)
{
    send(__func__, entry_id, resource, capsFeatures);
}

void KpxApi::notify_rosterEntryResourceClientInfoReceived(int entry_id, const QString &resource,
    const QString &client_name, const QString &client_version, const QString &os_name)
{
    send(__func__, entry_id, resource, client_name, client_version, os_name);
}

void KpxApi::notify_authGranted(int entry_id)
{
    send(__func__, entry_id);
}

void KpxApi::notify_authRequest(int entry_id, const QString &nick, const QString &reason)
{
    send(__func__, entry_id, nick, reason);
}

void KpxApi::notify_authLost(int entry_id)
{
    send(__func__, entry_id);
}

void KpxApi::notify_presenceUpdated(int entry_id, const QString &show, const QString &status)
{
    send(__func__, entry_id, show, status);
}

void KpxApi::notify_nicknameUpdated(int entry_id, const QString &nickname)
{
    send(__func__, entry_id, nickname);
}

void KpxApi::notify_chatIncoming(int chat_id, int contact_id, int entry_id, const QString &address)
{
    send(__func__, chat_id, contact_id, entry_id, address);
}

void KpxApi::notify_chatIncomingPrivate(
    int chat_id, int groupchat_id, const QString &nick, const QString &address)
{
    send(__func__, chat_id, groupchat_id, nick, address);
}

void KpxApi::notify_chatEntryChanged(int chat_id, int entry_id)
{
    send(__func__, chat_id, entry_id);
}

void KpxApi::notify_chatJoined(int chat_id)
{
    send(__func__, chat_id);
}

void KpxApi::notify_chatError(int chat_id, const QString &message)
{
    send(__func__, chat_id, message);
}

void KpxApi::notify_chatPresence(
    int chat_id, const QString &nick, const QString &show, const QString &status)
{
    send(__func__, chat_id, nick, show, status);
}

void KpxApi::notify_chatMessageReceived(int chat_id, const QString &nick, const QString &subject,
    const QString &plain, const QString &xhtml, const QVariantList &urls)
{
    send(__func__, chat_id, nick, subject, plain, xhtml, urls);
}

// Only audibleResourceName is renamed, to "audible_resource_name"; htmlBody has no row and keeps
// its declared name.
void KpxApi::notify_chatAudibleReceived(
    int chat_id, const QString &audibleResourceName, const QString &body, const QString &htmlBody)
{
    send(__func__, chat_id, audibleResourceName, body, htmlBody);
}

void KpxApi::notify_chatSystemMessageReceived(int chat_id, const QString &plain)
{
    send(__func__, chat_id, plain);
}

void KpxApi::notify_chatTopicChanged(int chat_id, const QString &topic)
{
    send(__func__, chat_id, topic);
}

void KpxApi::notify_chatContactTyping(int chat_id, const QString &nick, bool typing)
{
    send(__func__, chat_id, nick, typing);
}

void KpxApi::notify_groupChatJoined(
    int group_chat_id, const QString &room_jid, const QString &nickname)
{
    send(__func__, group_chat_id, room_jid, nickname);
}

void KpxApi::notify_groupChatLeft(int group_chat_id)
{
    send(__func__, group_chat_id);
}

void KpxApi::notify_groupChatCreated(int group_chat_id)
{
    send(__func__, group_chat_id);
}

void KpxApi::notify_groupChatDestroyed(
    int group_chat_id, const QString &reason, const QString &alternate_room_jid)
{
    send(__func__, group_chat_id, reason, alternate_room_jid);
}

void KpxApi::notify_groupChatContactJoined(int group_chat_id, const QString &nickname,
    const QString &jid, const QString &role, const QString &affiliation)
{
    send(__func__, group_chat_id, nickname, jid, role, affiliation);
}

void KpxApi::notify_groupChatContactRoleOrAffiliationChanged(
    int group_chat_id, const QString &nickname, const QString &role, const QString &affiliation)
{
    send(__func__, group_chat_id, nickname, role, affiliation);
}

void KpxApi::notify_groupChatContactStatusChanged(
    int group_chat_id, const QString &nickname, const QString &show, const QString &status)
{
    send(__func__, group_chat_id, nickname, show, status);
}

void KpxApi::notify_groupChatContactNicknameChanged(
    int group_chat_id, const QString &old_nickname, const QString &new_nickname)
{
    send(__func__, group_chat_id, old_nickname, new_nickname);
}

void KpxApi::notify_groupChatContactBanned(
    int group_chat_id, const QString &nickname, const QString &actor, const QString &reason)
{
    send(__func__, group_chat_id, nickname, actor, reason);
}

void KpxApi::notify_groupChatContactKicked(
    int group_chat_id, const QString &nickname, const QString &actor, const QString &reason)
{
    send(__func__, group_chat_id, nickname, actor, reason);
}

void KpxApi::notify_groupChatContactRemoved(int group_chat_id, const QString &nickname,
    const QString &due_to, const QString &actor, const QString &reason)
{
    send(__func__, group_chat_id, nickname, due_to, actor, reason);
}

void KpxApi::notify_groupChatContactLeft(
    int group_chat_id, const QString &nickname, const QString &status)
{
    send(__func__, group_chat_id, nickname, status);
}

void KpxApi::notify_groupChatError(int group_chat_id, int code, const QString &str)
{
    send(__func__, group_chat_id, code, str);
}

void KpxApi::notify_groupChatTopicChanged(
    int group_chat_id, const QString &actor, const QString &new_topic)
{
    send(__func__, group_chat_id, actor, new_topic);
}

void KpxApi::notify_groupChatMessageReceived(
    int group_chat_id, const QString &from_nick, const QString &plain_body)
{
    send(__func__, group_chat_id, from_nick, plain_body);
}

void KpxApi::notify_groupChatInvitationReceived(const QString &accountUUID, const QString &room_jid,
    const QString &sender, const QString &reason, const QString &password)
{
    send(__func__, accountUUID, room_jid, sender, reason, password);
}

void KpxApi::notify_groupChatConfigurationFormReceived(
    int group_chat_id, const QString &formXDataXML, const QString &err_msg)
{
    send(__func__, group_chat_id, formXDataXML, err_msg);
}

void KpxApi::notify_groupChatConfigurationModificationResult(
    int group_chat_id, bool success, const QString &err_msg)
{
    send(__func__, group_chat_id, success, err_msg);
}

void KpxApi::notify_offlineMessageReceived(const QString &accountUUID, const QString &timestamp,
    const QString &fromJID, const QString &nick, const QString &subject, const QString &plain,
    const QString &xhtml, const QVariantList &urls)
{
    send(__func__, accountUUID, timestamp, fromJID, nick, subject, plain, xhtml, urls);
}

// All nine values are strings, so their order in the call is the only thing that ties each to its
// name.
void KpxApi::notify_headlineNotificationMessageReceived(const QString &accountUUID,
    const QString &channel, const QString &item_url, const QString &flash_url,
    const QString &icon_url, const QString &nick, const QString &subject, const QString &plain,
    const QString &xhtml)
{
    send(
        __func__, accountUUID, channel, item_url, flash_url, icon_url, nick, subject, plain, xhtml);
}

// avatarFactory_avatarChanged supplies PNG bytes, and empty data when the entry has no picture. It
// compares digests first, so an unchanged picture is not announced again.
void KpxApi::notify_avatarChanged(int entry_id, const QString &type, const QByteArray &data)
{
    send(__func__, entry_id, type, data);
}

// Keyed by account and not by entry. Empty data skips the PNG conversion in
// avatarFactory_selfAvatarChanged and arrives here still empty.
void KpxApi::notify_selfAvatarChanged(
    const QString &accountUUID, const QString &type, const QByteArray &data)
{
    send(__func__, accountUUID, type, data);
}

void KpxApi::notify_fileIncoming(int file_id)
{
    send(__func__, file_id);
}

void KpxApi::notify_fileAccepted(int file_id)
{
    send(__func__, file_id);
}

// The three counts are 64-bit, so values above 2147483647, the limit of a 32-bit int, still fit.
void KpxApi::notify_fileProgress(int file_id, const QString &status, qlonglong sent,
    qlonglong progressAt, qlonglong progressTotal)
{
    send(__func__, file_id, status, sent, progressAt, progressTotal);
}

void KpxApi::notify_fileFinished(int file_id)
{
    send(__func__, file_id);
}

void KpxApi::notify_fileError(int file_id, const QString &message)
{
    send(__func__, file_id, message);
}

void KpxApi::notify_infoReady(int trans_id, const QVariantMap &info)
{
    send(__func__, trans_id, info);
}

void KpxApi::notify_infoPublished(int trans_id)
{
    send(__func__, trans_id);
}

void KpxApi::notify_infoError(int trans_id, const QString &message)
{
    send(__func__, trans_id, message);
}

void KpxApi::notify_serverItemsUpdated(
    const QString &account_uuid, const QVariantList &server_items)
{
    send(__func__, account_uuid, server_items);
}

void KpxApi::notify_serverItemInfoUpdated(const QString &account_uuid, const QString &item,
    const QString &name, const QVariantList &identities, const QVariantList &features)
{
    send(__func__, account_uuid, item, name, identities, features);
}

void KpxApi::notify_toviAgentsUpdated(
    const QString &account_uuid, const QVariantMap &tovi_agents_description)
{
    send(__func__, account_uuid, tovi_agents_description);
}

void KpxApi::notify_chatRoomsListReceived(const QString &host, const QVariantList &rooms_list)
{
    send(__func__, host, rooms_list);
}

void KpxApi::notify_chatRoomInfoReceived(const QString &room_jid, const QVariantMap &info)
{
    send(__func__, room_jid, info);
}

// From smsCreditManager_updated a figure of -1 means that its key was absent, while text that is
// no number becomes 0. A map holding only credit "12" thus arrives as 12, -1, -1.
void KpxApi::notify_smsCreditUpdated(
    const QString &accountUUID, int credit, int free_msgs, int total_sent_this_month)
{
    send(__func__, accountUUID, credit, free_msgs, total_sent_this_month);
}

void KpxApi::notify_smsSent(const QString &accountUUID, int result, int nr_used_msgs,
    int nr_used_chars, const QString &destination_phone_nr, const QString &body, int credit,
    int free_msgs, int total_sent_this_month)
{
    send(__func__, accountUUID, result, nr_used_msgs, nr_used_chars, destination_phone_nr, body,
        credit, free_msgs, total_sent_this_month);
}

void KpxApi::notify_smsReceived(const QString &accountUUID, const QString &date_received,
    const QString &source_phone_nr, const QString &body, int credit, int free_msgs,
    int total_sent_this_month)
{
    send(__func__, accountUUID, date_received, source_phone_nr, body, credit, free_msgs,
        total_sent_this_month);
}

void KpxApi::notify_liveUpdateURLReceived(const QString &accountUUID, const QString &url)
{
    send(__func__, accountUUID, url);
}

void KpxApi::notify_toviChatOrderReceived(const QString &accountUUID, const QVariantMap &orderMap)
{
    send(__func__, accountUUID, orderMap);
}

// The last argument goes out as "username"; the other three have no row in the rename table.
void KpxApi::notify_transportRegistrationStatusUpdated(const QString &accountUUID,
    const QString &transportAgent, bool registered, const QString &registeredUsername)
{
    send(__func__, accountUUID, transportAgent, registered, registeredUsername);
}

void KpxApi::notify_transportLoggedInStatusUpdated(
    const QString &accountUUID, const QString &transportAgent, bool logged_in)
{
    send(__func__, accountUUID, transportAgent, logged_in);
}

void KpxApi::notify_serverVarsReceived(const QString &accountUUID, const QVariantMap &varsValues)
{
    send(__func__, accountUUID, varsValues);
}

void KpxApi::notify_selfVCardChanged(const QString &accountUUID, const QVariantMap &vCard)
{
    send(__func__, accountUUID, vCard);
}

// A further notification needs a slot declared in KpxApi with named parameters and a name starting
// with "notify_", and a body like this one; headsOf then finds it without any entry of its own.
void KpxApi::notify_debuggerStatusChanged(const QString &accountUUID, bool isDebugger)
{
    send(__func__, accountUUID, isDebugger);
}
