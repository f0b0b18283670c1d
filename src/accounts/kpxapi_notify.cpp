// The notification slots: each packs its values under fixed argument names
// and hands them to the interface.
#include <QVariant>
#include <cstring>
#include <initializer_list>

#include "bridge.h"
#include "kpxapi.h"
#include "kpxobject.h"

namespace {

// The notifications that send an argument under another name than the one
// they declare, and announce at start-up. The interface expects both.
struct SentAs
{
    const char *method;
    const char *declared;
    const char *sent;
};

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

QString argumentName(const char *method, const char *declared)
{
    for (const SentAs &s : sentAs) {
        if (std::strcmp(s.method, method) == 0 && std::strcmp(s.declared, declared) == 0)
            return QString::fromLatin1(s.sent);
    }
    return QString::fromLatin1(declared);
}

struct Value
{
    const char *name;
    QVariant value;
};

void send(const char *method, std::initializer_list<Value> values)
{
    KpxArgumentList args;
    for (const Value &v : values)
        args << KpxArgument(argumentName(method, v.name), v.value);
    notifyFrontEnd(method, args);
}

} // namespace

void KpxApi::notify_accountXmlIO(const QString &accountUUID, bool inbound, const QString &xml)
{
    send("notify_accountXmlIO",
        { { "accountUUID", accountUUID }, { "inbound", inbound }, { "xml", xml } });
}

void KpxApi::notify_accountConnectedToServer(
    const QString &accountUUID, const QString &local_address, const QString &remote_address)
{
    send("notify_accountConnectedToServer",
        { { "accountUUID", accountUUID }, { "local_address", local_address },
            { "remote_address", remote_address } });
}

void KpxApi::notify_connectionError(
    const QString &accountUUID, const QString &error_name, int error_kind, int error_code)
{
    send("notify_connectionError",
        { { "accountUUID", accountUUID }, { "error_name", error_name },
            { "error_kind", error_kind }, { "error_code", error_code } });
}

void KpxApi::notify_statusUpdated(
    const QString &accountUUID, const QString &show, const QString &status)
{
    send("notify_statusUpdated",
        { { "accountUUID", accountUUID }, { "show", show }, { "status", status } });
}

void KpxApi::notify_savedStatusReceived(
    const QString &accountUUID, const QString &show, const QString &status)
{
    send("notify_savedStatusReceived",
        { { "accountUUID", accountUUID }, { "show", show }, { "status", status } });
}

void KpxApi::notify_rosterGroupAdded(int group_id, const QVariantMap &group_props)
{
    send("notify_rosterGroupAdded", { { "group_id", group_id }, { "group_props", group_props } });
}

void KpxApi::notify_rosterGroupChanged(int group_id, const QVariantMap &group_props)
{
    send("notify_rosterGroupChanged", { { "group_id", group_id }, { "group_props", group_props } });
}

void KpxApi::notify_rosterGroupRemoved(int group_id)
{
    send("notify_rosterGroupRemoved", { { "group_id", group_id } });
}

void KpxApi::notify_rosterContactAdded(int group_id, int contact_id, const QVariantMap &props)
{
    send("notify_rosterContactAdded",
        { { "group_id", group_id }, { "contact_id", contact_id }, { "props", props } });
}

void KpxApi::notify_rosterContactChanged(int contact_id, const QVariantMap &props)
{
    send("notify_rosterContactChanged", { { "contact_id", contact_id }, { "props", props } });
}

void KpxApi::notify_rosterContactGroupAdded(int contact_id, int group_id)
{
    send("notify_rosterContactGroupAdded",
        { { "contact_id", contact_id }, { "group_id", group_id } });
}

void KpxApi::notify_rosterContactGroupChanged(int contact_id, int group_old_id, int group_new_id)
{
    send("notify_rosterContactGroupChanged",
        { { "contact_id", contact_id }, { "group_old_id", group_old_id },
            { "group_new_id", group_new_id } });
}

void KpxApi::notify_rosterContactGroupRemoved(int contact_id, int group_id)
{
    send("notify_rosterContactGroupRemoved",
        { { "contact_id", contact_id }, { "group_id", group_id } });
}

void KpxApi::notify_rosterContactRemoved(int contact_id)
{
    send("notify_rosterContactRemoved", { { "contact_id", contact_id } });
}

void KpxApi::notify_rosterEntryAdded(int contact_id, int entry_id, const QVariantMap &props)
{
    send("notify_rosterEntryAdded",
        { { "contact_id", contact_id }, { "entry_id", entry_id }, { "props", props } });
}

void KpxApi::notify_rosterEntryChanged(int entry_id, const QVariantMap &props)
{
    send("notify_rosterEntryChanged", { { "entry_id", entry_id }, { "props", props } });
}

void KpxApi::notify_rosterEntryContactChanged(int entry_id, int contact_old_id, int contact_new_id)
{
    send("notify_rosterEntryContactChanged",
        { { "entry_id", entry_id }, { "contact_old_id", contact_old_id },
            { "contact_new_id", contact_new_id } });
}

void KpxApi::notify_rosterEntryRemoved(int entry_id)
{
    send("notify_rosterEntryRemoved", { { "entry_id", entry_id } });
}

void KpxApi::notify_rosterEntryResourceListChanged(int entry_id, const QVariantList &resourceList)
{
    send("notify_rosterEntryResourceListChanged",
        { { "entry_id", entry_id }, { "resourceList", resourceList } });
}

void KpxApi::notify_rosterEntryResourceChanged(int entry_id, const QString &resource)
{
    send("notify_rosterEntryResourceChanged",
        { { "entry_id", entry_id }, { "resource", resource } });
}

void KpxApi::notify_rosterEntryResourceCapabilitiesChanged(
    int entry_id, const QString &resource, const QVariantList &capsFeatures)
{
    send("notify_rosterEntryResourceCapabilitiesChanged",
        { { "entry_id", entry_id }, { "resource", resource }, { "capsFeatures", capsFeatures } });
}

void KpxApi::notify_rosterEntryResourceClientInfoReceived(int entry_id, const QString &resource,
    const QString &client_name, const QString &client_version, const QString &os_name)
{
    send("notify_rosterEntryResourceClientInfoReceived",
        { { "entry_id", entry_id }, { "resource", resource }, { "client_name", client_name },
            { "client_version", client_version }, { "os_name", os_name } });
}

void KpxApi::notify_authGranted(int entry_id)
{
    send("notify_authGranted", { { "entry_id", entry_id } });
}

void KpxApi::notify_authRequest(int entry_id, const QString &nick, const QString &reason)
{
    send(
        "notify_authRequest", { { "entry_id", entry_id }, { "nick", nick }, { "reason", reason } });
}

void KpxApi::notify_authLost(int entry_id)
{
    send("notify_authLost", { { "entry_id", entry_id } });
}

void KpxApi::notify_presenceUpdated(int entry_id, const QString &show, const QString &status)
{
    send("notify_presenceUpdated",
        { { "entry_id", entry_id }, { "show", show }, { "status", status } });
}

void KpxApi::notify_nicknameUpdated(int entry_id, const QString &nickname)
{
    send("notify_nicknameUpdated", { { "entry_id", entry_id }, { "nickname", nickname } });
}

void KpxApi::notify_chatIncoming(int chat_id, int contact_id, int entry_id, const QString &address)
{
    send("notify_chatIncoming",
        { { "chat_id", chat_id }, { "contact_id", contact_id }, { "entry_id", entry_id },
            { "address", address } });
}

void KpxApi::notify_chatIncomingPrivate(
    int chat_id, int groupchat_id, const QString &nick, const QString &address)
{
    send("notify_chatIncomingPrivate",
        { { "chat_id", chat_id }, { "groupchat_id", groupchat_id }, { "nick", nick },
            { "address", address } });
}

void KpxApi::notify_chatEntryChanged(int chat_id, int entry_id)
{
    send("notify_chatEntryChanged", { { "chat_id", chat_id }, { "entry_id", entry_id } });
}

void KpxApi::notify_chatJoined(int chat_id)
{
    send("notify_chatJoined", { { "chat_id", chat_id } });
}

void KpxApi::notify_chatError(int chat_id, const QString &message)
{
    send("notify_chatError", { { "chat_id", chat_id }, { "message", message } });
}

void KpxApi::notify_chatPresence(
    int chat_id, const QString &nick, const QString &show, const QString &status)
{
    send("notify_chatPresence",
        { { "chat_id", chat_id }, { "nick", nick }, { "show", show }, { "status", status } });
}

void KpxApi::notify_chatMessageReceived(int chat_id, const QString &nick, const QString &subject,
    const QString &plain, const QString &xhtml, const QVariantList &urls)
{
    send("notify_chatMessageReceived",
        { { "chat_id", chat_id }, { "nick", nick }, { "subject", subject }, { "plain", plain },
            { "xhtml", xhtml }, { "urls", urls } });
}

void KpxApi::notify_chatAudibleReceived(
    int chat_id, const QString &audibleResourceName, const QString &body, const QString &htmlBody)
{
    send("notify_chatAudibleReceived",
        { { "chat_id", chat_id }, { "audibleResourceName", audibleResourceName }, { "body", body },
            { "htmlBody", htmlBody } });
}

void KpxApi::notify_chatSystemMessageReceived(int chat_id, const QString &plain)
{
    send("notify_chatSystemMessageReceived", { { "chat_id", chat_id }, { "plain", plain } });
}

void KpxApi::notify_chatTopicChanged(int chat_id, const QString &topic)
{
    send("notify_chatTopicChanged", { { "chat_id", chat_id }, { "topic", topic } });
}

void KpxApi::notify_chatContactTyping(int chat_id, const QString &nick, bool typing)
{
    send("notify_chatContactTyping",
        { { "chat_id", chat_id }, { "nick", nick }, { "typing", typing } });
}

void KpxApi::notify_groupChatJoined(
    int group_chat_id, const QString &room_jid, const QString &nickname)
{
    send("notify_groupChatJoined",
        { { "group_chat_id", group_chat_id }, { "room_jid", room_jid }, { "nickname", nickname } });
}

void KpxApi::notify_groupChatLeft(int group_chat_id)
{
    send("notify_groupChatLeft", { { "group_chat_id", group_chat_id } });
}

void KpxApi::notify_groupChatCreated(int group_chat_id)
{
    send("notify_groupChatCreated", { { "group_chat_id", group_chat_id } });
}

void KpxApi::notify_groupChatDestroyed(
    int group_chat_id, const QString &reason, const QString &alternate_room_jid)
{
    send("notify_groupChatDestroyed",
        { { "group_chat_id", group_chat_id }, { "reason", reason },
            { "alternate_room_jid", alternate_room_jid } });
}

void KpxApi::notify_groupChatContactJoined(int group_chat_id, const QString &nickname,
    const QString &jid, const QString &role, const QString &affiliation)
{
    send("notify_groupChatContactJoined",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "jid", jid },
            { "role", role }, { "affiliation", affiliation } });
}

void KpxApi::notify_groupChatContactRoleOrAffiliationChanged(
    int group_chat_id, const QString &nickname, const QString &role, const QString &affiliation)
{
    send("notify_groupChatContactRoleOrAffiliationChanged",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "role", role },
            { "affiliation", affiliation } });
}

void KpxApi::notify_groupChatContactStatusChanged(
    int group_chat_id, const QString &nickname, const QString &show, const QString &status)
{
    send("notify_groupChatContactStatusChanged",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "show", show },
            { "status", status } });
}

void KpxApi::notify_groupChatContactNicknameChanged(
    int group_chat_id, const QString &old_nickname, const QString &new_nickname)
{
    send("notify_groupChatContactNicknameChanged",
        { { "group_chat_id", group_chat_id }, { "old_nickname", old_nickname },
            { "new_nickname", new_nickname } });
}

void KpxApi::notify_groupChatContactBanned(
    int group_chat_id, const QString &nickname, const QString &actor, const QString &reason)
{
    send("notify_groupChatContactBanned",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "actor", actor },
            { "reason", reason } });
}

void KpxApi::notify_groupChatContactKicked(
    int group_chat_id, const QString &nickname, const QString &actor, const QString &reason)
{
    send("notify_groupChatContactKicked",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "actor", actor },
            { "reason", reason } });
}

void KpxApi::notify_groupChatContactRemoved(int group_chat_id, const QString &nickname,
    const QString &due_to, const QString &actor, const QString &reason)
{
    send("notify_groupChatContactRemoved",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "due_to", due_to },
            { "actor", actor }, { "reason", reason } });
}

void KpxApi::notify_groupChatContactLeft(
    int group_chat_id, const QString &nickname, const QString &status)
{
    send("notify_groupChatContactLeft",
        { { "group_chat_id", group_chat_id }, { "nickname", nickname }, { "status", status } });
}

void KpxApi::notify_groupChatError(int group_chat_id, int code, const QString &str)
{
    send("notify_groupChatError",
        { { "group_chat_id", group_chat_id }, { "code", code }, { "str", str } });
}

void KpxApi::notify_groupChatTopicChanged(
    int group_chat_id, const QString &actor, const QString &new_topic)
{
    send("notify_groupChatTopicChanged",
        { { "group_chat_id", group_chat_id }, { "actor", actor }, { "new_topic", new_topic } });
}

void KpxApi::notify_groupChatMessageReceived(
    int group_chat_id, const QString &from_nick, const QString &plain_body)
{
    send("notify_groupChatMessageReceived",
        { { "group_chat_id", group_chat_id }, { "from_nick", from_nick },
            { "plain_body", plain_body } });
}

void KpxApi::notify_groupChatInvitationReceived(const QString &accountUUID, const QString &room_jid,
    const QString &sender, const QString &reason, const QString &password)
{
    send("notify_groupChatInvitationReceived",
        { { "accountUUID", accountUUID }, { "room_jid", room_jid }, { "sender", sender },
            { "reason", reason }, { "password", password } });
}

void KpxApi::notify_groupChatConfigurationFormReceived(
    int group_chat_id, const QString &formXDataXML, const QString &err_msg)
{
    send("notify_groupChatConfigurationFormReceived",
        { { "group_chat_id", group_chat_id }, { "formXDataXML", formXDataXML },
            { "err_msg", err_msg } });
}

void KpxApi::notify_groupChatConfigurationModificationResult(
    int group_chat_id, bool success, const QString &err_msg)
{
    send("notify_groupChatConfigurationModificationResult",
        { { "group_chat_id", group_chat_id }, { "success", success }, { "err_msg", err_msg } });
}

void KpxApi::notify_offlineMessageReceived(const QString &accountUUID, const QString &timestamp,
    const QString &fromJID, const QString &nick, const QString &subject, const QString &plain,
    const QString &xhtml, const QVariantList &urls)
{
    send("notify_offlineMessageReceived",
        { { "accountUUID", accountUUID }, { "timestamp", timestamp }, { "fromJID", fromJID },
            { "nick", nick }, { "subject", subject }, { "plain", plain }, { "xhtml", xhtml },
            { "urls", urls } });
}

void KpxApi::notify_headlineNotificationMessageReceived(const QString &accountUUID,
    const QString &channel, const QString &item_url, const QString &flash_url,
    const QString &icon_url, const QString &nick, const QString &subject, const QString &plain,
    const QString &xhtml)
{
    send("notify_headlineNotificationMessageReceived",
        { { "accountUUID", accountUUID }, { "channel", channel }, { "item_url", item_url },
            { "flash_url", flash_url }, { "icon_url", icon_url }, { "nick", nick },
            { "subject", subject }, { "plain", plain }, { "xhtml", xhtml } });
}

void KpxApi::notify_avatarChanged(int entry_id, const QString &type, const QByteArray &data)
{
    send("notify_avatarChanged", { { "entry_id", entry_id }, { "type", type }, { "data", data } });
}

void KpxApi::notify_selfAvatarChanged(
    const QString &accountUUID, const QString &type, const QByteArray &data)
{
    send("notify_selfAvatarChanged",
        { { "accountUUID", accountUUID }, { "type", type }, { "data", data } });
}

void KpxApi::notify_fileIncoming(int file_id)
{
    send("notify_fileIncoming", { { "file_id", file_id } });
}

void KpxApi::notify_fileAccepted(int file_id)
{
    send("notify_fileAccepted", { { "file_id", file_id } });
}

void KpxApi::notify_fileProgress(int file_id, const QString &status, qlonglong sent,
    qlonglong progressAt, qlonglong progressTotal)
{
    send("notify_fileProgress",
        { { "file_id", file_id }, { "status", status }, { "sent", sent },
            { "progressAt", progressAt }, { "progressTotal", progressTotal } });
}

void KpxApi::notify_fileFinished(int file_id)
{
    send("notify_fileFinished", { { "file_id", file_id } });
}

void KpxApi::notify_fileError(int file_id, const QString &message)
{
    send("notify_fileError", { { "file_id", file_id }, { "message", message } });
}

void KpxApi::notify_infoReady(int trans_id, const QVariantMap &info)
{
    send("notify_infoReady", { { "trans_id", trans_id }, { "info", info } });
}

void KpxApi::notify_infoPublished(int trans_id)
{
    send("notify_infoPublished", { { "trans_id", trans_id } });
}

void KpxApi::notify_infoError(int trans_id, const QString &message)
{
    send("notify_infoError", { { "trans_id", trans_id }, { "message", message } });
}

void KpxApi::notify_serverItemsUpdated(
    const QString &account_uuid, const QVariantList &server_items)
{
    send("notify_serverItemsUpdated",
        { { "account_uuid", account_uuid }, { "server_items", server_items } });
}

void KpxApi::notify_serverItemInfoUpdated(const QString &account_uuid, const QString &item,
    const QString &name, const QVariantList &identities, const QVariantList &features)
{
    send("notify_serverItemInfoUpdated",
        { { "account_uuid", account_uuid }, { "item", item }, { "name", name },
            { "identities", identities }, { "features", features } });
}

void KpxApi::notify_toviAgentsUpdated(
    const QString &account_uuid, const QVariantMap &tovi_agents_description)
{
    send("notify_toviAgentsUpdated",
        { { "account_uuid", account_uuid },
            { "tovi_agents_description", tovi_agents_description } });
}

void KpxApi::notify_chatRoomsListReceived(const QString &host, const QVariantList &rooms_list)
{
    send("notify_chatRoomsListReceived", { { "host", host }, { "rooms_list", rooms_list } });
}

void KpxApi::notify_chatRoomInfoReceived(const QString &room_jid, const QVariantMap &info)
{
    send("notify_chatRoomInfoReceived", { { "room_jid", room_jid }, { "info", info } });
}

void KpxApi::notify_smsCreditUpdated(
    const QString &accountUUID, int credit, int free_msgs, int total_sent_this_month)
{
    send("notify_smsCreditUpdated",
        { { "accountUUID", accountUUID }, { "credit", credit }, { "free_msgs", free_msgs },
            { "total_sent_this_month", total_sent_this_month } });
}

void KpxApi::notify_smsSent(const QString &accountUUID, int result, int nr_used_msgs,
    int nr_used_chars, const QString &destination_phone_nr, const QString &body, int credit,
    int free_msgs, int total_sent_this_month)
{
    send("notify_smsSent",
        { { "accountUUID", accountUUID }, { "result", result }, { "nr_used_msgs", nr_used_msgs },
            { "nr_used_chars", nr_used_chars }, { "destination_phone_nr", destination_phone_nr },
            { "body", body }, { "credit", credit }, { "free_msgs", free_msgs },
            { "total_sent_this_month", total_sent_this_month } });
}

void KpxApi::notify_smsReceived(const QString &accountUUID, const QString &date_received,
    const QString &source_phone_nr, const QString &body, int credit, int free_msgs,
    int total_sent_this_month)
{
    send("notify_smsReceived",
        { { "accountUUID", accountUUID }, { "date_received", date_received },
            { "source_phone_nr", source_phone_nr }, { "body", body }, { "credit", credit },
            { "free_msgs", free_msgs }, { "total_sent_this_month", total_sent_this_month } });
}

void KpxApi::notify_liveUpdateURLReceived(const QString &accountUUID, const QString &url)
{
    send("notify_liveUpdateURLReceived", { { "accountUUID", accountUUID }, { "url", url } });
}

void KpxApi::notify_toviChatOrderReceived(const QString &accountUUID, const QVariantMap &orderMap)
{
    send("notify_toviChatOrderReceived",
        { { "accountUUID", accountUUID }, { "orderMap", orderMap } });
}

void KpxApi::notify_transportRegistrationStatusUpdated(const QString &accountUUID,
    const QString &transportAgent, bool registered, const QString &registeredUsername)
{
    send("notify_transportRegistrationStatusUpdated",
        { { "accountUUID", accountUUID }, { "transportAgent", transportAgent },
            { "registered", registered }, { "registeredUsername", registeredUsername } });
}

void KpxApi::notify_transportLoggedInStatusUpdated(
    const QString &accountUUID, const QString &transportAgent, bool logged_in)
{
    send("notify_transportLoggedInStatusUpdated",
        { { "accountUUID", accountUUID }, { "transportAgent", transportAgent },
            { "logged_in", logged_in } });
}

void KpxApi::notify_serverVarsReceived(const QString &accountUUID, const QVariantMap &varsValues)
{
    send("notify_serverVarsReceived",
        { { "accountUUID", accountUUID }, { "varsValues", varsValues } });
}

void KpxApi::notify_selfVCardChanged(const QString &accountUUID, const QVariantMap &vCard)
{
    send("notify_selfVCardChanged", { { "accountUUID", accountUUID }, { "vCard", vCard } });
}

void KpxApi::notify_debuggerStatusChanged(const QString &accountUUID, bool isDebugger)
{
    send("notify_debuggerStatusChanged",
        { { "accountUUID", accountUUID }, { "isDebugger", isDebugger } });
}
