// Publishing service-discovery items (XEP-0030, iq of type "set"). Every item
// carries an "action", empty for items without one.
#include "jt_discopublish.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Sends a list of items to an entity in one iq of type "set". set copies the list and builds the
// whole stanza, onGo sends it, and onResult takes the arrival of a result as success without
// reading it. set must run before the task starts.
class JT_DiscoPublish::Private
{
public:
    QDomElement iq;
    Jid jid;
    QList<DiscoItem> list;
};

JT_DiscoPublish::JT_DiscoPublish(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_DiscoPublish::~JT_DiscoPublish() = default;

void JT_DiscoPublish::set(const Jid &j, const QList<DiscoItem> &list)
{
    d->list = list;
    d->jid = j;
    d->iq = makeIqElement(doc(), "set", d->jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::DiscoItems);

    for (const DiscoItem &item : list) {
        QDomElement w = doc()->createElement("item");
        w.setAttribute("jid", item.jid().full());
        // Empty names and nodes are left out: an item with only a JID goes out with just "jid" and
        // "action".
        if (!item.name().isEmpty())
            w.setAttribute("name", item.name());
        if (!item.node().isEmpty())
            w.setAttribute("node", item.node());
        w.setAttribute("action", DiscoItem::action2string(item.action()));
        query.appendChild(w);
    }
    d->iq.appendChild(query);
}

void JT_DiscoPublish::onGo()
{
    send(d->iq);
}

Jid JT_DiscoPublish::requestTo() const
{
    return d->jid;
}

void JT_DiscoPublish::onResult(const QDomElement &)
{
    setSuccess(1);
}

} // namespace XMPP
