/*
 * Sends a version 1 query through ProviderQuery and reads the domain elements of the answer into a
 * map of weights.
 */
#include "jt_tovichatorder.h"

#include "xmlcommon.h"

JT_ToviChatOrder::JT_ToviChatOrder(XMPP::Task *parent, const XMPP::Jid &service)
    : ProviderQuery(parent, service, QString::fromLatin1(Namespace),
        { { QStringLiteral("version"), QStringLiteral("1") } })
{
}

void JT_ToviChatOrder::readAnswer(const QDomElement &query)
{
    // Starts from an empty map; a domain listed twice keeps its last weight.
    result.clear();
    for (QDomElement d = query.firstChildElement(QStringLiteral("domain")); !d.isNull();
         d = d.nextSiblingElement(QStringLiteral("domain"))) {
        // A weight that is not a number counts as 0.
        result.insert(firstTextNodeData(d), d.attribute(QStringLiteral("weight")).toInt());
    }
}
