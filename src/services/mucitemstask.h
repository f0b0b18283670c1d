// MUCItemsTask: admin item requests of a group-chat room: the list of one
// affiliation, or a change of roles and affiliations.
#ifndef MUCITEMSTASK_H
#define MUCITEMSTASK_H

#include <QDomElement>
#include <QList>

#include "iqrequesttask.h"
#include "jid.h"
#include "muc.h"
#include "mucmanager.h"

// Handles one admin request per task: getByAffiliation or set, then go. When the task finishes,
// its receiver reads the listed items along with the action or affiliation that was asked for.
class MUCItemsTask : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    explicit MUCItemsTask(XMPP::Task *parent);
    ~MUCItemsTask() override;

    void getByAffiliation(const XMPP::Jid &room, XMPP::MUCItem::Affiliation affiliation);
    void set(const XMPP::Jid &room, const QList<XMPP::MUCItem> &items, MUCManager::Action action);

    MUCManager::Action action() const;
    XMPP::MUCItem::Affiliation affiliation() const;
    const QList<XMPP::MUCItem> &items() const;

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return room; }
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    XMPP::Jid room;
    // Keeps this default in a list request, as only set stores an action.
    MUCManager::Action action_ = MUCManager::NoAction;
    // Keeps this default in a change request, as only getByAffiliation stores one.
    XMPP::MUCItem::Affiliation affiliation_ = XMPP::MUCItem::UnknownAffiliation;
    QList<XMPP::MUCItem> items_;
};

#endif
