// Compressor and Decompressor: zlib deflate and inflate (zlib format, sync
// flush after every block) writing their output into a device. They travel
// together, so they share this pair of files.
#ifndef COMPRESSOR_H
#define COMPRESSOR_H

#include <QByteArray>
#include <QObject>
#include <memory>

class QIODevice;

class Compressor : public QObject
{
    Q_OBJECT
public:
    Compressor(QIODevice *device, int compression = -1);
    ~Compressor() override;

    int write(const QByteArray &input);

public slots:
    void flush();

private:
    int writeBlock(const QByteArray &input, bool finish);

    class Private;
    std::unique_ptr<Private> d;
};

class Decompressor : public QObject
{
    Q_OBJECT
public:
    // What one write() may inflate to: the size of the largest element the
    // stream parser takes.
    static constexpr qint64 MaxOutput = 16 * 1024 * 1024;

    explicit Decompressor(QIODevice *device);
    ~Decompressor() override;

    // 0 on success; a zlib error code when the input is corrupt, asks for a
    // preset dictionary, runs out of memory, or follows the end of the stream,
    // and Z_BUF_ERROR when it inflates to more than MaxOutput bytes. After a
    // failure every later block fails too: the stream cannot resync.
    int write(const QByteArray &input);

public slots:
    void flush();

private:
    int writeBlock(const QByteArray &input, bool finish);

    class Private;
    std::unique_ptr<Private> d;
};

#endif
