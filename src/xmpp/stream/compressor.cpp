// Output grows in 1024-byte steps and each block goes to the device in one
// write, so one plain write makes one compressed block that the peer can
// decode at once (every block ends with a sync flush). What one block inflates
// to is bounded: a few kilobytes of zeros from a peer would otherwise become
// gigabytes (and overflow a 32-bit count).
#include "compressor.h"

#include <QIODevice>
#include <QPointer>

#include <limits>
#include <zlib.h>

namespace {
const int ChunkSize = 1024;

QString zmsg(const z_stream &zs)
{
    return QString::fromLatin1(zs.msg ? zs.msg : "");
}

// What a QByteArray can hold, with room for one more step.
const qint64 ArrayLimit = std::numeric_limits<int>::max() - 2 * ChunkSize;

// Runs fn (deflate or inflate) with the given flush mode until zlib leaves
// output space free. Returns the last result or Z_STREAM_ERROR; when the
// output would pass limit bytes, stops with *overLimit set.
template <typename Fn>
int runLoop(
    z_stream &zs, QByteArray &out, qint64 &pos, int flush, Fn fn, qint64 limit, bool *overLimit)
{
    int result;
    do {
        if (pos + ChunkSize > limit) {
            *overLimit = true;
            return Z_BUF_ERROR;
        }
        out.resize(int(pos + ChunkSize));
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + pos);
        zs.avail_out = ChunkSize;
        result = fn(&zs, flush);
        if (result == Z_STREAM_ERROR)
            return result;
        pos += ChunkSize;
    } while (zs.avail_out == 0);
    pos -= qint64(zs.avail_out);
    return result;
}
} // namespace

class Compressor::Private
{
public:
    QPointer<QIODevice> device;
    z_stream zs {};
    bool flushed = false;
};

Compressor::Compressor(QIODevice *device, int compression)
    : d(new Private)
{
    d->device = device;
    deflateInit(&d->zs, compression);
    connect(device, &QIODevice::aboutToClose, this, &Compressor::flush);
}

Compressor::~Compressor()
{
    flush();
}

int Compressor::write(const QByteArray &input)
{
    return writeBlock(input, false);
}

void Compressor::flush()
{
    if (d->flushed)
        return;
    writeBlock(QByteArray(), true);
    const int r = deflateEnd(&d->zs);
    if (r != Z_OK)
        qWarning("compressor: deflateEnd failed (%d)", r);
    d->flushed = true;
}

int Compressor::writeBlock(const QByteArray &input, bool finish)
{
    if (d->flushed)
        return Z_STREAM_ERROR;
    d->zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    d->zs.avail_in = uInt(input.size());

    QByteArray out;
    qint64 pos = 0;
    bool over = false;
    int r = runLoop(d->zs, out, pos, finish ? Z_FINISH : Z_NO_FLUSH, deflate, ArrayLimit, &over);
    if (r == Z_STREAM_ERROR || over) {
        qWarning("compressor: Error ('%s')", qPrintable(zmsg(d->zs)));
        return Z_STREAM_ERROR;
    }
    if (d->zs.avail_in != 0)
        qWarning("Compressor: avail_in != 0");
    if (!finish) {
        r = runLoop(d->zs, out, pos, Z_SYNC_FLUSH, deflate, ArrayLimit, &over);
        if (r == Z_STREAM_ERROR || over) {
            qWarning("compressor: Error ('%s')", qPrintable(zmsg(d->zs)));
            return Z_STREAM_ERROR;
        }
    }
    out.resize(int(pos));
    if (d->device)
        d->device->write(out);
    return 0;
}

class Decompressor::Private
{
public:
    QPointer<QIODevice> device;
    z_stream zs {};
    bool flushed = false;
    bool ended = false; // the peer finished its zlib stream
    int failure = 0;
};

Decompressor::Decompressor(QIODevice *device)
    : d(new Private)
{
    d->device = device;
    inflateInit(&d->zs);
    connect(device, &QIODevice::aboutToClose, this, &Decompressor::flush);
}

Decompressor::~Decompressor()
{
    flush();
}

int Decompressor::write(const QByteArray &input)
{
    return writeBlock(input, false);
}

void Decompressor::flush()
{
    if (d->flushed)
        return;
    if (!d->failure && !d->ended)
        writeBlock(QByteArray(), true);
    const int r = inflateEnd(&d->zs);
    if (r != Z_OK)
        qWarning("compressor: inflateEnd failed (%d)", r);
    d->flushed = true;
}

int Decompressor::writeBlock(const QByteArray &input, bool finish)
{
    if (d->flushed)
        return Z_STREAM_ERROR;
    if (d->failure)
        return d->failure;
    if (d->ended) {
        if (input.isEmpty())
            return 0;
        qWarning("compressor: Error ('data after the end of the stream')");
        d->failure = Z_DATA_ERROR;
        return d->failure;
    }
    d->zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    d->zs.avail_in = uInt(input.size());

    // Corrupt data, a dictionary request, lack of memory and a block that
    // inflates past the limit end the stream: passing on what came before
    // would hide a broken or hostile peer.
    QByteArray out;
    qint64 pos = 0;
    bool over = false;
    auto failed = [this, &over](int r) {
        if (over) {
            qWarning("compressor: Error ('a block inflates to more than %lld bytes')",
                static_cast<long long>(MaxOutput));
            d->failure = r;
            return true;
        }
        if (r == Z_STREAM_ERROR || r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_MEM_ERROR) {
            qWarning("compressor: Error ('%s')", qPrintable(zmsg(d->zs)));
            d->failure = r;
            return true;
        }
        return false;
    };

    int r = runLoop(d->zs, out, pos, finish ? Z_FINISH : Z_NO_FLUSH, inflate, MaxOutput, &over);
    if (failed(r))
        return r;
    if (r != Z_STREAM_END && !finish) {
        r = runLoop(d->zs, out, pos, Z_SYNC_FLUSH, inflate, MaxOutput, &over);
        if (failed(r))
            return r;
    }
    if (r == Z_STREAM_END) {
        d->ended = true;
        if (d->zs.avail_in != 0) {
            qWarning("compressor: Error ('data after the end of the stream')");
            d->failure = Z_DATA_ERROR;
            return d->failure;
        }
    }
    out.resize(int(pos));
    if (d->device)
        d->device->write(out);
    return 0;
}
