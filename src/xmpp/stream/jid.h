// XMPP::Jid: the value type of an XMPP address, node@domain/resource, with
// every part prepared by its stringprep profile so equal addresses compare equal.
#ifndef XMPP_JID_H
#define XMPP_JID_H

#include <QString>

namespace XMPP {

// Joins the bare and full strings once, when a part changes, so the getters only hand out
// references to stored text.
class Jid
{
public:
    Jid();
    Jid(const QString &s);
    Jid(const char *s);
    Jid(const Jid &other) = default;
    Jid &operator=(const Jid &other) = default;
    Jid &operator=(const QString &s);
    Jid &operator=(const char *s);

    // Splits at the first slash, then at the first @ before it: "a@b/c@d" has resource "c@d".
    void set(const QString &s);
    void set(const QString &domain, const QString &node, const QString &resource);

    // On an invalid address these do nothing, so a default Jid can't be filled part by part.
    void setDomain(const QString &s);
    void setNode(const QString &s);
    void setResource(const QString &s);

    Jid withNode(const QString &s) const;
    Jid withResource(const QString &s) const;

    const QString &full() const { return f; }
    const QString &bare() const { return b; }
    const QString &domain() const { return d; }
    const QString &node() const { return n; }
    const QString &resource() const { return r; }

    bool isValid() const;
    bool isEmpty() const;
    // Two null addresses are equal; a null and a valid one never are.
    bool compare(const Jid &other, bool compareRes = true) const;

private:
    void reset();
    void rebuild();
    void parse(const QString &s);
    void setPrepared(const QString &dom, const QString &nod, const QString &res);
    void setPart(bool (*prep)(const QString &, int, QString *), const QString &s, QString *part);

    // rebuild() derives f and b from d, n and r, so it must follow any change to those.
    QString f, b, d, n, r;
    bool valid = false;
    bool null = true;
};

} // namespace XMPP

#endif
