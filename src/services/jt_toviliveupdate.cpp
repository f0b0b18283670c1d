#include "jt_toviliveupdate.h"

#include "xmlcommon.h"

JT_ToviLiveUpdate::JT_ToviLiveUpdate(XMPP::Task *parent, const XMPP::Jid &service)
    : XMPP::Task(parent)
    , target(service.bare())
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(Namespace));
    query.setAttribute(QStringLiteral("appbrand"), QStringLiteral("TOVI"));
    query.setAttribute(QStringLiteral("platform"), QStringLiteral("MacOS"));
    request.appendChild(query);
}

JT_ToviLiveUpdate::~JT_ToviLiveUpdate() = default;

void JT_ToviLiveUpdate::onGo()
{
    send(request);
}

bool JT_ToviLiveUpdate::take(const QDomElement &x)
{
    // Only the service asked answers: the target is a node of the item, so
    // neither the server nor the account itself passes the check.
    if (!iqVerify(x, target, id()))
        return false;
    if (x.attribute(QStringLiteral("type")) != QLatin1String("result")) {
        setError(x);
        return true;
    }
    result = firstTextNodeData(findQueryElement(x).firstChildElement(QStringLiteral("url")));
    setSuccess();
    return true;
}
