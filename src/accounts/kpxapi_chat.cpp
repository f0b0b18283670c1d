// Chats and incoming messages: opening, retargeting and closing chats, what
// the interface sends through them, and the sorting of every received message.
#include <QDomDocument>
#include <QUrl>

#include "account.h"
#include "client.h"
#include "jt_toviaudible.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "xmppns.h"

namespace {

// The key and the shown name of the group that takes in senders with no roster entry. chatForJid
// passes both to findGroup and creates nothing when it gets no group back.
const QString NotInList = QStringLiteral("NotInList");
const QString NotInListName = QStringLiteral("Not In List");

// The provider's notification payloads: any host of the provider, one path.
bool isNotificationNamespace(const QString &ns)
{
    // The path must match exactly, so a longer path or a trailing slash fails, while a query after
    // the path is not looked at. The host just has to be present.
    const QUrl url(ns);
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == "https")
        && !url.host().isEmpty() && url.path() == QLatin1String("/protocol/notifications");
}

// A missing child gives a null element, whose text is empty, so callers need no check of their
// own.
QString childText(const QDomElement &e, const QString &name)
{
    return e.firstChildElement(name).text();
}

// A value of the SMS element as a number: -1 (or the given default) when
// absent, 0 when it is not a number.
int smsInt(const XMPP::VariantMap &values, const QString &key, int absent = -1)
{
    // The text must be a number as a whole: "42" gives 42, "42x" gives 0, and a missing key gives
    // -1 unless the caller passes another default.
    const auto it = values.constFind(key);
    return it == values.constEnd() ? absent : it.value().toString().trimmed().toInt();
}

// The root element of an XHTML text from the interface; a null element when
// it is not XML.
XMPP::HTMLElement htmlBody(const QString &text)
{
    // Parsing is done with namespaces on, so the root keeps the namespace it was written with. The
    // text needs a single root element: plain text, or two elements side by side, fails to parse
    // and gives the null element.
    QDomDocument doc;
    if (!doc.setContent(text, true))
        return XMPP::HTMLElement();
    return XMPP::HTMLElement(doc.documentElement());
}

// Null for a null chat and for a chat without an entry, the state chatStart and chatChangeEntry
// leave behind when the entry id is unknown. A non-null result therefore also proves that chat and
// chat->entry can be read.
Account *accountOf(const Chat *chat)
{
    return chat && chat->entry ? chat->entry->account : nullptr;
}

// The gate in front of the message sends below: null when the chat is unknown, has no entry, or
// its account has no active client. Callers test just the result and then use chat without a
// check, because a client can come only from a non-null chat.
XMPP::Client *activeClient(const Chat *chat)
{
    Account *a = accountOf(chat);
    XMPP::Client *c = a ? a->client() : nullptr;
    return c && c->isActive() ? c : nullptr;
}

// Only the provider's SMS service speaks for SMS results and incoming SMS;
// anyone else's SMS element is just part of an ordinary message.
bool isFromSmsService(const Account *a, const XMPP::Jid &from)
{
    // Domains are compared, without regard to case, so the node and the resource of the sender
    // play no part. An account without a valid service address accepts no sender here.
    const XMPP::Jid service = a->smsService();
    return service.isValid() && !from.domain().isEmpty()
        && from.domain().compare(service.domain(), Qt::CaseInsensitive) == 0;
}

// A stanza without a sender comes from the account's own server.
XMPP::Jid senderOf(const Account *a, const XMPP::Jid &from)
{
    // The result is an address made of the server's domain alone, so the lookups and notifications
    // that follow have something to work with.
    return from.domain().isEmpty() ? XMPP::Jid(a->jid().domain()) : from;
}

} // namespace

// Finds the chat for a sender, or builds what is missing in the order contact, entry, chat. Each
// record is registered before it is announced, and each notice names ids announced earlier.
// Returns null for an unknown account or when the group for strangers cannot be had, so callers
// must check. Incoming content that belongs in a chat window comes through here; typing notices
// stay away because this method creates records.
Chat *KpxApi::chatForJid(const Account *account, const XMPP::Jid &from)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return nullptr;
    ContactEntry *entry = d->findEntry(a, from, false);
    if (!entry) {
        Group *outside = d->findGroup(NotInList, NotInListName);
        if (!outside)
            return nullptr;
        // The contact and the group point at each other. Both links are set before the contact is
        // registered and before contactProps reads it for the notice.
        auto *c = new Contact;
        c->id = KpxIds::nextContact();
        c->name = from.bare();
        c->groups.append(outside);
        outside->contacts.append(c);
        d->registerContact(c);
        post(&KpxApi::notify_rosterContactAdded, outside->id, c->id, d->contactProps(c));
        entry = new ContactEntry;
        entry->id = KpxIds::nextEntry();
        entry->account = a;
        entry->contact = c;
        // The entry keeps the bare address, while the chat made below keeps the full one, so one
        // entry serves the sender's different resources.
        entry->address = from.bare();
        entry->subscription = QStringLiteral("none");
        c->entries.append(entry);
        d->registerEntry(entry);
        post(&KpxApi::notify_rosterEntryAdded, c->id, entry->id, d->entryProps(entry));
    }
    // The address is tried first, then the contact. A contact who writes from a second address
    // thus continues in the chat that is already open instead of getting another one.
    Chat *chat = d->findChat(a, from, false);
    if (!chat && entry->contact)
        chat = d->findChat(entry->contact);
    if (chat) {
        // With the entry unchanged, just the resource can be new: replies then follow the resource
        // that wrote last, and the interface is not told.
        if (chat->entry == entry) {
            if (!chat->jid.compare(from, true))
                chat->jid = from;
        } else {
            // The chat moves to another entry. Entry, contact and jid change together, because
            // sends take the account from the entry and the target from jid; a mix of old and new
            // would send through the wrong account or to the wrong address.
            chat->entry = entry;
            chat->contact = entry->contact;
            chat->jid = from;
            post(&KpxApi::notify_chatEntryChanged, chat->id, entry->id);
        }
        return chat;
    }
    // The new chat is put in the list before the notice goes out, so its id can already be found
    // when the interface uses it. A contact id of -1 tells the interface that the entry has no
    // contact.
    chat = new Chat;
    chat->id = KpxIds::nextChat();
    chat->contact = entry->contact;
    chat->entry = entry;
    chat->jid = from;
    d->chats.append(chat);
    post(&KpxApi::notify_chatIncoming, chat->id, entry->contact ? entry->contact->id : -1,
        entry->id, from.full());
    return chat;
}

// Sorts a message by the first kind that fits: typing notice, empty message, SMS, headline, room
// message, room error, invitation, delayed message, and last a chat message or chat error. The
// order matters, since one stanza can fit several kinds. Just the audible headline and the last
// kind open a chat through chatForJid.
void KpxApi::client_messageReceived(const Account *account, const Message &m)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    const XMPP::Jid from = senderOf(a, m.from());
    const QString body = m.body();
    const QString subject = m.subject();
    const QString &nick = m.nick();
    const QString type = m.type();

    // Typing notices never create contacts, entries or chats.
    if (body.isEmpty() && (m.containsEvents() || m.chatState() != XMPP::StateNone)) {
        // These are the two lookups of chatForJid, by address and then by contact, stopping where
        // that method would begin to create. The chat is not retargeted either.
        Chat *chat = d->findChat(a, from, false);
        if (!chat) {
            ContactEntry *e = d->findEntry(a, from, false);
            chat = e && e->contact ? d->findChat(e->contact) : nullptr;
        }
        if (!chat)
            return;
        // Whatever is not composing counts as having stopped: a paused state or a cancelled event
        // posts false.
        const bool typing
            = m.containsEvent(XMPP::ComposingEvent) || m.chatState() == XMPP::StateComposing;
        post(&KpxApi::notify_chatContactTyping, chat->id, QString(), typing);
        return;
    }

    // Servers bounce a message without copying its body: the error still counts.
    if (body.isEmpty() && m.urlList().isEmpty() && subject.isEmpty() && m.mucInvites().isEmpty()
        && type != QLatin1String("groupchat") && type != QLatin1String("error"))
        return;

    // Set when a message looked like a special kind but held nothing usable for it. The remaining
    // special tests, invitations included, are then skipped and the message is handled as delayed
    // or as chat text.
    bool ordinary = false;
    if (m.hasSMS() && isFromSmsService(a, from)) {
        // An element with both keys is reported as an incoming SMS, because "received" is tested
        // first. Counters the service left out arrive as -1, which keeps them apart from a real 0.
        const XMPP::VariantMap &sms = m.smsValues();
        if (sms.contains(QStringLiteral("received"))) {
            post(&KpxApi::notify_smsReceived, a->uuid(),
                sms.value(QStringLiteral("received")).toString(), from.bare(),
                sms.value(QStringLiteral("body")).toString(), smsInt(sms, "credit"),
                smsInt(sms, "free"), smsInt(sms, "monthsms"));
            return;
        }
        if (sms.contains(QStringLiteral("result"))) {
            // With result 1 the text comes from the SMS element, otherwise from the message's own
            // body. The two totals default to 0 where the other counters default to -1: a result
            // of "1" with no other values posts 1, 0, 0 and then -1 three times.
            const int result = smsInt(sms, "result");
            const QString text = result == 1 ? sms.value(QStringLiteral("body")).toString() : body;
            post(&KpxApi::notify_smsSent, a->uuid(), result, smsInt(sms, "totalsms", 0),
                smsInt(sms, "totalchars", 0), from.bare(), text, smsInt(sms, "credit"),
                smsInt(sms, "free"), smsInt(sms, "monthsms"));
            return;
        }
        ordinary = true;
    }

    if (!ordinary && type == QLatin1String("headline")) {
        if (m.hasAudible()) {
            // An audible opens a chat like a normal message does, and its id becomes the one that
            // later typing notices refer to. Whether the peer asked for such notices is left as it
            // was.
            Chat *chat = chatForJid(a, from);
            if (!chat)
                return;
            const QString html
                = m.containsHTML() ? m.html().toString(QStringLiteral("body")) : QString();
            post(&KpxApi::notify_chatAudibleReceived, chat->id, m.audibleResource(), body, html);
            chat->lastMessageId = m.id();
            return;
        }
        bool posted = false;
        // Each matching item gives its own notification, all with the nick, subject and body of
        // the one message. If no item matches, the headline falls through and its text is shown
        // like ordinary text.
        for (const XMPP::PubSubItem &item : m.pubsubItems()) {
            const QDomElement p = item.payload();
            if (p.isNull() || !isNotificationNamespace(p.namespaceURI()))
                continue;
            post(&KpxApi::notify_headlineNotificationMessageReceived, a->uuid(),
                childText(p, "channel"), childText(p, "item_url"), childText(p, "flash_url"),
                childText(p, "icon_url"), nick, subject, body, QString());
            posted = true;
        }
        if (posted)
            return;
        ordinary = true;
    }

    if (!ordinary && type == QLatin1String("groupchat")) {
        // A room message without a room record is not dropped; it goes on as an ordinary message
        // from that address.
        if (GroupChat *gc = d->findGroupChat(a, from)) {
            handleGroupChatMessage(gc, m);
            return;
        }
        ordinary = true;
    }

    // An error from a known room is reported on the room. Without this test it would reach the end
    // of the method and open a one-to-one chat with the room's address.
    if (!ordinary && type == QLatin1String("error") && d->findGroupChat(a, from)) {
        const XMPP::Stanza::Error err = m.error();
        client_groupChatError(a, from, err.code(), err.text);
        return;
    }

    if (!ordinary && !m.mucInvites().isEmpty()) {
        // The first invitation is the one reported. The sender of the stanza and the inviter named
        // inside it are passed separately, since a room can forward an invitation for someone
        // else.
        const XMPP::MUCInvite &invite = m.mucInvites().constFirst();
        post(&KpxApi::notify_groupChatInvitationReceived, a->uuid(), from.full(),
            invite.from().full(), invite.reason(), m.mucPassword());
        return;
    }

    QVariantList urls;
    for (const XMPP::Url &u : m.urlList())
        urls << u.url();
    // A delayed message is reported by account and bare address, without a chat id, so it creates
    // no contact and no chat. An unreadable stamp becomes an empty string.
    if (m.hasDelayStamp()) {
        const QDateTime stamp = m.timeStamp();
        post(&KpxApi::notify_offlineMessageReceived, a->uuid(),
            stamp.isValid() ? stamp.toString(Qt::TextDate) : QString(), from.bare(), nick, subject,
            body, QString(), urls);
        return;
    }
    Chat *chat = chatForJid(a, from);
    if (!chat)
        return;
    if (type == QLatin1String("error"))
        post(&KpxApi::notify_chatError, chat->id, m.error().text);
    else
        post(&KpxApi::notify_chatMessageReceived, chat->id, nick, subject, body, QString(), urls);
    // These two fields are what chatUserTyping works from: the id its notices refer to and whether
    // the peer asked for them. Each message that gets here replaces both, so the latest one
    // decides.
    chat->lastMessageId = m.id();
    chat->composingRequested = m.containsEvent(XMPP::ComposingEvent);
}

// The counterpart of the task in chatAudibleSend: a name arrives without any text, so both
// alternatives are empty. There is no message id either, and lastMessageId stays as it was.
void KpxApi::audible_received(const Account *account, const Jid &from, const QString &name)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    if (Chat *chat = chatForJid(a, senderOf(a, from)))
        post(&KpxApi::notify_chatAudibleReceived, chat->id, name, QString(), QString());
}

// Makes a new chat on each call and posts nothing; the caller learns the id from the returned map.
// An unknown contact gives an empty map. An unknown entry gives a chat with an empty address that
// cannot send until chatChangeEntry, or a message from that contact, gives it an entry.
QVariantMap KpxApi::chatStart(int contact_id, int entry_id)
{
    Contact *contact = d->findContact(contact_id);
    if (!contact)
        return QVariantMap();
    ContactEntry *entry = d->findEntry(entry_id);
    auto *chat = new Chat;
    chat->id = KpxIds::nextChat();
    chat->contact = contact;
    chat->entry = entry;
    chat->jid = entry ? XMPP::Jid(entry->address) : XMPP::Jid();
    d->chats.append(chat);
    return QVariantMap {
        { QStringLiteral("chat_id"), chat->id },
        { QStringLiteral("address"), chat->jid.full() },
    };
}

void KpxApi::chatChangeEntry(int chat_id, int entry_id)
{
    Chat *chat = d->findChat(chat_id);
    if (!chat)
        return;
    ContactEntry *entry = d->findEntry(entry_id);
    // An entry of another contact and the entry already in use are ignored. An id that finds no
    // entry passes this test on purpose of the null check: it clears the target and posts -1.
    if (entry && (entry->contact != chat->contact || entry == chat->entry))
        return;
    chat->entry = entry;
    // Going back to the entry's own address drops a resource learned from earlier incoming
    // messages.
    chat->jid = entry ? XMPP::Jid(entry->address) : XMPP::Jid();
    post(&KpxApi::notify_chatEntryChanged, chat_id, entry ? entry->id : -1);
}

// The chat leaves the list before it is deleted, so later lookups cannot reach it. Its contact and
// entry stay in the roster, also when chatForJid created them.
void KpxApi::chatEnd(int chat_id)
{
    Chat *chat = d->findChat(chat_id);
    if (!chat)
        return;
    d->chats.removeAll(chat);
    delete chat;
}

void KpxApi::chatMessageSend(
    int chat_id, const QString &plain, const QString &, const QVariantList &)
{
    Chat *chat = d->findChat(chat_id);
    XMPP::Client *client = activeClient(chat);
    if (!client)
        return;
    XMPP::Message m(chat->jid);
    m.setType(QStringLiteral("chat"));
    m.setBody(plain);
    // Asks the peer to report when it is typing. Those reports come back without a body and are
    // handled at the top of client_messageReceived.
    m.addEvent(XMPP::ComposingEvent);
    client->sendMessage(m);
}

// Sends an audible in one of two ways: as a request to a resource that announces support for it,
// or as a headline message carrying the text and HTML alternatives.
void KpxApi::chatAudibleSend(int chat_id, const QString &audibleResourceName,
    const QString &plainTextAlternative, const QString &htmlAlternative)
{
    Chat *chat = d->findChat(chat_id);
    Account *a = accountOf(chat);
    if (!a)
        return;
    XMPP::Jid target = chat->jid;
    QString resource = target.resource();
    // Capabilities belong to a resource, so a bare chat address needs one before the test below.
    // If the first available resource is "Home", both the test and the request use "Home";
    // chat->jid itself stays bare.
    if (resource.isEmpty()) {
        resource = rosterEntryGetFirstAvailableResource(chat->entry->id);
        target = chat->jid.withResource(resource);
    }
    if (rosterEntryResourceHasCapsFeature(
            chat->entry->id, resource, QString::fromLatin1(XMPP::NS::ToviAudible))) {
        auto *task = new JT_ToviAudible(a->client()->rootTask());
        task->send(target, audibleResourceName);
        // With true the task deletes itself once it is done, so no pointer to it is kept.
        task->go(true);
        return;
    }
    XMPP::Client *client = activeClient(chat);
    if (!client)
        return;
    // The fallback goes to the chat's own address and not to the resource picked above, which did
    // not announce support.
    XMPP::Message m(chat->jid);
    m.setType(QStringLiteral("headline"));
    m.setAudibleResource(audibleResourceName);
    m.setBody(plainTextAlternative);
    m.setHTML(htmlBody(htmlAlternative));
    client->sendMessage(m);
}

// Returns an audible to its sender as an error stanza, with the original name, body and HTML, so
// that the other side can tell which one was refused.
void KpxApi::chatSendInvalidAudibleError(int chat_id, const QString &errorMsg,
    const QString &audibleResourceName, const QString &originalMsgBody,
    const QString &originalMsgHTMLBody)
{
    Chat *chat = d->findChat(chat_id);
    XMPP::Client *client = activeClient(chat);
    if (!client)
        return;
    XMPP::Stanza::Error err(XMPP::Stanza::Error::Modify, XMPP::Stanza::Error::BadRequest, errorMsg);
    // 400 is the old numeric form of bad-request, so peers that read the code and peers that read
    // the condition get the same meaning.
    err.fromCode(400);
    XMPP::Message m(chat->jid);
    m.setType(QStringLiteral("error"));
    m.setError(err);
    m.setAudibleResource(audibleResourceName);
    m.setBody(originalMsgBody);
    m.setHTML(htmlBody(originalMsgHTMLBody));
    client->sendMessage(m);
}

void KpxApi::chatTopicSet(int, const QString &) { }

void KpxApi::chatUserTyping(int chat_id, bool typing)
{
    Chat *chat = d->findChat(chat_id);
    XMPP::Client *client = activeClient(chat);
    // A notice goes out just when the last message asked for one and had an id to refer to. In a
    // chat where nothing has been received yet, typing is therefore not reported.
    if (!client || !chat->composingRequested || chat->lastMessageId.isEmpty())
        return;
    XMPP::Message m(chat->jid);
    m.setType(QStringLiteral("chat"));
    // The message has no body: the event alone tells the peer that typing began, and the cancel
    // event that it stopped.
    m.addEvent(typing ? XMPP::ComposingEvent : XMPP::CancelEvent);
    m.setEventId(chat->lastMessageId);
    client->sendMessage(m);
}
