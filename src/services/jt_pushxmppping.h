// JT_PushXmppPing: answers XMPP pings (XEP-0199) addressed to the account's
// own full JID; every other stanza goes on to the client's other tasks.
#ifndef JT_PUSHXMPPPING_H
#define JT_PUSHXMPPPING_H

#include "task.h"

class JT_PushXmppPing : public XMPP::Task
{
    Q_OBJECT
public:
    explicit JT_PushXmppPing(XMPP::Task *parent);
    ~JT_PushXmppPing() override;

    bool take(const QDomElement &x) override;
};

#endif
