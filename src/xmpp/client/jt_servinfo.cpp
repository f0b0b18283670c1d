// Answers about the client itself, built from the client's settings at the
// moment of the request. Capability extensions are looked up without being
// inserted, so a peer asking for made-up extensions grows nothing.
#include "jt_servinfo.h"

#include <QStringList>

#include "client.h"
#include "discoitem.h"
#include "xmlcommon.h"
#include "xmppfeatures.h"
#include "xmppns.h"

namespace XMPP {

namespace {

// Answers two kinds of iq "get", software version and service discovery information, from what the
// client reports at that moment. take() turns away other stanzas by returning false, and handles a
// version query before it looks at any node. For discovery it first settles which features the
// requested node stands for, then writes either an error for an unknown node or a result with one
// identity and the feature list. This table holds the features that are listed for the client as a
// whole, ahead of those from features().
const char *const fixedFeatures[] = {
    NS::Bytestreams,
    NS::Si,
    NS::SiFileTransfer,
    NS::DiscoInfo,
};

} // namespace

JT_ServInfo::JT_ServInfo(Task *parent)
    : Task(parent)
{
}

JT_ServInfo::~JT_ServInfo() = default;

bool JT_ServInfo::take(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("iq") || e.attribute("type") != QLatin1String("get"))
        return false;

    const QString ns = queryElementNamespace(e);
    Client *c = client();

    if (ns == QLatin1String(NS::Version)) {
        QDomElement iq = makeIqElement(doc(), "result", e.attribute("from"), e.attribute("id"));
        QDomElement query = doc()->createElement("query");
        query.setAttribute("xmlns", NS::Version);
        iq.appendChild(query);
        query.appendChild(makeTextElement(doc(), "name", c->clientName()));
        query.appendChild(makeTextElement(doc(), "version", c->clientVersion()));
        query.appendChild(makeTextElement(doc(), "os", c->OSName()));
        send(iq);
        return true;
    }

    if (ns != QLatin1String(NS::DiscoInfo))
        return false;

    // With capsNode() "app" and capsVersion() "1.2", the node "app#1.2" gets the fixed and client
    // features, "app#x" gets those of extension x if it exists, and an empty node gets the fixed,
    // client and all extension features.
    const QString node = findChildElement(e, "query").attribute("node");
    const QString capsPrefix = c->capsNode() + QLatin1Char('#');

    QStringList features;
    bool served = true;
    if (node.isEmpty() || node == capsPrefix + c->capsVersion()) {
        for (const char *f : fixedFeatures)
            features += QString::fromLatin1(f);
        features += c->features().list();
        if (node.isEmpty()) {
            const QStringList exts = c->extensions(); // in key order
            for (const QString &ext : exts)
                features += c->extension(ext).list();
        }
    } else if (node.startsWith(capsPrefix)
        && c->extensions().contains(node.mid(capsPrefix.length()))) {
        features = c->extension(node.mid(capsPrefix.length())).list();
    } else {
        served = false;
    }

    if (!served) {
        QDomElement iq = makeIqElement(doc(), "error", e.attribute("from"), e.attribute("id"));
        // The error reply carries the children of the request as clones, because appending the
        // originals would take them out of the stanza being read.
        for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling())
            iq.appendChild(n.cloneNode(true));
        QDomElement error = doc()->createElement("error");
        error.setAttribute("type", "cancel");
        QDomElement cond = doc()->createElement("item-not-found");
        cond.setAttribute("xmlns", NS::Stanzas);
        error.appendChild(cond);
        iq.appendChild(error);
        send(iq);
        return true;
    }

    QDomElement iq = makeIqElement(doc(), "result", e.attribute("from"), e.attribute("id"));
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::DiscoInfo);
    // A query for a node is answered with that same node, so the asker can match the answer to it.
    if (!node.isEmpty())
        query.setAttribute("node", node);
    iq.appendChild(query);

    const DiscoItem::Identity ident = c->identity();
    QDomElement id = doc()->createElement("identity");
    // Category and type count only as a pair; if either is empty, client/pc stands in and the name
    // is left out too.
    if (!ident.category.isEmpty() && !ident.type.isEmpty()) {
        id.setAttribute("category", ident.category);
        id.setAttribute("type", ident.type);
        if (!ident.name.isEmpty())
            id.setAttribute("name", ident.name);
    } else {
        id.setAttribute("category", "client");
        id.setAttribute("type", "pc");
    }
    query.appendChild(id);

    for (const QString &f : qAsConst(features)) {
        QDomElement feature = doc()->createElement("feature");
        feature.setAttribute("var", f);
        query.appendChild(feature);
    }
    send(iq);
    return true;
}

} // namespace XMPP
