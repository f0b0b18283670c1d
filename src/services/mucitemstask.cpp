// Admin item lists and changes; the items of an answer keep the room's order.
#include "mucitemstask.h"

#include "xmlcommon.h"
#include "xmppns.h"

using namespace XMPP;

namespace {
// Asks a room for the users of one affiliation or sends it a set of changed items, and collects
// the items of the answer. getByAffiliation or set builds the stanza and must precede go; each
// also keeps what was asked, so that the slot for the finished task can report it. The table is
// indexed by the affiliation's enum value and must follow the enum's order: slot 1 is "outcast",
// slot 5 is "owner", and slot 0 has no name.
const char *const affiliationAttribute[]
    = { nullptr, "outcast", "none", "member", "admin", "owner" };
}

MUCItemsTask::MUCItemsTask(Task *parent)
    : IqRequestTask(parent)
{
}

MUCItemsTask::~MUCItemsTask() = default;

void MUCItemsTask::getByAffiliation(const Jid &r, MUCItem::Affiliation affiliation)
{
    room = r;
    affiliation_ = affiliation;
    iq = makeIqElement(doc(), QStringLiteral("get"), room.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), NS::MucAdmin);
    QDomElement item = doc()->createElement(QStringLiteral("item"));
    // Keeps the index within the named slots; for a value outside them, the item goes out without
    // an affiliation.
    if (affiliation >= MUCItem::Outcast && affiliation <= MUCItem::Owner)
        item.setAttribute(
            QStringLiteral("affiliation"), QLatin1String(affiliationAttribute[affiliation]));
    query.appendChild(item);
    iq.appendChild(query);
}

void MUCItemsTask::set(const Jid &r, const QList<MUCItem> &items, MUCManager::Action action)
{
    room = r;
    // Not part of the stanza; kept only for action() to return.
    action_ = action;
    iq = makeIqElement(doc(), QStringLiteral("set"), room.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), NS::MucAdmin);
    for (const MUCItem &i : items)
        query.appendChild(i.toXml(*doc()));
    iq.appendChild(query);
}

MUCManager::Action MUCItemsTask::action() const
{
    return action_;
}

MUCItem::Affiliation MUCItemsTask::affiliation() const
{
    return affiliation_;
}

const QList<MUCItem> &MUCItemsTask::items() const
{
    return items_;
}

void MUCItemsTask::onResult(const QDomElement &x)
{
    const QDomElement q = x.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = q.firstChildElement(QStringLiteral("item")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("item")))
        items_ += MUCItem(e);
    setSuccess();
}

void MUCItemsTask::onGo()
{
    send(iq);
}
