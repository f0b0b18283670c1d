// XMPP::JT_Gateway: asks a gateway for its prompt, or for the JID it makes of
// a legacy address ("jabber:iq:gateway").
#ifndef XMPP_JT_GATEWAY_H
#define XMPP_JT_GATEWAY_H

#include <QString>

#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_Gateway : public Task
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

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    QDomElement iq;
    int type = -1;
    Jid v_jid;
    QString v_prompt, v_desc;
};

} // namespace XMPP

#endif
