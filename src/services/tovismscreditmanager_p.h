// The credit query and the push responder of ToviSMSCreditManager.
#ifndef TOVISMSCREDITMANAGER_P_H
#define TOVISMSCREDITMANAGER_P_H

#include <QDomElement>
#include <QVariantMap>

#include "iqrequesttask.h"
#include "jid.h"

class JT_GetSMSCredit : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    JT_GetSMSCredit(XMPP::Task *parent, const XMPP::Jid &to);
    ~JT_GetSMSCredit() override;

    const QVariantMap &values() const;

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &x) override;

private:
    XMPP::Jid target;
    QDomElement request;
    QVariantMap values_;
};

class JT_PushSMSCredit : public XMPP::Task
{
    Q_OBJECT
public:
    explicit JT_PushSMSCredit(XMPP::Task *parent);
    ~JT_PushSMSCredit() override;

    // The SMS service whose pushes are taken, besides the own server's.
    void setService(const XMPP::Jid &service);

    bool take(const QDomElement &x) override;

signals:
    void credit_updated(const QVariantMap &creditProperties);

private:
    XMPP::Jid service;
};

#endif
