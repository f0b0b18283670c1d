// AvatarFactory: the avatars of one account. Contacts announce picture hashes
// in presence (the vCard photo, the provider's photo); the factory shows a
// cached picture named by the hash or fetches it, picks per contact the
// picture to show (custom file, vCard photo, provider photo, the vCard cache's
// photo) and squares it. It also publishes the own picture in the own vCard
// and keeps the hashes the account announces.
//
// With no cached-avatars folder nothing is read from or written to disk.
#ifndef AVATARFACTORY_H
#define AVATARFACTORY_H

#include <QImage>
#include <QMap>
#include <QObject>
#include <QPointer>

#include "avatar.h"
#include "iconset.h"
#include "jid.h"
#include "resource.h"
#include "rosteritem.h"

class FileAvatar;
class JT_PushToviPhoto;
class ToviPhotoAvatar;
class VCardAvatar;
class VCardFactory;
class VCardStaticAvatar;
namespace XMPP {
class Client;
class Task;
} // namespace XMPP

using XMPP::Jid;
using XMPP::Resource;
using XMPP::RosterItem;

class AvatarFactory : public QObject
{
    Q_OBJECT
public:
    AvatarFactory(XMPP::Client *client, VCardFactory *vcardFactory);
    ~AvatarFactory() override;

    void setAvatarDirs(const QString &customAvatarsDir, const QString &cachedAvatarsDir);
    void loadCachedHashes();
    void saveCachedHashes();
    // Removes the cached pictures neither hash map refers to.
    void removeUnreferencedPictures();

    QImage getAvatar(const Jid &jid);
    void setSelfAvatar(const QByteArray &imageData);
    void setSelfAvatarFromFile(const QString &fileName);
    QString selfVCardAvatarHash() const;
    QString selfToviPhotoAvatarHash() const;
    static QByteArray scaleAvatar(const QByteArray &data);

    void importCustomAvatar(const Jid &jid, const QString &fileName);
    void deleteCustomAvatar(const Jid &jid);
    bool hasCustomAvatar(const Jid &jid) const;
    void setOwnToviPhotoEnabled(bool enabled);

    QString customAvatarsDir() const { return customAvatarsDir_; }
    QString cachedAvatarsDir() const { return cachedAvatarsDir_; }
    // Whether the cached-avatars folder is still a folder of its own to write in.
    bool cachedAvatarsDirUsable() const;
    XMPP::Client *client() const { return client_; }
    VCardFactory *vcardFactory() const { return vcardFactory_; }
    const Iconset &iconset() const { return iconset_; }
    QMap<QString, QString> vcardPhotoHashes() const { return vcardPhotoHashes_; }
    QMap<QString, QString> toviPhotoHashes() const { return toviPhotoHashes_; }

    static const char *ToviPhotoHashesFile;
    static const char *VCardHashesFile;

    // A contact has one picture fetch out per source, whatever avatar objects
    // come and go meanwhile: the task and the hash it was asked for.
    XMPP::Task *pictureFetch(PictureSource source, const QString &bareJid, QString *hash) const;
    void setPictureFetch(
        PictureSource source, const QString &bareJid, XMPP::Task *task, const QString &hash);
    void endPictureFetch(PictureSource source, const QString &bareJid, XMPP::Task *task);

signals:
    void avatarChanged(const Jid &);
    void selfAvatarChanged(const QByteArray &avatarData);
    void selfAvatarHashValuesChanged();

public slots:
    void updateAvatar(const Jid &);

private slots:
    void clientActivated();
    void clientRosterItemAdded(const RosterItem &);
    void clientRosterItemRemoved(const RosterItem &);
    void clientResourceAvailable(const Jid &, const Resource &);
    void selfVCardChanged();
    void receivedSelfToviPhotoAvatar();

private:
    Avatar *activeAvatar(const Jid &jid);
    void dropAvatars(const Jid &jid);
    void forgetActive(Avatar *avatar);
    VCardAvatar *vcardAvatarFor(const Jid &jid);
    ToviPhotoAvatar *toviPhotoAvatarFor(const Jid &jid);
    void fetchOwnToviPhoto();
    void ownResourceAvailable(const Resource &);

    bool ownToviPhotoEnabled = false;
    QByteArray pendingSelfAvatar;
    QString ownVCardPhotoHash;
    QString ownToviPhotoHash;
    QPointer<JT_PushToviPhoto> photoResponder;
    bool ownToviPhotoWanted = false;
    QMap<QString, QString> toviPhotoHashes_;
    QMap<QString, QString> vcardPhotoHashes_;
    QMap<QString, Avatar *> activeAvatars;
    QMap<QString, FileAvatar *> fileAvatars;
    QMap<QString, VCardAvatar *> vcardAvatars;
    QMap<QString, VCardStaticAvatar *> vcardStaticAvatars;
    QMap<QString, ToviPhotoAvatar *> toviPhotoAvatars;
    Iconset iconset_;
    XMPP::Client *client_;
    VCardFactory *vcardFactory_;
    QString customAvatarsDir_;
    QString cachedAvatarsDir_;
    struct PictureFetch
    {
        QPointer<XMPP::Task> task;
        QString hash;
    };
    QMap<QString, PictureFetch> pictureFetches[2];
};

#endif
