// The avatar family: one object per contact and source of a picture (a cached
// picture named by an announced hash, from the vCard photo or the provider's
// photo; the photo of the card the vCard cache holds; a custom picture file),
// all children of their AvatarFactory. Pictures are QImage throughout: the
// back end has no GUI application, so "pixmap" in the names means the picture.
//
// The picture helpers every avatar uses live here too.
#ifndef AVATAR_H
#define AVATAR_H

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QObject>

#include "jid.h"

class AvatarFactory;
namespace XMPP {
class Task;
}

using XMPP::Jid;

// Received pictures are not decoded beyond these bounds. The area is some 450
// times that of the largest picture kept (96 x 96): a 2048 x 2048 photo
// decodes, a 4096 x 4096 bomb of zeros (65 KB as PNG) does not.
constexpr int MaxPictureBytes = 4 * 1024 * 1024;
constexpr int MaxPictureSide = 4096;
constexpr qint64 MaxPictureArea = qint64(2048) * 2048;
// The side of a contact's picture.
constexpr int AvatarSide = 64;
// The side of the own picture as published, and the most an avatar is
// decoded to.
constexpr int SelfAvatarSide = 96;

// Decodes a picture after reading its declared size, which goes to *declared;
// null when the format is unknown, the bytes or the declared size are over the
// bounds, or it fails. Given a side, a larger picture is decoded scaled to fit
// side x side (by the format's reader where it can), never at full size.
QImage decodePicture(const QByteArray &data, int side = 0, QSize *declared = nullptr);
// A picture file in a caches folder, read and decoded as an avatar.
QImage readPictureFile(const QString &path);
// A transparent ARGB picture of that size.
QImage makeTransparentPixmap(int width, int height);
// Whether a text may name a file in a folder of ours: one path component.
bool isPlainFileName(const QString &name);
// Whether an announced hash may name a cache file: ASCII letters and digits, 1 to 128.
bool isCacheableHash(const QString &hash);

// Where a contact's picture comes from; the factory lets each contact have one
// fetch of each out at a time.
enum PictureSource { VCardPhoto, ProviderPhoto };

class Avatar : public QObject
{
    Q_OBJECT
public:
    explicit Avatar(AvatarFactory *factory);
    ~Avatar() override;

    virtual QImage getPixmap();
    virtual bool isEmpty();
    virtual QImage pixmap() const;
    virtual void setImage(const QImage &);
    virtual void setImage(const QByteArray &);
    virtual void resetImage();

protected:
    AvatarFactory *factory() const { return factory_; }

private:
    QImage pixmap_;
    AvatarFactory *factory_;
};

class CachedAvatar : public Avatar
{
    Q_OBJECT
public:
    explicit CachedAvatar(AvatarFactory *factory);
    ~CachedAvatar() override;

    virtual void updateHash(const QString &hash);
    virtual QString currentHash() const;
    virtual QString targetHash() const;
    virtual void setCurrentHash(const QString &);
    virtual void requestAvatar();
    virtual void avatarUpdated();
    virtual bool isCached(const QString &hash);
    virtual bool loadFromCache(const QString &hash);
    virtual void saveToCache(const QString &hash, const QByteArray &data);

protected:
    // Whether the bytes are the picture the hash names.
    virtual bool matchesHash(const QString &hash, const QByteArray &data) const;
    // Whether a fetch for the target may start. Not while one of the
    // contact's fetches from that source is out: the target waits for it, and
    // when another avatar of the contact (since dropped) made it, its answer
    // comes to the slot here too.
    bool fetchMayStart(PictureSource source, const Jid &jid, const char *answerSlot);
    void fetchStarted(PictureSource source, const Jid &jid, XMPP::Task *task);
    // For a finished fetch of ours: forgets it and gives the hash it was for.
    bool fetchFinished(PictureSource source, const Jid &jid, QObject *task, QString *hash);
    // A picture fetched for a hash: cached only when it decodes and matches,
    // shown when the hash (or the one announced since, which it may already
    // be) is the target.
    void pictureReceived(const QString &hash, const QByteArray &data);
    // A fetch for that hash has ended: a target announced meanwhile, which
    // waited, is fetched now.
    void fetchEnded(const QString &hash);
    QString cacheFile(const QString &hash) const;

private:
    QString currentHash_;
    QString targetHash_;
    QMap<XMPP::Task *, QString> requests;
};

class VCardAvatar : public CachedAvatar
{
    Q_OBJECT
public:
    VCardAvatar(AvatarFactory *factory, const Jid &jid);
    ~VCardAvatar() override;

    void requestAvatar() override;
    void avatarUpdated() override;

signals:
    void avatarChanged(const Jid &);

private slots:
    void receivedVCard();

private:
    Jid jid;
};

class ToviPhotoAvatar : public CachedAvatar
{
    Q_OBJECT
public:
    ToviPhotoAvatar(AvatarFactory *factory, const Jid &jid);
    ~ToviPhotoAvatar() override;

    void requestAvatar() override;
    void avatarUpdated() override;
    void setResource(const QString &resource);

signals:
    void avatarChanged(const Jid &);

protected:
    bool matchesHash(const QString &hash, const QByteArray &data) const override;

private slots:
    void receivedToviPhoto();

private:
    Jid jid;
};

class VCardStaticAvatar : public Avatar
{
    Q_OBJECT
public:
    VCardStaticAvatar(AvatarFactory *factory, const Jid &jid);
    ~VCardStaticAvatar() override;

signals:
    void avatarChanged(const Jid &);

private slots:
    void vcardChanged(const Jid &);

private:
    Jid jid;
};

class FileAvatar : public Avatar
{
    Q_OBJECT
public:
    FileAvatar(AvatarFactory *factory, const Jid &jid);
    ~FileAvatar() override;

    QImage getPixmap() override;
    // The custom picture's file name for a JID; empty when it cannot be one.
    static QString fileName(const Jid &jid);

private:
    Jid jid;
};

#endif
