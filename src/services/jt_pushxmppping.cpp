/*
 * Does its work inside take(): a stanza must pass the type, address and namespace tests in turn
 * before a result goes back.
 */
#include "jt_pushxmppping.h"

#include "client.h"
#include "xmlcommon.h"
#include "xmppns.h"

JT_PushXmppPing::JT_PushXmppPing(XMPP::Task *parent)
    : XMPP::Task(parent)
{
}

JT_PushXmppPing::~JT_PushXmppPing() = default;

bool JT_PushXmppPing::take(const QDomElement &x)
{
    if (x.tagName() != QLatin1String("iq")
        || x.attribute(QStringLiteral("type")) != QLatin1String("get"))
        return false;
    const XMPP::Jid to(x.attribute(QStringLiteral("to")));
    // The resource counts here, so a ping to the bare JID is not answered.
    if (!to.isValid() || !to.compare(client()->jid(), true))
        return false;
    const QDomElement ping = x.firstChildElement(QStringLiteral("ping"));
    const QLatin1String ns(XMPP::NS::Ping);
    // A DOM parsed without namespace processing has the namespace only as a plain xmlns attribute,
    // so either place will do.
    if (ping.isNull()
        || (ping.namespaceURI() != ns && ping.attribute(QStringLiteral("xmlns")) != ns))
        return false;
    QDomElement answer = makeIqElement(doc(), QStringLiteral("result"),
        x.attribute(QStringLiteral("from")), x.attribute(QStringLiteral("id")));
    answer.setAttribute(QStringLiteral("from"), x.attribute(QStringLiteral("to")));
    send(answer);
    return true;
}
