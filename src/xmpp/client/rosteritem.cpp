// Roster items. fromXml reads everything first and stores only on success,
// so a refused item leaves the value as it was.
#include "rosteritem.h"

#include "xmlcommon.h"

namespace XMPP {

// The number is stored unchecked; toString() copes with values outside SubType.
Subscription::Subscription(int type)
    : value(type)
{
}

int Subscription::type() const
{
    return value;
}

QString Subscription::toString() const
{
    switch (value) {
    case Remove:
        return "remove";
    case Both:
        return "both";
    case From:
        return "from";
    case To:
        return "to";
    // A value outside the enum is written as "none", so the attribute always holds one of the five
    // known words.
    case None:
    default:
        return "none";
    }
}

// Accepts the exact lower-case words that toString() writes. For other text, such as "Both" or an
// empty string, it returns false and keeps the old value.
bool Subscription::fromString(const QString &s)
{
    if (s == QLatin1String("remove"))
        value = Remove;
    else if (s == QLatin1String("both"))
        value = Both;
    else if (s == QLatin1String("from"))
        value = From;
    else if (s == QLatin1String("to"))
        value = To;
    else if (s == QLatin1String("none"))
        value = None;
    else
        return false;
    return true;
}

// Only the address and the push flag need setting: the subscription starts as None through its own
// default argument, and the strings and groups start empty.
RosterItem::RosterItem(const Jid &jid)
    : v_jid(jid)
    , v_push(false)
{
}
RosterItem::~RosterItem() { }

const Jid &RosterItem::jid() const
{
    return v_jid;
}
const QString &RosterItem::name() const
{
    return v_name;
}
const QStringList &RosterItem::groups() const
{
    return v_groups;
}
const Subscription &RosterItem::subscription() const
{
    return v_subscription;
}
const QString &RosterItem::ask() const
{
    return v_ask;
}
bool RosterItem::isPush() const
{
    return v_push;
}

void RosterItem::setJid(const Jid &jid)
{
    v_jid = jid;
}
void RosterItem::setName(const QString &n)
{
    v_name = n;
}
void RosterItem::setGroups(const QStringList &g)
{
    v_groups = g;
}
void RosterItem::setSubscription(const Subscription &s)
{
    v_subscription = s;
}
void RosterItem::setAsk(const QString &a)
{
    v_ask = a;
}
void RosterItem::setIsPush(bool b)
{
    v_push = b;
}

bool RosterItem::hasGroup(const QString &g) const
{
    return v_groups.contains(g);
}

// Refuses a group the item already has, so adding the same one twice gives true, then false.
// setGroups() and fromXml() do no such check and keep the list as given.
bool RosterItem::addGroup(const QString &g)
{
    if (hasGroup(g))
        return false;
    v_groups += g;
    return true;
}

// Removes the first match and reports whether there was one, so a caller can tell if the item
// changed.
bool RosterItem::removeGroup(const QString &g)
{
    const int i = v_groups.indexOf(g);
    if (i == -1)
        return false;
    v_groups.removeAt(i);
    return true;
}

// The document only creates the elements; the returned item is not yet attached to it. The push
// flag is not written.
QDomElement RosterItem::toXml(QDomDocument *doc) const
{
    QDomElement item = doc->createElement("item");
    item.setAttribute("jid", v_jid.full());
    item.setAttribute("name", v_name);
    item.setAttribute("subscription", v_subscription.toString());
    // An empty ask is left out, whereas the name is written even when empty.
    if (!v_ask.isEmpty())
        item.setAttribute("ask", v_ask);
    for (const QString &g : v_groups)
        item.appendChild(makeTextElement(doc, "group", g));
    return item;
}

// Returns false for a wrong tag, an invalid address or an unknown subscription word. The push flag
// is left alone in either case, so the caller has to set it with setIsPush().
bool RosterItem::fromXml(const QDomElement &item)
{
    if (item.tagName() != QLatin1String("item"))
        return false;
    const Jid j(item.attribute("jid"));
    if (!j.isValid())
        return false;
    const QString na = item.attribute("name");
    Subscription s;
    // A missing attribute reads as an empty string, which fromString() refuses, so an item without
    // a subscription is refused too.
    if (!s.fromString(item.attribute("subscription")))
        return false;
    QStringList g;
    // Collected in a local list, in document order, so that the item's old groups are replaced and
    // not added to.
    for (QDomNode n = item.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement i = n.toElement();
        if (!i.isNull() && i.tagName() == QLatin1String("group"))
            g += firstTextNodeData(i);
    }
    const QString a = item.attribute("ask");

    // No check may be added below this point, or a refusal could leave the item half changed. The
    // address is assigned directly, so an overridden setJid() is not called.
    v_jid = j;
    v_name = na;
    v_subscription = s;
    v_groups = g;
    v_ask = a;
    return true;
}

Roster::Roster() { }
Roster::~Roster() { }

// A linear search that returns the first match, or end() if there is none. The non-const begin()
// detaches a list that shares its data with a copy, so changes through the iterator stay in this
// roster.
Roster::Iterator Roster::find(const Jid &j)
{
    for (Roster::Iterator it = begin(); it != end(); ++it) {
        if ((*it).jid().compare(j, true))
            return it;
    }
    return end();
}

// The const iterators do not detach shared data, which makes this the cheaper search for plain
// reading.
Roster::ConstIterator Roster::find(const Jid &j) const
{
    for (Roster::ConstIterator it = begin(); it != end(); ++it) {
        if ((*it).jid().compare(j, true))
            return it;
    }
    return end();
}

} // namespace XMPP
