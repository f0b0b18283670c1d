// XMPP::Url: an out-of-band URL with its description (XEP-0066).
#ifndef XMPP_URL_H
#define XMPP_URL_H

#include <QString>

namespace XMPP {

class Url
{
public:
    Url(const QString &url = QString(), const QString &desc = QString());
    Url(const Url &);
    Url &operator=(const Url &);
    ~Url();

    QString url() const;
    QString desc() const;

    void setUrl(const QString &);
    void setDesc(const QString &);

private:
    class Private;
    Private *d;
};

} // namespace XMPP

#endif
