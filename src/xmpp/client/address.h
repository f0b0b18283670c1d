// XMPP::Address: one extended address (XEP-0033).
#ifndef XMPP_ADDRESS_H
#define XMPP_ADDRESS_H

#include "jid.h"

#include <QDomElement>
#include <QString>

namespace XMPP {

class Stanza;

// Plain value type whose XML form is made by toXml() and read by fromXml(). The Stanza passed to
// toXml() creates the element, which the caller still has to insert.
class Address
{
public:
    // The values index the string table in address.cpp, so Cc = 2 must stay at "cc". OriginalTo
    // has to remain last, since it bounds the lookup loop there.
    enum Type { Unknown = 0, To, Cc, Bcc, ReplyTo, ReplyRoom, NoReply, OriginalFrom, OriginalTo };

    Address(Type type = Unknown, const Jid &jid = Jid());
    Address(const QDomElement &);

    const Jid &jid() const { return v_jid; }
    const QString &uri() const { return v_uri; }
    const QString &node() const { return v_node; }
    const QString &desc() const { return v_desc; }
    bool delivered() const { return v_delivered; }
    Type type() const { return v_type; }

    QDomElement toXml(Stanza &) const;
    void fromXml(const QDomElement &t);

    void setJid(const Jid &j) { v_jid = j; }
    void setUri(const QString &u) { v_uri = u; }
    void setNode(const QString &n) { v_node = n; }
    void setDesc(const QString &d) { v_desc = d; }
    void setDelivered(bool b) { v_delivered = b; }
    void setType(Type t) { v_type = t; }

private:
    Jid v_jid;
    QString v_uri, v_node, v_desc;
    bool v_delivered = false;
    Type v_type;
};

} // namespace XMPP

#endif
