// ByteStream: the one ordered, bidirectional byte-stream interface of the
// network stack. Transports and layered streams implement it; users see only
// this interface and its signals.
#ifndef BYTESTREAM_H
#define BYTESTREAM_H

#include <QByteArray>
#include <QObject>
#include <memory>

class ByteStream : public QObject
{
    Q_OBJECT
public:
    enum Error {
        ErrOther = 0,
        ErrRefused = 10,
        ErrHostNotFound,
        ErrProxyConnect,
        ErrProxyNeg,
        ErrProxyAuth
    };

    explicit ByteStream(QObject *parent = nullptr);
    ~ByteStream() override = 0;

    virtual bool isOpen() const;
    virtual void close();
    virtual void write(const QByteArray &data);
    virtual QByteArray read(int bytes = 0);
    virtual int bytesAvailable() const;
    virtual int bytesToWrite() const;

    // Copies the bytes of a C string; a negative size takes it up to its NUL.
    void write(const char *data, int size);

    static void appendArray(QByteArray *a, const QByteArray &b);
    static QByteArray takeArray(QByteArray *from, int size = 0, bool del = true);

signals:
    void connectionClosed();
    void delayedCloseFinished();
    void readyRead();
    void bytesWritten(int);
    void error(int);

protected:
    void clearReadBuffer();
    void clearWriteBuffer();
    void appendRead(const QByteArray &block);
    void appendWrite(const QByteArray &block);
    QByteArray takeRead(int size = 0, bool del = true);
    QByteArray takeWrite(int size = 0, bool del = true);
    QByteArray &readBuf();
    QByteArray &writeBuf();
    virtual int tryWrite();

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif
