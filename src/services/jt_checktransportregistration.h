// JT_CheckTransportRegistration: asks a gateway whether the user is
// registered with it, and under which user name (in-band registration).
#ifndef JT_CHECKTRANSPORTREGISTRATION_H
#define JT_CHECKTRANSPORTREGISTRATION_H

#include <QDomElement>
#include <QString>

#include "jid.h"
#include "task.h"

class JT_CheckTransportRegistration : public XMPP::Task
{
    Q_OBJECT
public:
    JT_CheckTransportRegistration(XMPP::Task *parent, const XMPP::Jid &to);
    ~JT_CheckTransportRegistration() override;

    bool isRegistered() const { return registered; }
    const QString &username() const { return user; }

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
    bool registered = false;
    QString user;
};

#endif
