// SecureLayer and LayerTracker: one layer of the SecureStream stack and its
// account of plain bytes versus encoded bytes. Private to securestream.cpp.
#ifndef SECURESTREAM_P_H
#define SECURESTREAM_P_H

#include <QByteArray>
#include <QList>
#include <QObject>

namespace QCA {
class TLS;
class SASL;
}
namespace XMPP {
class TLSHandler;
}
class CompressionHandler;

class LayerTracker
{
public:
    struct Item
    {
        int plain;
        int encoded;
    };

    void reset();
    void notePlain(int plain);
    void noteEncoded(int encoded, int plain);
    int consume(int encoded);

    int p = 0;
    QList<Item> list;
};

class SecureLayer : public QObject
{
    Q_OBJECT
public:
    enum Type { TLS, SASL, TLSH, Compression };

    explicit SecureLayer(QCA::TLS *t);
    explicit SecureLayer(QCA::SASL *s);
    explicit SecureLayer(XMPP::TLSHandler *t);
    explicit SecureLayer(CompressionHandler *t);

    void write(const QByteArray &a);
    void writeIncoming(const QByteArray &a);
    int finished(int plain);

    int type;
    union {
        QCA::TLS *tls;
        QCA::SASL *sasl;
        XMPP::TLSHandler *tlsHandler;
        CompressionHandler *compressionHandler;
    } p;
    LayerTracker layer;
    bool tls_done = false;
    int prebytes = 0;

    // QCA's engines work through what they were given on later turns of the
    // event loop and say nothing when they are done: while one runs, what came
    // in may still be inside it. A TLS layer holds nothing for the reader
    // before its hand-shake.
    bool answersLater() const
    {
        return type == SASL || ((type == TLS || type == TLSH) && tls_done);
    }

signals:
    void tlsHandshaken();
    void tlsClosed(const QByteArray &);
    void readyRead(const QByteArray &);
    void needWrite(const QByteArray &);
    void error(int);

private slots:
    void tls_handshaken();
    void tls_readyRead();
    void tls_readyReadOutgoing(int plainBytes);
    void tls_closed();
    void tls_error(int x);
    void sasl_readyRead();
    void sasl_readyReadOutgoing();
    void sasl_error();
    void compressionHandler_readyRead();
    void compressionHandler_readyReadOutgoing();
    void compressionHandler_error();
    void tlsHandler_success();
    void tlsHandler_fail();
    void tlsHandler_closed();
    void tlsHandler_readyRead(const QByteArray &a);
    void tlsHandler_readyReadOutgoing(const QByteArray &a, int plainBytes);
};

#endif
