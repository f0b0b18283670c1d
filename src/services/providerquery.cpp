#include "providerquery.h"

#include "xmlcommon.h"

ProviderQuery::ProviderQuery(
    XMPP::Task *parent, const XMPP::Jid &service, const QString &ns, const Attributes &attributes)
    : XMPP::Task(parent)
    , target(service.bare())
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), ns);
    for (const auto &a : attributes)
        query.setAttribute(a.first, a.second);
    request.appendChild(query);
}

ProviderQuery::~ProviderQuery() = default;

void ProviderQuery::onGo()
{
    send(request);
}

bool ProviderQuery::take(const QDomElement &x)
{
    // The target is the service itself (for most a node of the item), so
    // neither the server nor the account passes the check.
    if (!iqVerify(x, target, id()))
        return false;
    if (x.attribute(QStringLiteral("type")) != QLatin1String("result")) {
        setError(x);
        return true;
    }
    readAnswer(findQueryElement(x));
    setSuccess();
    return true;
}
