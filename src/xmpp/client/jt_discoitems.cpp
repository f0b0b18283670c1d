// Service-discovery items (XEP-0030). Success carries code 1, which the
// discovery callers have always read as "answered".
#include "jt_discoitems.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Asks for an entity's items and collects them in a list. get resets the list and builds the iq,
// onGo sends it, and onResult appends one DiscoItem per item child before it reports success. get
// must therefore run before the task starts.
class JT_DiscoItems::Private
{
public:
    QDomElement iq;
    Jid jid;
    QList<DiscoItem> items;
};

JT_DiscoItems::JT_DiscoItems(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_DiscoItems::~JT_DiscoItems() = default;

void JT_DiscoItems::get(const DiscoItem &item)
{
    get(item.jid(), item.node());
}

void JT_DiscoItems::get(const Jid &j, const QString &node)
{
    // onResult only appends, so without this clear a second request would add its items to those
    // of the first.
    d->items.clear();
    d->jid = j;
    d->iq = makeIqElement(doc(), "get", d->jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::DiscoItems);
    if (!node.isEmpty())
        query.setAttribute("node", node);
    d->iq.appendChild(query);
}

const QList<DiscoItem> &JT_DiscoItems::items() const
{
    return d->items;
}

void JT_DiscoItems::onGo()
{
    send(d->iq);
}

Jid JT_DiscoItems::requestTo() const
{
    return d->jid;
}

void JT_DiscoItems::onResult(const QDomElement &x)
{
    const QDomElement q = findQueryElement(x);
    for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement e = n.toElement();
        // Text nodes turn into null elements here and are skipped like foreign tags; a query
        // without items leaves the list empty and still counts as success.
        if (e.isNull() || e.tagName() != QLatin1String("item"))
            continue;
        DiscoItem item;
        item.setJid(Jid(e.attribute("jid")));
        item.setName(e.attribute("name"));
        item.setNode(e.attribute("node"));
        item.setAction(DiscoItem::string2action(e.attribute("action")));
        d->items += item;
    }
    setSuccess(1);
}

} // namespace XMPP
