// Session establishment (RFC 3921). The request has no "to", so the reply is
// taken from the server, the own bare JID or no sender at all.
#include "jt_session.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

JT_Session::JT_Session(Task *parent)
    : IqRequestTask(parent)
{
}

JT_Session::~JT_Session() = default;

void JT_Session::onGo()
{
    QDomElement iq = makeIqElement(doc(), "set", QString(), id());
    QDomElement session = doc()->createElement("session");
    session.setAttribute("xmlns", NS::Session);
    iq.appendChild(session);
    send(iq);
}

Jid JT_Session::requestTo() const
{
    return Jid();
}

void JT_Session::onResult(const QDomElement &)
{
    setSuccess();
}

} // namespace XMPP
