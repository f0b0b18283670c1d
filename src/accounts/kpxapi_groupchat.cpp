// Group chats and their configuration.
#include "kpxapi.h"

void KpxApi::getGCConfiguration_success(const XData &) { }

void KpxApi::getGCConfiguration_error(int, const QString &) { }

void KpxApi::setGCConfiguration_success() { }

void KpxApi::setGCConfiguration_error(int, const QString &) { }

void KpxApi::client_groupChatJoined(const Account *, const Jid &) { }

void KpxApi::client_groupChatLeft(const Account *, const Jid &) { }

void KpxApi::client_groupChatPresence(const Account *, const Jid &, const Status &) { }

void KpxApi::client_groupChatError(const Account *, const Jid &, int, const QString &) { }

int KpxApi::groupChatJoin(const QString &, const QString &, const QString &, const QString &, bool)
{
    return -1;
}

void KpxApi::groupChatRetryJoin(int, const QString &, const QString &) { }

void KpxApi::groupChatChangeNick(int, const QString &) { }

void KpxApi::groupChatChangeTopic(int, const QString &) { }

void KpxApi::groupChatSetStatus(int, const QString &, const QString &) { }

void KpxApi::groupChatSendMessage(int, const QString &) { }

void KpxApi::groupChatEnd(int) { }

void KpxApi::groupChatInvite(const QString &, const QString &, const QString &, const QString &) { }

void KpxApi::groupChatFetchConfigurationForm(int) { }

void KpxApi::submitGroupChatConfigurationForm(int, const QString &) { }

// Room messages arrive here from the sorter of incoming messages.
void KpxApi::handleGroupChatMessage(const Account *, const Message &) { }
