// XMPP::JT_Roster (fetch and edits of the server-side roster) and
// XMPP::JT_PushRoster (the responder for the server's roster pushes), with
// rosterFromQuery, which both read their items with.
#ifndef XMPP_JT_ROSTER_H
#define XMPP_JT_ROSTER_H

#include <QDomElement>
#include <QString>
#include <QStringList>
#include <memory>

#include "iqrequesttask.h"
#include "jid.h"
#include "rosteritem.h"

namespace XMPP {

// The valid "item" children of a roster query, in document order.
Roster rosterFromQuery(const QDomElement &q, bool push);

class JT_Roster : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Roster(Task *parent);
    ~JT_Roster() override;

    void get();
    void set(const Jid &jid, const QString &name, const QStringList &groups);
    void remove(const Jid &jid);

    const Roster &roster() const;

    QString saveToText() const;
    bool restoreFromText(const QString &);

    // Given no request, the task takes nothing.
    bool take(const QDomElement &x) override;

protected:
    void onGo() override;
    // The requests carry no "to": the server answers them.
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    int type = -1;
    QDomElement iq;
    Jid to;

    class Private;
    std::unique_ptr<Private> d;
};

class JT_PushRoster : public Task
{
    Q_OBJECT
public:
    explicit JT_PushRoster(Task *parent);
    ~JT_PushRoster() override;

    bool take(const QDomElement &x) override;

signals:
    void roster(const Roster &);
};

} // namespace XMPP

#endif
