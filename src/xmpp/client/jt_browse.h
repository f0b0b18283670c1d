// XMPP::JT_Browse: browses an entity ("jabber:iq:browse").
#ifndef XMPP_JT_BROWSE_H
#define XMPP_JT_BROWSE_H

#include <QList>
#include <memory>

#include "agentitem.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

// Task that browses one entity; after it succeeds, root() describes the entity itself and agents()
// the items below it.
class JT_Browse : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Browse(Task *parent);
    ~JT_Browse() override;

    // Prepares the request and empties the agent list; it does not send.
    void get(const Jid &);
    const QList<AgentItem> &agents() const;
    const AgentItem &root() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    // Reads one element without its child items.
    AgentItem readBrowseItem(const QDomElement &i);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
