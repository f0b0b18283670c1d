// Parsing prepares the resource first, then the domain, then the node; the
// first refusal empties the whole address. Every caller limits a prepared part
// to 1023 bytes of UTF-8 (a 1024-byte buffer with its NUL).
#include "jid.h"

#include "stringprepcache.h"

namespace XMPP {

namespace {
const int PartLimit = 1024;
}

Jid::Jid() = default;

Jid::Jid(const QString &s)
{
    set(s);
}

Jid::Jid(const char *s)
{
    set(QString::fromLatin1(s));
}

Jid &Jid::operator=(const QString &s)
{
    set(s);
    return *this;
}

Jid &Jid::operator=(const char *s)
{
    set(QString::fromLatin1(s));
    return *this;
}

void Jid::reset()
{
    f.clear();
    b.clear();
    d.clear();
    n.clear();
    r.clear();
    valid = false;
    null = true;
}

void Jid::rebuild()
{
    b = n.isEmpty() ? d : n + QLatin1Char('@') + d;
    f = r.isEmpty() ? b : b + QLatin1Char('/') + r;
    if (f.isEmpty())
        valid = false;
    null = f.isEmpty() && r.isEmpty();
}

void Jid::set(const QString &s)
{
    QString rest, domain, node, resource;
    const int slash = s.indexOf(QLatin1Char('/'));
    if (slash != -1) {
        rest = s.left(slash);
        resource = s.mid(slash + 1);
    } else {
        rest = s;
    }
    QString res;
    if (!StringPrepCache::resourceprep(resource, PartLimit, &res)) {
        reset();
        return;
    }

    const int at = rest.indexOf(QLatin1Char('@'));
    if (at != -1) {
        node = rest.left(at);
        domain = rest.mid(at + 1);
    } else {
        domain = rest;
    }
    QString dom, nod;
    if (!StringPrepCache::nameprep(domain, PartLimit, &dom)
        || !StringPrepCache::nodeprep(node, PartLimit, &nod)) {
        reset();
        return;
    }
    valid = true;
    null = false;
    d = dom;
    n = nod;
    r = res;
    rebuild();
}

void Jid::set(const QString &domain, const QString &node, const QString &resource)
{
    QString dom, nod, res;
    if (!StringPrepCache::nameprep(domain, PartLimit, &dom)
        || !StringPrepCache::nodeprep(node, PartLimit, &nod)
        || !StringPrepCache::resourceprep(resource, PartLimit, &res)) {
        reset();
        return;
    }
    valid = true;
    null = false;
    d = dom;
    n = nod;
    r = res;
    rebuild();
}

void Jid::setDomain(const QString &s)
{
    if (!valid)
        return;
    QString dom;
    if (!StringPrepCache::nameprep(s, PartLimit, &dom)) {
        reset();
        return;
    }
    d = dom;
    rebuild();
}

void Jid::setNode(const QString &s)
{
    if (!valid)
        return;
    QString nod;
    if (!StringPrepCache::nodeprep(s, PartLimit, &nod)) {
        reset();
        return;
    }
    n = nod;
    rebuild();
}

void Jid::setResource(const QString &s)
{
    if (!valid)
        return;
    QString res;
    if (!StringPrepCache::resourceprep(s, PartLimit, &res)) {
        reset();
        return;
    }
    r = res;
    rebuild();
}

Jid Jid::withNode(const QString &s) const
{
    Jid j = *this;
    j.setNode(s);
    return j;
}

Jid Jid::withResource(const QString &s) const
{
    Jid j = *this;
    j.setResource(s);
    return j;
}

bool Jid::isValid() const
{
    return valid;
}

bool Jid::isEmpty() const
{
    return f.isEmpty();
}

bool Jid::compare(const Jid &other, bool compareRes) const
{
    if (null && other.null)
        return true;
    if (!valid || !other.valid)
        return false;
    return compareRes ? f == other.f : b == other.b;
}

} // namespace XMPP
