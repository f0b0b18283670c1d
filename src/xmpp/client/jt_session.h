// XMPP::JT_Session: establishes the XMPP session right after authentication.
#ifndef XMPP_JT_SESSION_H
#define XMPP_JT_SESSION_H

#include "iqrequesttask.h"

namespace XMPP {

class JT_Session : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Session(Task *parent);
    ~JT_Session() override;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;
};

} // namespace XMPP

#endif
