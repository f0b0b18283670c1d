// JT_ToviChatOrder: asks the provider's chat-order service for a weight per domain.
#ifndef JT_TOVICHATORDER_H
#define JT_TOVICHATORDER_H

#include <QVariant>

#include "providerquery.h"

class JT_ToviChatOrder : public ProviderQuery
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:chat-order";

    JT_ToviChatOrder(XMPP::Task *parent, const XMPP::Jid &service);

    // Domain to its weight (an int) of a successful answer.
    const QVariantMap &order() const { return result; }

protected:
    void readAnswer(const QDomElement &query) override;

private:
    QVariantMap result;
};

#endif
