// The "confirm" element is written with its DOM namespace only; an explicit
// "xmlns" attribute on top would be written twice by QDom.
#include "httpauthrequest.h"

#include "xmppns.h"

namespace XMPP {

// Carries the method, URL and optional id of an HTTP request to be confirmed, and turns them into
// a "confirm" element and back. Whether an id exists is tracked by a flag of its own, which the
// constructors, setId and fromXml set and toXml obeys.
HttpAuthRequest::HttpAuthRequest(const QString &m, const QString &u, const QString &i)
    : method_(m)
    , url_(u)
    , id_(i)
    , hasId_(true)
{
}

HttpAuthRequest::HttpAuthRequest(const QString &m, const QString &u)
    : method_(m)
    , url_(u)
    , hasId_(false)
{
}

// The result of fromXml is dropped here; given an element with another tag, the object stays
// empty, which isEmpty() shows.
HttpAuthRequest::HttpAuthRequest(const QDomElement &e)
    : hasId_(false)
{
    fromXml(e);
}

bool HttpAuthRequest::isEmpty() const
{
    // An id alone does not count: a request with only an id is still empty, and toXml writes
    // nothing for it.
    return method_.isEmpty() && url_.isEmpty();
}

void HttpAuthRequest::setMethod(const QString &m)
{
    method_ = m;
}
void HttpAuthRequest::setUrl(const QString &u)
{
    url_ = u;
}
void HttpAuthRequest::setId(const QString &i)
{
    id_ = i;
    hasId_ = true;
}
QString HttpAuthRequest::method() const
{
    return method_;
}
QString HttpAuthRequest::url() const
{
    return url_;
}
QString HttpAuthRequest::id() const
{
    return id_;
}
bool HttpAuthRequest::hasId() const
{
    return hasId_;
}

QDomElement HttpAuthRequest::toXml(QDomDocument &doc) const
{
    QDomElement e;
    if (isEmpty())
        return e;

    e = doc.createElementNS(NS::HttpAuth, "confirm");
    // The flag decides, not the text, so an id set to an empty string is still written.
    if (hasId_)
        e.setAttribute("id", id_);
    e.setAttribute("method", method_);
    e.setAttribute("url", url_);
    return e;
}

bool HttpAuthRequest::fromXml(const QDomElement &e)
{
    // Returns before any field is touched, so a failed read keeps the earlier values.
    if (e.tagName() != QLatin1String("confirm"))
        return false;

    hasId_ = e.hasAttribute("id");
    if (hasId_)
        id_ = e.attribute("id");
    method_ = e.attribute("method");
    url_ = e.attribute("url");
    return true;
}

} // namespace XMPP
