// Every info request goes out before the item list is reported, so the list
// always reaches the account before the first item's information.
#include "serveritemsinfo.h"

#include "discoitem.h"
#include "jt_discoinfo.h"
#include "jt_discoitems.h"

// The parent serves only as parent of the discovery tasks; this object itself has no QObject
// parent, so its creator has to see to its deletion.
ServerItemsInfo::ServerItemsInfo(const QString &server, XMPP::Task *parent)
    : QObject(nullptr)
    , server(server)
    , root(parent)
{
}

ServerItemsInfo::~ServerItemsInfo() = default;

// Goes one level deep: the items found are asked for their information, not for items of their
// own.
void ServerItemsInfo::refresh()
{
    fetchItems(server);
}

void ServerItemsInfo::fetchItems(const QString &jid)
{
    auto *t = new XMPP::JT_DiscoItems(root);
    connect(t, &XMPP::Task::finished, this, &ServerItemsInfo::discoItems_finished);
    t->get(XMPP::Jid(jid));
    t->go(true);
}

void ServerItemsInfo::fetchItemInfo(const XMPP::DiscoItem &item)
{
    auto *t = new XMPP::JT_DiscoInfo(root);
    connect(t, &XMPP::Task::finished, this, &ServerItemsInfo::discoInfo_finished);
    t->get(item.jid(), item.node());
    t->go(true);
}

void ServerItemsInfo::discoItems_finished()
{
    auto *t = qobject_cast<XMPP::JT_DiscoItems *>(sender());
    // A failed request emits nothing, while a successful answer without items emits an empty list.
    if (!t || !t->success())
        return;
    QVariantList list;
    for (const XMPP::DiscoItem &item : t->items()) {
        // The node goes into the request but not into the reports: two items with one JID and
        // different nodes give two requests and two equal list entries.
        fetchItemInfo(item);
        list.append(item.jid().full());
    }
    emit serverItemsUpdated(list);
}

void ServerItemsInfo::discoInfo_finished()
{
    auto *t = qobject_cast<XMPP::JT_DiscoInfo *>(sender());
    if (!t || !t->success())
        return;
    const XMPP::DiscoItem &item = t->item();
    // Packed into variants for the signal: two identities and three features become a list of two
    // maps and a list of three strings.
    QVariantList identities;
    for (const XMPP::DiscoItem::Identity &id : item.identities()) {
        QVariantMap m;
        m.insert(QStringLiteral("category"), id.category);
        m.insert(QStringLiteral("name"), id.name);
        m.insert(QStringLiteral("type"), id.type);
        identities.append(m);
    }
    QVariantList features;
    for (const QString &f : item.features().list())
        features.append(f);
    emit serverItemInfoUpdated(item.jid().full(), item.name(), identities, features);
}
