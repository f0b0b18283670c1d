// Chats and incoming messages.
#include "kpxapi.h"

void KpxApi::client_messageReceived(const Account *, const Message &) { }

void KpxApi::audible_received(const Account *, const Jid &, const QString &) { }

QVariantMap KpxApi::chatStart(int, int)
{
    return QVariantMap();
}

void KpxApi::chatChangeEntry(int, int) { }

void KpxApi::chatEnd(int) { }

void KpxApi::chatMessageSend(int, const QString &, const QString &, const QVariantList &) { }

void KpxApi::chatAudibleSend(int, const QString &, const QString &, const QString &) { }

void KpxApi::chatSendInvalidAudibleError(
    int, const QString &, const QString &, const QString &, const QString &)
{
}

void KpxApi::chatTopicSet(int, const QString &) { }

void KpxApi::chatUserTyping(int, bool) { }
