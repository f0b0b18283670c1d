// XMPP::PubSubItem: one publish-subscribe event item (XEP-0060): its id and
// its payload, kept as a copy in a document of its own.
#ifndef XMPP_PUBSUBITEM_H
#define XMPP_PUBSUBITEM_H

#include "xmlcommon.h"

#include <QDomElement>
#include <QString>

namespace XMPP {

class PubSubItem
{
public:
    PubSubItem();
    PubSubItem(const QString &id, const QDomElement &payload);

    const QString &id() const;
    const QDomElement &payload() const;

private:
    QString id_;
    OwnedElement payload_;
};

} // namespace XMPP

#endif
