#include "jt_servervars.h"

#include "xmlcommon.h"

namespace {

QString &serverVarsNs()
{
    static QString ns = QStringLiteral("http://www.tovi.im/protocols/server-vars");
    return ns;
}

} // namespace

QString JT_ServerVars::serverVarsNamespace()
{
    return serverVarsNs();
}

void JT_ServerVars::setServerVarsNamespace(const QString &ns)
{
    serverVarsNs() = ns;
}

JT_ServerVars::JT_ServerVars(XMPP::Task *parent, const XMPP::Jid &service)
    : XMPP::Task(parent)
    , target(service.bare())
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), serverVarsNamespace());
    query.setAttribute(QStringLiteral("appbrand"), QStringLiteral("TOVI"));
    query.setAttribute(QStringLiteral("version"), QStringLiteral("1"));
    request.appendChild(query);
}

JT_ServerVars::~JT_ServerVars() = default;

void JT_ServerVars::onGo()
{
    send(request);
}

bool JT_ServerVars::take(const QDomElement &x)
{
    if (!iqVerify(x, target, id()))
        return false;
    if (x.attribute(QStringLiteral("type")) != QLatin1String("result")) {
        setError(x);
        return true;
    }
    result.clear();
    const QDomElement query = findQueryElement(x);
    for (QDomElement v = query.firstChildElement(QStringLiteral("variable")); !v.isNull();
         v = v.nextSiblingElement(QStringLiteral("variable")))
        result.insert(v.attribute(QStringLiteral("name")), firstTextNodeData(v));
    setSuccess();
    return true;
}
