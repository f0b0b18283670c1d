// The built-in SASL provider ahead of Cyrus for the live logins: Debian's
// Cyrus plugin is not clean under AddressSanitizer, and the built-in PLAIN
// lets a test check what it wrote for the payload.
#ifndef BUILTINSASL_H
#define BUILTINSASL_H

#include <QtCrypto>

#include "simplesasl.h"

inline void preferBuiltinSasl()
{
    if (!QCA::findProvider("simplesasl"))
        QCA::insertProvider(new XMPP::QCASimpleSASL, 10);
    QCA::setProviderPriority("simplesasl", 0);
    if (QCA::findProvider("qca-cyrus-sasl"))
        QCA::setProviderPriority("qca-cyrus-sasl", 20);
}

#endif
