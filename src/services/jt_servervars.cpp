/*
 * Hands the namespace and two fixed attributes to ProviderQuery and turns the variable elements of
 * the answer into a map.
 */
#include "jt_servervars.h"

#include "xmlcommon.h"

namespace {

QString &serverVarsNs()
{
    // One value shared by the whole process, built on first use. Each request reads it in its
    // constructor, so set it before creating the request.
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
    : ProviderQuery(parent, service, serverVarsNamespace(),
        { { QStringLiteral("appbrand"), QStringLiteral("TOVI") },
            { QStringLiteral("version"), QStringLiteral("1") } })
{
}

void JT_ServerVars::readAnswer(const QDomElement &query)
{
    result.clear();
    // Of two variables with the same name the later one wins.
    for (QDomElement v = query.firstChildElement(QStringLiteral("variable")); !v.isNull();
         v = v.nextSiblingElement(QStringLiteral("variable")))
        result.insert(v.attribute(QStringLiteral("name")), firstTextNodeData(v));
}
