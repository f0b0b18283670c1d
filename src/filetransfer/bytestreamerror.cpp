/*
 * Builds stanza error elements by hand, so that the numeric code and free text sit beside the
 * standard type and condition. The iq function wraps the first function's element in an addressed
 * error reply. Nodes are created in the caller's document, and inserting or sending the result is
 * left to the caller.
 */
#include "bytestreamerror.h"

#include "stanza.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

QDomElement makeBytestreamError(QDomDocument *doc, int code, const QString &text)
{
    QDomElement err = doc->createElement(QStringLiteral("error"));
    err.setAttribute(QStringLiteral("code"), QString::number(code));

    // The stanza error knows the mapping of legacy codes; only its type and
    // condition names are taken over.
    Stanza::Error se;
    if (se.fromCode(code)) {
        QDomDocument tmp;
        const QDomElement full = se.toXml(tmp, QStringLiteral("jabber:client"));
        const QString type = full.attribute(QStringLiteral("type"));
        const QDomElement cond = full.firstChildElement();
        // A code that maps to no type or condition still gives a usable element, carrying just the
        // code and the text.
        if (!type.isEmpty() && !cond.isNull()) {
            err.setAttribute(QStringLiteral("type"), type);
            QDomElement c = doc->createElement(cond.localName());
            c.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Stanzas));
            err.appendChild(c);
        }
    }
    err.appendChild(doc->createTextNode(text));
    return err;
}

QDomElement makeBytestreamErrorIq(
    QDomDocument *doc, const QString &to, const QString &id, int code, const QString &text)
{
    QDomElement iq = makeIqElement(doc, QStringLiteral("error"), to, id);
    iq.appendChild(makeBytestreamError(doc, code, text));
    return iq;
}

} // namespace XMPP
