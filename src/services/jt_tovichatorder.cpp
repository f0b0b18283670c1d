#include "jt_tovichatorder.h"

#include "xmlcommon.h"

JT_ToviChatOrder::JT_ToviChatOrder(XMPP::Task *parent, const XMPP::Jid &service)
    : XMPP::Task(parent)
    , target(service.bare())
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(Namespace));
    query.setAttribute(QStringLiteral("version"), QStringLiteral("1"));
    request.appendChild(query);
}

JT_ToviChatOrder::~JT_ToviChatOrder() = default;

void JT_ToviChatOrder::onGo()
{
    send(request);
}

bool JT_ToviChatOrder::take(const QDomElement &x)
{
    if (!iqVerify(x, target, id()))
        return false;
    if (x.attribute(QStringLiteral("type")) != QLatin1String("result")) {
        setError(x);
        return true;
    }
    result.clear();
    const QDomElement query = findQueryElement(x);
    for (QDomElement d = query.firstChildElement(QStringLiteral("domain")); !d.isNull();
         d = d.nextSiblingElement(QStringLiteral("domain"))) {
        // A weight that is not a number counts as 0.
        result.insert(firstTextNodeData(d), d.attribute(QStringLiteral("weight")).toInt());
    }
    setSuccess();
    return true;
}
