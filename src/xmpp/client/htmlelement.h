// XMPP::HTMLElement: one XHTML-IM body (XEP-0071).
#ifndef XMPP_HTMLELEMENT_H
#define XMPP_HTMLELEMENT_H

#include "xmlcommon.h"

#include <QDomElement>
#include <QString>

namespace XMPP {

// Holds an XHTML body as an owned element and gives it back as an element, as markup under a
// chosen root tag, or as plain text.
class HTMLElement
{
public:
    HTMLElement();
    HTMLElement(const QDomElement &body);

    void setBody(const QDomElement &body);
    const QDomElement &body() const;
    QString toString(const QString &rootTagName = "body") const;
    QString text() const;

private:
    OwnedElement body_;
};

} // namespace XMPP

#endif
