// The account's share of the provider's services: the saved status in the
// remote options (for the account's life), and for each login the gateways
// that the agents' description names and the one-shot queries that the
// server items announce (live update, chat order, server variables, debug).
//
// The queries are never retried, and a failed one reports nothing: the
// interface keeps what it had.
#include "account.h"

#include "account_p.h"
#include "client.h"
#include "jt_servervars.h"
#include "jt_tovichatorder.h"
#include "jt_tovidebug.h"
#include "jt_toviliveupdate.h"
#include "toviremoteoptionsmgr.h"
#include "transportregistrationmanager.h"

using accountdetail::post;

namespace {

// The provider addresses the user as a node of the service: the bare JID with
// its at sign turned into a percent sign. Invalid when the result does not
// parse as that node at the item's domain (an item that carries a node or an
// at sign of its own), so that nothing is asked of an address nobody meant.
XMPP::Jid providerJid(const XMPP::Jid &account, const XMPP::Jid &item, const QString &itemText)
{
    QString node = account.bare();
    node.replace(QLatin1Char('@'), QLatin1Char('%'));
    const XMPP::Jid j(node + QLatin1Char('@') + itemText);
    if (!j.isValid() || j.node().isEmpty() || j.domain() != item.domain() || !item.node().isEmpty())
        return XMPP::Jid();
    return j;
}

// A gateway is some other entity: an agent without an address, or one that
// names the account's own server or the account itself, would have the
// registration checked against the server's own form and a removal cancel the
// user's account there.
bool isGatewayAddress(const QString &text, const XMPP::Jid &account)
{
    const XMPP::Jid j(text);
    return j.isValid() && !j.isEmpty() && !j.compare(XMPP::Jid(account.domain()), false)
        && !j.compare(XMPP::Jid(account.bare()), false);
}

} // namespace

void Account::createProviderServices()
{
    remoteOptionsManager = new ToviRemoteOptionsMgr(client_);
    connect(remoteOptionsManager, &ToviRemoteOptionsMgr::remoteOptionsUpdated, this,
        &Account::remoteOptionsManager_updated);
}

void Account::deleteProviderServices()
{
    deleteTransports(false);
    delete remoteOptionsManager;
    remoteOptionsManager = nullptr;
}

// The show is the one of the presence just sent: empty for "Online" and
// "Invisible".
void Account::saveStatusToServer(const QString &show, const QString &text, bool withText)
{
    if (withText)
        remoteOptionsManager->setSavedShowAndStatus(show, text);
    else
        remoteOptionsManager->setSavedShow(show);
}

void Account::remoteOptionsManager_updated()
{
    // An invisible presence saves no show of its own: invisibility is the
    // account's status, not the stored one.
    const QString show = wordForShow(remoteOptionsManager->savedShow(), status_ == Invisible);
    post(&KpxApi::notify_savedStatusReceived, uuid_, show, remoteOptionsManager->savedStatus());
}

void Account::startProviderQueries(const QString &item, const QVariantList &features)
{
    // An item that is no address would send the queries to the account's own
    // server, whose answers the tasks would then take.
    const XMPP::Jid service(item);
    if (!service.isValid() || service.isEmpty())
        return;
    const XMPP::Jid provider = providerJid(jid_, service, item);
    XMPP::Task *root = client_->rootTask();

    if (features.contains(QString::fromLatin1(JT_ToviLiveUpdate::Namespace))
        && provider.isValid()) {
        auto *t = new JT_ToviLiveUpdate(root, provider);
        connect(t, &XMPP::Task::finished, this, &Account::toviLiveUpdateFinished);
        t->go(true);
    }
    if (features.contains(QString::fromLatin1(JT_ToviChatOrder::Namespace))) {
        auto *t = new JT_ToviChatOrder(root, service);
        connect(t, &XMPP::Task::finished, this, &Account::toviChatOrderFinished);
        t->go(true);
    }
    if (features.contains(JT_ServerVars::serverVarsNamespace()) && provider.isValid()) {
        auto *t = new JT_ServerVars(root, provider);
        connect(t, &XMPP::Task::finished, this, &Account::serverVarsFinished);
        t->go(true);
    }
    if (features.contains(QString::fromLatin1(JT_ToviDebug::Namespace)) && provider.isValid()) {
        auto *t = new JT_ToviDebug(root);
        connect(t, &XMPP::Task::finished, this, &Account::toviDebugFinished);
        t->get(provider);
        t->go(true);
    }
}

void Account::toviLiveUpdateFinished()
{
    auto *t = qobject_cast<JT_ToviLiveUpdate *>(sender());
    if (t && t->success())
        post(&KpxApi::notify_liveUpdateURLReceived, uuid_, t->url());
}

void Account::toviChatOrderFinished()
{
    auto *t = qobject_cast<JT_ToviChatOrder *>(sender());
    if (t && t->success())
        post(&KpxApi::notify_toviChatOrderReceived, uuid_, t->order());
}

void Account::serverVarsFinished()
{
    auto *t = qobject_cast<JT_ServerVars *>(sender());
    if (t && t->success())
        post(&KpxApi::notify_serverVarsReceived, uuid_, t->variables());
}

void Account::toviDebugFinished()
{
    auto *t = qobject_cast<JT_ToviDebug *>(sender());
    if (t && t->success())
        post(&KpxApi::notify_debuggerStatusChanged, uuid_, t->isDebugger());
}

// A transport announced again gets a new manager; answers to the old one's
// requests are dropped with it.
void Account::addTransport(const QString &jid)
{
    if (!isGatewayAddress(jid, jid_))
        return;
    delete transports.take(jid);
    auto *m = new TransportRegistrationManager(client_, jid);
    transports.insert(jid, m);
    connect(m, &TransportRegistrationManager::registrationStatusChanged, this,
        &Account::transportRegistrationStatusChanged);
    connect(m, &TransportRegistrationManager::unregistrationFinished, this,
        &Account::transportUnRegistrationFinished);
    client_->addRosterSubsyncDomain(jid);
    m->checkTransportRegistration();
}

void Account::transportPresenceChanged(const QString &jid, bool loggedIn)
{
    if (TransportRegistrationManager *m = transports.value(jid))
        m->checkTransportRegistration();
    post(&KpxApi::notify_transportLoggedInStatusUpdated, uuid_, jid, loggedIn);
}

// At the end of a login every gateway is reported unregistered and logged out.
void Account::deleteTransports(bool notify)
{
    const QMap<QString, TransportRegistrationManager *> gone = transports;
    transports.clear();
    for (auto it = gone.constBegin(); it != gone.constEnd(); ++it) {
        if (notify) {
            post(&KpxApi::notify_transportRegistrationStatusUpdated, uuid_, it.key(), false,
                QString());
            post(&KpxApi::notify_transportLoggedInStatusUpdated, uuid_, it.key(), false);
        }
        delete it.value();
    }
}

void Account::registerTransport(const QString &jid, const QString &user, const QString &password)
{
    if (TransportRegistrationManager *m = transports.value(jid))
        m->registerTransport(user, password);
}

void Account::unregisterTransport(const QString &jid)
{
    if (TransportRegistrationManager *m = transports.value(jid))
        m->unregisterTransport();
}

void Account::transportRegistrationStatusChanged(bool newStatus, const QString &registeredUsername)
{
    auto *m = qobject_cast<TransportRegistrationManager *>(sender());
    if (!m || transports.value(m->transportJid()) != m)
        return;
    post(&KpxApi::notify_transportRegistrationStatusUpdated, uuid_, m->transportJid(), newStatus,
        registeredUsername);
}

void Account::transportUnRegistrationFinished()
{
    auto *m = qobject_cast<TransportRegistrationManager *>(sender());
    if (!m || transports.value(m->transportJid()) != m)
        return;
    if (theApi)
        theApi->removeTransportEntries(this, m->transportJid());
}
