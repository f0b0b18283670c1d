/*
 * Sends fixed brand and platform attributes through ProviderQuery and keeps the text of the
 * answer's url element, without checking that it is a URL.
 */
#include "jt_toviliveupdate.h"

#include "xmlcommon.h"

JT_ToviLiveUpdate::JT_ToviLiveUpdate(XMPP::Task *parent, const XMPP::Jid &service)
    : ProviderQuery(parent, service, QString::fromLatin1(Namespace),
        { { QStringLiteral("appbrand"), QStringLiteral("TOVI") },
            { QStringLiteral("platform"), QStringLiteral("MacOS") } })
{
}

void JT_ToviLiveUpdate::readAnswer(const QDomElement &query)
{
    result = firstTextNodeData(query.firstChildElement(QStringLiteral("url")));
}
