// XMPP::DiscoItem: one entity found by service discovery (XEP-0030).
#ifndef XMPP_DISCOITEM_H
#define XMPP_DISCOITEM_H

#include "jid.h"
#include "xmppfeatures.h"

#include <QList>
#include <QString>
#include <memory>

namespace XMPP {

// Describes a discovered entity by address, node, name, features and identities, along with an
// action to request for it. Setters and getters work on state held behind a pointer, and the item
// converts to and from the simpler AgentItem.
class AgentItem;

class DiscoItem
{
public:
    DiscoItem();
    DiscoItem(const DiscoItem &);
    DiscoItem &operator=(const DiscoItem &);
    ~DiscoItem();

    const Jid &jid() const;
    const QString &node() const;
    const QString &name() const;

    void setJid(const Jid &);
    void setName(const QString &);
    void setNode(const QString &);

    // None doubles as the result for text that string2action does not recognise.
    enum Action { None = 0, Remove, Update };
    int action() const;
    void setAction(int);

    const Features &features() const;
    void setFeatures(const Features &);

    struct Identity
    {
        QString category;
        QString name;
        QString type;
    };
    typedef QList<Identity> Identities;

    const Identities &identities() const;
    // Also fills in an empty name from the first identity.
    void setIdentities(const Identities &);

    AgentItem toAgentItem() const;
    void fromAgentItem(const AgentItem &);

    static QString action2string(int);
    static int string2action(const QString &);

private:
    class Private;
    // The unique_ptr cannot be copied, hence the hand-written copy operations.
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
