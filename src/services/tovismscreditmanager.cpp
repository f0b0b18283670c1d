// The SMS credit. A fetch starts 3000 ms after the client is active and the
// service is known, sends at most 3 queries (60000 ms apart, or at once after
// an error answer) and ends with the first values, queried or pushed. Values
// are taken only from the service itself, or pushed by the own server.
#include "tovismscreditmanager.h"

#include <QTimer>

#include "client.h"
#include "tovismscreditmanager_p.h"
#include "xmlcommon.h"
#include "xmppns.h"

using namespace XMPP;

namespace {

const int FirstQueryDelay = 3000;
const int NextQueryDelay = 60000;
const int MaxAttempts = 3;

// Tag name to the text of the element's first node; a later tag replaces an
// earlier one.
QVariantMap creditProperties(const QDomElement &query)
{
    QVariantMap values;
    for (QDomElement e = query.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QDomNode first = e.firstChild();
        // Children a with 5, b without content and a with 7 give a = "7" and b = an empty string.
        values.insert(e.tagName(), first.isText() ? first.toText().data() : QString());
    }
    return values;
}

} // namespace

JT_GetSMSCredit::JT_GetSMSCredit(Task *parent, const Jid &to)
    : IqRequestTask(parent)
    , target(to)
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::ToviSms));
    request.appendChild(query);
}

JT_GetSMSCredit::~JT_GetSMSCredit() = default;

const QVariantMap &JT_GetSMSCredit::values() const
{
    return values_;
}

void JT_GetSMSCredit::onGo()
{
    send(request);
}

void JT_GetSMSCredit::onResult(const QDomElement &x)
{
    values_ = creditProperties(findQueryElement(x));
    setSuccess();
}

JT_PushSMSCredit::JT_PushSMSCredit(Task *parent)
    : Task(parent)
{
}

JT_PushSMSCredit::~JT_PushSMSCredit() = default;

void JT_PushSMSCredit::setService(const Jid &j)
{
    service = j;
}

// Returning false leaves the stanza to other tasks; true claims it. So a push from an unaccepted
// sender is neither reported nor answered here.
bool JT_PushSMSCredit::take(const QDomElement &x)
{
    if (x.tagName() != QLatin1String("iq")
        || x.attribute(QStringLiteral("type")) != QLatin1String("set")
        || queryElementNamespace(x) != QLatin1String(NS::ToviSms))
        return false;

    const QString fromText = x.attribute(QStringLiteral("from"));
    // By the XMPP rules a stanza without a from comes from the account's own server, so it skips
    // the sender check.
    if (!fromText.isEmpty()) {
        const Jid from(fromText);
        const Jid own = client()->jid();
        // The service matches with any resource. The server's addresses must match exactly, so the
        // account's own address with a resource attached is refused. With no valid service set,
        // only the server passes.
        const bool fromService = service.isValid() && from.compare(service, false);
        const bool fromServer
            = from.compare(Jid(own.bare())) || from.compare(Jid(client()->host()));
        if (!fromService && !fromServer)
            return false;
    }

    emit credit_updated(creditProperties(findQueryElement(x)));

    // Repeats the id so that the sender can match the answer, and answers from the address the
    // push was sent to, if it named one.
    QDomElement answer = makeIqElement(
        doc(), QStringLiteral("result"), fromText, x.attribute(QStringLiteral("id")));
    const QString to = x.attribute(QStringLiteral("to"));
    if (!to.isEmpty())
        answer.setAttribute(QStringLiteral("from"), to);
    send(answer);
    return true;
}

ToviSMSCreditManager::ToviSMSCreditManager(Client *c)
    : client(c)
{
    // Belongs to the root task and is never started: it only waits for stanzas through take(). The
    // QPointer turns null if it goes with the root, hence the test in setService().
    pushSMSCredit = new JT_PushSMSCredit(c->rootTask());
    connect(pushSMSCredit, &JT_PushSMSCredit::credit_updated, this,
        &ToviSMSCreditManager::pushSMSCredit_updated);
    connect(c, &Client::activated, this, &ToviSMSCreditManager::startCreditFetchProcess);
    connect(c, &Client::disconnected, this, &ToviSMSCreditManager::clientDisconnected);
}

ToviSMSCreditManager::~ToviSMSCreditManager()
{
    // The timer is made without a parent, so nothing else would free it.
    delete timer;
}

const Jid &ToviSMSCreditManager::service() const
{
    return service_;
}

void ToviSMSCreditManager::setService(const Jid &j)
{
    // Compared without the resource, so announcing the same service again does not restart a
    // running fetch.
    if (service_.isValid() && service_.compare(j, false))
        return;
    service_ = j;
    if (pushSMSCredit)
        pushSMSCredit->setService(j);
    startCreditFetchProcess();
}

bool ToviSMSCreditManager::isServiceDomain(const Jid &sender) const
{
    return service_.isValid() && !service_.domain().isEmpty()
        && sender.domain() == service_.domain();
}

QTimer *ToviSMSCreditManager::fetchTimer() const
{
    return timer;
}

void ToviSMSCreditManager::dropTimer()
{
    if (!timer)
        return;
    // Later, not at once: a disconnect may come while the timer is emitting.
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

// Runs on activation and on a new service, in either order. If the service comes first and the
// timer fires before the client is active, that attempt does nothing; activation then starts a
// fresh timer and count.
void ToviSMSCreditManager::startCreditFetchProcess()
{
    // Holds until clientDisconnected() resets it, so a connection that has its values does not ask
    // again.
    if (creditReceived)
        return;
    attempts = 0;
    dropTimer();
    if (!service_.isValid())
        return;
    timer = new QTimer;
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &ToviSMSCreditManager::performNewRequestAttempt);
    timer->start(FirstQueryDelay);
}

void ToviSMSCreditManager::clientDisconnected()
{
    dropTimer();
    creditReceived = false;
}

void ToviSMSCreditManager::performNewRequestAttempt()
{
    // A null timer means that the fetch is over. This stops a retry that was queued after an error
    // when a push or a disconnect came in between.
    if (!client || !client->isActive() || !timer)
        return;
    // With no answers the queries go out 3000, 63000 and 123000 ms after the start; the timer
    // fires once more at 183000 ms and stops here.
    if (attempts >= MaxAttempts)
        return;
    ++attempts;
    auto *t = new JT_GetSMSCredit(client->rootTask(), service_);
    connect(t, &Task::finished, this, &ToviSMSCreditManager::getCreditTask_finished);
    t->go(true);
    // The send may have ended the connection, and the fetch with it.
    if (timer)
        timer->start(NextQueryDelay);
}

void ToviSMSCreditManager::getCreditTask_finished()
{
    auto *t = qobject_cast<JT_GetSMSCredit *>(sender());
    if (!t)
        return;
    if (t->success()) {
        // The state is settled before the signal, so a receiver that calls back into the manager
        // finds the fetch ended.
        dropTimer();
        creditReceived = true;
        emit creditUpdated(t->values());
    } else {
        // Goes through the event loop, so the next query is not sent from inside the failed task's
        // own signal. The attempt counts towards the limit and restarts the waiting timer.
        QTimer::singleShot(0, this, &ToviSMSCreditManager::performNewRequestAttempt);
    }
}

void ToviSMSCreditManager::pushSMSCredit_updated(const QVariantMap &values)
{
    // A push serves as well as an answer: it ends the fetch and cancels the queries still to come.
    dropTimer();
    creditReceived = true;
    emit creditUpdated(values);
}
