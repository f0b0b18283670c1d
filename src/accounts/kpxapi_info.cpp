// Contact information, avatars and SMS.
#include "kpxapi.h"

void KpxApi::avatarFactory_avatarChanged(const Account *, const Jid &) { }

void KpxApi::avatarFactory_selfAvatarChanged(const Account *, const QByteArray &) { }

void KpxApi::vCardFactory_selfVCardChanged(const Account *, const VCard &) { }

void KpxApi::smsCreditManager_updated(const Account *, const QVariantMap &) { }

void KpxApi::avatarSet(int, const QString &, const QByteArray &) { }

void KpxApi::avatarPublish(const QString &, const QByteArray &) { }

int KpxApi::infoGet(int)
{
    return -1;
}

int KpxApi::infoPublish(const QString &, const QVariantMap &)
{
    return -1;
}

void KpxApi::sendSMS(int, const QString &) { }
