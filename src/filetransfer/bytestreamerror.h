// The error element of every answer that the bytestream layers send to a
// peer: the legacy code with its text as character data, which older peers
// read, plus the type and condition that the code maps to, which current
// peers need.
#ifndef XMPP_BYTESTREAMERROR_H
#define XMPP_BYTESTREAMERROR_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace XMPP {

QDomElement makeBytestreamError(QDomDocument *doc, int code, const QString &text);

// A complete "iq" error answer to a request.
QDomElement makeBytestreamErrorIq(
    QDomDocument *doc, const QString &to, const QString &id, int code, const QString &text);

} // namespace XMPP

#endif
