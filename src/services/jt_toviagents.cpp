/*
 * get() builds the request, onGo() sends it, and onResult() files the child texts of each agent
 * element under that agent's JID. get() has to come before the task starts, because it fills in
 * the request and the target.
 */
#include "jt_toviagents.h"

#include "xmlcommon.h"
#include "xmppns.h"

JT_ToviAgents::JT_ToviAgents(XMPP::Task *parent)
    : XMPP::IqRequestTask(parent)
{
}

JT_ToviAgents::~JT_ToviAgents() = default;

void JT_ToviAgents::get(const XMPP::Jid &j)
{
    target = j;
    request = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(XMPP::NS::ToviAgents));
    query.setAttribute(QStringLiteral("version"), QStringLiteral("1"));
    request.appendChild(query);
}

const JT_ToviAgents::Agents &JT_ToviAgents::agents() const
{
    return result;
}

void JT_ToviAgents::onGo()
{
    send(request);
}

void JT_ToviAgents::onResult(const QDomElement &x)
{
    const QDomElement query = findQueryElement(x);
    for (QDomElement agent = query.firstChildElement(); !agent.isNull();
         agent = agent.nextSiblingElement()) {
        if (agent.tagName() != QLatin1String("agent"))
            continue;
        // operator[] creates the entry, so an agent without children is still listed, with an
        // empty map. Agents with the same jid share one map, where later values replace earlier
        // ones.
        QMap<QString, QString> &props = result[agent.attribute(QStringLiteral("jid"))];
        for (QDomElement child = agent.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            const QDomNode first = child.firstChild();
            // Only a leading text node counts; an empty child keeps its tag, with a null string.
            props.insert(child.tagName(), first.isText() ? first.toText().data() : QString());
        }
    }
    setSuccess();
}
