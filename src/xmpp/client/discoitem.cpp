// Disco items own their state alone; copies are deep.
#include "discoitem.h"

#include "agentitem.h"

namespace XMPP {

// Keeps the data of a discovered entity behind a private pointer and converts it to and from
// AgentItem. Both conversions go through the identity list: toAgentItem reads its first entry, and
// fromAgentItem builds a list of one. The two static functions map the action to its text and
// back.
class DiscoItem::Private
{
public:
    Jid jid;
    QString name;
    QString node;
    int action = DiscoItem::None;
    Features features;
    Identities identities;
};

DiscoItem::DiscoItem()
    : d(new Private)
{
}
DiscoItem::DiscoItem(const DiscoItem &from)
    : d(new Private(*from.d))
{
}
// Assigns through the pointer, so this item keeps its own Private and only the contents are
// replaced.
DiscoItem &DiscoItem::operator=(const DiscoItem &from)
{
    *d = *from.d;
    return *this;
}
DiscoItem::~DiscoItem() = default;

const Jid &DiscoItem::jid() const
{
    return d->jid;
}
void DiscoItem::setJid(const Jid &j)
{
    d->jid = j;
}
const QString &DiscoItem::name() const
{
    return d->name;
}
void DiscoItem::setName(const QString &n)
{
    d->name = n;
}
const QString &DiscoItem::node() const
{
    return d->node;
}
void DiscoItem::setNode(const QString &n)
{
    d->node = n;
}
int DiscoItem::action() const
{
    return d->action;
}
void DiscoItem::setAction(int a)
{
    d->action = a;
}
const Features &DiscoItem::features() const
{
    return d->features;
}
void DiscoItem::setFeatures(const Features &f)
{
    d->features = f;
}
const DiscoItem::Identities &DiscoItem::identities() const
{
    return d->identities;
}

void DiscoItem::setIdentities(const Identities &i)
{
    d->identities = i;
    // An item without a name takes that of its first identity. With an empty name and identities
    // named "Chat" and "Rooms", name() becomes "Chat"; a name already set stays.
    if (d->name.isEmpty() && !i.isEmpty())
        d->name = i.first().name;
}

QString DiscoItem::action2string(int a)
{
    if (a == Update)
        return "update";
    if (a == Remove)
        return "remove";
    // None and unknown values give a null string.
    return QString();
}

int DiscoItem::string2action(const QString &s)
{
    if (s == "update")
        return Update;
    if (s == "remove")
        return Remove;
    return None;
}

// Only the first identity survives the conversion; node, action and further identities are
// dropped.
AgentItem DiscoItem::toAgentItem() const
{
    AgentItem ai;
    ai.setJid(jid());
    ai.setName(name());
    if (!d->identities.isEmpty()) {
        ai.setCategory(d->identities.first().category);
        ai.setType(d->identities.first().type);
    }
    ai.setFeatures(d->features);
    return ai;
}

// Leaves node and action as they were.
void DiscoItem::fromAgentItem(const AgentItem &ai)
{
    setJid(ai.jid());
    setName(ai.name());
    Identity id;
    id.category = ai.category();
    id.name = ai.name();
    id.type = ai.type();
    setIdentities(Identities { id });
    setFeatures(ai.features());
}

} // namespace XMPP
