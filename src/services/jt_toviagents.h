// JT_ToviAgents: asks a server item for the provider's description of its
// agents (the gateways to other networks).
#ifndef JT_TOVIAGENTS_H
#define JT_TOVIAGENTS_H

#include <QDomElement>
#include <QMap>
#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

class JT_ToviAgents : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    // Agent JID to the agent element's child tags and their texts.
    typedef QMap<QString, QMap<QString, QString>> Agents;

    explicit JT_ToviAgents(XMPP::Task *parent);
    ~JT_ToviAgents() override;

    void get(const XMPP::Jid &target);
    const Agents &agents() const;

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &x) override;

private:
    QDomElement request;
    XMPP::Jid target;
    Agents result;
};

#endif
