// XMPP::JT_Gateway: asks a gateway for its prompt, or for the JID it makes of
// a legacy address ("jabber:iq:gateway").
#ifndef XMPP_JT_GATEWAY_H
#define XMPP_JT_GATEWAY_H

#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

class JT_Gateway : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Gateway(Task *parent);
    ~JT_Gateway() override;

    void get(const Jid &);
    void set(const Jid &, const QString &prompt);

    Jid jid() const;
    QString prompt() const;
    QString desc() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    int type = -1;
    Jid v_jid;
    QString v_prompt, v_desc;
};

} // namespace XMPP

#endif
