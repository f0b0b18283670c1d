// AvatarFactory over the scripted stream: scaling and squaring, the bounds on
// received pictures, the picture cache (named by SHA-1, only for a matching
// picture, never for an unsafe hash, pictures no map names removed), one
// fetch per contact at a time, the hash maps and their file format, what is
// planted in the folders, the choice between sources, and the own avatar.
#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDirIterator>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <zlib.h>

#include "avatar.h"
#include "avatarfactory.h"
#include "cachefile.h"
#include "client.h"
#include "fakestream.h"
#include "iconset.h"
#include "jt_toviphoto.h"
#include "planted.h"
#include "vcardfactory.h"

#include <unistd.h>

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
const char *Romeo = "romeo@example.net/orchard";

QByteArray encode(const QImage &image, const char *format = "PNG")
{
    // The buffer writes straight into this array, so it is complete as soon as save() returns. If
    // the image cannot be written in the given format, the result stays empty or partial, as the
    // return value of save() is not looked at.
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, format);
    return out;
}

QByteArray picture(int w, int h, QColor color = Qt::red, const char *format = "PNG")
{
    // This format has no alpha channel, so every pixel decodes as opaque. squaring() relies on
    // that to tell the picture from the transparent margin around it.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return encode(image, format);
}

QString sha1(const QByteArray &data)
{
    // toHex() gives lower-case digits. The same 40 characters serve as the announced hash and as
    // the file name in the cache, so one string can be used for both.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QString crcOf(const QByteArray &data)
{
    // Eight upper-case digits, padded with zeros: a checksum of 0xBADF00D becomes "0BADF00D".
    // Without the padding such a value would be one digit short and name another file.
    return QString::asprintf(
        "%08lX", crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

// An RGB PNG of zeros, deflated a row at a time so that the test never holds
// the picture itself: 4096 x 4096 is some 50 KB.
QByteArray zeroPng(int w, int h)
{
    // A PNG chunk is the length of the data, the type, the data and a CRC. The length leaves out
    // the four type bytes while the CRC covers them, which is why type and data are joined first.
    auto chunk = [](const char *type, const QByteArray &data) {
        const QByteArray body = QByteArray(type, 4) + data;
        QByteArray out;
        QDataStream s(&out, QIODevice::WriteOnly);
        s << quint32(data.size());
        // Raw bytes, because streaming a QByteArray with << would put a length of its own in
        // front. The stream's default big-endian order is already the one PNG wants for the two
        // integers.
        s.writeRawData(body.constData(), body.size());
        s << quint32(
            crc32(0L, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size())));
        return out;
    };
    QByteArray header;
    QDataStream hs(&header, QIODevice::WriteOnly);
    // Width and height, then 8 bits per channel, colour type 2 (RGB without palette or alpha), and
    // zeros for the compression, filter and interlace methods. This has to agree with the three
    // bytes per pixel in each row below.
    hs << quint32(w) << quint32(h) << quint8(8) << quint8(2) << quint8(0) << quint8(0) << quint8(0);
    z_stream z {};
    deflateInit(&z, 9);
    // One filter byte (0, no filter) and three bytes per pixel, so 12289 bytes for a width of
    // 4096. The same row is fed in for each line of the picture.
    const QByteArray row(1 + 3 * w, '\0');
    QByteArray idat;
    char buf[16384];
    // One pass more than there are rows: at y == h no input is given and Z_FINISH makes deflate
    // write out what it still holds and end the stream.
    for (int y = 0; y <= h; ++y) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
        z.avail_in = y < h ? uInt(row.size()) : 0;
        // deflate may have more output than fits into buf. A completely filled buffer means there
        // may be more to come, so the loop goes on until some room is left over.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, y < h ? Z_NO_FLUSH : Z_FINISH);
            idat.append(buf, int(sizeof buf - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat)
        + chunk("IEND", QByteArray());
}

QByteArray mapFile(const QMap<QString, QString> &map)
{
    // A count, then key and value in turn, in ascending key order. The factory itself saves in
    // descending order (see hashMapFormat), which makes no difference for the single entry this is
    // used for.
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_4_0);
    s << qint32(map.size());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        s << it.key() << it.value();
    return out;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    // The marker text makes a file that cannot be opened differ from an empty one when a test
    // compares contents.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

bool plantLink(const QString &target, const QString &name)
{
    // The target comes first and need not exist. The name must still be free, since symlink() does
    // not replace anything; the result is then false.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData())
        == 0;
}

QString cardAnswer(const QString &from, const QString &id, const QByteArray &photo)
{
    // The sender and id have to be those of the request for the answer to be matched to it.
    // Nothing is escaped, so both must be free of quotes and markup characters.
    return "<iq type='result' from='" + from + "' id='" + id
        + "'><vCard xmlns='vcard-temp'><FN>R</FN><PHOTO><BINVAL>"
        + QString::fromLatin1(photo.toBase64()) + "</BINVAL></PHOTO></vCard></iq>";
}

QStringList filesUnder(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Cutting off the root leaves paths such as "/outside", with the leading slash. The iterator
    // promises no order, hence the sort before two listings are compared.
    while (it.hasNext())
        out += it.next().mid(root.size());
    out.sort();
    return out;
}

// One account's client (started), vCard factory and avatar factory, with the
// caches below root (none when root is empty).
struct Fixture
{
    // The order of the members matters: the factories get pointers to the client and to the vCard
    // factory, so these are built before them and destroyed after them.
    FakeStream s;
    Client c;
    VCardFactory vcards;
    AvatarFactory avatars;
    QString root;
    // Full addresses from avatarChanged in the order they arrive, with repeats kept. Tests clear
    // it when only later changes are of interest.
    QStringList changed;

    explicit Fixture(const QString &root)
        : vcards(&c)
        , avatars(&c, &vcards)
        , root(root)
    {
        // The stream has to be attached before the client starts, since the login runs over it.
        // The second login in oneFetchPerContact() repeats the same steps.
        s.attach(&c, Jid(Own));
        c.start("example.com", "juliet", "pw", "balcony");
        // Drops whatever the login sent, so that from here on the list holds only what the test
        // itself causes and can be counted.
        s.sent.clear();
        if (!root.isEmpty()) {
            vcards.setVCardsDir(root + "/vCards-u");
            // The folders must be set before the hashes are loaded, because the map files lie in
            // the cached pictures' folder.
            avatars.setAvatarDirs(custom(), cached());
            avatars.loadCachedHashes();
        }
        // Connected last, so nothing emitted during the setup above ends up in the list.
        QObject::connect(&avatars, &AvatarFactory::avatarChanged, &avatars,
            [this](const Jid &j) { changed += j.full(); });
    }
    QString cached() const { return root + "/Cached Avatars-u"; }
    QString custom() const { return root + "/Custom Avatars-u"; }

    // A presence of jid; a null hash: without the vCard update element.
    void presence(const QString &jid, const QString &hash, const QString &providerHash = QString())
    {
        Status st(QString(), QString(), 0, true);
        // Null and empty are different here: a null string leaves the hash unset in the status,
        // while an empty but non-null one would be passed on as a hash.
        if (!hash.isNull())
            st.setPhotoHash(hash);
        if (!providerHash.isNull())
            st.setToviPhotoHash(providerHash);
        // Emits the client's own signal instead of feeding a stanza to the stream. The slots run
        // before this returns, so a test can look at the sent requests on the next line.
        emit c.resourceAvailable(Jid(jid), Resource(Jid(jid).resource(), st));
    }
    // Answers the one vCard request that must be waiting.
    bool answer(const QByteArray &photo, QString *why = nullptr)
    {
        // Takes the request off the list, so an empty list after an answer means that no further
        // request was made.
        const QDomElement req = s.takeSent();
        if (req.isNull() || req.firstChildElement("vCard").isNull()) {
            if (why)
                *why = "no vCard request";
            return false;
        }
        // The request's own address and id go back as sender and id, so the answer fits whichever
        // contact was asked.
        return s.inject(cardAnswer(req.attribute("to"), req.attribute("id"), photo));
    }
};

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // On failure QVERIFY leaves only this helper: the test is marked as failed, but its caller
    // carries on. The folder must exist already, as open() does not create it. Whatever the file
    // held before is replaced.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

class tst_AvatarFactory : public QObject
{
    Q_OBJECT
private slots:
    void squaring_data();
    void squaring();
    void scaleAvatar_data();
    void scaleAvatar();
    void decodeBounds_data();
    void decodeBounds();
    void fetchedAndCachedUnderSha1ShownAfterRestart();
    void cachedPictureShownWithoutFetch();
    void forgedOrOversizePictureNotCached_data();
    void forgedOrOversizePictureNotCached();
    void unsafeHashNeverTouchesDisk_data();
    void unsafeHashNeverTouchesDisk();
    void unreadableCacheFileFetchedAgain();
    void plantedCachedPicture_data();
    void plantedCachedPicture();
    void plantedHashMap_data();
    void plantedHashMap();
    void linkAsFolderNotUsed();
    void unreferencedPicturesRemovedWithTheMaps();
    void oneFetchPerContact_data();
    void oneFetchPerContact();
    void presenceWithoutHashDropsAvatar();
    void customPictureFirst();
    void providerPhoto();
    void hashMapFormat();
    void hashMapTruncatedOrMissing();
    void ownAvatar();
};

void tst_AvatarFactory::squaring_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<QRect>("drawn"); // where the picture lands in the square
    // The longer side is brought down to 64: 120 x 60 becomes 64 x 32, centred with (64 - 32) / 2
    // = 16 rows above and below.
    QTest::newRow("wide, scaled") << 120 << 60 << QRect(0, 16, 64, 32);
    QTest::newRow("tall, scaled") << 60 << 120 << QRect(16, 0, 32, 64);
    // Small pictures are not enlarged. The square takes the longer side, 30, and the picture gets
    // (30 - 20) / 2 = 5 empty rows above and below.
    QTest::newRow("small, wide") << 30 << 20 << QRect(0, 5, 30, 20);
    QTest::newRow("square, kept") << 40 << 40 << QRect(0, 0, 40, 40);
    QTest::newRow("large square") << 300 << 300 << QRect(0, 0, 64, 64);
}

void tst_AvatarFactory::squaring()
{
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(QRect, drawn);
    // No root, so no folders: the card is kept in memory and the picture can only come from it.
    Fixture f { QString() };
    VCard card;
    card.setPhoto(picture(w, h));
    f.vcards.storeVCard(Jid(Romeo), card);
    const QImage out = f.avatars.getAvatar(Jid(Romeo));
    // The picture touches two opposite edges of the square, so its longer side is the side of the
    // square.
    const int side = qMax(drawn.width(), drawn.height());
    QCOMPARE(out.size(), QSize(side, side));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const QRgb px = out.pixel(x, y);
            // Each pixel is checked up to the border: scaling must not blend the picture's edge
            // with the margin, and the margin must be fully transparent, not merely of some
            // background colour.
            if (drawn.contains(x, y))
                QVERIFY2(qAlpha(px) == 255 && qRed(px) == 255,
                    qPrintable(QString("%1,%2").arg(x).arg(y)));
            else
                QVERIFY2(qAlpha(px) == 0, qPrintable(QString("%1,%2").arg(x).arg(y)));
        }
    }
    // The shown picture is also the icon of the factory's set.
    const ZebIcon *icon = f.avatars.iconset().icon("avatars/romeo@example.net");
    // The icon's name is built from the bare address although the avatar was asked for with a
    // resource, so the contact's resources share one icon.
    QVERIFY(icon);
    QCOMPARE(icon->image(), out);
    QVERIFY(IconsetFactory::iconsets().contains(&f.avatars.iconset()));
}

void tst_AvatarFactory::scaleAvatar_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QSize>("size"); // invalid: unchanged bytes; empty: refused
    // The inputs are BMP so that an unchanged result can be told from a picture that was decoded
    // and written again as PNG. Here 200 x 100 is over the limit of 96, and halving the ratio
    // gives 96 x 48.
    QTest::newRow("200x100 to 96x48 PNG") << picture(200, 100, Qt::red, "BMP") << QSize(96, 48);
    QTest::newRow("80x80 unchanged") << picture(80, 80, Qt::red, "BMP") << QSize();
    // The limit itself still counts as small enough.
    QTest::newRow("96x96 unchanged") << picture(96, 96, Qt::red, "BMP") << QSize();
    QTest::newRow("not a picture") << QByteArray("hello") << QSize(0, 0);
}

void tst_AvatarFactory::scaleAvatar()
{
    QFETCH(QByteArray, in);
    QFETCH(QSize, size);
    // QSize() is -1 x -1 and therefore also empty, so both conditions are needed to pick out the 0
    // x 0 of the refused row. The message has to be announced before the call, and the test fails
    // if it does not come.
    if (size.isEmpty() && size.isValid())
        QTest::ignoreMessage(
            QtWarningMsg, "AvatarFactory::scaleAvatar(): Null image (unrecognized format?)");
    const QByteArray out = AvatarFactory::scaleAvatar(in);
    if (!size.isValid()) {
        QCOMPARE(out, in);
    } else if (size.isEmpty()) {
        QVERIFY(out.isEmpty());
    } else {
        QVERIFY(out.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(out).size(), size);
    }
}

void tst_AvatarFactory::decodeBounds_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("decoded"); // invalid: refused
    QTest::addColumn<QSize>("declared");
    QTest::newRow("plain") << picture(64, 64) << QSize(64, 64) << QSize(64, 64);
    // The longest side still accepted. Scaled to 96 wide, the height would be 96 / 4096 of a
    // pixel, and it is kept at 1 instead of vanishing.
    QTest::newRow("4096 wide") << picture(4096, 1) << QSize(96, 1) << QSize(4096, 1);
    QTest::newRow("4097 wide") << picture(4097, 1) << QSize() << QSize();
    QTest::newRow("5000 tall") << picture(2, 5000) << QSize() << QSize();
    // The zeros follow a complete 8 x 8 picture, so its dimensions are harmless and only the
    // number of bytes can lead to the refusal.
    QTest::newRow("over 4 MiB of bytes")
        << picture(8, 8) + QByteArray(4 * 1024 * 1024, '\0') << QSize() << QSize();
    QTest::newRow("garbage") << QByteArray(100, 'x') << QSize() << QSize();
    // 65 KB that used to cost 64 MB or more and a second to decode.
    QTest::newRow("4096 x 4096 zeros") << zeroPng(4096, 4096) << QSize() << QSize();
    // Both sides are within 4096, but 2049 x 2048 is 4196352 pixels, 2048 more than the limit of
    // 4194304. The next row lies exactly on that limit and is accepted.
    QTest::newRow("area over 2048 x 2048") << zeroPng(2049, 2048) << QSize() << QSize();
    QTest::newRow("2048 x 2048 PNG, decoded scaled")
        << zeroPng(2048, 2048) << QSize(96, 96) << QSize(2048, 2048);
    QTest::newRow("2000 x 1000 JPEG, decoded scaled")
        << picture(2000, 1000, Qt::red, "JPEG") << QSize(96, 48) << QSize(2000, 1000);
}

void tst_AvatarFactory::decodeBounds()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, decoded);
    QFETCH(QSize, declared);
    // Starts with a valid size, so the refused rows also show that the function resets it to an
    // invalid one and does not just leave it alone.
    QSize size(1, 1);
    const QImage image = decodePicture(data, SelfAvatarSide, &size);
    // A null QImage reports 0 x 0, not an invalid size, hence the translation of the refused rows.
    QCOMPARE(image.size(), decoded.isValid() ? decoded : QSize(0, 0));
    QCOMPARE(size, declared);
}

void tst_AvatarFactory::fetchedAndCachedUnderSha1ShownAfterRestart()
{
    QTemporaryDir tmp;
    const QByteArray photo = picture(32, 32);
    const QString hash = sha1(photo);
    {
        Fixture f(tmp.path());
        f.presence(Romeo, hash);
        // value(0) gives a null element when nothing was sent, so the comparison below fails in an
        // orderly way instead of reading past the end.
        const QDomElement req = f.s.sent.value(0);
        // The card belongs to the account, so the bare address is asked even though the hash came
        // from a resource. That is also why the second resource below needs no request of its own.
        QCOMPARE(req.attribute("to"), QString("romeo@example.net"));
        // The same hash again before the answer: no second fetch.
        f.presence("romeo@example.net/car", hash);
        QCOMPARE(f.s.sent.count(), 1);
        QVERIFY(f.answer(photo));
        QVERIFY(f.s.sent.isEmpty());
        QVERIFY(f.changed.contains(Romeo));
        QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(32, 32));
        QFile cachedFile(f.cached() + "/" + hash);
        QVERIFY(cachedFile.open(QIODevice::ReadOnly));
        QCOMPARE(cachedFile.readAll(), photo);
        // The map reaches the disk only by this call. Without it the second fixture would have the
        // picture in the cache but no hash leading to it.
        f.avatars.saveCachedHashes();
    }
    // Next run: the roster item alone brings the picture back, without a fetch.
    QFile::remove(tmp.path() + "/vCards-u/romeo_at_example.net.xml");
    // With the stored vCard deleted, the photo can no longer come from there: only the loaded map
    // together with the cached file can bring it back.
    Fixture f(tmp.path());
    QCOMPARE(f.avatars.vcardPhotoHashes().value("romeo@example.net"), hash);
    emit f.c.rosterItemAdded(RosterItem(Jid("romeo@example.net")));
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(!f.changed.isEmpty());
    QCOMPARE(f.avatars.getAvatar(Jid("romeo@example.net")).size(), QSize(32, 32));
}

void tst_AvatarFactory::cachedPictureShownWithoutFetch()
{
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray photo = picture(20, 20);
    // Written after the fixture is built, since setting the folders is what creates the one this
    // file goes into.
    writeFile(f.cached() + "/" + sha1(photo), photo);
    f.presence(Romeo, sha1(photo));
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(f.changed.contains(Romeo));
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(20, 20));
}

void tst_AvatarFactory::forgedOrOversizePictureNotCached_data()
{
    QTest::addColumn<QByteArray>("announced"); // the picture whose hash is announced
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("shown");
    const QByteArray good = picture(16, 16);
    // The announced hash belongs to the red picture and the blue one is sent. It may be shown, but
    // storing it under the red one's hash would make the wrong picture turn up in every later
    // lookup.
    QTest::newRow("forged: another picture") << good << picture(16, 16, Qt::blue) << true;
    // Here and in the cut-off row the hash does match the bytes, so it is the size and the failed
    // decoding that keep the picture out of the cache.
    const QByteArray big = picture(5000, 10);
    QTest::newRow("over 4096 wide") << big << big << false;
    const QByteArray broken = good.left(good.size() / 2);
    QTest::newRow("cut off") << broken << broken << false;
}

void tst_AvatarFactory::forgedOrOversizePictureNotCached()
{
    QFETCH(QByteArray, announced);
    QFETCH(QByteArray, sent);
    QFETCH(bool, shown);
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    f.presence(Romeo, sha1(announced));
    QVERIFY(f.answer(sent));
    QCOMPARE(!f.avatars.getAvatar(Jid(Romeo)).isNull(), shown);
    // The folder is completely empty because the maps, which lie in it too, are not saved in this
    // test.
    QCOMPARE(QDir(f.cached()).entryList(QDir::Files), QStringList());
}

void tst_AvatarFactory::unsafeHashNeverTouchesDisk_data()
{
    QTest::addColumn<QString>("hash");
    // Taken relative to the cache folder this leads to the file "outside" next to it, where the
    // test puts a picture.
    QTest::newRow("parent folder") << "../outside";
    QTest::newRow("slash") << "Cached Avatars-u/x";
    QTest::newRow("dot-dot") << "..";
    QTest::newRow("dot") << "x.y";
    // Every character is acceptable here, so only the length can be the reason for refusing it.
    QTest::newRow("129 characters") << QString(129, 'a');
}

void tst_AvatarFactory::unsafeHashNeverTouchesDisk()
{
    QFETCH(QString, hash);
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    // A picture where the hash would point if it were used as a name.
    const QByteArray bait = picture(10, 10);
    writeFile(tmp.path() + "/outside", bait);
    writeFile(f.cached() + "/x", bait);
    writeFile(f.cached() + "/x.y", bait);
    writeFile(f.cached() + "/" + QString(129, 'a'), bait);
    const QStringList before = filesUnder(tmp.path());

    f.presence(Romeo, hash);
    QVERIFY(f.answer(picture(12, 12))); // fetched, not looked up
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(12, 12));
    QCOMPARE(filesUnder(tmp.path()).filter("Cached"), before.filter("Cached"));
    // The fetched card is stored by the vCard factory under its own folder, which accounts for the
    // one new file.
    QCOMPARE(filesUnder(tmp.path()).size(), before.size() + 1); // only the vCard file
}

void tst_AvatarFactory::unreadableCacheFileFetchedAgain()
{
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray photo = picture(16, 16);
    const QString path = f.cached() + "/" + sha1(photo);
    writeFile(path, "not a picture");
    f.presence(Romeo, sha1(photo));
    // Checked before the answer is given: the bad file is removed at lookup, not merely
    // overwritten once the new picture arrives.
    QVERIFY(!QFile::exists(path));
    QVERIFY(f.answer(photo));
    QVERIFY(QFile::exists(path));
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(16, 16));
}

void tst_AvatarFactory::plantedCachedPicture_data()
{
    Planted::addRows();
}

// What is planted under a picture's name is not taken for the cached picture:
// it is fetched, and the picture replaces the name, not what a link points at.
void tst_AvatarFactory::plantedCachedPicture()
{
    QFETCH(int, kind);
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray photo = picture(16, 16);
    const QString name = f.cached() + "/" + sha1(photo);
    // What is planted holds a valid picture of another size, so reading it by mistake would show
    // up as 20 x 20. It needs the fixture first, for the folder.
    const Planted planted(
        Planted::Kind(kind), name, tmp.path() + "/outside", picture(20, 20, Qt::blue));
    QVERIFY(planted.planted());
    f.presence(Romeo, sha1(photo));
    QString why;
    // If the planted entry were taken for the cached picture, no request would be waiting, and the
    // text in why says so.
    QVERIFY2(f.answer(photo, &why), qPrintable(why));
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(16, 16));
    QVERIFY(planted.replacedByFile());
    QCOMPARE(contentOf(name), photo);
    QVERIFY(planted.untouched());
}

void tst_AvatarFactory::plantedHashMap_data()
{
    Planted::addRows();
}

// A map file that is not a regular file is not read, and saving replaces the
// name, not what a link points at.
void tst_AvatarFactory::plantedHashMap()
{
    QFETCH(int, kind);
    QTemporaryDir tmp;
    // The folder is made by hand because the map must be in place before the fixture's constructor
    // loads it.
    QVERIFY(QDir().mkdir(tmp.path() + "/Cached Avatars-u"));
    const QString name = tmp.path() + "/Cached Avatars-u/vCard_cached_hashes.map";
    // The contents are a well-formed map, so an empty result below means it was not read, not that
    // it failed to parse.
    const Planted planted(
        Planted::Kind(kind), name, tmp.path() + "/victim", mapFile({ { "evil@h.x", "E1" } }));
    QVERIFY(planted.planted());
    {
        Fixture f(tmp.path());
        QVERIFY(f.avatars.vcardPhotoHashes().isEmpty());
        // The hash enters the map when it is announced. The fetch it starts is left unanswered,
        // which does not matter for saving.
        f.presence("a@h.x/r", "A1");
        f.avatars.saveCachedHashes();
    }
    QVERIFY(planted.replacedByFile());
    QVERIFY(planted.untouched());
    Fixture f(tmp.path());
    QCOMPARE(f.avatars.vcardPhotoHashes(), (QMap<QString, QString> { { "a@h.x", "A1" } }));
}

// Links planted as the per-account folders are not used: the pictures stay in
// memory, and nothing is read from or written to where the links point.
void tst_AvatarFactory::linkAsFolderNotUsed()
{
    QTemporaryDir tmp;
    const QString elsewhere = tmp.path() + "/elsewhere";
    QVERIFY(QDir().mkdir(elsewhere));
    // This is the name Romeo's custom picture would have. If the link were followed, this picture
    // would come first and the avatar would be 20 x 20.
    writeFile(elsewhere + "/romeo_at_example.net", picture(20, 20, Qt::blue));
    QVERIFY(plantLink(elsewhere, tmp.path() + "/Cached Avatars-u"));
    QVERIFY(plantLink(elsewhere, tmp.path() + "/Custom Avatars-u"));
    Fixture f(tmp.path());
    QVERIFY(f.avatars.cachedAvatarsDir().isEmpty());
    QVERIFY(f.avatars.customAvatarsDir().isEmpty());
    const QByteArray photo = picture(16, 16);
    f.presence(Romeo, sha1(photo));
    QVERIFY(f.answer(photo));
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(16, 16));
    f.avatars.saveCachedHashes();
    // Neither the fetched picture nor the two map files may have been written through the links.
    QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList { "romeo_at_example.net" });
}

// Saving the maps (at logout) removes every picture neither map names, a
// link by its name only; what a map names and what is not a picture's name
// stay.
void tst_AvatarFactory::unreferencedPicturesRemovedWithTheMaps()
{
    QTemporaryDir tmp;
    const QByteArray vcardPhoto = picture(10, 10);
    const QByteArray providerPhoto = picture(11, 11);
    const QByteArray offlinePhoto = picture(13, 13);
    const QString outside = tmp.path() + "/outside";
    {
        // An earlier run saw a contact that does not come online in this one.
        Fixture f(tmp.path());
        writeFile(f.cached() + "/" + sha1(offlinePhoto), offlinePhoto);
        // This puts the hash into the saved map. The second fixture loads it from there, and so
        // the picture is still named although the contact sends no presence.
        f.presence("offline@h.x/r", sha1(offlinePhoto));
        f.avatars.saveCachedHashes();
    }
    Fixture f(tmp.path());
    writeFile(f.cached() + "/" + sha1(vcardPhoto), vcardPhoto);
    writeFile(f.cached() + "/" + crcOf(providerPhoto), providerPhoto);
    writeFile(f.cached() + "/" + sha1(picture(12, 12)), picture(12, 12)); // an older picture
    // The name has the form of a CRC and no map holds it, so the link is up for removal like a
    // picture. Its target must survive.
    const Planted link(Planted::Link, f.cached() + "/DEADBEEF", outside, "precious");
    QVERIFY(link.planted());
    writeFile(f.cached() + "/notes.txt", "not a picture's name");
    f.presence(Romeo, sha1(vcardPhoto));
    // A null vCard hash with a provider hash, so this picture is named by the provider's map alone
    // and shows that both maps are consulted.
    f.presence("juliet@example.org/r", QString(), crcOf(providerPhoto));
    QVERIFY(f.s.sent.isEmpty()); // all cached
    f.avatars.saveCachedHashes();
    QStringList want { sha1(vcardPhoto), crcOf(providerPhoto), sha1(offlinePhoto), "notes.txt",
        AvatarFactory::ToviPhotoHashesFile, AvatarFactory::VCardHashesFile };
    want.sort();
    // QDir::System is included so that a link left behind without a target would be listed too.
    // The listing is ordered by name, hence the sort of the expected names.
    QCOMPARE(QDir(f.cached())
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden,
                     QDir::Name),
        want);
    QVERIFY(link.untouched());
}

void tst_AvatarFactory::oneFetchPerContact_data()
{
    QTest::addColumn<QString>("end"); // how the first fetch ends
    QTest::newRow("answer older than the last hash: one more fetch") << "older";
    QTest::newRow("answer is the last picture: no more fetch") << "latest";
    QTest::newRow("disconnect: nothing asked until the next login") << "disconnect";
}

// A contact has one vCard fetch out at a time: hashes announced meanwhile
// wait, the last one wins, and a presence without the element in between
// (which drops the avatar) does not start another.
void tst_AvatarFactory::oneFetchPerContact()
{
    QFETCH(QString, end);
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray first = picture(10, 10);
    const QByteArray latest = picture(12, 12, Qt::blue);
    f.presence(Romeo, sha1(first));
    QCOMPARE(f.s.sent.count(), 1);
    // Taken off the list at once, so a count of zero further down means that nothing new was sent
    // while this request is open.
    const QDomElement req = f.s.takeSent();
    // These come from another resource and still have to wait: the limit is per bare address. Only
    // the last hash is remembered, so fifty announcements do not become fifty fetches.
    for (int i = 0; i < 50; ++i)
        f.presence("romeo@example.net/car", QString("h%1").arg(i));
    f.presence(Romeo, QString());
    f.presence(Romeo, sha1(latest));
    QCOMPARE(f.s.sent.count(), 0);
    if (end == "disconnect") {
        // A request made now would never be answered and would hold up the
        // contact's fetches in the next login.
        f.c.close();
        QCoreApplication::processEvents(); // the fetch fails
        f.s.attach(&f.c, Jid(Own));
        f.c.start("example.com", "juliet", "pw", "balcony");
        f.s.sent.clear();
        // The same hash as before the disconnect. The failed fetch must not leave it marked as
        // being asked for, or the contact would stay without a picture.
        f.presence(Romeo, sha1(latest));
        QCOMPARE(f.s.sent.count(), 1);
        QVERIFY(f.answer(latest));
    } else {
        // Built by hand because the request was already taken off the list, where answer() would
        // look for it.
        QVERIFY(f.s.inject(cardAnswer(
            req.attribute("to"), req.attribute("id"), end == "latest" ? latest : first)));
        if (end == "older") {
            QCOMPARE(f.s.sent.count(), 1);
            QVERIFY(f.answer(latest));
            // The older picture still matches the hash its fetch was made for, so it is cached
            // under that hash even though a newer one has been announced.
            QVERIFY(QFile::exists(f.cached() + "/" + sha1(first)));
        }
    }
    QCOMPARE(f.s.sent.count(), 0);
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(12, 12));
    QCOMPARE(contentOf(f.cached() + "/" + sha1(latest)), latest);
}

void tst_AvatarFactory::presenceWithoutHashDropsAvatar()
{
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray photo = picture(20, 20);
    writeFile(f.cached() + "/" + sha1(photo), photo);
    f.presence(Romeo, sha1(photo));
    QVERIFY(!f.avatars.getAvatar(Jid(Romeo)).isNull());
    // Forgets the changes of the first presence, so the entry checked below can only come from the
    // one without a hash.
    f.changed.clear();
    f.presence(Romeo, QString());
    QCOMPARE(f.changed.value(0), QString(Romeo));
    QVERIFY(!f.avatars.vcardPhotoHashes().contains("romeo@example.net"));
    QVERIFY(f.avatars.getAvatar(Jid(Romeo)).isNull());
    // Dropping the avatar does not delete its file. Unnamed pictures go when the maps are saved,
    // and until then the same hash can be shown again without a fetch.
    QVERIFY(QFile::exists(f.cached() + "/" + sha1(photo)));
}

void tst_AvatarFactory::customPictureFirst()
{
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    VCard card;
    card.setPhoto(picture(20, 20, Qt::red));
    f.vcards.storeVCard(Jid(Romeo), card);
    // The file name is the bare address with "@" written as "_at_".
    const QString custom = f.custom() + "/romeo_at_example.net";
    writeFile(custom, picture(20, 20, Qt::blue));
    QCOMPARE(QColor(f.avatars.getAvatar(Jid(Romeo)).pixel(5, 5)), QColor(Qt::blue));
    QVERIFY(f.avatars.hasCustomAvatar(Jid(Romeo)));
    QFile::remove(custom);
    // The custom file is looked for at each call, so removing it brings back the vCard photo
    // without any signal or reload.
    QCOMPARE(QColor(f.avatars.getAvatar(Jid(Romeo)).pixel(5, 5)), QColor(Qt::red));
}

void tst_AvatarFactory::providerPhoto()
{
    QTemporaryDir tmp;
    Fixture f(tmp.path());
    const QByteArray photo = picture(24, 24, Qt::blue);
    const QString crc = crcOf(photo);
    // The status has no vCard hash, so the provider's hash is the only source and no vCard request
    // mixes with the ones counted here.
    auto announce = [&](const QString &hash) {
        Status st(QString(), QString(), 0, true);
        st.setToviPhotoHash(hash);
        emit f.c.resourceAvailable(Jid(Romeo), Resource("orchard", st));
    };
    auto reply = [&](const QString &from, const QString &id, const QByteArray &data) {
        return f.s.inject("<iq type='result' from='" + from + "' id='" + id
            + "'><query xmlns='tovi:photo'><binary>"
            + wrapBase64Lines(QString::fromLatin1(data.toBase64())) + "</binary></query></iq>");
    };

    announce(crc);
    QDomElement req = f.s.takeSent();
    // Unlike a vCard, this photo is asked of the resource that announced it.
    QCOMPARE(req.attribute("to"), QString(Romeo));
    QVERIFY(xmlcompare::toText(req).contains("tovi:photo"));
    // Only the asked resource's answer counts.
    QVERIFY(reply("romeo@example.net/car", req.attribute("id"), photo));
    QVERIFY(f.avatars.getAvatar(Jid(Romeo)).isNull());
    // The same id as in the ignored answer: that one must have left the request open, or this one
    // would no longer be accepted.
    QVERIFY(reply(Romeo, req.attribute("id"), photo));
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(24, 24));
    QVERIFY(QFile::exists(f.cached() + "/" + crc));

    // A picture that does not match the announced CRC is shown, not cached.
    // Hashes announced while it is asked for wait, and the last is asked next.
    announce("0BADF00D");
    req = f.s.takeSent();
    announce("0BADF00E");
    announce("0BADF00F");
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(reply(Romeo, req.attribute("id"), picture(8, 8)));
    // This is the request for "0BADF00F"; "0BADF00E" was overtaken while waiting and is skipped.
    // Its picture does not match either, and yet nothing is asked again, so a wrong picture cannot
    // cause an endless series of requests.
    req = f.s.takeSent();
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(reply(Romeo, req.attribute("id"), picture(8, 8)));
    QVERIFY(f.s.sent.isEmpty());
    QCOMPARE(f.avatars.getAvatar(Jid(Romeo)).size(), QSize(8, 8));
    QVERIFY(!QFile::exists(f.cached() + "/0BADF00D"));
    QVERIFY(!QFile::exists(f.cached() + "/0BADF00F"));
}

void tst_AvatarFactory::hashMapFormat()
{
    QTemporaryDir tmp;
    {
        Fixture f(tmp.path());
        // Announced in mixed order, so the order in the file can only come from the writer:
        // descending by key, c, b, a.
        f.presence("b@h.x/r", "B1");
        f.presence("a@h.x/r", "A1");
        f.presence("c@h.x/r", "C1");
        f.avatars.saveCachedHashes();
    }
    QFile file(tmp.path() + "/Cached Avatars-u/vCard_cached_hashes.map");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray expected;
    {
        QDataStream out(&expected, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << qint32(3) << QString("c@h.x") << QString("C1") << QString("b@h.x") << QString("B1")
            << QString("a@h.x") << QString("A1");
    }
    QCOMPARE(file.readAll(), expected);
    QVERIFY(expected.startsWith(QByteArray("\0\0\0\3\0\0\0\012\0c", 10)));

    Fixture f(tmp.path());
    const QMap<QString, QString> want { { "a@h.x", "A1" }, { "b@h.x", "B1" }, { "c@h.x", "C1" } };
    QCOMPARE(f.avatars.vcardPhotoHashes(), want);
    QVERIFY(f.avatars.toviPhotoHashes().isEmpty());
}

void tst_AvatarFactory::hashMapTruncatedOrMissing()
{
    QTemporaryDir tmp;
    {
        Fixture f(tmp.path());
        f.presence("b@h.x/r", "B1");
        f.presence("a@h.x/r", "A1");
        f.avatars.saveCachedHashes();
    }
    const QString path = tmp.path() + "/Cached Avatars-u/vCard_cached_hashes.map";
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray whole = file.readAll();
    file.close();

    Fixture f(tmp.path());
    QCOMPARE(f.avatars.vcardPhotoHashes().size(), 2);
    // A missing file leaves the map as it was; a truncated one empties it.
    QFile::remove(path);
    f.avatars.loadCachedHashes();
    QCOMPARE(f.avatars.vcardPhotoHashes().size(), 2);
    // Three bytes short, so only the last string is incomplete. The entry read before it is not
    // kept either: the result is an empty map, not half of one.
    writeFile(path, whole.left(whole.size() - 3));
    f.avatars.loadCachedHashes();
    QVERIFY(f.avatars.vcardPhotoHashes().isEmpty());
    // A length larger than the file is refused before anything is allocated.
    QByteArray huge = whole;
    // Offset 4 is the length of the first key, right after the count. The new value is 2147483646,
    // an even number and so a possible length for two-byte characters, but far more than the file
    // holds.
    huge.replace(4, 4, QByteArray("\x7f\xff\xff\xfe", 4));
    writeFile(path, huge);
    f.avatars.loadCachedHashes();
    QVERIFY(f.avatars.vcardPhotoHashes().isEmpty());
}

void tst_AvatarFactory::ownAvatar()
{
    Fixture f { QString() };
    QList<QByteArray> selfChanged;
    int hashSignals = 0;
    QObject::connect(&f.avatars, &AvatarFactory::selfAvatarChanged, &f.avatars,
        [&](const QByteArray &d) { selfChanged += d; });
    QObject::connect(&f.avatars, &AvatarFactory::selfAvatarHashValuesChanged, &f.avatars,
        [&] { ++hashSignals; });

    // Before the own card is known: it is fetched, and the picture waits.
    f.avatars.setSelfAvatar(picture(200, 100));
    const QDomElement fetch = f.s.takeSent();
    QCOMPARE(fetch.attribute("type"), QString("get"));
    // Publishing has to wait for the fetched card, since sending a new one straight away would
    // lose its other fields, such as the name checked below.
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(f.s.inject("<iq type='result' id='" + fetch.attribute("id")
        + "'><vCard xmlns='vcard-temp'><FN>Juliet</FN></vCard></iq>"));
    // The fetched card goes out again with the scaled picture.
    const QDomElement publish = f.s.takeSent();
    QCOMPARE(publish.attribute("type"), QString("set"));
    VCard published;
    QVERIFY(published.fromXml(publish.firstChildElement("vCard")));
    QCOMPARE(published.fullName(), QString("Juliet"));
    QCOMPARE(QImage::fromData(published.photo()).size(), QSize(96, 48));
    // The hash is not taken over until the server has confirmed the card. Before that, others
    // could be told of a picture they cannot fetch yet.
    QVERIFY(f.avatars.selfVCardAvatarHash().isEmpty());
    QVERIFY(f.s.inject("<iq type='result' id='" + publish.attribute("id") + "'/>"));
    QCOMPARE(f.avatars.selfVCardAvatarHash(), sha1(published.photo()));
    // The signal carries the scaled PNG that was published, not the 200 x 100 picture passed in,
    // so its bytes agree with the hash.
    QCOMPARE(selfChanged, QList<QByteArray> { published.photo() });
    QCOMPARE(hashSignals, 1);

    // Another own resource announcing another hash: the own card is fetched again.
    f.presence("juliet@example.com/phone", "0123");
    // Same bare address as the own account but another resource: a differing hash there means that
    // the card may have been changed elsewhere.
    QCOMPARE(f.s.takeSent().attribute("type"), QString("get"));

    // Empty data: the hash goes, nothing is published.
    f.avatars.setSelfAvatar(QByteArray());
    // Clearing takes effect at once, without waiting for the server, and counts as the second
    // change of the hash.
    QVERIFY(f.avatars.selfVCardAvatarHash().isEmpty());
    QCOMPARE(hashSignals, 2);
    QVERIFY(f.s.sent.isEmpty());
}

// Runs with a QCoreApplication and needs no display, so the pictures are handled as QImage and not
// as QPixmap, which requires a GUI application.
QTEST_GUILESS_MAIN(tst_AvatarFactory)
#include "tst_avatarfactory.moc"
