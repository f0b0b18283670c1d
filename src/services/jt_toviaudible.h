// The provider's audibles: a sound named by its resource, sent to a contact's
// resource as an iq (JT_ToviAudible) and received for the account
// (JT_PushToviAudible, which reports it and confirms it to the sender).
#ifndef JT_TOVIAUDIBLE_H
#define JT_TOVIAUDIBLE_H

#include <QDomElement>

#include "iqrequesttask.h"
#include "jid.h"

class JT_ToviAudible : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_ToviAudible(XMPP::Task *parent);
    ~JT_ToviAudible() override;

    void send(const XMPP::Jid &to, const QString &audibleResourceName);

    void onGo() override;

protected:
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &) override { setSuccess(); }

private:
    XMPP::Jid target;
    QDomElement request;
};

class JT_PushToviAudible : public XMPP::Task
{
    Q_OBJECT
public:
    explicit JT_PushToviAudible(XMPP::Task *parent);
    ~JT_PushToviAudible() override;

    bool take(const QDomElement &x) override;

signals:
    void audibleReceived(const XMPP::Jid &from, const QString &audibleResourceName);
};

#endif
