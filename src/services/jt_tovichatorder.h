// JT_ToviChatOrder: asks the provider's chat-order service for a weight per domain.
#ifndef JT_TOVICHATORDER_H
#define JT_TOVICHATORDER_H

#include <QDomElement>
#include <QString>
#include <QVariant>

#include "jid.h"
#include "task.h"

class JT_ToviChatOrder : public XMPP::Task
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:chat-order";

    JT_ToviChatOrder(XMPP::Task *parent, const XMPP::Jid &service);
    ~JT_ToviChatOrder() override;

    // Domain to its weight (an int) of a successful answer.
    const QVariantMap &order() const { return result; }

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
    QVariantMap result;
};

#endif
