// QCA::TLS stops after handshaken() until continueAfterStep(); the handler
// keeps it stopped, and success() unsent, until the owner has looked at the
// certificate and called continueAfterHandshake(). Until then the stream above
// sends nothing.
#include "qcatlshandler.h"

#include "jid.h"

#include <QtCrypto>

namespace XMPP {

class QCATLSHandler::Private
{
public:
    QCA::TLS *tls = nullptr;
    int state = 0; // 0 no hand-shake, 2 waiting for the owner, 3 continued
    int err = -1;
    QString host;
    bool xmppCheck = false;
    int plainPending = 0; // plain bytes written and not yet seen in a record
};

QCATLSHandler::QCATLSHandler(QCA::TLS *parent)
    : TLSHandler(parent)
    , d(new Private)
{
    d->tls = parent;
    connect(d->tls, &QCA::TLS::handshaken, this, &QCATLSHandler::tls_handshaken);
    connect(d->tls, &QCA::TLS::readyRead, this, &QCATLSHandler::tls_readyRead);
    connect(d->tls, &QCA::TLS::readyReadOutgoing, this, &QCATLSHandler::tls_readyReadOutgoing);
    connect(d->tls, &QCA::TLS::closed, this, &QCATLSHandler::tls_closed);
    connect(d->tls, &QCA::TLS::error, this, &QCATLSHandler::tls_error);
}

QCATLSHandler::~QCATLSHandler() = default;

QCA::TLS *QCATLSHandler::tls() const
{
    return d->tls;
}

int QCATLSHandler::tlsError() const
{
    return d->err;
}

void QCATLSHandler::setXMPPCertCheck(bool enable)
{
    d->xmppCheck = enable;
}

bool QCATLSHandler::XMPPCertCheck() const
{
    return d->xmppCheck;
}

bool QCATLSHandler::certMatchesHostname() const
{
    if (!d->xmppCheck)
        return false;
    const QCA::CertificateChain chain = d->tls->peerCertificateChain();
    if (chain.isEmpty())
        return false;
    const QCA::Certificate &cert = chain.primary();
    if (cert.matchesHostName(d->host))
        return true;

    const Jid host(d->host);
    const QStringList addrs = cert.subjectInfo().values(QCA::XMPP);
    for (const QString &a : addrs) {
        if (host.compare(Jid(a)))
            return true;
    }
    return false;
}

void QCATLSHandler::reset()
{
    d->tls->reset();
    d->state = 0;
    d->plainPending = 0;
}

void QCATLSHandler::startClient(const QString &host)
{
    d->state = 0;
    d->err = -1;
    d->plainPending = 0;
    if (d->xmppCheck)
        d->host = host;
    d->tls->startClient(d->xmppCheck ? QString() : host);
}

void QCATLSHandler::write(const QByteArray &a)
{
    d->plainPending += a.size();
    d->tls->write(a);
}

void QCATLSHandler::writeIncoming(const QByteArray &a)
{
    d->tls->writeIncoming(a);
}

bool QCATLSHandler::close()
{
    d->tls->close();
    return true;
}

void QCATLSHandler::continueAfterHandshake()
{
    if (d->state != 2)
        return;
    d->tls->continueAfterStep();
    d->state = 3;
    emit success();
}

void QCATLSHandler::tls_handshaken()
{
    d->state = 2;
    emit tlsHandshaken();
}

void QCATLSHandler::tls_readyRead()
{
    emit readyRead(d->tls->read());
}

void QCATLSHandler::tls_readyReadOutgoing()
{
    int plainBytes = 0;
    const QByteArray a = d->tls->readOutgoing(&plainBytes);
    // QCA 2.3's OpenSSL provider reports one byte less than each record
    // carries. Once the session runs it encodes every write at once, so the
    // bytes written since the last record are what this one stands for.
    if (d->state == 3) {
        plainBytes = d->plainPending;
        d->plainPending = 0;
    } else {
        plainBytes = qMin(plainBytes, d->plainPending);
        d->plainPending -= plainBytes;
    }
    emit readyReadOutgoing(a, plainBytes);
}

void QCATLSHandler::tls_closed()
{
    emit closed();
}

void QCATLSHandler::tls_error()
{
    d->err = d->tls->errorCode();
    d->state = 0;
    emit fail();
}

} // namespace XMPP
