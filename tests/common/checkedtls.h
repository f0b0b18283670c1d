// What the login tests share: whether QCA's Cyrus SASL provider may be used in
// this build, and a TLS engine trusting the system store whose handler records
// the server's identity result and goes on, as the account's check does.
#ifndef CHECKEDTLS_H
#define CHECKEDTLS_H

#include <QtCrypto>

#include "qcatlshandler.h"

inline bool cyrusUsable()
{
#if defined(__SANITIZE_ADDRESS__)
    return false; // Debian's Cyrus plugin is not clean under AddressSanitizer
#else
    return QCA::findProvider("qca-cyrus-sasl") != nullptr;
#endif
}

struct CheckedTls
{
    CheckedTls()
    {
        tls.setTrustedCertificates(QCA::systemStore());
        QObject::connect(&handler, &XMPP::QCATLSHandler::tlsHandshaken, [this] {
            identity = tls.peerIdentityResult();
            handler.continueAfterHandshake();
        });
    }
    CheckedTls(const CheckedTls &) = delete;
    CheckedTls &operator=(const CheckedTls &) = delete;

    QCA::TLS tls;
    XMPP::QCATLSHandler handler { &tls };
    QCA::TLS::IdentityResult identity = QCA::TLS::InvalidCertificate;
};

#endif
