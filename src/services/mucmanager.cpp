// Every operation starts a task under the client's root task and forgets it:
// a task outlives the manager and then reports to nobody. Only the role and
// affiliation actions turn a refusal (405) into a text of their own.
#include "mucmanager.h"

#include <QCoreApplication>

#include "client.h"
#include "mucconfigurationtask.h"
#include "mucdestroytask.h"
#include "mucitemstask.h"

using namespace XMPP;

namespace {

// Runs a room's administration: each operation fills a request task, connects its finished signal
// to a slot here and starts it, and the slot turns the outcome into a success or error signal.
// Kicks, bans, grants and revocations go through setRole or setAffiliation and end in
// action_finished, which picks one of these texts by the action's value. The table must therefore
// keep the order of the Action enum, with slot 0 empty for no action. The allowedTo functions only
// compare roles and affiliations; the operations here do not consult them.
const char *const refusalTexts[] = {
    nullptr,
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to kick this user."),
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to ban this user."),
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to grant voice to this user."),
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to revoke voice from this user."),
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to grant membership to this user."),
    QT_TRANSLATE_NOOP("MUCManager", "You are not allowed to revoke membership from this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to grant moderator privileges to this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to revoke moderator privileges from this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to grant administrative privileges to this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to revoke administrative privileges from this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to grant ownership privileges to this user."),
    QT_TRANSLATE_NOOP(
        "MUCManager", "You are not allowed to revoke ownership privileges from this user."),
};

} // namespace

// No parent is given, so the creator has to see to the deletion. The client is a plain pointer
// that must be valid whenever an operation starts, since its root task becomes the parent of the
// request.
MUCManager::MUCManager(Client *client, const Jid &room)
    : QObject(nullptr)
    , client(client)
    , room_(room)
{
}

MUCManager::~MUCManager() = default;

const Jid &MUCManager::room() const
{
    return room_;
}

void MUCManager::getConfiguration()
{
    auto *t = new MUCConfigurationTask(client->rootTask());
    // The other operations keep this order too: connect, fill in the request, then go, because go
    // sends what was filled in and the outcome must find its slot connected.
    connect(t, &Task::finished, this, &MUCManager::getConfiguration_finished);
    t->get(room_);
    t->go(true);
}

void MUCManager::setConfiguration(const XData &form)
{
    // Changed on a copy, so the caller's form keeps its type. A form fetched from the room is a
    // form to fill in and has to be turned into a submission before it goes back.
    XData submitted = form;
    submitted.setType(XData::Data_Submit);
    auto *t = new MUCConfigurationTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::setConfiguration_finished);
    t->set(room_, submitted);
    t->go(true);
}

void MUCManager::setDefaultConfiguration()
{
    // A submission without fields is how an owner accepts the room's default settings.
    setConfiguration(XData());
}

void MUCManager::destroy(const QString &reason, const Jid &venue)
{
    auto *t = new MUCDestroyTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::destroy_finished);
    t->destroy(room_, reason, venue);
    t->go(true);
}

void MUCManager::getItemsByAffiliation(MUCItem::Affiliation affiliation)
{
    auto *t = new MUCItemsTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::getItemsByAffiliation_finished);
    t->getByAffiliation(room_, affiliation);
    t->go(true);
}

void MUCManager::setItems(const QList<MUCItem> &items)
{
    auto *t = new MUCItemsTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::setItems_finished);
    // NoAction will do, because this task ends in setItems_finished, which does not look at the
    // action.
    t->set(room_, items, NoAction);
    t->go(true);
}

void MUCManager::setRole(
    const QString &nick, MUCItem::Role role, const QString &reason, Action action)
{
    // The nick picks out the occupant, and the affiliation stays unknown because only the role is
    // to change.
    MUCItem item(role, MUCItem::UnknownAffiliation);
    item.setNick(nick);
    if (!reason.isEmpty())
        item.setReason(reason);
    auto *t = new MUCItemsTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::action_finished);
    // The action comes back with the finished task, where it goes into the signal and selects the
    // refusal text.
    t->set(room_, { item }, action);
    t->go(true);
}

void MUCManager::setAffiliation(
    const Jid &jid, MUCItem::Affiliation affiliation, const QString &reason, Action action)
{
    MUCItem item(MUCItem::UnknownRole, affiliation);
    // An affiliation belongs to the user and not to one connection, so the resource is cut off.
    item.setJid(Jid(jid.bare()));
    if (!reason.isEmpty())
        item.setReason(reason);
    auto *t = new MUCItemsTask(client->rootTask());
    connect(t, &Task::finished, this, &MUCManager::action_finished);
    t->set(room_, { item }, action);
    t->go(true);
}

void MUCManager::kick(const QString &nick, const QString &reason)
{
    // A kick takes away the role, which puts the occupant out of the room; the affiliation is left
    // alone.
    setRole(nick, MUCItem::NoRole, reason, Kick);
}
void MUCManager::grantVoice(const QString &nick, const QString &reason)
{
    setRole(nick, MUCItem::Participant, reason, GrantVoice);
}
void MUCManager::revokeVoice(const QString &nick, const QString &reason)
{
    setRole(nick, MUCItem::Visitor, reason, RevokeVoice);
}
void MUCManager::grantModeratorPrivileges(const QString &nick, const QString &reason)
{
    setRole(nick, MUCItem::Moderator, reason, GrantModeratorPrivileges);
}
void MUCManager::revokeModeratorPrivileges(const QString &nick, const QString &reason)
{
    // Falls back to participant and not to visitor, so the occupant can still speak.
    setRole(nick, MUCItem::Participant, reason, RevokeModeratorPrivileges);
}
void MUCManager::ban(const Jid &jid, const QString &reason)
{
    // Set as an affiliation and not as a role, so the ban holds beyond the present visit.
    setAffiliation(jid, MUCItem::Outcast, reason, Ban);
}
void MUCManager::grantMembership(const Jid &jid, const QString &reason)
{
    setAffiliation(jid, MUCItem::Member, reason, GrantMembership);
}
void MUCManager::revokeMembership(const Jid &jid, const QString &reason)
{
    setAffiliation(jid, MUCItem::NoAffiliation, reason, RevokeMembership);
}
void MUCManager::grantAdministrativePrivileges(const Jid &jid, const QString &reason)
{
    setAffiliation(jid, MUCItem::Admin, reason, GrantAdministrativePrivileges);
}
void MUCManager::revokeAdministrativePrivileges(const Jid &jid, const QString &reason)
{
    // Goes down one step, to member, and not all the way to no affiliation.
    setAffiliation(jid, MUCItem::Member, reason, RevokeAdministrativePrivileges);
}
void MUCManager::grantOwnershipPrivileges(const Jid &jid, const QString &reason)
{
    setAffiliation(jid, MUCItem::Owner, reason, GrantOwnershipPrivileges);
}
// Revoking ownership leaves a member, not an admin.
void MUCManager::revokeOwnershipPrivileges(const Jid &jid, const QString &reason)
{
    setAffiliation(jid, MUCItem::Member, reason, RevokeOwnershipPrivileges);
}

// Each form is a whole text of its own, so a translation need not join an article to a noun. Roles
// without a case, NoRole among them, give an empty string that callers have to expect.
QString MUCManager::roleToString(MUCItem::Role role, bool withArticle)
{
    switch (role) {
    case MUCItem::Moderator:
        return withArticle ? QObject::tr("a moderator") : QObject::tr("moderator");
    case MUCItem::Participant:
        return withArticle ? QObject::tr("a participant") : QObject::tr("participant");
    case MUCItem::Visitor:
        return withArticle ? QObject::tr("a visitor") : QObject::tr("visitor");
    default:
        return QString();
    }
}

QString MUCManager::affiliationToString(MUCItem::Affiliation affiliation, bool withArticle)
{
    switch (affiliation) {
    case MUCItem::Owner:
        return withArticle ? QObject::tr("an owner") : QObject::tr("owner");
    case MUCItem::Admin:
        return withArticle ? QObject::tr("an administrator") : QObject::tr("administrator");
    case MUCItem::Member:
        return withArticle ? QObject::tr("a member") : QObject::tr("member");
    case MUCItem::Outcast:
        return withArticle ? QObject::tr("an outcast") : QObject::tr("outcast");
    // Not a noun, so withArticle makes no difference here.
    case MUCItem::NoAffiliation:
        return QObject::tr("unaffiliated");
    default:
        return QString();
    }
}

namespace {
// Affiliations are changed by JID, and a room may hide its occupants' JIDs. The checks that use
// this then say no; the role checks do without it, because roles are changed by nick.
bool jidKnown(const MUCItem &target)
{
    return !target.jid().isEmpty();
}
} // namespace

// The comparisons in these checks rely on both enums rising with rank. An equal affiliation is
// enough: a moderator who is a member may kick another member, but not an admin.
bool MUCManager::allowedToKick(const Item &actor, const Item &target)
{
    return actor.role() == Item::Moderator && actor.affiliation() >= target.affiliation();
}

bool MUCManager::allowedToGrantVoice(const Item &actor, const Item &target)
{
    return actor.role() == Item::Moderator && target.role() <= Item::Visitor;
}

// The admin limit shields owners, even from another owner. The role test asks for a target that
// has voice, moderators included.
bool MUCManager::allowedToRevokeVoice(const Item &actor, const Item &target)
{
    return actor.role() == Item::Moderator && actor.affiliation() >= target.affiliation()
        && target.affiliation() <= Item::Admin && target.role() >= Item::Participant;
}

// The actor's affiliation counts here, not the actor's own role in the room.
bool MUCManager::allowedToGrantModeratorPrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() >= Item::Admin && target.role() <= Item::Participant;
}

// Admins and owners keep their moderator role: an owner facing an admin gets false here, as the
// target must be a member or lower.
bool MUCManager::allowedToRevokeModeratorPrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() >= Item::Admin && target.affiliation() <= Item::Member
        && target.role() == Item::Moderator;
}

// Equal rank passes: an admin may ban an admin, but not an owner.
bool MUCManager::allowedToBan(const Item &actor, const Item &target)
{
    return actor.affiliation() >= Item::Admin && actor.affiliation() >= target.affiliation()
        && jidKnown(target);
}

// The limit takes in outcasts, so membership can be granted to a banned user as well.
bool MUCManager::allowedToGrantMembership(const Item &actor, const Item &target)
{
    return actor.affiliation() >= Item::Admin && target.affiliation() <= Item::NoAffiliation
        && jidKnown(target);
}

bool MUCManager::allowedToRevokeMembership(const Item &actor, const Item &target)
{
    return actor.affiliation() >= Item::Admin && target.affiliation() >= Item::Member
        && jidKnown(target);
}

// The target must stand below admin, so this is true only for a real promotion.
bool MUCManager::allowedToGrantAdministrativePrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() == Item::Owner && target.affiliation() <= Item::Member
        && jidKnown(target);
}

// An exact test for admin: an owner as the target fails here and has a check of its own.
bool MUCManager::allowedToRevokeAdministrativePrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() == Item::Owner && target.affiliation() == Item::Admin
        && jidKnown(target);
}

bool MUCManager::allowedToGrantOwnershipPrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() == Item::Owner && target.affiliation() <= Item::Admin
        && jidKnown(target);
}

// Only an owner qualifies, since no lower rank may act on an owner.
bool MUCManager::allowedToRevokeOwnershipPrivileges(const Item &actor, const Item &target)
{
    return actor.affiliation() == Item::Owner && target.affiliation() == Item::Owner
        && jidKnown(target);
}

bool MUCManager::allowedToSetRole(const Item &actor, const Item &target, Item::Role role)
{
    // Comes before any look at the actor: keeping the present role needs no rights.
    if (target.role() == role)
        return true;
    // The present role decides which right is needed. Participant is a step down for a moderator,
    // which takes the right to revoke moderator privileges, but a step up for a visitor, which
    // takes the right to grant voice.
    switch (role) {
    case Item::Visitor:
        return target.role() == Item::Moderator ? allowedToRevokeModeratorPrivileges(actor, target)
                                                : allowedToRevokeVoice(actor, target);
    case Item::Participant:
        return target.role() > Item::Visitor ? allowedToRevokeModeratorPrivileges(actor, target)
                                             : allowedToGrantVoice(actor, target);
    case Item::Moderator:
        return allowedToGrantModeratorPrivileges(actor, target);
    // NoRole lands here, so whether a kick is allowed has to be asked of allowedToKick.
    default:
        return false;
    }
}

bool MUCManager::allowedToSetAffiliation(
    const Item &actor, const Item &target, Item::Affiliation affiliation)
{
    // Placed before the JID test, so an unchanged affiliation passes even when the JID is hidden.
    if (target.affiliation() == affiliation)
        return true;
    if (!target.jid().isValid())
        return false;
    // Sends admins and owners to the stricter check. With an admin as actor, an admin as target
    // and NoAffiliation wanted, allowedToRevokeMembership would say yes, as it only asks for
    // member or higher; the check for administrative privileges wants an owner and says no.
    const bool privileged
        = target.affiliation() == Item::Admin || target.affiliation() == Item::Owner;
    switch (affiliation) {
    case Item::Outcast:
        return allowedToBan(actor, target);
    case Item::NoAffiliation:
    case Item::Member:
        return privileged
            ? allowedToRevokeAdministrativePrivileges(actor, target)
            : (affiliation == Item::Member ? allowedToGrantMembership(actor, target)
                                           : allowedToRevokeMembership(actor, target));
    // Admin is a step down for an owner and a step up for the rest, so the target's present rank
    // picks the check.
    case Item::Admin:
        return target.affiliation() == Item::Owner
            ? allowedToRevokeOwnershipPrivileges(actor, target)
            : allowedToGrantAdministrativePrivileges(actor, target);
    case Item::Owner:
        return allowedToGrantOwnershipPrivileges(actor, target);
    default:
        return false;
    }
}

void MUCManager::getConfiguration_finished()
{
    // sender() is null when the slot is called directly, and the cast also gives null for another
    // type of object; either way no signal is sent. The other slots here do the same.
    auto *t = qobject_cast<MUCConfigurationTask *>(sender());
    if (!t)
        return;
    if (t->success())
        emit getConfiguration_success(t->form());
    else
        emit getConfiguration_error(t->statusCode(), t->statusString());
}

void MUCManager::setConfiguration_finished()
{
    auto *t = qobject_cast<MUCConfigurationTask *>(sender());
    if (!t)
        return;
    if (t->success())
        emit setConfiguration_success();
    else
        emit setConfiguration_error(t->statusCode(), t->statusString());
}

void MUCManager::destroy_finished()
{
    auto *t = qobject_cast<MUCDestroyTask *>(sender());
    if (!t)
        return;
    if (t->success())
        emit destroy_success();
    else
        emit destroy_error(t->statusCode(), t->statusString());
}

void MUCManager::action_finished()
{
    auto *t = qobject_cast<MUCItemsTask *>(sender());
    if (!t)
        return;
    if (t->success()) {
        emit action_success(t->action());
        return;
    }
    QString message;
    // A ban refused with 405 gives the text about banning; the same ban failing with another code,
    // say 403, gives the general prefix followed by the task's status text.
    if (t->statusCode() == 405) {
        const int a = t->action();
        // The range test keeps the null slot 0 and values past the table's end out of the lookup.
        // The texts were only marked for translation there and are translated here, in the same
        // context.
        message = (a > NoAction && a <= RevokeOwnershipPrivileges)
            ? QCoreApplication::translate("MUCManager", refusalTexts[a])
            : tr("You are not allowed to perform this operation.");
    } else {
        message = tr("Failed to perform operation: ") + t->statusString();
    }
    emit action_error(t->action(), t->statusCode(), message);
}

void MUCManager::getItemsByAffiliation_finished()
{
    auto *t = qobject_cast<MUCItemsTask *>(sender());
    if (!t)
        return;
    // Both signals name the affiliation, so that with several lists asked for at once each answer
    // can be matched to its request.
    if (t->success())
        emit getItemsByAffiliation_success(t->affiliation(), t->items());
    else
        emit getItemsByAffiliation_error(t->affiliation(), t->statusCode(), t->statusString());
}

void MUCManager::setItems_finished()
{
    auto *t = qobject_cast<MUCItemsTask *>(sender());
    if (!t)
        return;
    if (t->success())
        emit setItems_success();
    else
        emit setItems_error(t->statusCode(), t->statusString());
}
