// Owner configuration requests. The answer's forms are read only from a
// result; an error answer leaves the form empty.
#include "mucconfigurationtask.h"

#include "xmlcommon.h"
#include "xmppns.h"

using namespace XMPP;

// Builds a get or a set in the owner namespace, sends it on go and loads the data forms of a
// result into form_. get or set has to come first, because they fill both the stanza and the room
// that requestTo returns.
MUCConfigurationTask::MUCConfigurationTask(Task *parent)
    : IqRequestTask(parent)
{
}

MUCConfigurationTask::~MUCConfigurationTask() = default;

void MUCConfigurationTask::get(const Jid &r)
{
    room = r;
    iq = makeIqElement(doc(), QStringLiteral("get"), room.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), NS::MucOwner);
    iq.appendChild(query);
}

void MUCConfigurationTask::set(const Jid &r, const XData &form)
{
    room = r;
    iq = makeIqElement(doc(), QStringLiteral("set"), room.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), NS::MucOwner);
    query.appendChild(form.toXml(doc(), true));
    iq.appendChild(query);
}

const XData &MUCConfigurationTask::form() const
{
    return form_;
}

void MUCConfigurationTask::onResult(const QDomElement &x)
{
    const QDomElement q = x.firstChildElement(QStringLiteral("query"));
    // Without a query the loop does not run, as a search on a null element finds nothing. The task
    // still succeeds with its form untouched, which suits the bare result of a submit.
    for (QDomElement e = q.firstChildElement(QStringLiteral("x")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("x"))) {
        if (e.attribute(QStringLiteral("xmlns")) == QLatin1String(NS::Data)
            || e.namespaceURI() == QLatin1String(NS::Data))
            form_.fromXml(e);
    }
    setSuccess();
}

void MUCConfigurationTask::onGo()
{
    send(iq);
}
