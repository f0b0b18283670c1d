// The avatar classes. Bytes from the network or from a cache file are decoded
// only after their declared size has been read, and a cache file is written
// only for a picture that decodes and matches the hash it is named by, so a
// forged or broken picture never settles in the cache.
#include "avatar.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QSaveFile>
#include <cstdio>
#include <zlib.h>

#include "avatarfactory.h"
#include "client.h"
#include "jt_toviphoto.h"
#include "jt_vcard.h"
#include "vcardfactory.h"

using namespace XMPP;

QImage decodePicture(const QByteArray &data)
{
    if (data.isEmpty() || data.size() > MaxPictureBytes)
        return QImage();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxPictureSide || size.height() > MaxPictureSide)
        return QImage();
    return reader.read();
}

QImage readPictureFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > MaxPictureBytes)
        return QImage();
    return decodePicture(f.readAll());
}

QImage makeTransparentPixmap(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool isCacheableHash(const QString &hash)
{
    if (hash.isEmpty() || hash.size() > 128)
        return false;
    for (const QChar c : hash) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')))
            return false;
    }
    return true;
}

Avatar::Avatar(AvatarFactory *factory)
    : QObject(factory)
    , factory_(factory)
{
}

Avatar::~Avatar() = default;

QImage Avatar::getPixmap()
{
    return pixmap();
}

bool Avatar::isEmpty()
{
    return getPixmap().isNull();
}

QImage Avatar::pixmap() const
{
    return pixmap_;
}

void Avatar::setImage(const QImage &image)
{
    if (image.width() > AvatarSide || image.height() > AvatarSide)
        pixmap_
            = image.scaled(AvatarSide, AvatarSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    else
        pixmap_ = image;
}

void Avatar::setImage(const QByteArray &data)
{
    setImage(decodePicture(data));
}

void Avatar::resetImage()
{
    pixmap_ = QImage();
}

CachedAvatar::CachedAvatar(AvatarFactory *factory)
    : Avatar(factory)
{
}

CachedAvatar::~CachedAvatar() = default;

void CachedAvatar::updateHash(const QString &hash)
{
    if (hash == currentHash_)
        return;
    if (hash.isEmpty()) {
        currentHash_.clear();
        targetHash_.clear();
        resetImage();
        avatarUpdated();
        return;
    }
    if (isCached(hash) && loadFromCache(hash)) {
        currentHash_ = hash;
        targetHash_ = hash;
        avatarUpdated();
        return;
    }
    targetHash_ = hash;
    requestAvatar();
}

QString CachedAvatar::currentHash() const
{
    return currentHash_;
}

QString CachedAvatar::targetHash() const
{
    return targetHash_;
}

void CachedAvatar::setCurrentHash(const QString &hash)
{
    currentHash_ = hash;
}

void CachedAvatar::requestAvatar() { }

void CachedAvatar::avatarUpdated() { }

QString CachedAvatar::cacheFile(const QString &hash) const
{
    const QString dir = factory()->cachedAvatarsDir();
    if (dir.isEmpty() || !isCacheableHash(hash))
        return QString();
    return dir + QLatin1Char('/') + hash;
}

bool CachedAvatar::isCached(const QString &hash)
{
    const QString path = cacheFile(hash);
    return !path.isEmpty() && QFile::exists(path);
}

// A file that does not decode is removed, so the picture is fetched again
// rather than shown blank for good.
bool CachedAvatar::loadFromCache(const QString &hash)
{
    const QString path = cacheFile(hash);
    if (path.isEmpty())
        return false;
    const QImage image = readPictureFile(path);
    if (image.isNull()) {
        QFile::remove(path);
        return false;
    }
    setImage(image);
    return true;
}

void CachedAvatar::saveToCache(const QString &hash, const QByteArray &data)
{
    const QString path = cacheFile(hash);
    if (path.isEmpty())
        return;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        std::printf("Error opening \"%s\" for writing.\n", path.toLatin1().constData());
        std::fflush(stdout);
    }
}

bool CachedAvatar::matchesHash(const QString &hash, const QByteArray &data) const
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex())
        == hash.toLower();
}

void CachedAvatar::pictureReceived(const QString &hash, const QByteArray &data)
{
    const QImage image = decodePicture(data);
    if (!image.isNull() && matchesHash(hash, data))
        saveToCache(hash, data);
    if (hash == targetHash_) {
        setCurrentHash(hash);
        setImage(image);
        avatarUpdated();
    }
}

VCardAvatar::VCardAvatar(AvatarFactory *factory, const Jid &j)
    : CachedAvatar(factory)
    , jid(j)
{
}

VCardAvatar::~VCardAvatar() = default;

void VCardAvatar::requestAvatar()
{
    for (const QString &h : qAsConst(requests)) {
        if (h == targetHash())
            return;
    }
    Client *client = factory()->client();
    VCardFactory *vcards = factory()->vcardFactory();
    if (!client || !vcards)
        return;
    JT_VCard *task
        = vcards->getVCard(jid.bare(), client->rootTask(), this, SLOT(receivedVCard()), true);
    requests.insert(task, targetHash());
}

void VCardAvatar::avatarUpdated()
{
    emit avatarChanged(jid);
}

void VCardAvatar::receivedVCard()
{
    auto *task = static_cast<JT_VCard *>(sender());
    if (!requests.contains(task))
        return;
    const QString hash = requests.take(task);
    const VCard *card = factory()->vcardFactory()->vcard(jid);
    if (card && !card->photo().isEmpty())
        pictureReceived(hash, card->photo());
}

ToviPhotoAvatar::ToviPhotoAvatar(AvatarFactory *factory, const Jid &j)
    : CachedAvatar(factory)
    , jid(j)
{
}

ToviPhotoAvatar::~ToviPhotoAvatar() = default;

void ToviPhotoAvatar::setResource(const QString &resource)
{
    jid = jid.withResource(resource);
}

void ToviPhotoAvatar::requestAvatar()
{
    if (jid.resource().isEmpty())
        return;
    for (const QString &h : qAsConst(requests)) {
        if (h == targetHash())
            return;
    }
    Client *client = factory()->client();
    if (!client)
        return;
    auto *task = new JT_ToviPhoto(client->rootTask());
    requests.insert(task, targetHash());
    connect(task, &Task::finished, this, &ToviPhotoAvatar::receivedToviPhoto);
    task->get(jid);
    task->go(true);
}

void ToviPhotoAvatar::avatarUpdated()
{
    emit avatarChanged(jid);
}

// The provider announces its photos by CRC-32, as the own photo's hash is made.
bool ToviPhotoAvatar::matchesHash(const QString &hash, const QByteArray &data) const
{
    const ulong crc
        = crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    return QString::asprintf("%08lX", crc) == hash.toUpper();
}

void ToviPhotoAvatar::receivedToviPhoto()
{
    auto *task = static_cast<JT_ToviPhoto *>(sender());
    if (!requests.contains(task))
        return;
    const QString hash = requests.take(task);
    if (!task->photo().isEmpty())
        pictureReceived(hash, task->photo());
}

VCardStaticAvatar::VCardStaticAvatar(AvatarFactory *factory, const Jid &j)
    : Avatar(factory)
    , jid(j.bare())
{
    VCardFactory *vcards = factory->vcardFactory();
    if (!vcards)
        return;
    const VCard *card = vcards->vcard(jid);
    if (card && !card->photo().isEmpty())
        setImage(card->photo());
    connect(vcards, &VCardFactory::vcardChanged, this, &VCardStaticAvatar::vcardChanged);
}

VCardStaticAvatar::~VCardStaticAvatar() = default;

void VCardStaticAvatar::vcardChanged(const Jid &j)
{
    if (j.bare() != jid.bare())
        return;
    const VCard *card = factory()->vcardFactory()->vcard(jid);
    if (card && !card->photo().isEmpty())
        setImage(card->photo());
    else
        resetImage();
    emit avatarChanged(jid);
}

FileAvatar::FileAvatar(AvatarFactory *factory, const Jid &j)
    : Avatar(factory)
    , jid(j)
{
}

FileAvatar::~FileAvatar() = default;

QString FileAvatar::fileName(const Jid &j)
{
    QString name = j.bare();
    name.replace(QLatin1Char('@'), QLatin1String("_at_"));
    return isPlainFileName(name) ? name : QString();
}

// Read on every call, so a file added or removed shows at once.
QImage FileAvatar::getPixmap()
{
    const QString dir = factory()->customAvatarsDir();
    const QString name = fileName(jid);
    const QString path = dir + QLatin1Char('/') + name;
    if (!dir.isEmpty() && !name.isEmpty() && QFile::exists(path))
        setImage(readPictureFile(path));
    else
        resetImage();
    return pixmap();
}
