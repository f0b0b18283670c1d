// UnZip over minizip. The pack is opened by us (a regular file only, never
// blocking on a FIFO) and handed to minizip through its file functions. The
// listing keeps each acceptable member's position, so a lookup costs no walk
// of the central directory; names that could leave the pack are not listed and
// cannot be read. Bytes are counted as they are inflated: minizip trusts the
// sizes in the headers, and those are the pack's to forge.
#include "iconsetzip.h"

#include <QFile>
#include <QHash>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

using namespace IconsetLimits;

namespace {

constexpr int ChunkBytes = 16384;

QByteArray asciiLower(QByteArray name)
{
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return name;
}

// minizip's "file name" is ours to choose: the FILE already opened.
voidpf ZCALLBACK openOpened(voidpf, const void *file, int)
{
    return const_cast<void *>(file);
}

FILE *openRegularFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return nullptr;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f)
        ::close(fd);
    return f;
}

} // namespace

bool isSafeMemberName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('/'))
        && !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0)) && name.toUtf8().size() <= MaxNameBytes;
}

struct UnZip::UnZipPrivate
{
    QString name;
    unzFile zf = nullptr;
    QStringList list;
    QHash<QByteArray, unz64_file_pos> index; // lower-cased name to position
    qint64 inflated = 0;
};

UnZip::UnZip(const QString &name)
    : d(std::make_unique<UnZipPrivate>())
{
    d->name = name;
}

UnZip::~UnZip()
{
    close();
}

QString UnZip::name() const
{
    return d->name;
}

QStringList UnZip::list() const
{
    return d->list;
}

bool UnZip::open()
{
    close();
    FILE *file = openRegularFile(d->name);
    if (!file)
        return false;
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = openOpened;
    // On failure minizip closes what it was given.
    d->zf = unzOpen2_64(file, &funcs);
    if (!d->zf)
        return false;

    unz_global_info64 info;
    if (unzGetGlobalInfo64(d->zf, &info) != UNZ_OK || info.number_entry > ZPOS64_T(MaxEntries)) {
        close();
        return false;
    }
    int err = unzGoToFirstFile(d->zf);
    int seen = 0;
    while (err == UNZ_OK) {
        if (++seen > MaxEntries)
            break;
        unz_file_info64 fi;
        char buf[MaxNameBytes + 1];
        err = unzGetCurrentFileInfo64(d->zf, &fi, buf, sizeof buf, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK)
            break;
        // Longer names do not fit the buffer; a NUL inside would cut them.
        if (fi.size_filename <= uLong(MaxNameBytes)) {
            const QByteArray raw(buf, int(fi.size_filename));
            const QString name = QString::fromUtf8(raw);
            unz64_file_pos pos;
            if (!raw.contains('\0') && isSafeMemberName(name)
                && unzGetFilePos64(d->zf, &pos) == UNZ_OK) {
                d->list += name;
                const QByteArray key = asciiLower(raw);
                if (!d->index.contains(key))
                    d->index.insert(key, pos);
            }
        }
        err = unzGoToNextFile(d->zf);
    }
    if (err != UNZ_END_OF_LIST_OF_FILE) {
        close();
        return false;
    }
    return true;
}

void UnZip::close()
{
    if (d->zf)
        unzClose(d->zf);
    d->zf = nullptr;
    d->list.clear();
    d->index.clear();
    d->inflated = 0;
}

bool UnZip::readFile(const QString &member, QByteArray *out, int maxSize)
{
    if (!d->zf || !isSafeMemberName(member))
        return false;
    const auto it = d->index.constFind(asciiLower(member.toUtf8()));
    if (it == d->index.constEnd())
        return false;
    unz64_file_pos pos = it.value();
    unz_file_info64 fi;
    if (unzGoToFilePos64(d->zf, &pos) != UNZ_OK
        || unzGetCurrentFileInfo64(d->zf, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
        || (fi.flag & 1) // encrypted: without the password only noise comes out
        || unzOpenCurrentFile(d->zf) != UNZ_OK)
        return false;

    QByteArray data;
    bool ok = true;
    char chunk[ChunkBytes];
    for (;;) {
        const int n = unzReadCurrentFile(d->zf, chunk, sizeof chunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        d->inflated += n;
        if (d->inflated > MaxTotalBytes) {
            ok = false;
            break;
        }
        data.append(chunk, n);
        if (maxSize > 0 && data.size() >= maxSize) {
            data.truncate(maxSize);
            break;
        }
        if (data.size() > MaxFileBytes) {
            ok = false;
            break;
        }
    }
    // A checksum that fails shows here, once the whole member was read.
    const int closed = unzCloseCurrentFile(d->zf);
    if (!ok || closed != UNZ_OK)
        return false;
    *out = data;
    return true;
}
