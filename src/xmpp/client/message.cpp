// Message value and its stanza codec. Writer and reader are not mirror images:
// the writer emits what a sender sets, in a fixed child order; the reader also
// fills what only received messages carry. Elements taken from a received
// stanza (whiteboard, XHTML bodies, pubsub payloads, the error's application
// element) are copied into documents the message owns.
#include "message.h"

#include "stream.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Holds the fields of one message and converts them to and from a stanza. Each Message owns one
// Private, and copying a Message copies its contents. toStanza() goes through the fields in a
// fixed order and leaves out those that are empty or not meant for sending; fromStanza() reads the
// base-namespace children and pubsub events directly, then gathers the other extensions with one
// Descendants walk and picks each from it. Arrival time and delay stamp share the pair receivedAt
// and timeStamp, which timeStamp() and setTimeStamp() keep consistent.
class Message::Private
{
public:
    Jid to, from;
    QString id, type, lang;
    StringMap subject, body;
    QString thread;
    // A thread is written only when this is set. setThread() sets it from its argument and the
    // reader leaves it alone, so reading a thread does not by itself cause it to be sent.
    bool threadSend = false;
    Stanza::Error error { Stanza::Error::Cancel, Stanza::Error::UndefinedCondition, QString(),
        QDomElement() };
    OwnedElement errorAppSpec;
    QDateTime timeStamp;
    // Arrival of a live message, in ms since the epoch: the local time is
    // worked out only when asked for (a time-zone lookup per stanza is dear).
    qint64 receivedAt = -1;
    // Lets toStanza() write timeStamp as a delay element; without it the time is for local use
    // only.
    bool timeStampSend = false;
    UrlList urlList;
    AddressList addressList;
    RosterExchangeItems rosterExchangeItems;
    QList<MsgEvent> eventList;
    QString pubsubNode;
    QList<PubSubItem> pubsubItems;
    QString eventId;
    QString xencrypted, conferenceInvite;
    ChatState chatState = StateNone;
    QString nick;
    HttpAuthRequest httpAuthRequest { QString(""), QString("") };
    XData form;
    QMap<QString, HTMLElement> htmlElements;
    OwnedElement whiteboard;
    // -1 means that no status code was received or set.
    int mucStatus = -1;
    QList<MUCInvite> mucInvites;
    MUCDecline mucDecline;
    QString mucPassword;
    VariantMap smsValues;
    QString audibleResource;
    bool hasDelayStamp = false;
    bool hasSMS = false;
    // Raised by the reader when the element is present, even if it names no resource.
    bool hasAudible = false;

    void setError(const Stanza::Error &err)
    {
        // The plain copy still points at the caller's appSpec element, so errorAppSpec takes its
        // own copy and error is pointed at that; in the reverse order the assignment would undo
        // it.
        error = err;
        errorAppSpec.set(err.appSpec);
        error.appSpec = errorAppSpec.element();
    }
};

Message::Message(const Jid &to)
    : d(new Private)
{
    d->to = to;
}
// The Private is copied member by member into a new one, so two messages do not share d and each
// destructor deletes its own.
Message::Message(const Message &from)
    : d(new Private)
{
    *d = *from.d;
}
Message &Message::operator=(const Message &from)
{
    *d = *from.d;
    return *this;
}
Message::~Message()
{
    delete d;
}

Jid Message::to() const
{
    return d->to;
}
Jid Message::from() const
{
    return d->from;
}
QString Message::id() const
{
    return d->id;
}
QString Message::type() const
{
    return d->type;
}
QString Message::lang() const
{
    return d->lang;
}
QString Message::thread() const
{
    return d->thread;
}
Stanza::Error Message::error() const
{
    return d->error;
}

// No fallback to another language; asking inserts an empty entry, which the
// writer skips.
QString Message::subject(const QString &lang) const
{
    return d->subject[lang];
}

QString Message::body(const QString &lang) const
{
    // An exact language match wins; failing that, the first entry of the map is returned. With
    // only a "de" body, body("en") gives the German text.
    if (d->body.isEmpty())
        return "";
    auto it = d->body.constFind(lang);
    if (it != d->body.constEnd())
        return it.value();
    return d->body.constBegin().value();
}

void Message::setTo(const Jid &j)
{
    d->to = j;
}
void Message::setFrom(const Jid &j)
{
    d->from = j;
}
void Message::setId(const QString &s)
{
    d->id = s;
}
void Message::setType(const QString &s)
{
    d->type = s;
}
void Message::setLang(const QString &s)
{
    d->lang = s;
}
void Message::setSubject(const QString &s, const QString &lang)
{
    d->subject[lang] = s;
}
void Message::setBody(const QString &s, const QString &lang)
{
    d->body[lang] = s;
}
void Message::setThread(const QString &s, bool send)
{
    d->threadSend = send;
    d->thread = s;
}
void Message::setError(const Stanza::Error &err)
{
    d->setError(err);
}

HTMLElement Message::html(const QString &lang) const
{
    if (d->htmlElements.isEmpty())
        return HTMLElement();
    // The same fallback as in body(). QMap sorts its keys, so XHTML without a language, stored
    // under the empty key, is the first choice.
    auto it = d->htmlElements.constFind(lang);
    if (it != d->htmlElements.constEnd())
        return it.value();
    return d->htmlElements.constBegin().value();
}

void Message::setHTML(const HTMLElement &e, const QString &lang)
{
    d->htmlElements[lang] = e;
}
bool Message::containsHTML() const
{
    return !d->htmlElements.isEmpty();
}

QDateTime Message::timeStamp() const
{
    // A non-negative receivedAt takes precedence over timeStamp and is turned into local time on
    // each call.
    if (d->receivedAt >= 0)
        return QDateTime::fromMSecsSinceEpoch(d->receivedAt);
    return d->timeStamp;
}
void Message::setTimeStamp(const QDateTime &ts, bool send)
{
    d->timeStampSend = send;
    d->timeStamp = ts;
    // Dropping the arrival time is what makes the new stamp visible; otherwise timeStamp() would
    // go on returning the arrival.
    d->receivedAt = -1;
}
bool Message::hasDelayStamp() const
{
    return d->hasDelayStamp;
}
void Message::setHasDelayStamp(bool b)
{
    d->hasDelayStamp = b;
}

UrlList Message::urlList() const
{
    return d->urlList;
}
void Message::addUrl(const Url &u)
{
    d->urlList += u;
}
void Message::clearUrls()
{
    d->urlList.clear();
}
void Message::setUrlList(const UrlList &list)
{
    d->urlList = list;
}

QString Message::eventId() const
{
    return d->eventId;
}
void Message::setEventId(const QString &id)
{
    d->eventId = id;
}
bool Message::containsEvents() const
{
    return !d->eventList.isEmpty();
}
bool Message::containsEvent(MsgEvent e) const
{
    return d->eventList.contains(e);
}

void Message::addEvent(MsgEvent e)
{
    if (d->eventList.contains(e))
        return;
    // CancelEvent stands alone in the list: adding it to delivered and composing leaves just
    // CancelEvent, and adding displayed after that leaves just displayed.
    if (e == CancelEvent || d->eventList.contains(CancelEvent))
        d->eventList.clear();
    d->eventList += e;
}

ChatState Message::chatState() const
{
    return d->chatState;
}
void Message::setChatState(ChatState state)
{
    d->chatState = state;
}

AddressList Message::addresses() const
{
    return d->addressList;
}
AddressList Message::addressesOfType(Address::Type t) const
{
    AddressList matches;
    for (const Address &a : qAsConst(d->addressList)) {
        if (a.type() == t)
            matches += a;
    }
    return matches;
}
void Message::addAddress(const Address &a)
{
    d->addressList += a;
}
void Message::clearAddresses()
{
    d->addressList.clear();
}
void Message::setAddresses(const AddressList &list)
{
    d->addressList = list;
}

const RosterExchangeItems &Message::rosterExchangeItems() const
{
    return d->rosterExchangeItems;
}
void Message::setRosterExchangeItems(const RosterExchangeItems &items)
{
    d->rosterExchangeItems = items;
}

const QString &Message::pubsubNode() const
{
    return d->pubsubNode;
}
const QList<PubSubItem> &Message::pubsubItems() const
{
    return d->pubsubItems;
}

QString Message::xencrypted() const
{
    return d->xencrypted;
}
void Message::setXEncrypted(const QString &s)
{
    d->xencrypted = s;
}
QString Message::conferenceInvite() const
{
    return d->conferenceInvite;
}
void Message::setConferenceInvite(const QString &s)
{
    d->conferenceInvite = s;
}
const QString &Message::nick() const
{
    return d->nick;
}
void Message::setNick(const QString &n)
{
    d->nick = n;
}

HttpAuthRequest Message::httpAuthRequest() const
{
    return d->httpAuthRequest;
}
void Message::setHttpAuthRequest(const HttpAuthRequest &req)
{
    d->httpAuthRequest = req;
}

const XData &Message::form() const
{
    return d->form;
}
void Message::setForm(const XData &f)
{
    d->form = f;
}

const QDomElement &Message::whiteboard() const
{
    return d->whiteboard.element();
}
void Message::setWhiteboard(const QDomElement &e)
{
    d->whiteboard.set(e);
}

int Message::mucStatus() const
{
    return d->mucStatus;
}
bool Message::hasMUCStatus() const
{
    return d->mucStatus != -1;
}
void Message::setMUCStatus(int i)
{
    d->mucStatus = i;
}
const QList<MUCInvite> &Message::mucInvites() const
{
    return d->mucInvites;
}
void Message::addMUCInvite(const MUCInvite &i)
{
    d->mucInvites += i;
}
const MUCDecline &Message::mucDecline() const
{
    return d->mucDecline;
}
void Message::setMUCDecline(const MUCDecline &de)
{
    d->mucDecline = de;
}
const QString &Message::mucPassword() const
{
    return d->mucPassword;
}
void Message::setMUCPassword(const QString &p)
{
    d->mucPassword = p;
}

const VariantMap &Message::smsValues() const
{
    return d->smsValues;
}
void Message::setSMSValues(const VariantMap &values)
{
    d->smsValues = values;
    // The flag is only ever raised here; an empty map leaves it as it was.
    if (!values.isEmpty())
        d->hasSMS = true;
}
bool Message::hasSMS() const
{
    return d->hasSMS;
}
const QString &Message::audibleResource() const
{
    return d->audibleResource;
}
void Message::setAudibleResource(const QString &r)
{
    d->audibleResource = r;
}
bool Message::hasAudible() const
{
    return d->hasAudible;
}

// ---- writing ---------------------------------------------------------------

namespace {

// Indexed by the MsgEvent value, so the words must stay in the order of the enum from OfflineEvent
// to ComposingEvent.
const char *const eventWords[] = { "offline", "delivered", "displayed", "composing" };
// Indexed by ChatState; the first slot has no word, and the range check in toStanza() keeps that
// null from being used.
const char *const stateWords[] = { nullptr, "active", "composing", "paused", "inactive", "gone" };

// Writes one element per language and sets xml:lang only for a non-empty key, so text under the
// empty key takes the language of the stanza.
void addLangTexts(Stanza &s, const StringMap &map, const char *tag)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.value().isEmpty())
            continue;
        QDomElement e = s.createTextElement(s.baseNS(), tag, it.value());
        if (!it.key().isEmpty())
            e.setAttributeNS(NS::Xml, "xml:lang", it.key());
        s.appendChild(e);
    }
}

} // namespace

Stanza Message::toStanza(Stream *stream) const
{
    return toStanza(stream, QString());
}

// The message's own id wins over the argument, which only fills in when none is set; with neither,
// the id is left as createStanza() made it.
Stanza Message::toStanza(Stream *stream, const QString &id) const
{
    Stanza s = stream->createStanza(Stanza::Message, d->to, d->type, QString());
    if (!d->from.isEmpty())
        s.setFrom(d->from);
    if (!d->id.isEmpty())
        s.setId(d->id);
    else if (!id.isEmpty())
        s.setId(id);
    if (!d->lang.isEmpty())
        s.setLang(d->lang);

    addLangTexts(s, d->subject, "subject");
    addLangTexts(s, d->body, "body");

    // An error is written only under type "error"; one set on a message of another type stays
    // unsent.
    if (d->type == "error")
        s.setError(d->error);

    if (d->threadSend && !d->thread.isEmpty())
        s.appendChild(s.createTextElement(s.baseNS(), "thread", d->thread));

    // A message that arrived live has a null timeStamp and its time in receivedAt, so no delay
    // element is written for it even with timeStampSend set. The stamp goes out in UTC.
    if (d->timeStampSend && !d->timeStamp.isNull()) {
        QDomElement e = s.createElement(NS::Delay, "x");
        e.setAttribute("stamp", formatTimestamp(d->timeStamp.toUTC()));
        s.appendChild(e);
    }

    for (const Url &u : qAsConst(d->urlList)) {
        QDomElement x = s.createElement(NS::Oob, "x");
        x.appendChild(s.createTextElement(NS::Oob, "url", u.url()));
        if (!u.desc().isEmpty())
            x.appendChild(s.createTextElement(NS::Oob, "desc", u.desc()));
        s.appendChild(x);
    }

    if (!d->eventList.isEmpty()) {
        QDomElement x = s.createElement(NS::Event, "x");
        // The id element goes in only when there is no body entry: then the events report on an
        // earlier message, and eventId names it. The test is on the map, so a body entry with
        // empty text counts as a body.
        if (d->body.isEmpty()) {
            if (d->eventId.isEmpty())
                x.appendChild(s.createElement(NS::Event, "id"));
            else
                x.appendChild(s.createTextElement(NS::Event, "id", d->eventId));
        }
        for (MsgEvent e : qAsConst(d->eventList)) {
            // The range check guards the lookup in eventWords; a value outside it adds no element,
            // though the x element itself is still sent.
            if (e >= OfflineEvent && e <= ComposingEvent)
                x.appendChild(s.createElement(NS::Event, eventWords[e]));
        }
        s.appendChild(x);
    }

    if (d->chatState >= StateActive && d->chatState <= StateGone)
        s.appendChild(s.createElement(NS::ChatStates, stateWords[d->chatState]));

    if (!d->xencrypted.isEmpty())
        s.appendChild(s.createTextElement(NS::Encrypted, "x", d->xencrypted));

    if (!d->addressList.isEmpty()) {
        QDomElement as = s.createElement(NS::Address, "addresses");
        for (const Address &a : qAsConst(d->addressList))
            as.appendChild(a.toXml(s));
        s.appendChild(as);
    }

    if (!d->rosterExchangeItems.isEmpty()) {
        QDomElement rx = s.createElement(NS::RosterX, "x");
        for (const RosterExchangeItem &r : qAsConst(d->rosterExchangeItems))
            rx.appendChild(r.toXml(s));
        s.appendChild(rx);
    }

    if (!d->conferenceInvite.isEmpty()) {
        QDomElement x = s.createElement(NS::Conference, "x");
        x.setAttribute("jid", d->conferenceInvite);
        s.appendChild(x);
    }

    if (!d->nick.isEmpty())
        s.appendChild(s.createTextElement(NS::Nick, "nick", d->nick));

    // The element lives in the message's own document, so a deep copy is imported into that of the
    // stanza before it is appended.
    if (!d->whiteboard.element().isNull())
        s.appendChild(s.doc().importNode(d->whiteboard.element(), true).toElement());

    // Invitations and a decline exclude each other in one stanza: with any invitation present the
    // decline is not written. The password is written only along with invitations.
    if (!d->mucInvites.isEmpty()) {
        QDomElement x = s.createElement(NS::MucUser, "x");
        for (const MUCInvite &i : qAsConst(d->mucInvites))
            x.appendChild(i.toXml(s.doc()));
        if (!d->mucPassword.isEmpty())
            x.appendChild(s.createTextElement(NS::MucUser, "password", d->mucPassword));
        s.appendChild(x);
    } else if (!d->mucDecline.isNull()) {
        QDomElement x = s.createElement(NS::MucUser, "x");
        x.appendChild(d->mucDecline.toXml(s.doc()));
        s.appendChild(x);
    }

    if (!d->httpAuthRequest.isEmpty())
        s.appendChild(d->httpAuthRequest.toXml(s.doc()));

    // A cancelled form may well have no fields, so its type alone is enough to have it written;
    // any other form without fields counts as absent. submit is true for cancel as well as for
    // submit.
    if (!d->form.fields().isEmpty() || d->form.type() == XData::Data_Cancel) {
        const bool submit
            = d->form.type() == XData::Data_Submit || d->form.type() == XData::Data_Cancel;
        s.appendChild(d->form.toXml(&s.doc(), submit));
    }

    if (!d->smsValues.isEmpty()) {
        QDomElement x = s.createElement(NS::ToviSms, "x");
        // Each key of the map becomes a tag name, so the keys must be valid XML names.
        for (auto it = d->smsValues.constBegin(); it != d->smsValues.constEnd(); ++it)
            x.appendChild(s.createTextElement(NS::ToviSms, it.key(), it.value().toString()));
        s.appendChild(x);
    }

    if (!d->audibleResource.isEmpty()) {
        QDomElement x = s.createElement(NS::ToviAudible, "x");
        x.appendChild(s.createTextElement(NS::ToviAudible, "resource", d->audibleResource));
        s.appendChild(x);
    }

    return s;
}

// ---- reading ---------------------------------------------------------------

namespace {

// The extension elements the reader looks for wherever they sit. One walk of
// the tree finds them all (a walk for each name was most of the reading): the
// first of each in document order, as elementsByTagNameNS() lists them, and
// every out-of-band "x".
enum Wanted {
    // The values index both wanted and Descendants::found, so a new one needs a row at the same
    // place in wanted and has to stand before WantCount.
    WantHtml,
    WantDelay,
    WantEvent,
    WantActive, // the chat states, in the order of ChatState
    WantComposing,
    WantPaused,
    WantInactive,
    WantGone,
    WantEncrypted,
    WantAddresses,
    WantRosterX,
    WantConference,
    WantNick,
    WantSms,
    WantAudible,
    WantWhiteboard,
    WantMucUser,
    WantHttpAuth,
    WantData,
    WantCount
};

// Latin-1 views with their lengths: one walk compares every element with all.
const struct
{
    QLatin1String ns;
    QLatin1String name;
} wanted[WantCount] = {
    { QLatin1String(NS::XhtmlIm), QLatin1String("html") },
    { QLatin1String(NS::Delay), QLatin1String("x") },
    { QLatin1String(NS::Event), QLatin1String("x") },
    { QLatin1String(NS::ChatStates), QLatin1String(stateWords[StateActive]) },
    { QLatin1String(NS::ChatStates), QLatin1String(stateWords[StateComposing]) },
    { QLatin1String(NS::ChatStates), QLatin1String(stateWords[StatePaused]) },
    { QLatin1String(NS::ChatStates), QLatin1String(stateWords[StateInactive]) },
    { QLatin1String(NS::ChatStates), QLatin1String(stateWords[StateGone]) },
    { QLatin1String(NS::Encrypted), QLatin1String("x") },
    { QLatin1String(NS::Address), QLatin1String("addresses") },
    { QLatin1String(NS::RosterX), QLatin1String("x") },
    { QLatin1String(NS::Conference), QLatin1String("x") },
    { QLatin1String(NS::Nick), QLatin1String("nick") },
    { QLatin1String(NS::ToviSms), QLatin1String("x") },
    { QLatin1String(NS::ToviAudible), QLatin1String("x") },
    { QLatin1String(NS::Whiteboard), QLatin1String("wb") },
    { QLatin1String(NS::MucUser), QLatin1String("x") },
    { QLatin1String(NS::HttpAuth), QLatin1String("confirm") },
    { QLatin1String(NS::Data), QLatin1String("x") },
};

// Gathers the elements named in wanted from everything below root, root itself excepted. The walk
// is in document order and without recursion, so deep nesting costs no stack.
class Descendants
{
public:
    explicit Descendants(const QDomElement &root)
    {
        const QLatin1String oobNs(NS::Oob);
        QDomNode n = root.firstChild();
        while (!n.isNull()) {
            if (n.isElement()) {
                const QDomElement e = n.toElement();
                const QString local = e.localName();
                // localName() is null for an element made without namespace processing; such an
                // element can match no row.
                if (!local.isNull()) {
                    const QString ns = e.namespaceURI();
                    for (int k = 0; k < WantCount; ++k) {
                        // Only an empty slot is filled, which keeps the first match; later ones
                        // are passed over.
                        if (found[k].isNull() && local == wanted[k].name && ns == wanted[k].ns)
                            found[k] = e;
                    }
                    if (local == QLatin1String("x") && ns == oobNs)
                        oob << e;
                }
            }
            if (n.hasChildNodes()) {
                n = n.firstChild();
                continue;
            }
            // Climbs until a node has a next sibling. For a root with children a and c, where a
            // holds b, the visits are a, b, c: from b the climb stops at a, from c it reaches root
            // and the walk ends.
            while (n != root && n.nextSibling().isNull())
                n = n.parentNode();
            if (n == root)
                break;
            n = n.nextSibling();
        }
    }

    const QDomElement &first(Wanted w) const { return found[w]; }

    QDomElement found[WantCount];
    // Unlike found, this list keeps every match, since a message may carry several links.
    QList<QDomElement> oob;
};

// The modern delay element (XEP-0203) of the message itself; servers that
// send both forms mean the same moment, and some send only this one.
QDomElement delayChild(const QDomElement &root)
{
    // Looks at direct children only, so a delay inside a nested stanza is not taken for that of
    // this message.
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == QLatin1String("delay")
            && e.namespaceURI() == QLatin1String(NS::ModernDelay))
            return e;
    }
    return QDomElement();
}

// The stamp's own fields (UTC) plus the offset, as wall-clock arithmetic:
// moving a local date-time by seconds would shift the result by an hour
// whenever the move crosses a daylight-saving change.
QDateTime readDelayStamp(const QString &stamp, bool modern, int tzOffset)
{
    QDateTime ts(QDate(), QTime(), Qt::UTC);
    if (!(modern ? parseDateTime(stamp, &ts) : parseTimestamp(stamp, &ts)))
        return QDateTime();
    // With a stamp of 23:30 and tzOffset 2 this gives 01:30 on the next day.
    ts = ts.addSecs(qint64(tzOffset) * 3600);
    // The computed fields are relabelled as local time without conversion; converting with
    // toLocalTime() would add the zone offset a second time.
    return QDateTime(ts.date(), ts.time(), Qt::LocalTime);
}

} // namespace

// tzOffset is in hours. Anything but a message stanza is refused before a member is touched.
bool Message::fromStanza(const Stanza &s, int tzOffset)
{
    if (s.isNull() || s.kind() != Stanza::Message)
        return false;

    setTo(s.to());
    setFrom(s.from());
    setId(s.id());
    setType(s.type());
    setLang(s.lang());

    d->subject.clear();
    d->body.clear();
    d->htmlElements.clear();
    d->thread = QString();

    const QDomElement root = s.element();
    const QString base = s.baseNS();
    const QString xmlNs = QString::fromLatin1(NS::Xml);

    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement e = n.toElement();
        if (e.isNull())
            continue;
        if (e.namespaceURI() == base) {
            // Text without xml:lang goes under the empty key; if a language occurs twice, the
            // later element replaces the earlier.
            const QString lang = e.attributeNS(xmlNs, QStringLiteral("lang"), QStringLiteral(""));
            if (e.tagName() == QLatin1String("subject"))
                d->subject[lang] = e.text();
            else if (e.tagName() == QLatin1String("body"))
                d->body[lang] = e.text();
            else if (e.tagName() == QLatin1String("thread"))
                d->thread = e.text();
        } else if (e.tagName() == QLatin1String("event") && e.namespaceURI() == NS::PubSubEvent) {
            for (QDomNode m = e.firstChild(); !m.isNull(); m = m.nextSibling()) {
                QDomElement items = m.toElement();
                if (items.isNull() || items.tagName() != QLatin1String("items"))
                    continue;
                d->pubsubNode = items.attribute("node");
                for (QDomNode k = items.firstChild(); !k.isNull(); k = k.nextSibling()) {
                    QDomElement item = k.toElement();
                    if (item.isNull() || item.tagName() != QLatin1String("item"))
                        continue;
                    // Each payload element makes an entry of its own with the id of its item, so
                    // an item with two payloads gives two entries and an item without any gives
                    // none.
                    for (QDomNode p = item.firstChild(); !p.isNull(); p = p.nextSibling()) {
                        QDomElement payload = p.toElement();
                        if (!payload.isNull())
                            d->pubsubItems += PubSubItem(item.attribute("id"), payload);
                    }
                }
            }
        }
    }

    if (d->type == QLatin1String("error"))
        d->setError(s.error());

    const Descendants found(root);
    QDomElement t = found.first(WantHtml);
    if (!t.isNull()) {
        // Each XHTML body is stored under its language; an html element without such a body leaves
        // the map empty.
        for (QDomNode n = t.firstChild(); !n.isNull(); n = n.nextSibling()) {
            QDomElement e = n.toElement();
            if (!e.isNull() && e.tagName() == "body" && e.namespaceURI() == NS::Xhtml)
                d->htmlElements[e.attributeNS(NS::Xml, "lang", "")] = HTMLElement(e);
        }
    }

    // The modern form is tried first as a direct child; the older one is taken from wherever the
    // walk found it. modern also selects the parser for the stamp.
    t = delayChild(root);
    const bool modern = !t.isNull();
    if (!modern)
        t = found.first(WantDelay);
    if (!t.isNull()) {
        // An unreadable stamp gives a null time, yet hasDelayStamp is still set. receivedAt goes
        // to -1 so that timeStamp() returns this value.
        d->timeStamp = readDelayStamp(t.attribute("stamp"), modern, tzOffset);
        d->receivedAt = -1;
        d->hasDelayStamp = true;
    } else {
        d->timeStamp = QDateTime();
        d->receivedAt = QDateTime::currentMSecsSinceEpoch();
        d->hasDelayStamp = false;
    }

    d->urlList.clear();
    for (const QDomElement &x : found.oob) {
        const QString url = firstDescendant(x, QStringLiteral("url")).text();
        const QString desc = firstDescendant(x, QStringLiteral("desc")).text();
        d->urlList += Url(url, desc);
    }

    d->eventList.clear();
    t = found.first(WantEvent);
    if (!t.isNull()) {
        for (QDomNode n = t.firstChild(); !n.isNull(); n = n.nextSibling()) {
            const QString name = n.toElement().tagName();
            if (name == "id")
                d->eventId = n.toElement().text();
            else if (name == "displayed")
                d->eventList += DisplayedEvent;
            else if (name == "composing")
                d->eventList += ComposingEvent;
            else if (name == "delivered")
                d->eventList += DeliveredEvent;
        }
        // When the loop has added nothing, such as for an element with only an id, the notice is a
        // cancellation.
        if (d->eventList.isEmpty())
            d->eventList += CancelEvent;
    }

    for (int i = StateActive; i <= StateGone; ++i) {
        // The sum maps a state to its Wanted value, so both enums must list the states in the same
        // order. If several are present the last in that order wins, for example composing over
        // active.
        if (!found.first(Wanted(WantActive + i - StateActive)).isNull())
            d->chatState = ChatState(i);
    }

    t = found.first(WantEncrypted);
    d->xencrypted = t.isNull() ? QString() : t.text();

    d->addressList.clear();
    t = found.first(WantAddresses);
    if (!t.isNull()) {
        const QDomNodeList list = t.elementsByTagName("address");
        for (int i = 0; i < list.count(); ++i)
            d->addressList += Address(list.item(i).toElement());
    }

    d->rosterExchangeItems.clear();
    t = found.first(WantRosterX);
    if (!t.isNull()) {
        const QDomNodeList list = t.elementsByTagName("item");
        for (int i = 0; i < list.count(); ++i) {
            RosterExchangeItem it(list.item(i).toElement());
            if (!it.isNull())
                d->rosterExchangeItems += it;
        }
    }

    t = found.first(WantConference);
    d->conferenceInvite = t.isNull() ? QString() : t.attribute("jid");

    t = found.first(WantNick);
    d->nick = t.isNull() ? QString() : t.text();

    t = found.first(WantSms);
    if (!t.isNull()) {
        d->hasSMS = true;
        for (QDomNode n = t.firstChild(); !n.isNull(); n = n.nextSibling()) {
            QDomElement c = n.toElement();
            if (c.isNull())
                continue;
            // Only the first child node is read, and only if it is text; otherwise the key is
            // stored with an empty value.
            const QDomText text = c.firstChild().toText();
            d->smsValues[c.tagName()] = QVariant(text.isNull() ? QString() : text.data());
        }
    }

    t = found.first(WantAudible);
    if (!t.isNull()) {
        d->hasAudible = true;
        // Within this block found is the flag and hides the Descendants object of the same name,
        // which is in use again after the block.
        bool found = false;
        QDomElement r = findChildElement(t, "resource", &found);
        d->audibleResource = found ? r.text() : QString();
    }

    d->whiteboard.set(found.first(WantWhiteboard));

    t = found.first(WantMucUser);
    if (!t.isNull()) {
        for (QDomNode n = t.firstChild(); !n.isNull(); n = n.nextSibling()) {
            QDomElement i = n.toElement();
            if (i.isNull())
                continue;
            if (i.tagName() == "status") {
                // toInt() gives 0 for a missing or non-numeric code, which hasMUCStatus() counts
                // as a status. Of several status elements the last one stays.
                d->mucStatus = i.attribute("code").toInt();
            } else if (i.tagName() == "invite") {
                MUCInvite inv(i);
                if (!inv.isNull())
                    d->mucInvites += inv;
            } else if (i.tagName() == "decline") {
                d->mucDecline = MUCDecline(i);
            } else if (i.tagName() == "password") {
                d->mucPassword = i.text();
            }
        }
    }

    t = found.first(WantHttpAuth);
    if (!t.isNull())
        d->httpAuthRequest = HttpAuthRequest(t);
    else
        d->httpAuthRequest = HttpAuthRequest(QString(""), QString(""));

    t = found.first(WantData);
    if (!t.isNull())
        d->form.fromXml(t);

    return true;
}

} // namespace XMPP
