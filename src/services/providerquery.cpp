/*
 * Builds the whole get request in the constructor, sends it when the task starts and hands a
 * result's query element to the subclass.
 */
#include "providerquery.h"

#include "xmlcommon.h"

ProviderQuery::ProviderQuery(
    XMPP::Task *parent, const XMPP::Jid &service, const QString &ns, const Attributes &attributes)
    : XMPP::IqRequestTask(parent)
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

void ProviderQuery::onResult(const QDomElement &x)
{
    // Read before success is set, so whoever learns of the end finds the data stored.
    readAnswer(findQueryElement(x));
    setSuccess();
}
