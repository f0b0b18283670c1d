// Browsing (XEP-0011). In a browse reply the tag of an item may itself be its
// category ("service", "conference", ...), so the reader takes it from there.
#include "jt_browse.h"

#include <QStringList>

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Asks an entity what it offers and turns the reply into agent items: one root and a flat list of
// the items directly under it. get() builds the request, onGo() sends it, and the base class
// matches the answer through requestTo() before handing it to onResult(). Call get() before the
// task starts, since onGo() sends what was prepared there.
class JT_Browse::Private
{
public:
    QDomElement iq;
    Jid jid;
    QList<AgentItem> agentList;
    AgentItem root;
};

JT_Browse::JT_Browse(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_Browse::~JT_Browse() = default;

void JT_Browse::get(const Jid &j)
{
    d->agentList.clear();
    d->jid = j;
    // The iq carries this task's id, by which the answer is recognised.
    d->iq = makeIqElement(doc(), "get", d->jid.full(), id());
    QDomElement item = doc()->createElement("item");
    item.setAttribute("xmlns", NS::Browse);
    d->iq.appendChild(item);
}

const QList<AgentItem> &JT_Browse::agents() const
{
    return d->agentList;
}

const AgentItem &JT_Browse::root() const
{
    return d->root;
}

void JT_Browse::onGo()
{
    send(d->iq);
}

AgentItem JT_Browse::readBrowseItem(const QDomElement &i)
{
    AgentItem a;
    // An "ns" element names a protocol of its parent and is no item, so it yields an empty
    // AgentItem.
    if (i.tagName() == QLatin1String("ns"))
        return a;

    a.setName(i.attribute("name"));
    a.setJid(Jid(i.attribute("jid")));
    // Generic tags keep the category in an attribute, others are the category: both an "item" with
    // category "service" and a "service" element give "service".
    if (i.tagName() == QLatin1String("item") || i.tagName() == QLatin1String("query"))
        a.setCategory(i.attribute("category"));
    else
        a.setCategory(i.tagName());
    a.setType(i.attribute("type"));

    QStringList ns;
    // Collects the protocols from the direct "ns" children only.
    for (QDomNode n = i.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement e = n.toElement();
        if (!e.isNull() && e.tagName() == QLatin1String("ns"))
            ns += firstTextNodeData(e);
    }
    // Conference services that name no protocol speak the old one.
    if (a.category() == QLatin1String("conference") && !ns.contains(QLatin1String(NS::Muc))
        && !ns.contains(QLatin1String(NS::IqConference)))
        ns += NS::IqConference;
    a.setFeatures(Features(ns));
    return a;
}

Jid JT_Browse::requestTo() const
{
    return d->jid;
}

void JT_Browse::onResult(const QDomElement &x)
{
    for (QDomNode n = x.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement i = n.toElement();
        if (i.isNull())
            continue;
        d->root = readBrowseItem(i);
        // Goes one level down; items nested deeper are not listed. The "ns" children were already
        // read as features of the root.
        for (QDomNode nn = i.firstChild(); !nn.isNull(); nn = nn.nextSibling()) {
            const QDomElement e = nn.toElement();
            if (e.isNull() || e.tagName() == QLatin1String("ns"))
                continue;
            d->agentList += readBrowseItem(e);
        }
    }
    setSuccess(1);
}

} // namespace XMPP
