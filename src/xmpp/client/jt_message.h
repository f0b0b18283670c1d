// XMPP::JT_Message (sends one message) and XMPP::JT_PushMessage (reads every
// incoming message stanza), with makeXmlnsAttributeCopy, the counterpart of
// makeNamespacedCopy for the element that is sent.
#ifndef XMPP_JT_MESSAGE_H
#define XMPP_JT_MESSAGE_H

#include <QDomElement>

#include "message.h"
#include "task.h"

namespace XMPP {

// A copy of a namespace-aware tree in which each element whose namespace
// differs from its nearest namespaced ancestor states it as "xmlns".
QDomElement makeXmlnsAttributeCopy(const QDomElement &e);

class JT_Message : public Task
{
    Q_OBJECT
public:
    JT_Message(Task *parent, const Message &);
    ~JT_Message() override;

protected:
    void onGo() override;

private:
    Message m;
};

class JT_PushMessage : public Task
{
    Q_OBJECT
public:
    explicit JT_PushMessage(Task *parent);
    ~JT_PushMessage() override;

    bool take(const QDomElement &) override;

signals:
    void message(const Message &);
};

} // namespace XMPP

#endif
