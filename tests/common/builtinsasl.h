// The built-in SASL provider ahead of Cyrus for the live logins: Debian's
// Cyrus plugin is not clean under AddressSanitizer, and the built-in PLAIN
// lets a test check what it wrote for the payload.
#ifndef BUILTINSASL_H
#define BUILTINSASL_H

#include <QtCrypto>

#include "simplesasl.h"

// Makes one SASL provider ("simplesasl" or "qca-cyrus-sasl") the one
// QCA::SASL picks.
inline void preferSasl(const QString &name)
{
    if (!QCA::findProvider("simplesasl"))
        QCA::insertProvider(new XMPP::QCASimpleSASL, 10);
    const bool builtin = name == QLatin1String("simplesasl");
    QCA::setProviderPriority("simplesasl", builtin ? 0 : 20);
    if (QCA::findProvider("qca-cyrus-sasl"))
        QCA::setProviderPriority("qca-cyrus-sasl", builtin ? 20 : 0);
}

inline void preferBuiltinSasl()
{
    preferSasl(QStringLiteral("simplesasl"));
}

#endif
