// AvatarFactory. The hash maps live across runs (read at start, written at
// logout) so that roster items alone bring back cached pictures; they are
// Qt data streams of a map from bare JID to hash, with the version set.
#include "avatarfactory.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSet>
#include <zlib.h>

#include "avatar.h"
#include "cachefile.h"
#include "client.h"
#include "jt_toviphoto.h"
#include "vcardfactory.h"
#include "zebicon.h"

using namespace XMPP;

// Chooses one picture per contact and keeps the own picture in step with the account. Client
// signals bring in hashes, which go into two maps keyed by bare JID and on to the avatar objects;
// their avatarChanged leads back to updateAvatar, which picks again, stores the squared picture in
// the icon set and tells listeners. The own picture goes out through setSelfAvatar and comes back
// through selfVCardChanged and receivedSelfToviPhotoAvatar, which recompute its hashes. The
// folders must be set before the maps are loaded, and the maps loaded before roster items arrive,
// or remembered hashes bring nothing back.
const char *AvatarFactory::ToviPhotoHashesFile = "ToviPhoto_cached_hashes.map";
const char *AvatarFactory::VCardHashesFile = "vCard_cached_hashes.map";

namespace {

// An entry is about 150 bytes: 50,000 entries, ten times a large roster,
// fit in 8 MB.
const qint64 MaxMapFile = 8 * 1024 * 1024;
const qint32 MaxMapEntries = 50000;

// The CRC-32 as eight upper-case hex digits, padded with zeros: the bytes "123456789" give
// CBF43926. No data gives an empty string instead of 00000000, because an empty hash stands for
// "no photo" throughout the factory.
QString crcHash(const QByteArray &data)
{
    if (data.isEmpty())
        return QString();
    const ulong crc
        = crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    return QString::asprintf("%08lX", crc);
}

// Forty lower-case hex digits, or an empty string for no data: without that check an absent photo
// would get the hash of zero bytes and count as a picture.
QString sha1Hash(const QByteArray &data)
{
    if (data.isEmpty())
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// A data-stream text, its length checked against what is left before anything
// is allocated.
bool readText(QDataStream &in, qint64 size, QString *out)
{
    quint32 bytes = 0;
    in >> bytes;
    if (in.status() != QDataStream::Ok)
        return false;
    // QDataStream marks a null string with this length and no bytes after it. It has to be caught
    // before the bounds check, which would reject it.
    if (bytes == 0xFFFFFFFF) {
        *out = QString();
        return true;
    }
    // The length counts bytes, two per UTF-16 unit, so an odd one cannot be a string. The
    // comparison is done in 64 bits, and passing it also keeps the int conversions below in range.
    if ((bytes & 1) || qint64(bytes) > size - in.device()->pos())
        return false;
    QByteArray raw(int(bytes), Qt::Uninitialized);
    if (in.readRawData(raw.data(), int(bytes)) != int(bytes))
        return false;
    QString s(int(bytes / 2), Qt::Uninitialized);
    // The stream is big-endian: "AB" is stored as length 4, then 00 41 00 42. The uchar casts keep
    // bytes from 0x80 up from being sign-extended into the other half.
    for (int i = 0; i < s.size(); ++i)
        s[i] = QChar(ushort((uchar(raw[2 * i]) << 8) | uchar(raw[2 * i + 1])));
    *out = s;
    return true;
}

// A file that is missing, or that is not a regular file within the bound,
// leaves the map as it was.
void readMap(const QString &path, QMap<QString, QString> *map)
{
    QByteArray data;
    if (CacheFile::read(path, MaxMapFile, &data) != CacheFile::Read)
        return;
    map->clear();
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_4_0);
    qint32 count = 0;
    in >> count;
    // A negative count passes too, but the loop then does not run and the map ends up empty.
    bool ok = in.status() == QDataStream::Ok && count <= MaxMapEntries;
    for (qint32 i = 0; ok && i < count; ++i) {
        QString key, value;
        ok = readText(in, data.size(), &key) && readText(in, data.size(), &value);
        // The first entry for a key wins; a repeated key is read past and ignored.
        if (ok && !map->contains(key))
            map->insert(key, value);
    }
    if (!ok)
        map->clear(); // a truncated file, or not ours
}

// Writes what readMap reads: the count, then key and value pairs, with the same stream version.
// The entries go out from the last key to the first, as Qt 5's own QMap operator does; readMap
// does not depend on the order. The result tells saveCachedHashes whether pictures may be removed.
bool writeMap(const QString &path, const QMap<QString, QString> &map)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << qint32(map.size());
    for (auto it = map.constEnd(); it != map.constBegin();) {
        --it;
        out << it.key() << it.value();
    }
    return CacheFile::write(path, data);
}

// Centres the picture on a transparent square as wide as its longer side, without scaling. A 64 x
// 48 picture gets side 64 and is drawn at (0, 8), leaving 8 clear rows above and below. A null
// picture comes back null.
QImage squared(const QImage &picture)
{
    if (picture.isNull() || picture.width() == picture.height())
        return picture;
    const int side = qMax(picture.width(), picture.height());
    QImage square = makeTransparentPixmap(side, side);
    QPainter p(&square);
    p.drawImage((side - picture.width()) / 2, (side - picture.height()) / 2, picture);
    p.end();
    return square;
}

} // namespace

// Both pointers may be null, and the methods that use them check. The avatars are not created here
// but on the first hash or the first request for a contact.
AvatarFactory::AvatarFactory(Client *client, VCardFactory *vcardFactory)
    : client_(client)
    , vcardFactory_(vcardFactory)
{
    if (vcardFactory_) {
        connect(vcardFactory_, &VCardFactory::vcardChanged, this, &AvatarFactory::updateAvatar);
        connect(
            vcardFactory_, &VCardFactory::selfVCardChanged, this, &AvatarFactory::selfVCardChanged);
    }
    if (client_) {
        connect(client_, &Client::activated, this, &AvatarFactory::clientActivated);
        connect(client_, &Client::rosterItemAdded, this, &AvatarFactory::clientRosterItemAdded);
        connect(client_, &Client::rosterItemRemoved, this, &AvatarFactory::clientRosterItemRemoved);
        connect(client_, &Client::resourceAvailable, this, &AvatarFactory::clientResourceAvailable);
        photoResponder = new JT_PushToviPhoto(client_->rootTask());
    }
}

AvatarFactory::~AvatarFactory()
{
    // The QPointer turns null if the responder was deleted before the factory, and deleting null
    // does nothing.
    delete photoResponder.data();
}

// An empty result from usableFolder switches the use of that folder off: the load, save, import
// and delete methods check for it first. Maps loaded earlier are not reloaded.
void AvatarFactory::setAvatarDirs(const QString &customDir, const QString &cachedDir)
{
    customAvatarsDir_ = CacheFile::usableFolder(customDir);
    cachedAvatarsDir_ = CacheFile::usableFolder(cachedDir);
}

// Asks again at each call instead of remembering the answer, since the folder can change on disk
// while the program runs.
bool AvatarFactory::cachedAvatarsDirUsable() const
{
    return !cachedAvatarsDir_.isEmpty() && CacheFile::ensureFolder(cachedAvatarsDir_);
}

void AvatarFactory::loadCachedHashes()
{
    if (cachedAvatarsDir_.isEmpty())
        return;
    readMap(cachedAvatarsDir_ + QLatin1Char('/') + QLatin1String(ToviPhotoHashesFile),
        &toviPhotoHashes_);
    readMap(
        cachedAvatarsDir_ + QLatin1Char('/') + QLatin1String(VCardHashesFile), &vcardPhotoHashes_);
}

// The pictures go right after the maps that name them are written: then the
// folder holds what the next run can use and nothing else.
void AvatarFactory::saveCachedHashes()
{
    if (!cachedAvatarsDirUsable())
        return;
    const QString dir = cachedAvatarsDir_ + QLatin1Char('/');
    const bool tovi = writeMap(dir + QLatin1String(ToviPhotoHashesFile), toviPhotoHashes_);
    const bool vcard = writeMap(dir + QLatin1String(VCardHashesFile), vcardPhotoHashes_);
    // If either write failed, the file on disk may still be an older map naming pictures that the
    // maps in memory no longer mention, so nothing is removed.
    if (tovi && vcard)
        removeUnreferencedPictures();
}

// Only names a picture could have (a cacheable hash) are candidates: the map
// files, temporary files and anything else stay. Removing takes the name
// away, a link included, never what a link points at.
void AvatarFactory::removeUnreferencedPictures()
{
    if (!cachedAvatarsDirUsable())
        return;
    QSet<QString> referenced;
    for (const QString &h : qAsConst(vcardPhotoHashes_))
        referenced.insert(h);
    for (const QString &h : qAsConst(toviPhotoHashes_))
        referenced.insert(h);
    // QDir::System is what makes Qt list links whose target is gone; without it they would stay in
    // the folder for good.
    const QStringList names
        = QDir(cachedAvatarsDir_)
              .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (isCacheableHash(name) && !referenced.contains(name))
            CacheFile::remove(cachedAvatarsDir_ + QLatin1Char('/') + name);
    }
}

// Null when no fetch is out, which includes a task that was deleted without finishing, since the
// QPointer has cleared itself. *hash is written only when a task is returned, so the caller must
// not read it otherwise.
XMPP::Task *AvatarFactory::pictureFetch(
    PictureSource source, const QString &bareJid, QString *hash) const
{
    const PictureFetch f = pictureFetches[source].value(bareJid);
    if (f.task && hash)
        *hash = f.hash;
    return f.task;
}

// Replaces any entry the contact had for this source. The source serves as index into
// pictureFetches, whose two maps match the two values of PictureSource; a third value would need a
// larger array.
void AvatarFactory::setPictureFetch(
    PictureSource source, const QString &bareJid, XMPP::Task *task, const QString &hash)
{
    pictureFetches[source].insert(bareJid, { task, hash });
    // Also when the avatar that asked is gone by the answer.
    connect(task, &Task::finished, this,
        [this, source, bareJid, task] { endPictureFetch(source, bareJid, task); });
}

void AvatarFactory::endPictureFetch(PictureSource source, const QString &bareJid, XMPP::Task *task)
{
    auto it = pictureFetches[source].find(bareJid);
    // Only the entry of this very task, or one whose task is already gone, is erased. If fetch A
    // was replaced by fetch B, the end of A leaves B's entry alone. Ending the same fetch twice
    // does no harm.
    if (it != pictureFetches[source].end() && (it->task == task || !it->task))
        pictureFetches[source].erase(it);
}

// Stores the picture in the icon set under the bare JID, so all resources of a contact share one
// icon. With no avatar to show, a null picture replaces the earlier icon, so that a removed
// picture does not linger there. May emit avatarChanged by way of activeAvatar.
QImage AvatarFactory::getAvatar(const Jid &jid)
{
    Avatar *choice = activeAvatar(jid);
    const QImage picture = squared(choice ? choice->getPixmap() : QImage());
    const QString name = QLatin1String("avatars/") + jid.bare();
    ZebIcon icon;
    icon.setName(name);
    icon.setImpix(Impix(picture), true);
    iconset_.setIcon(name, icon);
    return picture;
}

// Takes the first avatar that is not empty: custom file, announced vCard photo, provider photo,
// then the photo of the cached card. The object for the last is created only once the other three
// have nothing. Returns null when none has a picture.
Avatar *AvatarFactory::activeAvatar(const Jid &jid)
{
    const QString key = jid.bare();
    FileAvatar *file = fileAvatars.value(key);
    if (!file) {
        file = new FileAvatar(this, jid);
        fileAvatars.insert(key, file);
    }
    Avatar *choice = nullptr;
    VCardAvatar *vcard = vcardAvatars.value(key);
    ToviPhotoAvatar *photo = toviPhotoAvatars.value(key);
    if (!file->isEmpty()) {
        choice = file;
    } else if (vcard && !vcard->isEmpty()) {
        choice = vcard;
    } else if (photo && !photo->isEmpty()) {
        choice = photo;
    } else {
        VCardStaticAvatar *fromCard = vcardStaticAvatars.value(key);
        if (!fromCard) {
            fromCard = new VCardStaticAvatar(this, Jid(key));
            connect(
                fromCard, &VCardStaticAvatar::avatarChanged, this, &AvatarFactory::updateAvatar);
            vcardStaticAvatars.insert(key, fromCard);
        }
        if (!fromCard->isEmpty())
            choice = fromCard;
    }
    // value() gives null for an unknown JID, so a first lookup that finds no picture is no change
    // and emits nothing. The choice is recorded before the signal goes out: a listener that calls
    // getAvatar for the same JID finds it unchanged, and the calls do not go round in circles.
    if (choice != activeAvatars.value(jid.full())) {
        activeAvatars.insert(jid.full(), choice);
        activeAvatars.insert(key, choice);
        emit avatarChanged(jid);
    }
    return choice;
}

// Emits even when the same avatar object is still the choice, because the picture inside it may be
// new, which the pointer comparison in activeAvatar cannot see.
void AvatarFactory::updateAvatar(const Jid &jid)
{
    getAvatar(jid);
    emit avatarChanged(jid);
}

// An avatar about to be deleted leaves no entry behind, under any resource.
void AvatarFactory::forgetActive(Avatar *avatar)
{
    for (auto it = activeAvatars.begin(); it != activeAvatars.end();) {
        if (it.value() == avatar)
            it = activeAvatars.erase(it);
        else
            ++it;
    }
}

template <class T>
static void dropFrom(QMap<QString, T *> &map, const Jid &jid, QList<Avatar *> *gone)
{
    // For a JID without a resource both keys are the same, and the second take() finds nothing.
    // Entries leave the map here, while the deleting is left to dropAvatars; the check on the list
    // keeps an avatar from being deleted twice.
    for (const QString &k : { jid.full(), jid.bare() }) {
        if (T *a = map.take(k)) {
            if (!gone->contains(a))
                gone->append(a);
        }
    }
}

// Forgets a contact's avatar objects but not its entries in the hash maps, so a contact added
// again gets its picture from the remembered hash. The signal comes last, when no map holds a
// deleted avatar any more and listeners can ask again.
void AvatarFactory::dropAvatars(const Jid &jid)
{
    activeAvatars.remove(jid.full());
    activeAvatars.remove(jid.bare());
    QList<Avatar *> gone;
    dropFrom(fileAvatars, jid, &gone);
    dropFrom(vcardAvatars, jid, &gone);
    dropFrom(vcardStaticAvatars, jid, &gone);
    dropFrom(toviPhotoAvatars, jid, &gone);
    for (Avatar *a : qAsConst(gone)) {
        forgetActive(a);
        delete a;
    }
    emit avatarChanged(jid);
}

// Finds or creates the contact's one avatar for this source. It is connected before the caller
// passes it a hash, so a change reported during that call already reaches updateAvatar.
VCardAvatar *AvatarFactory::vcardAvatarFor(const Jid &jid)
{
    const QString key = jid.bare();
    VCardAvatar *a = vcardAvatars.value(key);
    if (!a) {
        a = new VCardAvatar(this, jid);
        connect(a, &VCardAvatar::avatarChanged, this, &AvatarFactory::updateAvatar);
        vcardAvatars.insert(key, a);
    }
    return a;
}

ToviPhotoAvatar *AvatarFactory::toviPhotoAvatarFor(const Jid &jid)
{
    const QString key = jid.bare();
    ToviPhotoAvatar *a = toviPhotoAvatars.value(key);
    if (!a) {
        a = new ToviPhotoAvatar(this, jid);
        connect(a, &ToviPhotoAvatar::avatarChanged, this, &AvatarFactory::updateAvatar);
        toviPhotoAvatars.insert(key, a);
    }
    return a;
}

void AvatarFactory::clientRosterItemAdded(const RosterItem &item)
{
    const QString key = item.jid().bare();
    // The own account can be in its own roster; its picture is handled by ownResourceAvailable and
    // the own vCard, not as a contact's.
    if (client_ && key == client_->jid().bare())
        return;
    if (vcardPhotoHashes_.contains(key))
        vcardAvatarFor(item.jid())->updateHash(vcardPhotoHashes_.value(key));
    if (toviPhotoHashes_.contains(key))
        toviPhotoAvatarFor(item.jid())->updateHash(toviPhotoHashes_.value(key));
}

void AvatarFactory::clientRosterItemRemoved(const RosterItem &item)
{
    dropAvatars(item.jid());
}

// The latest presence decides for the whole contact, since hashes and avatars are kept by bare
// JID. A presence without a hash drops the remembered hash and the avatar for that source. The two
// sources are handled independently of each other.
void AvatarFactory::clientResourceAvailable(const Jid &jid, const Resource &r)
{
    const QString key = jid.bare();
    if (client_ && key == client_->jid().bare()) {
        ownResourceAvailable(r);
        return;
    }
    const Status &s = r.status();
    bool removed = false;
    if (s.hasPhotoHash()) {
        vcardPhotoHashes_.insert(key, s.photoHash());
        vcardAvatarFor(jid)->updateHash(s.photoHash());
    } else {
        vcardPhotoHashes_.remove(key);
        if (VCardAvatar *a = vcardAvatars.take(key)) {
            // The pointer must leave activeAvatars before the delete: a later avatar allocated at
            // the same address would compare equal to the stale entry, and its change would go
            // unannounced.
            forgetActive(a);
            delete a;
            removed = true;
        }
    }
    if (s.hasToviPhotoHash()) {
        toviPhotoHashes_.insert(key, s.toviPhotoHash());
        ToviPhotoAvatar *a = toviPhotoAvatarFor(jid);
        a->setResource(r.name());
        a->updateHash(s.toviPhotoHash());
    } else {
        toviPhotoHashes_.remove(key);
        if (ToviPhotoAvatar *a = toviPhotoAvatars.take(key)) {
            forgetActive(a);
            delete a;
            removed = true;
        }
    }
    // One signal covers both removals, sent after the maps are consistent again.
    if (removed)
        emit avatarChanged(jid);
}

void AvatarFactory::ownResourceAvailable(const Resource &r)
{
    const Status &s = r.status();
    // Compares what a resource of the own account announces with the hash known here. Known A and
    // announced B, or known A and none announced, reload the card; nothing known and none
    // announced does not.
    if (s.hasPhotoHash() ? s.photoHash() != ownVCardPhotoHash : !ownVCardPhotoHash.isEmpty()) {
        if (vcardFactory_)
            vcardFactory_->reloadSelfVCard();
    }
    if (s.hasToviPhotoHash() ? s.toviPhotoHash() != ownToviPhotoHash
                             : !ownToviPhotoHash.isEmpty()) {
        // Set even while the provider photo is disabled; it lets receivedSelfToviPhotoAvatar
        // accept the answer to a fetch.
        ownToviPhotoWanted = true;
        if (ownToviPhotoEnabled)
            fetchOwnToviPhoto();
    }
}

void AvatarFactory::clientActivated()
{
    ownToviPhotoWanted = true;
    if (ownToviPhotoEnabled)
        fetchOwnToviPhoto();
}

void AvatarFactory::fetchOwnToviPhoto()
{
    if (!client_)
        return;
    auto *task = new JT_ToviPhoto(client_->rootTask());
    connect(task, &Task::finished, this, &AvatarFactory::receivedSelfToviPhotoAvatar);
    task->getOwn();
    task->go(true);
}

void AvatarFactory::receivedSelfToviPhotoAvatar()
{
    auto *task = qobject_cast<JT_ToviPhoto *>(sender());
    // setSelfAvatar clears the flag, so an answer still under way when the user picks a new
    // picture is dropped instead of overwriting it.
    if (!ownToviPhotoWanted || !task)
        return;
    const QByteArray photo = task->photo();
    const QString before = ownToviPhotoHash;
    ownToviPhotoHash = crcHash(photo);
    if (photoResponder)
        photoResponder->setPhoto(photo);
    if (ownToviPhotoHash != before) {
        // The vCard photo has precedence as the own picture: while there is one, a new provider
        // photo changes the announced hashes but not the picture shown.
        if (ownVCardPhotoHash.isEmpty())
            emit selfAvatarChanged(photo);
        emit selfAvatarHashValuesChanged();
    }
}

void AvatarFactory::setSelfAvatar(const QByteArray &imageData)
{
    const QString vcardBefore = ownVCardPhotoHash;
    const QString photoBefore = ownToviPhotoHash;
    const bool active = client_ && client_->isActive();
    if (!imageData.isEmpty()) {
        const QByteArray picture = scaleAvatar(imageData);
        if (active && vcardFactory_) {
            VCard card = vcardFactory_->selfVCard();
            if (vcardFactory_->isSelfVCardKnown()) {
                card.setPhoto(picture);
                vcardFactory_->setSelfVCard(card);
            } else {
                // Setting the card now would replace fields that have not been received yet, so
                // the picture waits for selfVCardChanged.
                pendingSelfAvatar = picture;
            }
        }
        if (ownToviPhotoEnabled) {
            ownToviPhotoHash = crcHash(picture);
            if (photoResponder)
                photoResponder->setPhoto(picture);
            if (active) {
                auto *task = new JT_ToviPhoto(client_->rootTask());
                task->setOwn(picture);
                task->go(true);
            }
        }
    } else {
        ownVCardPhotoHash.clear();
        if (ownToviPhotoEnabled) {
            ownToviPhotoHash.clear();
            if (photoResponder)
                photoResponder->setPhoto(QByteArray());
        }
    }
    ownToviPhotoWanted = false;
    if (ownVCardPhotoHash != vcardBefore || ownToviPhotoHash != photoBefore)
        emit selfAvatarHashValuesChanged();
}

void AvatarFactory::setSelfAvatarFromFile(const QString &fileName)
{
    QByteArray data;
    if (!fileName.isEmpty()) {
        QFile f(fileName);
        // The size is checked before reading, so a file over the bound is never loaded into
        // memory.
        if (f.open(QIODevice::ReadOnly) && f.size() <= MaxPictureBytes)
            data = f.readAll();
    }
    setSelfAvatar(data);
}

void AvatarFactory::selfVCardChanged()
{
    if (!vcardFactory_)
        return;
    VCard card = vcardFactory_->selfVCard();
    const QString before = ownVCardPhotoHash;
    ownVCardPhotoHash = sha1Hash(card.photo());
    if (ownVCardPhotoHash != before) {
        QByteArray data = card.photo();
        // When the card has lost its photo but the provider photo remains, listeners get that one
        // rather than empty data.
        if (ownVCardPhotoHash.isEmpty() && !ownToviPhotoHash.isEmpty() && photoResponder)
            data = photoResponder->photo();
        emit selfAvatarChanged(data);
        emit selfAvatarHashValuesChanged();
    }
    // A picture chosen before the card was known goes onto the card just received, which keeps its
    // other fields.
    if (!pendingSelfAvatar.isEmpty()) {
        card.setPhoto(pendingSelfAvatar);
        vcardFactory_->setSelfVCard(card);
        pendingSelfAvatar.clear();
    }
}

QString AvatarFactory::selfVCardAvatarHash() const
{
    return ownVCardPhotoHash;
}

QString AvatarFactory::selfToviPhotoAvatarHash() const
{
    return ownToviPhotoHash;
}

// The picture is decoded at the published size already; its declared size
// tells whether it was larger.
QByteArray AvatarFactory::scaleAvatar(const QByteArray &data)
{
    QSize declared;
    const QImage image = decodePicture(data, SelfAvatarSide, &declared);
    if (image.isNull()) {
        qWarning("AvatarFactory::scaleAvatar(): Null image (unrecognized format?)");
        return QByteArray();
    }
    // A picture within 96 x 96 is returned byte for byte, so its format and hash stay the same.
    // One of 400 x 200 is over the limit and becomes a 96 x 48 PNG.
    if (declared.width() <= SelfAvatarSide && declared.height() <= SelfAvatarSide)
        return data;
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.scaled(SelfAvatarSide, SelfAvatarSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .save(&buffer, "PNG");
    return out;
}

// The signal is emitted only once the file has been written. A JID that gives no file name, a
// source that is too large or does not decode, or a failed write ends the import without one.
void AvatarFactory::importCustomAvatar(const Jid &jid, const QString &fileName)
{
    const QString name = FileAvatar::fileName(jid);
    if (customAvatarsDir_.isEmpty() || name.isEmpty()
        || !CacheFile::ensureFolder(customAvatarsDir_))
        return;
    QFile in(fileName);
    if (!in.open(QIODevice::ReadOnly) || in.size() > MaxPictureBytes)
        return;
    const QByteArray picture = scaleAvatar(in.readAll());
    if (picture.isEmpty()
        || !CacheFile::write(customAvatarsDir_ + QLatin1Char('/') + name, picture))
        return;
    emit avatarChanged(jid);
}

void AvatarFactory::deleteCustomAvatar(const Jid &jid)
{
    const QString name = FileAvatar::fileName(jid);
    if (customAvatarsDir_.isEmpty() || name.isEmpty())
        return;
    CacheFile::remove(customAvatarsDir_ + QLatin1Char('/') + name);
    emit avatarChanged(jid);
}

// Looks at the disk, not at the avatar objects, and does not decode the file.
bool AvatarFactory::hasCustomAvatar(const Jid &jid) const
{
    const QString name = FileAvatar::fileName(jid);
    return !customAvatarsDir_.isEmpty() && !name.isEmpty()
        && CacheFile::isRegularFile(customAvatarsDir_ + QLatin1Char('/') + name);
}

// Starts no fetch itself: the flag is read at the next activation, own presence or setSelfAvatar,
// so it should be set before the client becomes active.
void AvatarFactory::setOwnToviPhotoEnabled(bool enabled)
{
    ownToviPhotoEnabled = enabled;
}
