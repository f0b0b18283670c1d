// XMPP::Message: one message stanza as the client sees it, with every
// extension this client understands, and its stanza codec.
#ifndef XMPP_MESSAGE_H
#define XMPP_MESSAGE_H

#include "address.h"
#include "htmlelement.h"
#include "httpauthrequest.h"
#include "jid.h"
#include "muc.h"
#include "pubsubitem.h"
#include "rosterexchangeitem.h"
#include "stanza.h"
#include "url.h"
#include "xdata.h"

#include <QDateTime>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

namespace XMPP {

// Named only through the pointer that toStanza() takes, so this forward declaration is enough and
// users of the header don't need the stream's definition.
class Stream;

typedef QList<Url> UrlList;
typedef QList<Address> AddressList;
typedef QList<RosterExchangeItem> RosterExchangeItems;
typedef QMap<QString, QString> StringMap;
typedef QMap<QString, QVariant> VariantMap;

// The values run from 0 to 4 and are not bit flags: DeliveredEvent | DisplayedEvent is 1 | 2 = 3,
// which is ComposingEvent. Events are therefore added and tested one at a time, with addEvent()
// and containsEvent().
enum MsgEvent { OfflineEvent, DeliveredEvent, DisplayedEvent, ComposingEvent, CancelEvent };
enum ChatState { StateNone, StateActive, StateComposing, StatePaused, StateInactive, StateGone };

// A value class whose data sits behind the single pointer d. An outgoing message is filled through
// the setters and turned into a stanza by toStanza(); an incoming one is filled by fromStanza()
// and then read through the getters.
class Message
{
public:
    Message(const Jid &to = Jid());
    // Copying, assignment and destruction are declared by hand because d is a raw pointer: the
    // implicit versions would copy only the pointer and leave two messages holding one Private.
    Message(const Message &from);
    Message &operator=(const Message &from);
    ~Message();

    Jid to() const;
    Jid from() const;
    QString id() const;
    QString type() const;
    QString lang() const;
    QString subject(const QString &lang = "") const;
    QString body(const QString &lang = "") const;
    QString thread() const;
    Stanza::Error error() const;

    void setTo(const Jid &j);
    void setFrom(const Jid &j);
    void setId(const QString &s);
    void setType(const QString &s);
    void setLang(const QString &s);
    // The text comes first and the language second. Both are QString, so swapped arguments still
    // compile.
    void setSubject(const QString &s, const QString &lang = "");
    void setBody(const QString &s, const QString &lang = "");
    void setThread(const QString &s, bool send = false);
    void setError(const Stanza::Error &err);

    // XHTML-IM
    HTMLElement html(const QString &lang = "") const;
    void setHTML(const HTMLElement &s, const QString &lang = "");
    bool containsHTML() const;

    // delayed delivery
    QDateTime timeStamp() const;
    void setTimeStamp(const QDateTime &ts, bool send = false);
    bool hasDelayStamp() const;
    void setHasDelayStamp(bool);

    // out-of-band data
    UrlList urlList() const;
    void addUrl(const Url &u);
    void clearUrls();
    void setUrlList(const UrlList &list);

    // message events
    QString eventId() const;
    void setEventId(const QString &id);
    bool containsEvents() const;
    bool containsEvent(MsgEvent e) const;
    void addEvent(MsgEvent e);

    // chat states
    ChatState chatState() const;
    void setChatState(ChatState);

    // extended addressing
    AddressList addresses() const;
    AddressList addressesOfType(Address::Type t) const;
    void addAddress(const Address &a);
    void clearAddresses();
    void setAddresses(const AddressList &list);

    // roster item exchange
    const RosterExchangeItems &rosterExchangeItems() const;
    void setRosterExchangeItems(const RosterExchangeItems &);

    // publish-subscribe events
    const QString &pubsubNode() const;
    // A reference, not a copy: take a copy of the list if it must outlive the message or a change
    // to it.
    const QList<PubSubItem> &pubsubItems() const;

    // encrypted payload, conference invitation, nickname
    QString xencrypted() const;
    void setXEncrypted(const QString &s);
    QString conferenceInvite() const;
    void setConferenceInvite(const QString &);
    const QString &nick() const;
    void setNick(const QString &);

    // HTTP request confirmation
    HttpAuthRequest httpAuthRequest() const;
    void setHttpAuthRequest(const HttpAuthRequest &);

    // data form
    const XData &form() const;
    void setForm(const XData &);

    // whiteboard
    const QDomElement &whiteboard() const;
    // QDomElement is a handle to a shared node, so copying one does not copy the XML beneath it;
    // an independent tree needs cloneNode().
    void setWhiteboard(const QDomElement &);

    // group chat
    int mucStatus() const;
    // Ask this before relying on mucStatus(), whose plain int has no value marked here as meaning
    // that there is no status.
    bool hasMUCStatus() const;
    void setMUCStatus(int);
    const QList<MUCInvite> &mucInvites() const;
    void addMUCInvite(const MUCInvite &);
    const MUCDecline &mucDecline() const;
    // There is no separate query for a decline's presence; MUCDecline::isNull() tells, being true
    // when both of its addresses are empty.
    void setMUCDecline(const MUCDecline &);
    const QString &mucPassword() const;
    void setMUCPassword(const QString &);

    // the provider's SMS and audible extensions
    const VariantMap &smsValues() const;
    void setSMSValues(const VariantMap &);
    bool hasSMS() const;
    const QString &audibleResource() const;
    void setAudibleResource(const QString &);
    bool hasAudible() const;

    Stanza toStanza(Stream *stream) const;
    // As toStanza, with id standing in for an empty id.
    Stanza toStanza(Stream *stream, const QString &id) const;
    // Works on this object in place and reports through the result, so check that before using the
    // getters.
    bool fromStanza(const Stanza &s, int tzOffset);

private:
    // Defined outside the header, so fields can be added without changing the size of Message or
    // recompiling its users.
    class Private;
    Private *d;
};

} // namespace XMPP

#endif
