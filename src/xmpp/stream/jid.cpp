// Parsing prepares the resource first, then the domain, then the node; the
// first refusal empties the whole address. Every caller limits a prepared part
// to 1023 bytes of UTF-8 (a 1024-byte buffer with its NUL).
#include "jid.h"

#include <QStringBuilder>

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
    // Built at their exact size: an address is kept with every contact and
    // resource, and appending piece by piece leaves room to grow in each.
    b = n.isEmpty() ? d : QString(n % QLatin1Char('@') % d);
    f = r.isEmpty() ? b : QString(b % QLatin1Char('/') % r);
    if (f.isEmpty())
        valid = false;
    null = f.isEmpty() && r.isEmpty();
}

namespace {

// The last addresses read on this thread and what they read as. A stanza's
// addresses are read several times over (the client, its tasks, the message
// reader), and the same few peers write again and again.
struct Recent
{
    bool used = false;
    QString text;
    Jid jid;
};

constexpr int RecentCount = 8;

} // namespace

void Jid::set(const QString &s)
{
    thread_local Recent recent[RecentCount];
    thread_local int next = 0;
    for (const Recent &k : recent) {
        if (k.used && k.text == s) {
            *this = k.jid;
            return;
        }
    }
    parse(s);
    Recent &slot = recent[next];
    next = (next + 1) % RecentCount;
    slot.used = true;
    slot.text = s;
    slot.jid = *this;
}

void Jid::parse(const QString &s)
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
    setPrepared(dom, nod, res);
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
    setPrepared(dom, nod, res);
}

void Jid::setPrepared(const QString &dom, const QString &nod, const QString &res)
{
    valid = true;
    null = false;
    d = dom;
    n = nod;
    r = res;
    rebuild();
}

// One part of a valid JID replaced; a part that fails its profile voids the JID.
void Jid::setPart(bool (*prep)(const QString &, int, QString *), const QString &s, QString *part)
{
    if (!valid)
        return;
    QString out;
    if (!prep(s, PartLimit, &out)) {
        reset();
        return;
    }
    *part = out;
    rebuild();
}

void Jid::setDomain(const QString &s)
{
    setPart(&StringPrepCache::nameprep, s, &d);
}

void Jid::setNode(const QString &s)
{
    setPart(&StringPrepCache::nodeprep, s, &n);
}

void Jid::setResource(const QString &s)
{
    setPart(&StringPrepCache::resourceprep, s, &r);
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
