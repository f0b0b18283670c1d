// MUCConfigurationTask: fetches or submits the owner configuration form of a
// group-chat room.
#ifndef MUCCONFIGURATIONTASK_H
#define MUCCONFIGURATIONTASK_H

#include <QDomElement>

#include "iqrequesttask.h"
#include "jid.h"
#include "xdata.h"

// One task serves one request: call get or set, then go, and read form() once the task has
// finished with success. After a submit, form() holds what the answer brought, not what was sent.
class MUCConfigurationTask : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    explicit MUCConfigurationTask(XMPP::Task *parent);
    ~MUCConfigurationTask() override;

    void get(const XMPP::Jid &room);
    void set(const XMPP::Jid &room, const XMPP::XData &form);
    const XMPP::XData &form() const;

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return room; }
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    XMPP::Jid room;
    XMPP::XData form_;
};

#endif
