// XMPP::IqRequestTask: the base of the tasks that send one iq and take its
// answer. The subclasses build and send the request and read the answer;
// which stanza answers, and how its type is told apart, lives here.
#ifndef XMPP_IQREQUESTTASK_H
#define XMPP_IQREQUESTTASK_H

#include <QDomElement>

#include "jid.h"
#include "task.h"

namespace XMPP {

class IqRequestTask : public Task
{
    Q_OBJECT
public:
    // The answer is an iq with the task's id from where the request went (as
    // iqVerify rules); a "result" goes to onResult, any other type to onError.
    bool take(const QDomElement &x) override;

protected:
    explicit IqRequestTask(Task *parent);
    ~IqRequestTask() override;

    // Where the request went; empty for the own server.
    virtual Jid requestTo() const = 0;
    // Reads a result and finishes the task.
    virtual void onResult(const QDomElement &x) = 0;
    // Fails the task with the stanza's error.
    virtual void onError(const QDomElement &x);
};

} // namespace XMPP

#endif
