// MUCDestroyTask: asks a group-chat room to destroy itself.
#ifndef MUCDESTROYTASK_H
#define MUCDESTROYTASK_H

#include <QDomElement>
#include <QString>

#include "jid.h"
#include "task.h"

class MUCDestroyTask : public XMPP::Task
{
    Q_OBJECT
public:
    explicit MUCDestroyTask(XMPP::Task *parent);
    ~MUCDestroyTask() override;

    void destroy(const XMPP::Jid &room, const QString &reason, const XMPP::Jid &venue);

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    XMPP::Jid room;
    QDomElement iq;
};

#endif
