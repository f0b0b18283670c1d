// The agents list of XEP-0094: each agent's features come from which of the
// marker children it has.
#include "jt_getservices.h"

#include <QStringList>

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Requests the agents list and converts each agent child to an AgentItem. get empties the list and
// builds the iq, onGo sends it, and onResult fills the list, so get must come before the task
// starts. Other children of the query are skipped.
JT_GetServices::JT_GetServices(Task *parent)
    : IqRequestTask(parent)
{
}

JT_GetServices::~JT_GetServices() = default;

void JT_GetServices::get(const Jid &j)
{
    agentList.clear();
    jid = j;
    iq = makeIqElement(doc(), "get", jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Agents);
    iq.appendChild(query);
}

const QList<AgentItem> &JT_GetServices::agents() const
{
    return agentList;
}

void JT_GetServices::onGo()
{
    send(iq);
}

Jid JT_GetServices::requestTo() const
{
    return jid;
}

void JT_GetServices::onResult(const QDomElement &x)
{
    const QDomElement q = findQueryElement(x);
    for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement i = n.toElement();
        if (i.isNull() || i.tagName() != QLatin1String("agent"))
            continue;
        AgentItem a;
        a.setJid(Jid(i.attribute("jid")));

        // found separates a missing name from an empty one: only an agent with a name child has
        // setName called.
        bool found = false;
        const QDomElement name = findChildElement(i, "name", &found);
        if (found)
            a.setName(firstTextNodeData(name));

        // Each marker adds its namespace by presence alone, whatever it contains: an agent with
        // register and search gets NS::Register and NS::Search, one without markers an empty
        // feature list.
        QStringList ns;
        if (hasChildElement(i, "register"))
            ns += NS::Register;
        if (hasChildElement(i, "search"))
            ns += NS::Search;
        if (hasChildElement(i, "groupchat"))
            ns += NS::IqConference;
        if (hasChildElement(i, "transport"))
            ns += NS::Gateway;
        a.setFeatures(Features(ns));
        agentList += a;
    }
    setSuccess(1);
}

} // namespace XMPP
