// Software version of another entity (XEP-0092); the answer must come from
// the entity asked.
#include "jt_clientversion.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Asks an entity for its software name, version and operating system. get() stores the address and
// prepares the request, onGo() sends it, and onResult() fills the strings that the getters return,
// so get() must come before the start and the getters are useful after success.
JT_ClientVersion::JT_ClientVersion(Task *parent)
    : IqRequestTask(parent)
{
}

JT_ClientVersion::~JT_ClientVersion() = default;

void JT_ClientVersion::get(const Jid &jid)
{
    j = jid;
    iq = makeIqElement(doc(), "get", j.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Version);
    iq.appendChild(query);
}

const Jid &JT_ClientVersion::jid() const
{
    return j;
}

const QString &JT_ClientVersion::name() const
{
    return v_name;
}

const QString &JT_ClientVersion::version() const
{
    return v_ver;
}

const QString &JT_ClientVersion::os() const
{
    return v_os;
}

void JT_ClientVersion::onGo()
{
    send(iq);
}

// The same address the request went to, so the base class can check the answer's sender against
// it.
Jid JT_ClientVersion::requestTo() const
{
    return j;
}

void JT_ClientVersion::onResult(const QDomElement &x)
{
    const QDomElement q = findQueryElement(x);
    readChildString(q, "name", &v_name);
    readChildString(q, "version", &v_ver);
    readChildString(q, "os", &v_os);
    setSuccess();
}

} // namespace XMPP
