// The login of an account: server choice, TLS, the stream's questions, the
// session, the roster and initial presence, logout and clean-up.
#include "account.h"

#include "client.h"

void Account::setStatus(const QString &, const QString &, bool, bool) { }
void Account::applyStatus(int, const QString &, bool, bool) { }
void Account::teardownLogin() { }
const char *Account::stream_error_name_from_error_codes(
    int, int *, XMPP::ClientStream *, XMPP::AdvancedConnector *)
{
    return "GenericStreamError";
}
void Account::login(int, const QString &) { }
void Account::logout() { }
void Account::failLogin(const QString &, int, int, bool) { }
void Account::scheduleCleanup() { }
void Account::deleteLoginObjects() { }
void Account::cleanup() { }
void Account::tls_handshaken() { }
void Account::cs_connected() { }
void Account::cs_securityLayerActivated(int) { }
void Account::cs_needAuthParams(bool, bool, bool) { }
void Account::cs_authenticated() { }
void Account::sessionStart_finished() { }
void Account::sessionStarted() { }
void Account::cs_connectionClosed() { }
void Account::cs_delayedCloseFinished() { }
void Account::cs_warning(int) { }
void Account::cs_error(int) { }
void Account::finishConnectAndGetRoster() { }
void Account::client_rosterRequestFinished(bool, int, const QString &) { }
void Account::client_xmlIncoming(const QString &) { }
void Account::client_xmlOutgoing(const QString &) { }
void Account::createServices() { }
void Account::applyCachesFolder(const QString &) { }
void Account::fetchChatRoomsListOnHost(const QString &) { }
void Account::fetchChatRoomInfo(const QString &) { }
void Account::registerTransport(const QString &, const QString &, const QString &) { }
void Account::unregisterTransport(const QString &) { }
void Account::toviAgents_toviAgentsUpdated(const QVariantMap &) { }
void Account::serverItemsInfo_serverItemsUpdated(const QVariantList &) { }
void Account::serverItemsInfo_serverItemInfoUpdated(
    const QString &, const QString &, const QVariantList &, const QVariantList &)
{
}
void Account::client_activated() { }
void Account::client_rosterItemAdded(const XMPP::RosterItem &) { }
void Account::client_rosterItemUpdated(const XMPP::RosterItem &) { }
void Account::client_rosterItemRemoved(const XMPP::RosterItem &) { }
void Account::client_resourceAvailable(const XMPP::Jid &, const XMPP::Resource &) { }
void Account::client_resourceUnavailable(const XMPP::Jid &, const XMPP::Resource &) { }
void Account::client_presenceError(const XMPP::Jid &, int, const QString &) { }
void Account::client_messageReceived(const XMPP::Message &) { }
void Account::client_subscription(
    const XMPP::Jid &, const QString &, const QString &, const QString &)
{
}
void Account::client_groupChatJoined(const XMPP::Jid &) { }
void Account::client_groupChatLeft(const XMPP::Jid &) { }
void Account::client_groupChatPresence(const XMPP::Jid &, const XMPP::Status &) { }
void Account::client_groupChatError(const XMPP::Jid &, int, const QString &) { }
