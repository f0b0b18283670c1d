// The body is kept as a copy in a document of its own: a received stanza's
// document does not outlive the stream, and the body is read much later.
#include "htmlelement.h"

#include "stream.h"

namespace XMPP {

HTMLElement::HTMLElement() { }
HTMLElement::HTMLElement(const QDomElement &body)
{
    setBody(body);
}

void HTMLElement::setBody(const QDomElement &body)
{
    body_.set(body);
}
const QDomElement &HTMLElement::body() const
{
    return body_.element();
}

QString HTMLElement::toString(const QString &rootTagName) const
{
    QDomElement e = body_.element().cloneNode(true).toElement();
    e.setTagName(rootTagName);
    return Stream::xmlToString(e, false);
}

QString HTMLElement::text() const
{
    return body_.element().text();
}

} // namespace XMPP
