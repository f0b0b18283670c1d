// CacheFile: the one way the services read and write files in the caches
// folder. Anyone who can write that folder can plant a FIFO, a device or a
// link there, so a read opens only a regular file, never blocks and bounds its
// size, and a write replaces the name itself and never follows a link.
#ifndef CACHEFILE_H
#define CACHEFILE_H

#include <QByteArray>
#include <QString>

namespace CacheFile {

enum ReadResult {
    Read, // the whole file is in the output
    Missing, // no such name (the first run, or a file removed meanwhile)
    Refused // not a regular file, larger than the bound, or unreadable
};

// Reads the file at path into *out when it is a regular file (not a link) of at
// most maxBytes. The output is untouched unless the result is Read.
ReadResult read(const QString &path, qint64 maxBytes, QByteArray *out);

// Writes data to a new file in the same folder and renames it over path, so a
// crash or a full disk leaves the previous file, and a link at path is
// replaced rather than written through. The file is readable by its owner only.
bool write(const QString &path, const QByteArray &data);

// Removes the name (a link is removed, not what it points at).
bool remove(const QString &path);

// Makes sure path is a folder of its own: creates it when missing, refuses a
// link or anything that is not a folder.
bool ensureFolder(const QString &path);

// A caches subfolder made ready for use: its parents (the caches folder the
// interface named) are made as needed, the folder itself as ensureFolder does.
// Gives dir when it is usable, else an empty string.
QString usableFolder(const QString &dir);

// True when path names a regular file that is not a link.
bool isRegularFile(const QString &path);

} // namespace CacheFile

#endif
