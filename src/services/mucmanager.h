// MUCManager: owner and admin requests on one group-chat room for one
// account, with the room's answers turned into signals and texts for the user.
#ifndef MUCMANAGER_H
#define MUCMANAGER_H

#include <QList>
#include <QObject>
#include <QString>

#include "jid.h"
#include "muc.h"
#include "xdata.h"

namespace XMPP {
class Client;
}

// The request methods return nothing: an outcome reaches the caller through the success and error
// signals, so connect those before asking. The room is given once to the constructor and no setter
// is declared, so a second room needs a second manager.
class MUCManager : public QObject
{
    Q_OBJECT
public:
    // Any int may arrive as an action; only the listed ones have texts.
    enum Action : int {
        // The values run on from 0 without gaps, so Kick is 1, Ban is 2 and
        // RevokeOwnershipPrivileges is 12; an entry put in the middle shifts those after it. The
        // fixed int type is what lets a number outside the list be held.
        NoAction = 0,
        Kick,
        Ban,
        GrantVoice,
        RevokeVoice,
        GrantMembership,
        RevokeMembership,
        GrantModeratorPrivileges,
        RevokeModeratorPrivileges,
        GrantAdministrativePrivileges,
        RevokeAdministrativePrivileges,
        GrantOwnershipPrivileges,
        RevokeOwnershipPrivileges
    };
    // Has to follow the enum. It puts the names into the meta-object, so that QMetaEnum can turn a
    // value into its name.
    Q_ENUM(Action)

    MUCManager(XMPP::Client *client, const XMPP::Jid &room);
    ~MUCManager() override;

    const XMPP::Jid &room() const;

    void getConfiguration();
    void setConfiguration(const XMPP::XData &form);
    void setDefaultConfiguration();
    void destroy(const QString &reason, const XMPP::Jid &venue);
    void getItemsByAffiliation(XMPP::MUCItem::Affiliation affiliation);
    void setItems(const QList<XMPP::MUCItem> &items);
    // In the MUC protocol a role belongs to an occupant's present visit, hence the nick; an
    // affiliation belongs to a JID and lasts between visits, hence the JID in setAffiliation().
    void setRole(
        const QString &nick, XMPP::MUCItem::Role role, const QString &reason, Action action);
    void setAffiliation(const XMPP::Jid &jid, XMPP::MUCItem::Affiliation affiliation,
        const QString &reason, Action action);

    // In protocol terms a kick sets the role none and a ban sets the affiliation outcast, which is
    // why one takes a nick and the other a JID.
    void kick(const QString &nick, const QString &reason);
    void grantVoice(const QString &nick, const QString &reason);
    void revokeVoice(const QString &nick, const QString &reason);
    void grantModeratorPrivileges(const QString &nick, const QString &reason);
    void revokeModeratorPrivileges(const QString &nick, const QString &reason);
    void ban(const XMPP::Jid &jid, const QString &reason);
    void grantMembership(const XMPP::Jid &jid, const QString &reason);
    void revokeMembership(const XMPP::Jid &jid, const QString &reason);
    void grantAdministrativePrivileges(const XMPP::Jid &jid, const QString &reason);
    void revokeAdministrativePrivileges(const XMPP::Jid &jid, const QString &reason);
    void grantOwnershipPrivileges(const XMPP::Jid &jid, const QString &reason);
    void revokeOwnershipPrivileges(const XMPP::Jid &jid, const QString &reason);

    static QString roleToString(XMPP::MUCItem::Role role, bool withArticle);
    static QString affiliationToString(XMPP::MUCItem::Affiliation affiliation, bool withArticle);

    using Item = XMPP::MUCItem;
    // Static, so a check sees just the two items passed and is as current as they are. The room
    // has the last word: a request that passed its check can still end in an error signal.
    static bool allowedToKick(const Item &actor, const Item &target);
    static bool allowedToGrantVoice(const Item &actor, const Item &target);
    static bool allowedToRevokeVoice(const Item &actor, const Item &target);
    static bool allowedToGrantModeratorPrivileges(const Item &actor, const Item &target);
    static bool allowedToRevokeModeratorPrivileges(const Item &actor, const Item &target);
    static bool allowedToBan(const Item &actor, const Item &target);
    static bool allowedToGrantMembership(const Item &actor, const Item &target);
    static bool allowedToRevokeMembership(const Item &actor, const Item &target);
    static bool allowedToGrantAdministrativePrivileges(const Item &actor, const Item &target);
    static bool allowedToRevokeAdministrativePrivileges(const Item &actor, const Item &target);
    static bool allowedToGrantOwnershipPrivileges(const Item &actor, const Item &target);
    static bool allowedToRevokeOwnershipPrivileges(const Item &actor, const Item &target);
    static bool allowedToSetRole(const Item &actor, const Item &target, Item::Role role);
    static bool allowedToSetAffiliation(
        const Item &actor, const Item &target, Item::Affiliation affiliation);

signals:
    void getConfiguration_success(const XMPP::XData &);
    void getConfiguration_error(int, const QString &);
    void setConfiguration_success();
    void setConfiguration_error(int, const QString &);
    void destroy_success();
    void destroy_error(int, const QString &);
    void setItems_success();
    void setItems_error(int, const QString &);
    // Carries the affiliation back, so that answers to several lists asked for at once can be told
    // apart.
    void getItemsByAffiliation_success(XMPP::MUCItem::Affiliation, const QList<XMPP::MUCItem> &);
    void getItemsByAffiliation_error(XMPP::MUCItem::Affiliation, int, const QString &);
    // The type is written with its class because moc records parameter types as text and
    // string-based connections compare that text.
    void action_success(MUCManager::Action);
    void action_error(MUCManager::Action, int, const QString &);

private slots:
    void getConfiguration_finished();
    void setConfiguration_finished();
    void destroy_finished();
    void action_finished();
    void getItemsByAffiliation_finished();
    void setItems_finished();

private:
    XMPP::Client *client;
    XMPP::Jid room_;
};

#endif
