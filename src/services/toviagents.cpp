// Once a description has arrived, later reports ask nothing until the next
// login (a new object); an empty or failed answer lets the next report ask again.
#include "toviagents.h"

#include "jt_toviagents.h"
#include "serveritemsinfo.h"
#include "xmppns.h"

ToviAgents::ToviAgents(ServerItemsInfo *items, XMPP::Task *parent)
    : QObject(nullptr)
    , items(items)
    , root(parent)
{
    // Without an items object nothing is connected, and reports can only come through the public
    // slot.
    if (items)
        connect(items, &ServerItemsInfo::serverItemInfoUpdated, this,
            &ToviAgents::serverItemInfoUpdated);
}

ToviAgents::~ToviAgents() = default;

QVariantMap ToviAgents::agents() const
{
    return agents_;
}

void ToviAgents::serverItemInfoUpdated(
    const QString &item, const QString &, const QVariantList &, const QVariantList &features)
{
    // Besides the feature itself, this needs a root task to hang the request on; without one every
    // report is ignored.
    if (!agents_.isEmpty() || !root
        || !features.contains(QString::fromLatin1(XMPP::NS::ToviAgents)))
        return;
    auto *t = new JT_ToviAgents(root);
    connect(t, &XMPP::Task::finished, this, &ToviAgents::toviAgentsTaskFinished);
    t->get(XMPP::Jid(item));
    t->go(true);
}

void ToviAgents::toviAgentsTaskFinished()
{
    auto *t = qobject_cast<JT_ToviAgents *>(sender());
    if (!t || !t->success())
        return;
    // The new answer replaces the old map as a whole, so agents it does not name are gone.
    agents_.clear();
    const JT_ToviAgents::Agents &result = t->agents();
    for (auto it = result.constBegin(); it != result.constEnd(); ++it) {
        QVariantMap props;
        // Each agent's properties become a nested variant map: property p of agent a is then found
        // at agents_[a][p].
        for (auto p = it.value().constBegin(); p != it.value().constEnd(); ++p)
            props.insert(p.key(), p.value());
        agents_.insert(it.key(), props);
    }
    // Sent for an empty answer too, with an empty map.
    emit toviAgentsUpdated(agents_);
}
