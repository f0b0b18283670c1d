// Gateway prompts (XEP-0100). After a "set" the reply's prompt is the JID the
// gateway made of the address that was given.
#include "jt_gateway.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Asks a gateway for its prompt with get, or submits an address with set; both build the iq that
// onGo sends, so one of them must run first. They also record the kind of request in type, which
// tells onResult whether to read a description.
JT_Gateway::JT_Gateway(Task *parent)
    : IqRequestTask(parent)
{
}

JT_Gateway::~JT_Gateway() = default;

void JT_Gateway::get(const Jid &j)
{
    type = 0;
    v_jid = j;
    iq = makeIqElement(doc(), "get", v_jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Gateway);
    iq.appendChild(query);
}

void JT_Gateway::set(const Jid &j, const QString &prompt)
{
    type = 1;
    v_jid = j;
    v_prompt = prompt;
    iq = makeIqElement(doc(), "set", v_jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Gateway);
    // The query is attached before its prompt is added; this works because QDomElement handles
    // share one node, so the later child appears in iq too.
    iq.appendChild(query);
    query.appendChild(makeTextElement(doc(), "prompt", v_prompt));
}

Jid JT_Gateway::jid() const
{
    return v_jid;
}

QString JT_Gateway::prompt() const
{
    return v_prompt;
}

QString JT_Gateway::desc() const
{
    return v_desc;
}

void JT_Gateway::onGo()
{
    send(iq);
}

Jid JT_Gateway::requestTo() const
{
    return v_jid;
}

void JT_Gateway::onResult(const QDomElement &x)
{
    const QDomElement query = findQueryElement(x);
    if (type == 0)
        readChildString(query, "desc", &v_desc);
    readChildString(query, "prompt", &v_prompt);
    setSuccess();
}

} // namespace XMPP
