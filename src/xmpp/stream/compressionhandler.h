// CompressionHandler: the engine of the compression layer of SecureStream.
// Plain bytes in, zlib blocks out, and the reverse; every result is announced
// on a later turn of the event loop.
#ifndef COMPRESSIONHANDLER_H
#define COMPRESSIONHANDLER_H

#include <QByteArray>
#include <QObject>
#include <memory>

class CompressionHandler : public QObject
{
    Q_OBJECT
public:
    CompressionHandler();
    ~CompressionHandler() override;

    void write(const QByteArray &a);
    void writeIncoming(const QByteArray &a);
    QByteArray readOutgoing(int *plainBytes);
    QByteArray read();
    int errorCode() const;

signals:
    void readyRead();
    void readyReadOutgoing();
    void error();

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif
