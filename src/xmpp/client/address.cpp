/*
 * Converts an extended address between its XML element and its fields. The type travels as a
 * string whose position in a table equals its enum value, so both directions depend on the two
 * orders staying the same. Writing leaves out empty fields, a false delivered flag and an Unknown
 * type.
 */
#include "address.h"

#include "stanza.h"
#include "xmppns.h"

namespace XMPP {

static const char *const addressTypes[]
    = { nullptr, "to", "cc", "bcc", "replyto", "replyroom", "noreply", "ofrom", "oto" };

Address::Address(Type type, const Jid &jid)
    : v_jid(jid)
    , v_type(type)
{
}

Address::Address(const QDomElement &e)
    : v_type(Unknown)
{
    fromXml(e);
}

void Address::fromXml(const QDomElement &t)
{
    setJid(Jid(t.attribute("jid")));
    setUri(t.attribute("uri"));
    setNode(t.attribute("node"));
    setDesc(t.attribute("desc"));
    setDelivered(t.attribute("delivered") == "true");
    const QString type = t.attribute("type");
    // Starts at 1 because entry 0 is null. An unlisted string leaves the type as it was: Unknown
    // when the constructor calls.
    for (int i = 1; i <= OriginalTo; ++i) {
        if (type == addressTypes[i]) {
            setType(Type(i));
            break;
        }
    }
}

QDomElement Address::toXml(Stanza &s) const
{
    QDomElement e = s.createElement(NS::Address, "address");
    if (!jid().isEmpty())
        e.setAttribute("jid", jid().full());
    if (!uri().isEmpty())
        e.setAttribute("uri", uri());
    if (!node().isEmpty())
        e.setAttribute("node", node());
    if (!desc().isEmpty())
        e.setAttribute("desc", desc());
    if (delivered())
        e.setAttribute("delivered", "true");
    if (type() >= To && type() <= OriginalTo)
        e.setAttribute("type", addressTypes[type()]);
    return e;
}

} // namespace XMPP
