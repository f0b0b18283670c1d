/*
 * get() prepares the query, onGo() sends it, and take() matches the reply itself. Success only
 * means that the service answered; the verdict is in isDebugger().
 */
#include "jt_tovidebug.h"

#include "xmlcommon.h"

JT_ToviDebug::JT_ToviDebug(XMPP::Task *parent)
    : XMPP::Task(parent)
{
}

JT_ToviDebug::~JT_ToviDebug() = default;

void JT_ToviDebug::get(const XMPP::Jid &service)
{
    target = service.bare();
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(Namespace));
    query.setAttribute(QStringLiteral("version"), QStringLiteral("1"));
    request.appendChild(query);
}

void JT_ToviDebug::onGo()
{
    // Without a get() beforehand there is nothing to send, so the task fails at once.
    if (request.isNull()) {
        setError();
        return;
    }
    send(request);
}

bool JT_ToviDebug::take(const QDomElement &x)
{
    // The id alone does not make a match: the sender must be the asked address too, with its
    // resource ignored.
    if (x.tagName() != QLatin1String("iq") || x.attribute(QStringLiteral("id")) != id()
        || target.isEmpty()
        || !XMPP::Jid(x.attribute(QStringLiteral("from"))).compare(target, false))
        return false;
    const QDomElement query = findQueryElement(x);
    // An error that lacks the service's query is a failure, not a "no".
    if (query.isNull() || query.attribute(QStringLiteral("xmlns")) != QLatin1String(Namespace)) {
        setError();
        return true;
    }
    const QString type = x.attribute(QStringLiteral("type"));
    if (type == QLatin1String("result"))
        debugger = true;
    else if (type == QLatin1String("error"))
        debugger = false;
    setSuccess();
    return true;
}
