// XMPP::QCATLSHandler: a TLS handler over a QCA::TLS engine that pauses after
// the hand-shake, so the owner can check the server certificate before the
// stream goes on (tlsHandshaken(), then continueAfterHandshake()).
#ifndef XMPP_QCATLSHANDLER_H
#define XMPP_QCATLSHANDLER_H

#include "tlshandler.h"

#include <memory>

namespace QCA {
class TLS;
}

namespace XMPP {

class QCATLSHandler : public TLSHandler
{
    Q_OBJECT
public:
    // The engine is also the parent: deleting it deletes the handler.
    explicit QCATLSHandler(QCA::TLS *parent);
    ~QCATLSHandler() override;

    QCA::TLS *tls() const;
    int tlsError() const;
    void setXMPPCertCheck(bool enable);
    bool XMPPCertCheck() const;
    bool certMatchesHostname() const;

    void reset() override;
    void startClient(const QString &host) override;
    void write(const QByteArray &a) override;
    void writeIncoming(const QByteArray &a) override;
    bool close() override;

signals:
    void tlsHandshaken();

public slots:
    void continueAfterHandshake();

private slots:
    void tls_handshaken();
    void tls_readyRead();
    void tls_readyReadOutgoing();
    void tls_closed();
    void tls_error();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
