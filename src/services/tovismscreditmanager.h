// ToviSMSCreditManager: one account's view of its credit at the provider's
// SMS service. Once the client is active and the service is known it asks for
// the credit (at most 3 queries per start), takes the service's credit pushes
// and reports every set of values with creditUpdated.
#ifndef TOVISMSCREDITMANAGER_H
#define TOVISMSCREDITMANAGER_H

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include "jid.h"

class QTimer;
class JT_PushSMSCredit;

namespace XMPP {
class Client;
}

class ToviSMSCreditManager : public QObject
{
    Q_OBJECT
public:
    explicit ToviSMSCreditManager(XMPP::Client *client);
    ~ToviSMSCreditManager() override;

    const XMPP::Jid &service() const;
    void setService(const XMPP::Jid &service);

    // Whether a sender is of the SMS service's domain: the only place an SMS
    // element of a message may come from. False while no service is known.
    bool isServiceDomain(const XMPP::Jid &sender) const;

    // The timer of the fetch in progress; null when none is.
    QTimer *fetchTimer() const;

signals:
    void creditUpdated(const QVariantMap &creditProperties);

private slots:
    void startCreditFetchProcess();
    void clientDisconnected();
    void performNewRequestAttempt();
    void getCreditTask_finished();
    void pushSMSCredit_updated(const QVariantMap &creditProperties);

private:
    void dropTimer();

    QPointer<XMPP::Client> client;
    QTimer *timer = nullptr;
    XMPP::Jid service_;
    QPointer<JT_PushSMSCredit> pushSMSCredit;
    int attempts = 0;
    bool creditReceived = false;
};

#endif
