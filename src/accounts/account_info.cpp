// The account's share of contact information: its vCard factory, avatar
// factory and SMS-credit manager live as long as the account, keep their
// caches below the caches folder and are relayed to the API's handlers.
//
// The vCard factory is made after the client's own relays are wired, so on
// each activation the account's reload of the own card runs before the
// factory's own handler.
#include "account.h"

#include "account_p.h"
#include "avatarfactory.h"
#include "client.h"
#include "tovismscreditmanager.h"
#include "vcardfactory.h"

void Account::createInfoServices()
{
    vCardFactory_ = new VCardFactory(client_);
    connect(vCardFactory_, &VCardFactory::selfVCardChanged, this,
        &Account::vCardFactory_selfVCardChanged);

    avatarFactory_ = new AvatarFactory(client_, vCardFactory_);
    connect(avatarFactory_, &AvatarFactory::selfAvatarHashValuesChanged, this,
        &Account::avatarFactory_selfAvatarHashValuesChanged);
    connect(
        avatarFactory_, &AvatarFactory::avatarChanged, this, &Account::avatarFactory_avatarChanged);
    connect(avatarFactory_, &AvatarFactory::selfAvatarChanged, this,
        &Account::avatarFactory_selfAvatarChanged);

    smsCreditManager_ = new ToviSMSCreditManager(client_);
    connect(smsCreditManager_, &ToviSMSCreditManager::creditUpdated, this,
        &Account::smsCreditManager_updated);
}

// The avatar factory reads the vCard factory, so it goes first. The vCard
// factory goes too: it would otherwise outlive the client it points at.
void Account::deleteInfoServices()
{
    delete avatarFactory_;
    avatarFactory_ = nullptr;
    delete vCardFactory_;
    vCardFactory_ = nullptr;
    delete smsCreditManager_;
    smsCreditManager_ = nullptr;
}

// Without a usable caches folder every path is empty and the services keep
// what they learn in memory.
void Account::applyInfoCaches()
{
    vCardFactory_->setVCardsDir(cacheDir(QStringLiteral("vCards-")));
    avatarFactory_->setAvatarDirs(
        cacheDir(QStringLiteral("Custom Avatars-")), cacheDir(QStringLiteral("Cached Avatars-")));
    avatarFactory_->loadCachedHashes();
}

void Account::addPhotoHashes(XMPP::Status &s) const
{
    const QString tovi = avatarFactory_->selfToviPhotoAvatarHash();
    if (!tovi.isEmpty())
        s.setToviPhotoHash(tovi);
    const QString vcard = avatarFactory_->selfVCardAvatarHash();
    if (!vcard.isEmpty())
        s.setPhotoHash(vcard);
}

void Account::saveServiceCaches()
{
    avatarFactory_->saveCachedHashes();
}

void Account::smsServiceAnnounced(const XMPP::Jid &item)
{
    const XMPP::Jid &known = smsCreditManager_->service();
    if (item.isValid() && (!known.isValid() || !known.compare(item, false)))
        smsCreditManager_->setService(item);
}

XMPP::Jid Account::smsService() const
{
    return smsCreditManager_->service();
}

VCardFactory *Account::vCardFactory() const
{
    return vCardFactory_;
}

AvatarFactory *Account::avatarFactory() const
{
    return avatarFactory_;
}

ToviSMSCreditManager *Account::smsCreditManager() const
{
    return smsCreditManager_;
}

void Account::client_activated()
{
    vCardFactory_->reloadSelfVCard();
}

// The presence goes out again with the new hashes.
void Account::avatarFactory_selfAvatarHashValuesChanged()
{
    if (client_->isActive())
        applyStatus(status_, statusMessage_, false, true);
}

void Account::avatarFactory_avatarChanged(const XMPP::Jid &j)
{
    if (theApi)
        theApi->avatarFactory_avatarChanged(this, j);
}

void Account::avatarFactory_selfAvatarChanged(const QByteArray &data)
{
    if (theApi)
        theApi->avatarFactory_selfAvatarChanged(this, data);
}

void Account::smsCreditManager_updated(const QVariantMap &values)
{
    if (theApi)
        theApi->smsCreditManager_updated(this, values);
}

void Account::vCardFactory_selfVCardChanged()
{
    if (theApi)
        theApi->vCardFactory_selfVCardChanged(this, vCardFactory_->selfVCard());
}
