// JT_CheckTransportRegistration: asks a gateway whether the user is
// registered with it, and under which user name (in-band registration).
#ifndef JT_CHECKTRANSPORTREGISTRATION_H
#define JT_CHECKTRANSPORTREGISTRATION_H

#include <QDomElement>
#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

class JT_CheckTransportRegistration : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    JT_CheckTransportRegistration(XMPP::Task *parent, const XMPP::Jid &to);
    ~JT_CheckTransportRegistration() override;

    bool isRegistered() const { return registered; }
    const QString &username() const { return user; }

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &x) override;

private:
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
    bool registered = false;
    QString user;
};

#endif
