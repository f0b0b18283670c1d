/*
 * Converts one roster exchange entry to and from an "item" element with its "group" children.
 * Writing goes through the stanza, which makes the elements in the RosterX namespace, while
 * reading needs just the element.
 */
#include "rosterexchangeitem.h"

#include "stanza.h"
#include "xmppns.h"

namespace XMPP {

RosterExchangeItem::RosterExchangeItem(
    const Jid &jid, const QString &name, const QStringList &groups, Action action)
    : jid_(jid)
    , name_(name)
    , groups_(groups)
    , action_(action)
{
}

RosterExchangeItem::RosterExchangeItem(const QDomElement &el)
    : action_(Add)
{
    fromXml(el);
}

QDomElement RosterExchangeItem::toXml(Stanza &s) const
{
    QDomElement e = s.createElement(NS::RosterX, "item");
    e.setAttribute("jid", jid().full());
    // Leaving out an empty name loses nothing, because a missing attribute reads back as an empty
    // string.
    if (!name().isEmpty())
        e.setAttribute("name", name());
    switch (action()) {
    case Add:
        e.setAttribute("action", "add");
        break;
    case Delete:
        e.setAttribute("action", "delete");
        break;
    case Modify:
        e.setAttribute("action", "modify");
        break;
    }
    for (const QString &g : groups_)
        e.appendChild(s.createTextElement(NS::RosterX, "group", g));
    return e;
}

// The address is not checked here; callers can test isNull() afterwards.
void RosterExchangeItem::fromXml(const QDomElement &e)
{
    setJid(Jid(e.attribute("jid")));
    setName(e.attribute("name"));
    // The words are case-sensitive. A missing or unknown action counts as Add.
    const QString action = e.attribute("action");
    if (action == "delete")
        setAction(Delete);
    else if (action == "modify")
        setAction(Modify);
    else
        setAction(Add);

    // Direct children alone are looked at, and groups keep their document order.
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement g = n.toElement();
        if (!g.isNull() && g.tagName() == "group")
            groups_ += g.text();
    }
}

} // namespace XMPP
