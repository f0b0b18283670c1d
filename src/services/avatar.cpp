// The avatar classes. Bytes from the network or from a cache file are decoded
// only after their declared size has been read, and a cache file is written
// only for a picture that decodes and matches the hash it is named by, so a
// forged or broken picture never settles in the cache.
#include "avatar.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>

#include <zlib.h>

#include "avatarfactory.h"
#include "cachefile.h"
#include "client.h"
#include "jt_toviphoto.h"
#include "jt_vcard.h"
#include "trace.h"
#include "vcardfactory.h"

using namespace XMPP;

// PNG and JPEG decode straight to the scaled size, a row or a block at a
// time; for the other formats the reader scales after decoding, which the area
// bound keeps to 16 MB.
QImage decodePicture(const QByteArray &data, int side, QSize *declared)
{
    if (declared)
        *declared = QSize();
    if (data.isEmpty() || data.size() > MaxPictureBytes)
        return QImage();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isEmpty() || size.width() > MaxPictureSide || size.height() > MaxPictureSide
        || qint64(size.width()) * size.height() > MaxPictureArea)
        return QImage();
    if (declared)
        *declared = size;
    if (side > 0 && (size.width() > side || size.height() > side))
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return reader.read();
}

QImage readPictureFile(const QString &path)
{
    QByteArray data;
    if (CacheFile::read(path, MaxPictureBytes, &data) != CacheFile::Read)
        return QImage();
    return decodePicture(data, SelfAvatarSide);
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
    setImage(decodePicture(data, SelfAvatarSide));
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

// Only a regular file counts: a FIFO, link or folder planted under the name
// is not read, and the fetched picture replaces it.
bool CachedAvatar::isCached(const QString &hash)
{
    const QString path = cacheFile(hash);
    return !path.isEmpty() && CacheFile::isRegularFile(path);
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
        CacheFile::remove(path);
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
    if (!factory()->cachedAvatarsDirUsable() || !CacheFile::write(path, data)) {
        tracef("Error opening \"%s\" for writing.\n", path.toLatin1().constData());
    }
}

bool CachedAvatar::matchesHash(const QString &hash, const QByteArray &data) const
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex())
        == hash.toLower();
}

bool CachedAvatar::fetchMayStart(PictureSource source, const Jid &jid, const char *answerSlot)
{
    if (!requests.isEmpty())
        return false;
    QString hash;
    if (Task *out = factory()->pictureFetch(source, jid.bare(), &hash)) {
        requests.insert(out, hash);
        connect(out, SIGNAL(finished()), this, answerSlot);
        return false;
    }
    return true;
}

void CachedAvatar::fetchStarted(PictureSource source, const Jid &jid, Task *task)
{
    requests.insert(task, targetHash_);
    factory()->setPictureFetch(source, jid.bare(), task, targetHash_);
}

bool CachedAvatar::fetchFinished(
    PictureSource source, const Jid &jid, QObject *sender, QString *hash)
{
    auto *task = static_cast<Task *>(sender);
    if (!requests.contains(task))
        return false;
    *hash = requests.take(task);
    factory()->endPictureFetch(source, jid.bare(), task);
    return true;
}

// A fetch gives the contact's picture of now, which may be the one announced
// after the fetch was asked for.
void CachedAvatar::pictureReceived(const QString &hash, const QByteArray &data)
{
    const QString got = hash != targetHash_ && matchesHash(targetHash_, data) ? targetHash_ : hash;
    const QImage image = decodePicture(data, SelfAvatarSide);
    if (!image.isNull() && matchesHash(got, data))
        saveToCache(got, data);
    if (got == targetHash_) {
        setCurrentHash(got);
        setImage(image);
        avatarUpdated();
    }
}

// The hash that just failed is not asked again here (the next announcement
// does that), so an answer never leads to more than one new fetch. Nor is
// anything asked once the client is down: the request would go nowhere and,
// never answered, hold up the contact's fetches of the next login.
void CachedAvatar::fetchEnded(const QString &hash)
{
    Client *client = factory()->client();
    if (client && client->isActive() && !targetHash_.isEmpty() && targetHash_ != currentHash_
        && targetHash_ != hash)
        requestAvatar();
}

VCardAvatar::VCardAvatar(AvatarFactory *factory, const Jid &j)
    : CachedAvatar(factory)
    , jid(j)
{
}

VCardAvatar::~VCardAvatar() = default;

void VCardAvatar::requestAvatar()
{
    Client *client = factory()->client();
    VCardFactory *vcards = factory()->vcardFactory();
    if (!client || !vcards || !fetchMayStart(VCardPhoto, jid, SLOT(receivedVCard())))
        return;
    fetchStarted(VCardPhoto, jid,
        vcards->getVCard(jid.bare(), client->rootTask(), this, SLOT(receivedVCard()), true));
}

void VCardAvatar::avatarUpdated()
{
    emit avatarChanged(jid);
}

void VCardAvatar::receivedVCard()
{
    QString hash;
    if (!fetchFinished(VCardPhoto, jid, sender(), &hash))
        return;
    const VCard *card = factory()->vcardFactory()->vcard(jid);
    if (card && !card->photo().isEmpty())
        pictureReceived(hash, card->photo());
    fetchEnded(hash);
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
    Client *client = factory()->client();
    if (jid.resource().isEmpty() || !client
        || !fetchMayStart(ProviderPhoto, jid, SLOT(receivedToviPhoto())))
        return;
    auto *task = new JT_ToviPhoto(client->rootTask());
    connect(task, &Task::finished, this, &ToviPhotoAvatar::receivedToviPhoto);
    task->get(jid);
    fetchStarted(ProviderPhoto, jid, task);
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
    QString hash;
    auto *task = static_cast<JT_ToviPhoto *>(sender());
    if (!fetchFinished(ProviderPhoto, jid, task, &hash))
        return;
    if (!task->photo().isEmpty())
        pictureReceived(hash, task->photo());
    fetchEnded(hash);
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
    if (!dir.isEmpty() && !name.isEmpty() && CacheFile::isRegularFile(path))
        setImage(readPictureFile(path));
    else
        resetImage();
    return pixmap();
}
