// MUCDestroyTask: asks a group-chat room to destroy itself.
#ifndef MUCDESTROYTASK_H
#define MUCDESTROYTASK_H

#include <QDomElement>
#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

// Carries one request: destroy() stores the room and builds the stanza, go sends it, and the
// outcome is the task's success or its status code and text.
class MUCDestroyTask : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    explicit MUCDestroyTask(XMPP::Task *parent);
    ~MUCDestroyTask() override;

    void destroy(const XMPP::Jid &room, const QString &reason, const XMPP::Jid &venue);

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return room; }
    void onResult(const QDomElement &x) override;

private:
    XMPP::Jid room;
    QDomElement iq;
};

#endif
