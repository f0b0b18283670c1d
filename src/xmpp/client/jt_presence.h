// XMPP::JT_Presence (sends one presence built from a status, or a
// subscription presence) and XMPP::JT_PushPresence (reads every incoming
// presence back into a status).
#ifndef XMPP_JT_PRESENCE_H
#define XMPP_JT_PRESENCE_H

#include <QDomElement>
#include <QString>

#include "jid.h"
#include "rosteritem.h"
#include "status.h"
#include "task.h"

namespace XMPP {

class JT_Presence : public Task
{
    Q_OBJECT
public:
    explicit JT_Presence(Task *parent);
    ~JT_Presence() override;

    void makePresence(const Status &);
    void makePresence(const Jid &to, const Status &);
    void makeSubscription(const Jid &to, const QString &subType, const QString &nick = QString(),
        const QString &statusText = QString());

protected:
    void onGo() override;

private:
    QDomElement tag;
    int type = -1;
};

class JT_PushPresence : public Task
{
    Q_OBJECT
public:
    explicit JT_PushPresence(Task *parent);
    ~JT_PushPresence() override;

    bool take(const QDomElement &) override;

signals:
    void presence(const Jid &, const Status &);
    void subscription(const Jid &, const QString &, const QString &, const QString &);
    void rosterSubsync(const Jid &, const QString &, const Roster &);
};

} // namespace XMPP

#endif
