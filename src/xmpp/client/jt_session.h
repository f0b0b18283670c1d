// XMPP::JT_Session: establishes the XMPP session right after authentication.
#ifndef XMPP_JT_SESSION_H
#define XMPP_JT_SESSION_H

#include "task.h"

namespace XMPP {

class JT_Session : public Task
{
    Q_OBJECT
public:
    explicit JT_Session(Task *parent);
    ~JT_Session() override;

    bool take(const QDomElement &) override;

protected:
    void onGo() override;
};

} // namespace XMPP

#endif
