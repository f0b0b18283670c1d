/*
 * Stores an event item's id and payload and hands both back by reference, the payload through its
 * owning wrapper.
 */
#include "pubsubitem.h"

namespace XMPP {

PubSubItem::PubSubItem() { }
PubSubItem::PubSubItem(const QString &id, const QDomElement &payload)
    : id_(id)
    , payload_(payload)
{
}
const QString &PubSubItem::id() const
{
    return id_;
}
const QDomElement &PubSubItem::payload() const
{
    return payload_.element();
}

} // namespace XMPP
