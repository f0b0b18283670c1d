// Room destruction by its owner (the owner namespace's "destroy").
#include "mucdestroytask.h"

#include "muc.h"
#include "xmlcommon.h"
#include "xmppns.h"

using namespace XMPP;

// Wraps the reason and the alternative venue in a destroy element, sends it to the room and takes
// a result as success without reading anything from it. destroy has to run before go, since it
// builds the stanza that onGo sends.
MUCDestroyTask::MUCDestroyTask(Task *parent)
    : IqRequestTask(parent)
{
}

MUCDestroyTask::~MUCDestroyTask() = default;

void MUCDestroyTask::destroy(const Jid &r, const QString &reason, const Jid &venue)
{
    room = r;
    iq = makeIqElement(doc(), QStringLiteral("set"), room.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), NS::MucOwner);
    MUCDestroy d;
    d.setJid(venue);
    d.setReason(reason);
    query.appendChild(d.toXml(*doc()));
    iq.appendChild(query);
}

void MUCDestroyTask::onResult(const QDomElement &)
{
    setSuccess();
}

void MUCDestroyTask::onGo()
{
    send(iq);
}
