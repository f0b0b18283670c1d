// POSIX calls rather than QFile: QFile opens a FIFO blocking, follows links,
// and QSaveFile writes through a link to its target.
#include "cachefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CacheFile {

namespace {

QByteArray nativeName(const QString &path)
{
    return QFile::encodeName(path);
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

ReadResult read(const QString &path, qint64 maxBytes, QByteArray *out)
{
    const QByteArray name = nativeName(path);
    if (name.isEmpty())
        return Missing;
    maxBytes = qBound<qint64>(0, maxBytes, INT_MAX / 2);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT ? Missing : Refused;
    // Checked before the open: opening a device can have effects of its own.
    if (!S_ISREG(st.st_mode) || st.st_size > maxBytes)
        return Refused;
    const int fd
        = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? Missing : Refused;
    // The name may have been swapped between the two looks.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        return Refused;
    }
    QByteArray data(int(st.st_size), Qt::Uninitialized);
    qint64 have = 0;
    bool ok = true;
    for (;;) {
        if (have == data.size()) {
            // The file may have grown since fstat: read one byte past the
            // bound to tell.
            if (have >= maxBytes + 1)
                break;
            data.resize(int(qMin<qint64>(maxBytes + 1, qMax<qint64>(have * 2, 4096))));
        }
        const ssize_t n = ::read(fd, data.data() + have, size_t(data.size() - have));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        have += n;
    }
    ::close(fd);
    if (!ok || have > maxBytes)
        return Refused;
    data.resize(int(have));
    *out = data;
    return Read;
}

bool write(const QString &path, const QByteArray &data)
{
    const QByteArray name = nativeName(path);
    if (name.isEmpty())
        return false;
    const QFileInfo info(path);
    QByteArray tmp = nativeName(info.path() + QLatin1String("/.") + info.fileName())
        + QByteArrayLiteral(".XXXXXX");
    // mkstemp creates the name exclusively (O_EXCL), so nothing planted there
    // is opened.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data.constData(), data.size());
    ok = (::close(fd) == 0) && ok;
    // rename() replaces the name itself: a link there goes, its target stays.
    ok = ok && ::rename(tmp.constData(), name.constData()) == 0;
    if (!ok)
        ::unlink(tmp.constData());
    return ok;
}

bool remove(const QString &path)
{
    const QByteArray name = nativeName(path);
    return !name.isEmpty() && ::unlink(name.constData()) == 0;
}

bool ensureFolder(const QString &path)
{
    const QByteArray name = nativeName(path);
    if (name.isEmpty())
        return false;
    struct stat st;
    if (::lstat(name.constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (errno != ENOENT)
        return false;
    if (::mkdir(name.constData(), 0700) == 0)
        return true;
    // Made meanwhile by someone else: take it only if it is a plain folder.
    return errno == EEXIST && ::lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString usableFolder(const QString &dir)
{
    if (dir.isEmpty())
        return QString();
    QDir().mkpath(QFileInfo(dir).path());
    return ensureFolder(dir) ? dir : QString();
}

bool isRegularFile(const QString &path)
{
    const QByteArray name = nativeName(path);
    struct stat st;
    return !name.isEmpty() && ::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace CacheFile
