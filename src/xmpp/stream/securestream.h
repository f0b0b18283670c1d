// SecureStream: the byte stream the XMPP protocol runs on, over the
// connection's stream, with a stack of security layers (TLS, SASL,
// compression) in between. Its bytesWritten(int) counts plain bytes as the
// user wrote them, whatever the layers turned them into.
#ifndef SECURESTREAM_H
#define SECURESTREAM_H

#include "bytestream.h"

#include <memory>

namespace QCA {
class TLS;
class SASL;
}
namespace XMPP {
class TLSHandler;
}
class SecureLayer;

class SecureStream : public ByteStream
{
    Q_OBJECT
public:
    // A TLS layer of either kind failed (10); the SASL or the compression
    // layer failed (11, the security-layer error).
    enum Error { ErrTLS = 10, ErrSASL = 11 };

    // What may arrive while a TLS hand-shake is under way (the owner may be
    // looking at the certificate meanwhile); more is a TLS error.
    static constexpr qint64 MaxPendingBytes = 16 * 1024 * 1024;

    // How long QCA's engines must stay silent, once the byte stream below has
    // ended, before what they hold counts as handed over (they never say
    // that they are done). Only a connection that ends without a TLS
    // close_notify and without the stream's end waits this long.
    static constexpr int SettleMs = 1000;

    explicit SecureStream(ByteStream *s);
    ~SecureStream() override;

    void addClientTLSLayer(QCA::TLS *t, const QByteArray &spare = QByteArray());
    void addServerTLSLayer(QCA::TLS *t, const QByteArray &spare = QByteArray());
    void addSASLLayer(QCA::SASL *s, const QByteArray &spare = QByteArray());
    void addTLSHandlerLayer(
        XMPP::TLSHandler *t, const QString &host, const QByteArray &spare = QByteArray());
    void addCompressionLayer(const QByteArray &spare = QByteArray());

    // Ends the TLS session of the newest TLS layer that is up; tlsClosed()
    // follows once its close alert has gone to the byte stream. False when
    // there is no such layer.
    bool closeTLSLayer();
    int errorCode() const;
    void writeRaw(const QByteArray &a);
    // The byte stream below has ended (closed or failed). What it still holds
    // goes up through the layers first. True while a layer may still work on
    // bytes that came before: incomingDrained() follows once they are handed
    // over. False: everything has been handed over (the reader may have ended
    // the stream meanwhile).
    bool closeIncoming();

    bool isOpen() const override;
    void write(const QByteArray &a) override;
    int bytesToWrite() const override;

signals:
    void tlsHandshaken();
    void tlsClosed();
    void incomingDrained();

private slots:
    void bs_readyRead();
    void bs_bytesWritten(int);
    void layer_tlsHandshaken();
    void layer_tlsClosed(const QByteArray &);
    void layer_readyRead(const QByteArray &);
    void layer_needWrite(const QByteArray &);
    void layer_error(int);

private:
    int pendingBeforeNewLayer() const;
    void connectLayer(SecureLayer *s);
    void pushLayer(SecureLayer *s);
    void insertSpare(const QByteArray &spare);
    void deliverPlain(const QByteArray &a);
    void passUp(int from, const QByteArray &a);
    bool engineAnswersLater() const;
    void takeFromCompression();
    void finishDrain();

    class Private;
    std::unique_ptr<Private> d;
};

#endif
