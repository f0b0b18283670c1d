/*
 * Both directions of the exchange use the same query form. The sending task prepares its iq in
 * send() and puts it on the stream in onGo(). The receiving task waits in take(), reports the
 * sound by signal and confirms it with an empty query.
 */
#include "jt_toviaudible.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace {

bool isAudibleQuery(const QDomElement &q)
{
    const QLatin1String ns(XMPP::NS::ToviAudible);
    // Elements made with createElement(), as in audibleQuery(), have no namespaceURI(), only the
    // xmlns attribute, so both are looked at.
    return !q.isNull() && (q.namespaceURI() == ns || q.attribute(QStringLiteral("xmlns")) == ns);
}

QDomElement audibleQuery(QDomDocument *doc)
{
    QDomElement query = doc->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(XMPP::NS::ToviAudible));
    return query;
}

} // namespace

JT_ToviAudible::JT_ToviAudible(XMPP::Task *parent)
    : XMPP::IqRequestTask(parent)
{
}

JT_ToviAudible::~JT_ToviAudible() = default;

void JT_ToviAudible::send(const XMPP::Jid &to, const QString &audibleResourceName)
{
    target = to;
    request = makeIqElement(doc(), QStringLiteral("set"), to.full(), id());
    QDomElement query = audibleQuery(doc());
    QDomElement resource = doc()->createElement(QStringLiteral("resource"));
    // An empty name still sends the resource element, just without a text node.
    if (!audibleResourceName.isEmpty())
        resource.appendChild(doc()->createTextNode(audibleResourceName));
    query.appendChild(resource);
    request.appendChild(query);
}

void JT_ToviAudible::onGo()
{
    // The two-argument send() of this class hides the inherited one, so the call has to be
    // qualified.
    Task::send(request);
}

JT_PushToviAudible::JT_PushToviAudible(XMPP::Task *parent)
    : XMPP::Task(parent)
{
}

JT_PushToviAudible::~JT_PushToviAudible() = default;

bool JT_PushToviAudible::take(const QDomElement &x)
{
    if (x.tagName() != QLatin1String("iq")
        || x.attribute(QStringLiteral("type")) != QLatin1String("set"))
        return false;
    const QDomElement query = x.firstChildElement(QStringLiteral("query"));
    if (!isAudibleQuery(query))
        return false;
    // A missing resource element gives an empty name, which is still reported and confirmed.
    const QString name = query.firstChildElement(QStringLiteral("resource")).text();
    const QString from = x.attribute(QStringLiteral("from"));
    const QString requestId = x.attribute(QStringLiteral("id"));
    // Directly connected slots run here, before the confirmation is sent.
    emit audibleReceived(XMPP::Jid(from), name);
    QDomElement answer = makeIqElement(doc(), QStringLiteral("result"), from, requestId);
    answer.appendChild(audibleQuery(doc()));
    send(answer);
    return true;
}
