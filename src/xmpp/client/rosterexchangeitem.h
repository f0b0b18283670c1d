// XMPP::RosterExchangeItem: one roster item offered for exchange (XEP-0144).
#ifndef XMPP_ROSTEREXCHANGEITEM_H
#define XMPP_ROSTEREXCHANGEITEM_H

#include "jid.h"

#include <QDomElement>
#include <QString>
#include <QStringList>

namespace XMPP {

// A forward declaration is enough, as toXml() takes the stanza by reference.
class Stanza;

class RosterExchangeItem
{
public:
    // Each value needs its own word in both toXml() and fromXml(); a new one without them would be
    // written with no action and read back as Add.
    enum Action { Add, Delete, Modify };

    RosterExchangeItem(const Jid &jid, const QString &name = "",
        const QStringList &groups = QStringList(), Action = Add);
    RosterExchangeItem(const QDomElement &);

    const Jid &jid() const { return jid_; }
    Action action() const { return action_; }
    const QString &name() const { return name_; }
    const QStringList &groups() const { return groups_; }
    // The address alone decides, so an item with a name or groups but no address is still null.
    bool isNull() const { return jid_.isEmpty(); }

    void setJid(const Jid &j) { jid_ = j; }
    void setAction(Action a) { action_ = a; }
    void setName(const QString &n) { name_ = n; }
    void setGroups(const QStringList &g) { groups_ = g; }

    QDomElement toXml(Stanza &) const;
    void fromXml(const QDomElement &);

private:
    Jid jid_;
    QString name_;
    QStringList groups_;
    // Has no initialiser here, so each constructor must set it.
    Action action_;
};

} // namespace XMPP

#endif
