/*
 * Builds the registration query in the constructor, sends it from onGo(), and reads both the flag
 * and the user name out of the one reply in onResult().
 */
#include "jt_checktransportregistration.h"

#include "xmlcommon.h"
#include "xmppns.h"

JT_CheckTransportRegistration::JT_CheckTransportRegistration(
    XMPP::Task *parent, const XMPP::Jid &to)
    : XMPP::IqRequestTask(parent)
    , target(to.bare())
{
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(XMPP::NS::Register));
    request.appendChild(query);
}

JT_CheckTransportRegistration::~JT_CheckTransportRegistration() = default;

void JT_CheckTransportRegistration::onGo()
{
    send(request);
}

void JT_CheckTransportRegistration::onResult(const QDomElement &x)
{
    const QDomElement query = findQueryElement(x);
    registered = !query.firstChildElement(QStringLiteral("registered")).isNull();
    // A reply without the registered element still ends in success, so callers must look at
    // isRegistered() as well. The name is then left empty, even if the reply has a username
    // element.
    user = registered ? firstTextNodeData(query.firstChildElement(QStringLiteral("username")))
                      : QString();
    setSuccess();
}
