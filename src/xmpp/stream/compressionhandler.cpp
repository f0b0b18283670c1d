// The signal kind is chosen when a call is made, and the signal comes from a
// zero-delay timer, so the layer above never re-enters from inside write().
#include "compressionhandler.h"

#include "compressor.h"

#include <QBuffer>
#include <QTimer>

#include <zlib.h>

class CompressionHandler::Private
{
public:
    QBuffer outgoing;
    QBuffer incoming;
    std::unique_ptr<Compressor> compressor;
    std::unique_ptr<Decompressor> decompressor;
    int errorCode = 0;
    int plain = 0; // plain bytes compressed since the last readOutgoing()

    ~Private()
    {
        // The zlib streams end into buffers that are still alive.
        compressor.reset();
        decompressor.reset();
    }
};

CompressionHandler::CompressionHandler()
    : d(new Private)
{
    d->outgoing.open(QIODevice::ReadWrite);
    d->incoming.open(QIODevice::ReadWrite);
    d->compressor.reset(new Compressor(&d->outgoing, -1));
    d->decompressor.reset(new Decompressor(&d->incoming));
}

CompressionHandler::~CompressionHandler() = default;

void CompressionHandler::write(const QByteArray &a)
{
    d->errorCode = d->compressor->write(a);
    if (d->errorCode == 0) {
        d->plain += a.size();
        QTimer::singleShot(0, this, &CompressionHandler::readyReadOutgoing);
    } else {
        QTimer::singleShot(0, this, &CompressionHandler::error);
    }
}

void CompressionHandler::writeIncoming(const QByteArray &a)
{
    d->errorCode = d->decompressor->write(a);
    // Blocks that arrive before the layer above reads add up: the same bound
    // holds for all of them together.
    if (d->errorCode == 0 && d->incoming.size() > Decompressor::MaxOutput) {
        qWarning("compressor: Error ('unread output past %lld bytes')",
            static_cast<long long>(Decompressor::MaxOutput));
        d->errorCode = Z_BUF_ERROR;
    }
    if (d->errorCode == 0)
        QTimer::singleShot(0, this, &CompressionHandler::readyRead);
    else
        QTimer::singleShot(0, this, &CompressionHandler::error);
}

QByteArray CompressionHandler::readOutgoing(int *plainBytes)
{
    const QByteArray b = d->outgoing.buffer();
    d->outgoing.buffer().clear();
    d->outgoing.seek(0);
    if (plainBytes)
        *plainBytes = d->plain;
    d->plain = 0;
    return b;
}

QByteArray CompressionHandler::read()
{
    const QByteArray b = d->incoming.buffer();
    d->incoming.buffer().clear();
    d->incoming.seek(0);
    return b;
}

int CompressionHandler::errorCode() const
{
    return d->errorCode;
}
