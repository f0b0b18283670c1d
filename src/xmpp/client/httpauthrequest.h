// XMPP::HttpAuthRequest: an HTTP request confirmation (XEP-0070).
#ifndef XMPP_HTTPAUTHREQUEST_H
#define XMPP_HTTPAUTHREQUEST_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace XMPP {

// Value type for an HTTP request awaiting confirmation, built from strings or read from a stanza's
// element and written back to one.
class HttpAuthRequest
{
public:
    HttpAuthRequest(const QString &m, const QString &u, const QString &i);
    // With both defaults this is also the default constructor, giving an empty request.
    HttpAuthRequest(const QString &m = "", const QString &u = "");
    HttpAuthRequest(const QDomElement &);

    bool isEmpty() const;

    void setMethod(const QString &);
    void setUrl(const QString &);
    void setId(const QString &);
    QString method() const;
    QString url() const;
    QString id() const;
    bool hasId() const;

    // Returns a null element when the request is empty.
    QDomElement toXml(QDomDocument &) const;
    bool fromXml(const QDomElement &);

private:
    QString method_, url_, id_;
    // Tells an absent id from an empty one.
    bool hasId_;
};

} // namespace XMPP

#endif
