// UnZip: read access to the members of a zip pack (an icon set's "jisp" or
// "zip" file), and the bounds every icon-set reader keeps, from a pack or from
// a folder. minizip's include folder holds unzip.h, zip.h and crypt.h, which
// shadow names of ours and of the system, so only iconsetzip.cpp includes
// minizip, by its folder's name.
#ifndef ICONSETZIP_H
#define ICONSETZIP_H

#include <QByteArray>
#include <QStringList>
#include <memory>

namespace IconsetLimits {
// Members one pack may list; a pack with more is not opened.
constexpr int MaxEntries = 4096;
// A member name: it must fit the listing's 256-byte buffer with its NUL.
constexpr int MaxNameBytes = 255;
// One member as it is inflated, or one file of a folder set.
constexpr int MaxFileBytes = 8 * 1024 * 1024;
// Everything one open pack inflates, or one folder set's load reads.
constexpr qint64 MaxTotalBytes = 64 * 1024 * 1024;
// Icons one set loads.
constexpr int MaxIcons = 2048;
} // namespace IconsetLimits

// Whether a name may name a member of a pack or a file below a set's folder:
// relative, without "..", backslash or NUL, and within MaxNameBytes as UTF-8.
bool isSafeMemberName(const QString &name);

class UnZip
{
public:
    explicit UnZip(const QString &name = QString());
    ~UnZip();
    UnZip(const UnZip &) = delete;
    UnZip &operator=(const UnZip &) = delete;

    QString name() const;

    bool open();
    void close();
    // The whole member, or its first maxSize bytes when maxSize is positive.
    // Names are compared without regard to the case of ASCII letters. A member
    // over the bounds, encrypted, or whose checksum fails is a failed read;
    // only a read that succeeds sets *out.
    bool readFile(const QString &member, QByteArray *out, int maxSize = 0);
    QStringList list() const;

private:
    struct UnZipPrivate;
    std::unique_ptr<UnZipPrivate> d;
};

#endif
