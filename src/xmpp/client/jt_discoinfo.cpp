// Service-discovery information (XEP-0030). The item of the result always
// carries the JID that was asked, whatever the reply says.
#include "jt_discoinfo.h"

#include <QStringList>

#include "xmlcommon.h"
#include "xmppfeatures.h"
#include "xmppns.h"

namespace XMPP {

// Builds a disco#info query and turns the reply into one DiscoItem. The get overloads meet in the
// three-argument one, which stores the target and prepares the iq; onGo only sends it, so get must
// come before the task starts. onResult then replaces the item that callers read through item().
class JT_DiscoInfo::Private
{
public:
    QDomElement iq;
    Jid jid;
    QString node;
    DiscoItem item;
};

JT_DiscoInfo::JT_DiscoInfo(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_DiscoInfo::~JT_DiscoInfo() = default;

void JT_DiscoInfo::get(const DiscoItem &item)
{
    // An identity is passed on only when the item has exactly one; with none or with two, id stays
    // empty and the other overload writes no child for it.
    DiscoItem::Identity id;
    if (item.identities().count() == 1)
        id = item.identities().first();
    get(item.jid(), item.node(), id);
}

void JT_DiscoInfo::get(const Jid &j, const QString &node, const DiscoItem::Identity &ident)
{
    // Dropping the old item keeps an earlier answer from being read as the answer to this request.
    d->item = DiscoItem();
    d->jid = j;
    d->node = node;
    d->iq = makeIqElement(doc(), "get", d->jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::DiscoInfo);
    if (!node.isEmpty())
        query.setAttribute("node", node);

    // Category and type count only as a pair: category "client" with an empty type adds nothing,
    // while a missing name merely leaves out that attribute.
    if (!ident.category.isEmpty() && !ident.type.isEmpty()) {
        QDomElement i = doc()->createElement("item");
        i.setAttribute("category", ident.category);
        i.setAttribute("type", ident.type);
        if (!ident.name.isEmpty())
            i.setAttribute("name", ident.name);
        query.appendChild(i);
    }
    d->iq.appendChild(query);
}

const Jid &JT_DiscoInfo::jid() const
{
    return d->jid;
}

const QString &JT_DiscoInfo::node() const
{
    return d->node;
}

const DiscoItem &JT_DiscoInfo::item() const
{
    return d->item;
}

void JT_DiscoInfo::onGo()
{
    send(d->iq);
}

Jid JT_DiscoInfo::requestTo() const
{
    return d->jid;
}

void JT_DiscoInfo::onResult(const QDomElement &x)
{
    const QDomElement q = findQueryElement(x);
    DiscoItem item;
    item.setJid(d->jid);
    // This node comes from the reply and is empty if the reply has none, while node() keeps
    // returning the one that was asked for.
    item.setNode(q.attribute("node"));

    QStringList features;
    DiscoItem::Identities identities;
    for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement e = n.toElement();
        if (e.isNull())
            continue;
        if (e.tagName() == QLatin1String("feature")) {
            features += e.attribute("var");
        } else if (e.tagName() == QLatin1String("identity")) {
            DiscoItem::Identity id;
            id.category = e.attribute("category");
            id.name = e.attribute("name");
            id.type = e.attribute("type");
            identities += id;
        }
    }
    item.setFeatures(Features(features));
    item.setIdentities(identities);
    d->item = item;
    setSuccess(1);
}

} // namespace XMPP
