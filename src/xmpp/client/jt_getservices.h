// XMPP::JT_GetServices: lists a server's agents ("jabber:iq:agents").
#ifndef XMPP_JT_GETSERVICES_H
#define XMPP_JT_GETSERVICES_H

#include <QList>

#include "agentitem.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

// Runs one agents request and holds its result. get takes the server's address and must precede
// the start; agents() returns a reference to the task's own list, which the next get clears.
class JT_GetServices : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_GetServices(Task *parent);
    ~JT_GetServices() override;

    void get(const Jid &);
    const QList<AgentItem> &agents() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    Jid jid;
    QList<AgentItem> agentList;
};

} // namespace XMPP

#endif
