// Bytes go up through the layers oldest first and down newest first. Each
// layer keeps a tracker that maps its encoded output back to the plain bytes
// it stands for, so bytesWritten(int) counts what the user wrote. Emitting is
// the last thing every slot does: receivers may delete the whole stack.
// When the byte stream below ends, its end is passed on only after the layers
// have handed over what came before it (closeIncoming()).
#include "securestream.h"

#include "compressionhandler.h"
#include "securestream_p.h"
#include "tlshandler.h"

#include <QPointer>
#include <QTimer>
#include <QtCrypto>

void LayerTracker::reset()
{
    p = 0;
    list.clear();
}

void LayerTracker::notePlain(int plain)
{
    p += plain;
}

void LayerTracker::noteEncoded(int encoded, int plain)
{
    if (plain > p)
        plain = p;
    p -= plain;
    list.append(Item { plain, encoded });
}

int LayerTracker::consume(int encoded)
{
    int plain = 0;
    while (!list.isEmpty()) {
        Item &i = list.first();
        if (i.encoded > encoded) {
            i.encoded -= encoded;
            break;
        }
        encoded -= i.encoded;
        plain += i.plain;
        list.removeFirst();
    }
    return plain;
}

SecureLayer::SecureLayer(QCA::TLS *t)
    : type(TLS)
{
    p.tls = t;
    connect(t, &QCA::TLS::handshaken, this, &SecureLayer::tls_handshaken);
    connect(t, &QCA::TLS::readyRead, this, &SecureLayer::tls_readyRead);
    connect(t, &QCA::TLS::readyReadOutgoing, this, [this] { tls_readyReadOutgoing(0); });
    connect(t, &QCA::TLS::closed, this, &SecureLayer::tls_closed);
    connect(t, &QCA::TLS::error, this, [this] { tls_error(p.tls->errorCode()); });
}

SecureLayer::SecureLayer(QCA::SASL *s)
    : type(SASL)
{
    p.sasl = s;
    connect(s, &QCA::SASL::readyRead, this, &SecureLayer::sasl_readyRead);
    connect(s, &QCA::SASL::readyReadOutgoing, this, &SecureLayer::sasl_readyReadOutgoing);
    connect(s, &QCA::SASL::error, this, &SecureLayer::sasl_error);
}

SecureLayer::SecureLayer(XMPP::TLSHandler *t)
    : type(TLSH)
{
    p.tlsHandler = t;
    connect(t, &XMPP::TLSHandler::success, this, &SecureLayer::tlsHandler_success);
    connect(t, &XMPP::TLSHandler::fail, this, &SecureLayer::tlsHandler_fail);
    connect(t, &XMPP::TLSHandler::closed, this, &SecureLayer::tlsHandler_closed);
    connect(t, &XMPP::TLSHandler::readyRead, this, &SecureLayer::tlsHandler_readyRead);
    connect(
        t, &XMPP::TLSHandler::readyReadOutgoing, this, &SecureLayer::tlsHandler_readyReadOutgoing);
}

SecureLayer::SecureLayer(CompressionHandler *t)
    : type(Compression)
{
    p.compressionHandler = t;
    connect(t, &CompressionHandler::readyRead, this, &SecureLayer::compressionHandler_readyRead);
    connect(t, &CompressionHandler::readyReadOutgoing, this,
        &SecureLayer::compressionHandler_readyReadOutgoing);
    connect(t, &CompressionHandler::error, this, &SecureLayer::compressionHandler_error);
}

void SecureLayer::write(const QByteArray &a)
{
    layer.notePlain(a.size());
    switch (type) {
    case TLS:
        p.tls->write(a);
        break;
    case SASL:
        p.sasl->write(a);
        break;
    case TLSH:
        p.tlsHandler->write(a);
        break;
    case Compression:
        p.compressionHandler->write(a);
        break;
    }
}

void SecureLayer::writeIncoming(const QByteArray &a)
{
    switch (type) {
    case TLS:
        p.tls->writeIncoming(a);
        break;
    case SASL:
        p.sasl->writeIncoming(a);
        break;
    case TLSH:
        p.tlsHandler->writeIncoming(a);
        break;
    case Compression:
        p.compressionHandler->writeIncoming(a);
        break;
    }
}

int SecureLayer::finished(int plain)
{
    // Bytes written before this layer existed come out of the layers below as
    // they went in.
    int written = 0;
    if (prebytes > 0) {
        if (prebytes >= plain) {
            written += plain;
            prebytes -= plain;
            plain = 0;
        } else {
            written += prebytes;
            plain -= prebytes;
            prebytes = 0;
        }
    }
    if (type == SASL || type == Compression || tls_done)
        written += layer.consume(plain);
    return written;
}

void SecureLayer::tls_handshaken()
{
    tls_done = true;
    emit tlsHandshaken();
}

void SecureLayer::tls_readyRead()
{
    emit readyRead(p.tls->read());
}

void SecureLayer::tls_readyReadOutgoing(int)
{
    int plainBytes = 0;
    const QByteArray a = p.tls->readOutgoing(&plainBytes);
    if (tls_done)
        layer.noteEncoded(a.size(), plainBytes);
    emit needWrite(a);
}

void SecureLayer::tls_closed()
{
    emit tlsClosed(p.tls->readUnprocessed());
}

void SecureLayer::tls_error(int x)
{
    emit error(x);
}

void SecureLayer::sasl_readyRead()
{
    emit readyRead(p.sasl->read());
}

void SecureLayer::sasl_readyReadOutgoing()
{
    int plainBytes = 0;
    const QByteArray a = p.sasl->readOutgoing(&plainBytes);
    layer.noteEncoded(a.size(), plainBytes);
    emit needWrite(a);
}

void SecureLayer::sasl_error()
{
    emit error(p.sasl->errorCode());
}

void SecureLayer::compressionHandler_readyRead()
{
    emit readyRead(p.compressionHandler->read());
}

void SecureLayer::compressionHandler_readyReadOutgoing()
{
    int plainBytes = 0;
    const QByteArray a = p.compressionHandler->readOutgoing(&plainBytes);
    layer.noteEncoded(a.size(), plainBytes);
    emit needWrite(a);
}

void SecureLayer::compressionHandler_error()
{
    emit error(p.compressionHandler->errorCode());
}

void SecureLayer::tlsHandler_success()
{
    tls_done = true;
    emit tlsHandshaken();
}

void SecureLayer::tlsHandler_fail()
{
    emit error(0);
}

void SecureLayer::tlsHandler_closed()
{
    emit tlsClosed(QByteArray());
}

void SecureLayer::tlsHandler_readyRead(const QByteArray &a)
{
    emit readyRead(a);
}

void SecureLayer::tlsHandler_readyReadOutgoing(const QByteArray &a, int plainBytes)
{
    if (tls_done)
        layer.noteEncoded(a.size(), plainBytes);
    emit needWrite(a);
}

class SecureStream::Private
{
public:
    ByteStream *bs = nullptr;
    QList<SecureLayer *> layers;
    // The compression engine belongs to the stream: layers never own engines.
    std::unique_ptr<CompressionHandler> compression;
    int pending = 0;
    int errorCode = 0;
    bool active = true;
    bool topInProgress = false;
    qint64 handshakeBytes = 0; // received while topInProgress
    SecureLayer *closing = nullptr; // the TLS layer asked to close
    bool inputEnded = false; // closeIncoming() was called
    QTimer settleTimer;

    bool haveTLS() const
    {
        for (SecureLayer *s : layers) {
            if (s->type == SecureLayer::TLS || s->type == SecureLayer::TLSH)
                return true;
        }
        return false;
    }

    bool haveSASL() const
    {
        for (SecureLayer *s : layers) {
            if (s->type == SecureLayer::SASL)
                return true;
        }
        return false;
    }

    bool haveCompress() const
    {
        for (SecureLayer *s : layers) {
            if (s->type == SecureLayer::Compression)
                return true;
        }
        return false;
    }

    // A layer may be the sender whose signal is being delivered: it goes on
    // the next turn, or with the stream, whichever comes first.
    void deleteLayers(SecureStream *owner)
    {
        for (SecureLayer *s : qAsConst(layers)) {
            s->disconnect(owner);
            s->setParent(owner);
            s->deleteLater();
        }
        layers.clear();
        closing = nullptr;
    }
};

SecureStream::SecureStream(ByteStream *s)
    : d(new Private)
{
    d->bs = s;
    connect(s, &ByteStream::readyRead, this, &SecureStream::bs_readyRead);
    connect(s, &ByteStream::bytesWritten, this, &SecureStream::bs_bytesWritten);
    d->settleTimer.setSingleShot(true);
    connect(&d->settleTimer, &QTimer::timeout, this, &SecureStream::finishDrain);
}

SecureStream::~SecureStream()
{
    qDeleteAll(d->layers);
    d->layers.clear();
}

bool SecureStream::isOpen() const
{
    return d->active;
}

int SecureStream::bytesToWrite() const
{
    return d->pending;
}

void SecureStream::write(const QByteArray &a)
{
    if (!isOpen())
        return;
    d->pending += a.size();
    if (!d->layers.isEmpty())
        d->layers.last()->write(a);
    else
        writeRaw(a);
}

void SecureStream::writeRaw(const QByteArray &a)
{
    d->bs->write(a);
}

int SecureStream::errorCode() const
{
    return d->errorCode;
}

bool SecureStream::closeTLSLayer()
{
    if (!d->active)
        return false;
    for (int i = d->layers.size() - 1; i >= 0; --i) {
        SecureLayer *s = d->layers.at(i);
        if ((s->type != SecureLayer::TLS && s->type != SecureLayer::TLSH) || !s->tls_done)
            continue;
        d->closing = s; // first: the alert may come out inside the call
        if (s->type == SecureLayer::TLS) {
            s->p.tls->close();
        } else if (!s->p.tlsHandler->close()) {
            d->closing = nullptr;
            return false;
        }
        return true;
    }
    return false;
}

bool SecureStream::engineAnswersLater() const
{
    for (SecureLayer *s : qAsConst(d->layers)) {
        if (s->answersLater())
            return true;
    }
    return false;
}

bool SecureStream::closeIncoming()
{
    if (!d->active)
        return false;
    if (d->inputEnded)
        return d->settleTimer.isActive();
    d->inputEnded = true;
    QPointer<SecureStream> self = this;
    // The byte stream keeps what came with its end.
    if (d->bs->bytesAvailable() > 0) {
        bs_readyRead();
        if (!self || !d->active)
            return false;
    }
    if (!engineAnswersLater()) {
        takeFromCompression();
        return false;
    }
    // Every byte is inside the engines now; each answer they give restarts
    // the wait (layer_readyRead).
    d->settleTimer.start(SettleMs);
    return true;
}

// The decompressor announces its output on a later turn: what it holds is
// taken at once when nothing else can come.
void SecureStream::takeFromCompression()
{
    for (int i = 0; i < d->layers.size(); ++i) {
        SecureLayer *s = d->layers.at(i);
        if (s->type != SecureLayer::Compression || s->p.compressionHandler->errorCode() != 0)
            continue;
        const QByteArray a = s->p.compressionHandler->read();
        if (!a.isEmpty())
            passUp(i, a);
        return;
    }
}

void SecureStream::finishDrain()
{
    QPointer<SecureStream> self = this;
    takeFromCompression();
    if (self && d->active)
        emit incomingDrained();
}

int SecureStream::pendingBeforeNewLayer() const
{
    int x = 0;
    for (SecureLayer *s : qAsConst(d->layers))
        x += s->prebytes;
    return d->pending - x;
}

void SecureStream::connectLayer(SecureLayer *s)
{
    connect(s, &SecureLayer::tlsHandshaken, this, &SecureStream::layer_tlsHandshaken);
    connect(s, &SecureLayer::tlsClosed, this, &SecureStream::layer_tlsClosed);
    connect(s, &SecureLayer::readyRead, this, &SecureStream::layer_readyRead);
    connect(s, &SecureLayer::needWrite, this, &SecureStream::layer_needWrite);
    connect(s, &SecureLayer::error, this, &SecureStream::layer_error);
}

void SecureStream::pushLayer(SecureLayer *s)
{
    s->prebytes = pendingBeforeNewLayer();
    connectLayer(s);
    d->layers.append(s);
}

void SecureStream::insertSpare(const QByteArray &spare)
{
    if (!spare.isEmpty())
        d->layers.last()->writeIncoming(spare);
}

void SecureStream::addClientTLSLayer(QCA::TLS *t, const QByteArray &spare)
{
    if (!d->active || d->topInProgress || d->haveTLS())
        return;
    pushLayer(new SecureLayer(t));
    d->topInProgress = true;
    d->handshakeBytes = 0;
    insertSpare(spare);
}

void SecureStream::addServerTLSLayer(QCA::TLS *t, const QByteArray &spare)
{
    addClientTLSLayer(t, spare);
}

void SecureStream::addSASLLayer(QCA::SASL *sasl, const QByteArray &spare)
{
    if (!d->active || d->topInProgress || d->haveSASL())
        return;
    pushLayer(new SecureLayer(sasl));
    insertSpare(spare);
}

void SecureStream::addTLSHandlerLayer(
    XMPP::TLSHandler *t, const QString &host, const QByteArray &spare)
{
    if (!d->active || d->topInProgress || d->haveTLS())
        return;
    pushLayer(new SecureLayer(t));
    d->topInProgress = true;
    d->handshakeBytes = 0;
    t->startClient(host);
    insertSpare(spare);
}

void SecureStream::addCompressionLayer(const QByteArray &spare)
{
    if (!d->active || d->topInProgress || d->haveCompress())
        return;
    d->compression.reset(new CompressionHandler);
    pushLayer(new SecureLayer(d->compression.get()));
    insertSpare(spare);
}

void SecureStream::bs_readyRead()
{
    const QByteArray a = d->bs->read();
    // A failed or closed stack has nothing left to decode with: what arrives
    // now is ciphertext or compressed data, never plain text for the reader.
    if (!d->active)
        return;
    // Until the owner has accepted the certificate the TLS layer holds what
    // arrives: bounded, like everything the stream does not read yet.
    if (d->topInProgress) {
        d->handshakeBytes += a.size();
        if (d->handshakeBytes > MaxPendingBytes) {
            d->errorCode = -1;
            d->active = false;
            d->deleteLayers(this);
            emit error(ErrTLS);
            return;
        }
    }
    if (!d->layers.isEmpty())
        d->layers.first()->writeIncoming(a);
    else
        deliverPlain(a);
}

void SecureStream::bs_bytesWritten(int bytes)
{
    for (SecureLayer *s : qAsConst(d->layers))
        bytes = s->finished(bytes);
    if (bytes > 0) {
        d->pending -= bytes;
        emit bytesWritten(bytes);
    }
}

void SecureStream::layer_tlsHandshaken()
{
    d->topInProgress = false;
    emit tlsHandshaken();
}

void SecureStream::layer_tlsClosed(const QByteArray &)
{
    // The peer's close_notify comes after all its data: what the TLS engine
    // gave up before it may still be in the decompressor above.
    QPointer<SecureStream> self = this;
    takeFromCompression();
    if (!self || !d->active)
        return;
    d->active = false;
    d->settleTimer.stop();
    d->deleteLayers(this);
    emit tlsClosed();
}

void SecureStream::layer_readyRead(const QByteArray &a)
{
    SecureLayer *s = static_cast<SecureLayer *>(sender());
    const int i = d->layers.indexOf(s);
    if (i == -1)
        return;
    QPointer<SecureStream> self = this;
    passUp(i, a);
    if (self && d->settleTimer.isActive())
        d->settleTimer.start(SettleMs);
}

void SecureStream::passUp(int from, const QByteArray &a)
{
    if (from + 1 < d->layers.size())
        d->layers.at(from + 1)->writeIncoming(a);
    else
        deliverPlain(a);
}

void SecureStream::layer_needWrite(const QByteArray &a)
{
    SecureLayer *s = static_cast<SecureLayer *>(sender());
    const int i = d->layers.indexOf(s);
    if (i == -1)
        return;
    if (i > 0)
        d->layers.at(i - 1)->write(a);
    else
        writeRaw(a);
    // Once the close alert is on its way the session is over for us: the
    // peer's own alert need not be waited for. From the event loop, since the
    // owner may delete the stack on tlsClosed().
    if (s == d->closing) {
        d->closing = nullptr;
        QTimer::singleShot(0, this, [this] { layer_tlsClosed(QByteArray()); });
    }
}

void SecureStream::layer_error(int x)
{
    SecureLayer *s = static_cast<SecureLayer *>(sender());
    const int type = s->type;
    d->errorCode = x;
    d->active = false;
    d->settleTimer.stop();
    d->deleteLayers(this);
    if (type == SecureLayer::TLS || type == SecureLayer::TLSH)
        emit error(ErrTLS);
    else
        emit error(ErrSASL);
}

void SecureStream::deliverPlain(const QByteArray &a)
{
    appendRead(a);
    if (bytesAvailable())
        emit readyRead();
}
