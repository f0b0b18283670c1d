// XMPP::RosterItem: one contact of the server-side roster ("jabber:iq:roster"),
// with XMPP::Subscription (its subscription state) and XMPP::Roster (a list
// of items), which travel with it.
#ifndef XMPP_ROSTERITEM_H
#define XMPP_ROSTERITEM_H

#include "jid.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

namespace XMPP {

class Subscription
{
public:
    // Remove is not a state between two contacts: it asks for the item to be deleted or tells that
    // it was. None is the default.
    enum SubType { None, To, From, Both, Remove };

    // Takes an int and is not explicit, so both a SubType and a plain number convert to a
    // Subscription.
    Subscription(int type = None);

    int type() const;

    QString toString() const;
    bool fromString(const QString &);

private:
    int value;
};

class RosterItem
{
public:
    RosterItem(const Jid &jid = Jid());
    // With the copies and the destructor declared, the compiler adds no move operations, so moving
    // an item copies it.
    RosterItem(const RosterItem &) = default;
    RosterItem &operator=(const RosterItem &) = default;
    virtual ~RosterItem();

    const Jid &jid() const;
    const QString &name() const;
    const QStringList &groups() const;
    const Subscription &subscription() const;
    const QString &ask() const;
    bool isPush() const;

    // An override sees only calls to this setter; the constructor and fromXml() store the address
    // without it.
    virtual void setJid(const Jid &);
    void setName(const QString &);
    void setGroups(const QStringList &);
    void setSubscription(const Subscription &);
    void setAsk(const QString &);
    void setIsPush(bool);
    bool hasGroup(const QString &) const;
    bool addGroup(const QString &);
    bool removeGroup(const QString &);

    QDomElement toXml(QDomDocument *) const;
    bool fromXml(const QDomElement &);

private:
    Jid v_jid;
    QString v_name;
    QStringList v_groups;
    Subscription v_subscription;
    QString v_ask;
    // Local knowledge about how the item arrived, not part of its XML.
    bool v_push;
};

// Holds items by value, so a class derived from RosterItem is cut down to its base part when
// added. The inherited list operations do not look for duplicate addresses.
class Roster : public QList<RosterItem>
{
public:
    Roster();
    ~Roster();

    Roster::Iterator find(const Jid &);
    Roster::ConstIterator find(const Jid &) const;
};

} // namespace XMPP

#endif
