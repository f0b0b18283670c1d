/*
 * Keeps a URL and its description behind a private pointer; copying duplicates both strings into
 * the target's own Private, so each Url owns exactly one and deletes it in its destructor.
 */
#include "url.h"

namespace XMPP {

class Url::Private
{
public:
    QString url;
    QString desc;
};

Url::Url(const QString &url, const QString &desc)
    : d(new Private)
{
    d->url = url;
    d->desc = desc;
}

Url::Url(const Url &from)
    : d(new Private)
{
    *d = *from.d;
}

Url &Url::operator=(const Url &from)
{
    *d = *from.d;
    return *this;
}

Url::~Url()
{
    delete d;
}

QString Url::url() const
{
    return d->url;
}
QString Url::desc() const
{
    return d->desc;
}
void Url::setUrl(const QString &url)
{
    d->url = url;
}
void Url::setDesc(const QString &desc)
{
    d->desc = desc;
}

} // namespace XMPP
