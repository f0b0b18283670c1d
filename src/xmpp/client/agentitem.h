// XMPP::AgentItem: one service as the older agents and browse queries
// report it.
#ifndef XMPP_AGENTITEM_H
#define XMPP_AGENTITEM_H

#include "jid.h"
#include "xmppfeatures.h"

#include <QString>

namespace XMPP {

// Plain holder filled through its setters; nothing is checked or derived here, so the fields may
// disagree or stay empty. The getters return references into the object, which must not outlive it
// and which show the new value after a later set call.
class AgentItem
{
public:
    AgentItem() = default;

    const Jid &jid() const { return v_jid; }
    const QString &name() const { return v_name; }
    const QString &category() const { return v_category; }
    const QString &type() const { return v_type; }
    const Features &features() const { return v_features; }

    void setJid(const Jid &j) { v_jid = j; }
    void setName(const QString &n) { v_name = n; }
    void setCategory(const QString &c) { v_category = c; }
    void setType(const QString &t) { v_type = t; }
    void setFeatures(const Features &f) { v_features = f; }

private:
    Jid v_jid;
    QString v_name, v_category, v_type;
    Features v_features;
};

} // namespace XMPP

#endif
