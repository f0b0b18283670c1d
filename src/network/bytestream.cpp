// The base keeps a read and a write buffer that subclasses may use. Its write()
// only kicks tryWrite() when nothing was pending, so a subclass draining its
// buffer is not re-entered for every append.
#include "bytestream.h"

class ByteStream::Private
{
public:
    QByteArray readBuf;
    QByteArray writeBuf;
};

ByteStream::ByteStream(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
}

ByteStream::~ByteStream() = default;

bool ByteStream::isOpen() const
{
    return false;
}

void ByteStream::close() { }

void ByteStream::write(const QByteArray &data)
{
    if (!isOpen())
        return;
    const bool wasIdle = bytesToWrite() == 0;
    appendWrite(data);
    if (wasIdle)
        tryWrite();
}

void ByteStream::write(const char *data, int size)
{
    write(data ? QByteArray(data, size) : QByteArray());
}

QByteArray ByteStream::read(int bytes)
{
    return takeRead(bytes);
}

int ByteStream::bytesAvailable() const
{
    return d->readBuf.size();
}

int ByteStream::bytesToWrite() const
{
    return d->writeBuf.size();
}

int ByteStream::tryWrite()
{
    return -1;
}

void ByteStream::clearReadBuffer()
{
    d->readBuf.clear();
}

void ByteStream::clearWriteBuffer()
{
    d->writeBuf.clear();
}

void ByteStream::appendRead(const QByteArray &block)
{
    appendArray(&d->readBuf, block);
}

void ByteStream::appendWrite(const QByteArray &block)
{
    appendArray(&d->writeBuf, block);
}

QByteArray ByteStream::takeRead(int size, bool del)
{
    return takeArray(&d->readBuf, size, del);
}

QByteArray ByteStream::takeWrite(int size, bool del)
{
    return takeArray(&d->writeBuf, size, del);
}

QByteArray &ByteStream::readBuf()
{
    return d->readBuf;
}

QByteArray &ByteStream::writeBuf()
{
    return d->writeBuf;
}

void ByteStream::appendArray(QByteArray *a, const QByteArray &b)
{
    a->append(b);
}

// A size of 0 or below means "all": a negative size must never reach mid()/remove().
QByteArray ByteStream::takeArray(QByteArray *from, int size, bool del)
{
    QByteArray a;
    if (size <= 0 || size >= from->size()) {
        a = *from;
        if (del)
            from->clear();
    } else {
        a = from->left(size);
        if (del)
            from->remove(0, size);
    }
    return a;
}
