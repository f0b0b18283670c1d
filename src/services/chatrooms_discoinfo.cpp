// Only the first data form of an answer counts; the rest of the answer is
// the plain disco#info reading.
#include "chatrooms_discoinfo.h"

#include "xmppns.h"

ChatRooms_DiscoInfo::ChatRooms_DiscoInfo(XMPP::Task *parent)
    : XMPP::JT_DiscoInfo(parent)
{
}

ChatRooms_DiscoInfo::~ChatRooms_DiscoInfo() = default;

void ChatRooms_DiscoInfo::onResult(const QDomElement &x)
{
    const QDomElement q = x.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = q.firstChildElement(QStringLiteral("x")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("x"))) {
        if (e.attribute(QStringLiteral("xmlns")) == QLatin1String(XMPP::NS::Data)
            || e.namespaceURI() == QLatin1String(XMPP::NS::Data)) {
            form.fromXml(e);
            break;
        }
    }
    XMPP::JT_DiscoInfo::onResult(x);
}
