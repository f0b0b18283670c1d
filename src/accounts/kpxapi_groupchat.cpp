// Group chats: one record per joined room of an account, its occupants as
// registry records, the room's presences turned into notifications, and the
// room configuration through the room's MUCManager.
//
// A presence's status codes count wherever they stand: servers send 110 (this
// is you) beside 201, 303 or 307, in either order.
#include <QDomDocument>

#include "account.h"
#include "client.h"
#include "kpxapi_p.h"
#include "mucmanager.h"
#include "xmppns.h"

namespace {

// The presence of a join, a retry and a nick change.
XMPP::Status joinPresence()
{
    return XMPP::Status(QString(), QString(), 0, true);
}

// A bridge word goes out as the account's own presence writes it, except that
// "Offline" is no leave here: like "Online" it goes without a show. XMPP's own
// shows go as given; any other text goes without a show.
XMPP::Status roomPresence(const QString &word, const QString &text)
{
    // Status words are tested first, so a word that is both a status word and a show is handled as
    // a status word.
    if (Account::isStatusWord(word))
        return Account::presenceForStatus(Account::statusForShow(word), text);
    // The starting point is plain online, and the loop adds a show just on an exact match with one
    // of the four that XMPP defines. An unknown word such as "busy-ish" therefore leaves the user
    // visible, with the text kept.
    XMPP::Status s = Account::presenceForStatus(Account::Online, text);
    static const char *const shows[] = { "away", "chat", "dnd", "xa" };
    for (const char *show : shows)
        if (word == QLatin1String(show))
            s.setShow(word);
    return s;
}

// Accepts null, so groupChatInvite can pass the result of its account lookup straight in.
bool clientActive(const Account *a)
{
    return a && a->client() && a->client()->isActive();
}

} // namespace

// Creates the record and its configuration manager but sends nothing; joining is the work of
// joinRoom. Returns null just for an unknown account.
GroupChat *KpxApi::createGroupChat(
    const Account *account, const Jid &room, const QString &nick, bool requestHistory)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return nullptr;
    auto *gc = new GroupChat;
    gc->id = KpxIds::nextGroupChat();
    gc->account = a;
    // The resource is cut off because callers may pass the address with a nick in it. The nick is
    // kept in its own field, where a rename can change it without touching the room.
    gc->room = Jid(room.bare());
    gc->nick = nick;
    gc->requestHistory = requestHistory;
    gc->manager = new MUCManager(a->client(), gc->room);
    // The four answers of the manager come back to slots shared by all rooms, which find their
    // room again through sender().
    connect(gc->manager, &MUCManager::getConfiguration_success, this,
        &KpxApi::getGCConfiguration_success);
    connect(
        gc->manager, &MUCManager::getConfiguration_error, this, &KpxApi::getGCConfiguration_error);
    connect(gc->manager, &MUCManager::setConfiguration_success, this,
        &KpxApi::setGCConfiguration_success);
    connect(
        gc->manager, &MUCManager::setConfiguration_error, this, &KpxApi::setGCConfiguration_error);
    d->groupChats.append(gc);
    return gc;
}

// Sends the leave and tells the interface, but keeps the record: client_groupChatPresence goes on
// using gc after this call. groupChatEnd deletes the record itself.
void KpxApi::leaveGroupChat(GroupChat *gc)
{
    gc->account->client()->groupChatLeave(gc->room.domain(), gc->room.node());
    post(&KpxApi::notify_groupChatLeft, gc->id);
}

// The room owns its occupant records. Each is taken out of the registry before it is deleted, so
// no lookup can return a freed one. Callers must not use gc afterwards.
void KpxApi::deleteGroupChat(GroupChat *gc)
{
    for (GroupChatContact *o : qAsConst(gc->occupants)) {
        d->unregisterGroupChatContact(o);
        delete o;
    }
    gc->occupants.clear();
    d->groupChats.removeAll(gc);
    delete gc;
}

// The first join and a retry both come through here, with the same presence and differing just in
// the history arguments. The client's answer is passed on, and groupChatJoin uses it to decide
// whether to create a record.
bool KpxApi::joinRoom(Account *account, const Jid &room, const QString &nick,
    const QString &password, bool requestHistory)
{
    if (requestHistory)
        return account->client()->groupChatJoin(
            room.domain(), room.node(), nick, password, 1000, 20, 36000, joinPresence());
    return account->client()->groupChatJoin(
        room.domain(), room.node(), nick, password, 0, -1, -1, joinPresence());
}

void KpxApi::getGCConfiguration_success(const XData &form)
{
    // The answer may arrive after the room was removed; then there is no record and it is dropped.
    GroupChat *gc = d->findGroupChat(qobject_cast<MUCManager *>(sender()));
    if (!gc)
        return;
    QDomDocument doc;
    doc.appendChild(form.toXml(&doc, false));
    // Through the document, so the element itself starts at no indentation.
    const QString text = doc.toString(1);
    post(&KpxApi::notify_groupChatConfigurationFormReceived, gc->id, text, QString());
}

// Success and failure use the same notification: a form with an empty error, or an empty form with
// the error text.
void KpxApi::getGCConfiguration_error(int, const QString &err_msg)
{
    if (GroupChat *gc = d->findGroupChat(qobject_cast<MUCManager *>(sender())))
        post(&KpxApi::notify_groupChatConfigurationFormReceived, gc->id, QString(), err_msg);
}

void KpxApi::setGCConfiguration_success()
{
    if (GroupChat *gc = d->findGroupChat(qobject_cast<MUCManager *>(sender())))
        post(&KpxApi::notify_groupChatConfigurationModificationResult, gc->id, true, QString());
}

void KpxApi::setGCConfiguration_error(int, const QString &err_msg)
{
    if (GroupChat *gc = d->findGroupChat(qobject_cast<MUCManager *>(sender())))
        post(&KpxApi::notify_groupChatConfigurationModificationResult, gc->id, false, err_msg);
}

void KpxApi::client_groupChatJoined(const Account *account, const Jid &j)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    GroupChat *gc = d->findGroupChat(a, j);
    // A join with no record, one that did not go through groupChatJoin, gets its record here. The
    // nick is then the resource of the joined address. The account is known at this point, so the
    // creation cannot return null.
    if (!gc)
        gc = createGroupChat(a, j, j.resource(), false);
    gc->joined = true;
    post(&KpxApi::notify_groupChatJoined, gc->id, gc->room.bare(), gc->nick);
}

void KpxApi::client_groupChatLeft(const Account *account, const Jid &j)
{
    GroupChat *gc = d->findGroupChat(d->knownAccount(account), j);
    if (!gc)
        return;
    // Posted first, because the id is gone once the record is deleted.
    post(&KpxApi::notify_groupChatLeft, gc->id);
    deleteGroupChat(gc);
}

// Turns a room presence into notifications and keeps the occupant records in step. An error ends
// early, an available presence adds or updates an occupant, and an unavailable one reports why the
// occupant went and then removes the record.
void KpxApi::client_groupChatPresence(const Account *account, const Jid &j, const Status &s)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    if (s.hasError()) {
        // 409 is the conflict code, here a nickname already in use, so it gets a text that tells
        // the user what to do. The interface can then call groupChatRetryJoin with another nick.
        client_groupChatError(a, j, s.errorCode(),
            s.errorCode() == 409 ? QStringLiteral("Please choose a different nickname")
                                 : QStringLiteral("An error occurred"));
        return;
    }
    GroupChat *gc = d->findGroupChat(a, j);
    if (!gc)
        return;
    // The room's own address names no occupant.
    const QString nick = j.resource();
    if (nick.isEmpty())
        return;
    const XMPP::MUCItem &item = s.mucItem();

    if (s.isAvailable()) {
        // 201 says that this join created the room. A new room stays locked to others until its
        // owner settles the configuration, so the default one is accepted at once.
        if (s.hasMUCStatus(201)) {
            post(&KpxApi::notify_groupChatCreated, gc->id);
            gc->manager->setDefaultConfiguration();
        }
        const QString role = MUCManager::roleToString(item.role(), false);
        const QString affiliation = MUCManager::affiliationToString(item.affiliation(), false);
        GroupChatContact *o = d->findGroupChatContact(a, j);
        // The first presence of an address means a new occupant. The record is complete and
        // registered before the notice goes out, and no change notice follows for the same
        // presence.
        if (!o) {
            o = new GroupChatContact;
            o->id = KpxIds::nextGroupChatContact();
            o->account = a;
            o->jid = j.full();
            o->realJid = item.jid().full();
            o->nickname = nick;
            o->role = role;
            o->affiliation = affiliation;
            // The occupant carrying the room's current nick is the user. The link is set once and
            // cleared when that record is removed.
            if (o->nickname == gc->nick && !gc->self)
                gc->self = o;
            d->registerGroupChatContact(o);
            gc->occupants.append(o);
            post(&KpxApi::notify_groupChatContactJoined, gc->id, nick, o->realJid, role,
                affiliation);
            return;
        }
        // Role or affiliation and show or status are compared separately, so one presence can post
        // two notices, one or none. A visitor who becomes a participant with the same show posts
        // just the role notice; a repeated presence posts nothing.
        if (o->role != role || o->affiliation != affiliation) {
            o->role = role;
            o->affiliation = affiliation;
            post(&KpxApi::notify_groupChatContactRoleOrAffiliationChanged, gc->id, nick, role,
                affiliation);
        }
        const QString show = Account::wordForShow(s.show(), s.isInvisible());
        if (show == o->show && s.status() == o->status)
            return;
        o->show = show;
        o->status = s.status();
        post(&KpxApi::notify_groupChatContactStatusChanged, gc->id, nick, show, s.status());
        return;
    }

    // The room is gone for the user, but the method goes on: the occupant in this presence still
    // needs its departure notice and its removal.
    if (s.hasMUCDestroy()) {
        post(&KpxApi::notify_groupChatDestroyed, gc->id, s.mucDestroy().reason(),
            s.mucDestroy().jid().full());
        leaveGroupChat(gc);
    }
    // Decided before the branches below, because a rename changes gc->nick.
    const bool self = nick == gc->nick;
    const QString actor = item.actor().full();
    // A nick change that names no usable new nick is a plain departure.
    const Jid renamed = item.nick().isEmpty() ? Jid() : j.withResource(item.nick());
    // One reason is reported per departure, and the order decides when several codes are present.
    // A 303 without a usable new nick fails its test and moves on to the later ones, ending as a
    // plain departure if none fits.
    if (s.hasMUCStatus(301)) {
        post(&KpxApi::notify_groupChatContactBanned, gc->id, nick, actor, item.reason());
        if (self)
            leaveGroupChat(gc);
    } else if (s.hasMUCStatus(303) && renamed.isValid()) {
        const QString newNick = renamed.resource();
        post(&KpxApi::notify_groupChatContactNicknameChanged, gc->id, nick, newNick);
        // The record is taken out under its old address and put back under the new one. The lookup
        // by the old address at the end of the method then finds nothing, so the renamed occupant
        // is kept.
        if (GroupChatContact *o = d->findGroupChatContact(a, j)) {
            d->unregisterGroupChatContact(o);
            o->jid = renamed.full();
            o->nickname = newNick;
            d->registerGroupChatContact(o);
        }
        // Later presences, and the self test above, compare with this field. Without the update
        // the user's own kick or ban would look like someone else's.
        if (self)
            gc->nick = newNick;
    } else if (s.hasMUCStatus(307)) {
        post(&KpxApi::notify_groupChatContactKicked, gc->id, nick, actor, item.reason());
        // When the user is the one removed, the room has to be left as well; for anyone else
        // dropping the occupant is enough.
        if (self)
            leaveGroupChat(gc);
    } else if (s.hasMUCStatus(321) || s.hasMUCStatus(322)) {
        // 321 means removed after an affiliation change, 322 removed because the room now admits
        // members only. Both share one notification, told apart by the word; 321 wins if both are
        // present.
        const QString dueTo = s.hasMUCStatus(321) ? QStringLiteral("affiliation_change")
                                                  : QStringLiteral("members_only");
        post(&KpxApi::notify_groupChatContactRemoved, gc->id, nick, dueTo, actor, item.reason());
        if (self)
            leaveGroupChat(gc);
    } else {
        post(&KpxApi::notify_groupChatContactLeft, gc->id, nick, s.status());
    }

    // The list, the self link and the registry all let go of the record before it is deleted.
    if (GroupChatContact *o = d->findGroupChatContact(a, j)) {
        gc->occupants.removeAll(o);
        if (gc->self == o)
            gc->self = nullptr;
        d->unregisterGroupChatContact(o);
        delete o;
    }
}

// Takes errors from presences and, through client_messageReceived, from messages. The room record
// stays, so the user can retry under the same id. An error for an unknown room is dropped.
void KpxApi::client_groupChatError(
    const Account *account, const Jid &j, int code, const QString &str)
{
    if (GroupChat *gc = d->findGroupChat(d->knownAccount(account), j))
        post(&KpxApi::notify_groupChatError, gc->id, code, str);
}

void KpxApi::handleGroupChatMessage(GroupChat *gc, const Message &m)
{
    if (!gc)
        return;
    const QString nick = m.from().resource();
    // Topic and text are handled separately: a message with both posts the topic first and then
    // the text, and one with neither posts nothing. The nick is empty when the room itself is the
    // sender.
    const QString subject = m.subject(QString(""));
    if (!subject.isEmpty())
        post(&KpxApi::notify_groupChatTopicChanged, gc->id, nick, subject);
    const QString body = m.body(QString(""));
    if (!body.isEmpty())
        post(&KpxApi::notify_groupChatMessageReceived, gc->id, nick, body);
}

int KpxApi::groupChatJoin(const QString &accountUUID, const QString &room_name,
    const QString &nickname, const QString &password, bool request_history)
{
    Account *a = d->findAccount(accountUUID);
    if (!a)
        return -1;
    const Jid room(room_name);
    // A room that already has a record is refused, so an account has one record per room; trying
    // again under that record is the job of groupChatRetryJoin.
    if (!room.isValid() || d->findGroupChat(a, room))
        return -1;
    // The record is made after the client accepts the join, so a refused join leaves nothing to
    // clean up. An accepted one returns its id, and the real outcome follows as a joined or error
    // notification.
    if (!joinRoom(a, room, nickname, password, request_history))
        return -1;
    return createGroupChat(a, room, nickname, request_history)->id;
}

void KpxApi::groupChatRetryJoin(int group_chat_id, const QString &nickname, const QString &password)
{
    GroupChat *gc = d->findGroupChat(group_chat_id);
    if (!gc)
        return;
    // An empty nickname keeps the old one. A new one is stored before the join, because incoming
    // presences are matched against gc->nick to recognise the user.
    if (!nickname.isEmpty())
        gc->nick = nickname;
    joinRoom(gc->account, gc->room, gc->nick, password, gc->requestHistory);
}

void KpxApi::groupChatChangeNick(int group_chat_id, const QString &nick)
{
    // The stored nick is not touched here. It changes when the room confirms with a 303 presence,
    // so a refused nick leaves the record correct.
    if (GroupChat *gc = d->findGroupChat(group_chat_id))
        gc->account->client()->groupChatChangeNick(
            gc->room.domain(), gc->room.node(), nick, joinPresence());
}

void KpxApi::groupChatChangeTopic(int group_chat_id, const QString &topic)
{
    GroupChat *gc = d->findGroupChat(group_chat_id);
    if (!gc || !clientActive(gc->account))
        return;
    // A room message with a subject and no body is a topic change. The room sends it back to its
    // occupants, and handleGroupChatMessage then reports the new topic.
    Message m(Jid(gc->room.bare()));
    m.setType(QStringLiteral("groupchat"));
    m.setSubject(topic, QString(""));
    gc->account->client()->sendMessage(m);
}

void KpxApi::groupChatSetStatus(int group_chat_id, const QString &show, const QString &status)
{
    if (GroupChat *gc = d->findGroupChat(group_chat_id))
        gc->account->client()->groupChatSetStatus(
            gc->room.domain(), gc->room.node(), roomPresence(show, status));
}

void KpxApi::groupChatSendMessage(int group_chat_id, const QString &msg)
{
    GroupChat *gc = d->findGroupChat(group_chat_id);
    if (!gc || !clientActive(gc->account))
        return;
    // Addressed to the bare room so that it reaches all occupants. The user's own copy returns
    // from the room like anyone else's message, so nothing is posted here.
    Message m(Jid(gc->room.bare()));
    m.setType(QStringLiteral("groupchat"));
    m.setBody(msg, QString(""));
    gc->account->client()->sendMessage(m);
}

void KpxApi::groupChatEnd(int group_chat_id)
{
    GroupChat *gc = d->findGroupChat(group_chat_id);
    if (!gc)
        return;
    // Leaving needs the account, room and id from the record, so it has to come before the
    // deletion.
    leaveGroupChat(gc);
    deleteGroupChat(gc);
}

void KpxApi::groupChatInvite(
    const QString &accountUUID, const QString &jid, const QString &roomJid, const QString &reason)
{
    Account *a = d->findAccount(accountUUID);
    if (!clientActive(a))
        return;
    const Jid room(roomJid);
    // The message goes to the room, which passes the invitation on to the invited person. No room
    // record is needed, just an active client.
    Message m(room);
    m.addMUCInvite(XMPP::MUCInvite(Jid(jid), reason));
    // The password the client holds for the room is sent along, so the invited person can enter a
    // protected room without asking for it.
    const QString password = a->client()->groupChatPassword(room.domain(), room.node());
    if (!password.isEmpty())
        m.setMUCPassword(password);
    a->client()->sendMessage(m);
}

void KpxApi::groupChatFetchConfigurationForm(int group_chat_id)
{
    // The form or the error comes back later through the two getGCConfiguration slots.
    if (GroupChat *gc = d->findGroupChat(group_chat_id))
        gc->manager->getConfiguration();
}

// A text that is not a data form would submit an empty one, which accepts the
// default configuration: nothing goes out, and the interface hears of a failure.
void KpxApi::submitGroupChatConfigurationForm(int group_chat_id, const QString &configurationForm)
{
    GroupChat *gc = d->findGroupChat(group_chat_id);
    if (!gc)
        return;
    QDomDocument doc;
    // Namespace handling must be on: without it localName and namespaceURI are empty and the test
    // below would refuse even a correct form.
    const bool parsed = doc.setContent(configurationForm, true);
    const QDomElement root = doc.documentElement();
    if (!parsed || root.localName() != QLatin1String("x")
        || root.namespaceURI() != QLatin1String(XMPP::NS::Data)) {
        post(&KpxApi::notify_groupChatConfigurationModificationResult, gc->id, false,
            QStringLiteral("The configuration form is not a valid data form"));
        return;
    }
    XData form;
    form.fromXml(root);
    // The outcome arrives through the setGCConfiguration slots as the same notification that a
    // refused text gets above, so the interface has one place to listen.
    gc->manager->setConfiguration(form);
}
