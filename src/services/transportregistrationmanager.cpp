// Every outcome is applied as it arrives, so with several requests in flight
// the last answer decides. Failures change and report nothing.
#include "transportregistrationmanager.h"

#include "client.h"
#include "jt_checktransportregistration.h"
#include "jt_register.h"

TransportRegistrationManager::TransportRegistrationManager(
    XMPP::Client *client, const QString &transportJid)
    : QObject(nullptr)
    , client(client)
    , jid(transportJid)
{
}

TransportRegistrationManager::~TransportRegistrationManager() = default;

void TransportRegistrationManager::checkTransportRegistration()
{
    auto *t = new JT_CheckTransportRegistration(client->rootTask(), XMPP::Jid(jid));
    connect(t, &XMPP::Task::finished, this,
        &TransportRegistrationManager::transportRegistrationCheckFinished);
    t->go(true);
}

void TransportRegistrationManager::registerTransport(
    const QString &username, const QString &password)
{
    auto *t = new XMPP::JT_Register(client->rootTask());
    connect(t, &XMPP::Task::finished, this,
        &TransportRegistrationManager::transportRegistrationFinished);
    t->registerUser(XMPP::Jid(jid), username, password);
    // Stored before the task starts, so the name is there however soon the finished signal comes.
    // Keyed by task, because several registrations may be under way with different names.
    pending.insert(t, username);
    t->go(true);
}

void TransportRegistrationManager::unregisterTransport()
{
    auto *t = new XMPP::JT_Register(client->rootTask());
    connect(t, &XMPP::Task::finished, this,
        &TransportRegistrationManager::transportUnRegistrationFinished);
    t->unregister(XMPP::Jid(jid));
    t->go(true);
}

void TransportRegistrationManager::transportRegistrationCheckFinished()
{
    auto *t = qobject_cast<JT_CheckTransportRegistration *>(sender());
    if (!t || !t->success())
        return;
    // Set before the signal, so isRegistered() already gives the new state to a receiver. The
    // signal follows every successful check, even if the state is the same as before.
    registered = t->isRegistered();
    emit registrationStatusChanged(registered, t->username());
}

void TransportRegistrationManager::transportRegistrationFinished()
{
    // Only registerTransport() connects this slot, so the sender is a JT_Register; a direct call
    // would have no sender to read.
    auto *t = static_cast<XMPP::JT_Register *>(sender());
    // Taken out before the success test, so a failed attempt leaves no entry behind under the
    // pointer of a finished task.
    const QString username = pending.take(t);
    if (!t->success())
        return;
    registered = true;
    // The status goes first, so whoever waits for registrationFinished() finds the new user name
    // already announced.
    emit registrationStatusChanged(true, username);
    emit registrationFinished();
}

void TransportRegistrationManager::transportUnRegistrationFinished()
{
    auto *t = static_cast<XMPP::JT_Register *>(sender());
    if (!t->success())
        return;
    registered = false;
    // No account is left, so the user name is empty; a failed request keeps the earlier state.
    emit registrationStatusChanged(false, QString());
    emit unregistrationFinished();
}
