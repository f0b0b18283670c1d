// Presence stanzas to and from XMPP::Status. The writer emits the extensions a
// status carries in a fixed order; the reader walks the children once and
// takes the first matching row of its table for each.
#include "jt_presence.h"

#include "client.h"
#include "jt_roster.h"
#include "muc.h"
#include "stream.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Converts between Status objects and presence stanzas in both directions. On the way out, a
// makePresence or makeSubscription call builds the stanza in tag, replacing what was there, and
// onGo sends it and finishes the task at once. On the way in, JT_PushPresence::take reads a
// presence element and emits a single signal: subscription or rosterSubsync for the four
// subscription types, presence for the rest. Extensions are matched by tag name and the xmlns
// attribute, the same form the writer produces.
JT_Presence::JT_Presence(Task *parent)
    : Task(parent)
{
}

JT_Presence::~JT_Presence() = default;

void JT_Presence::makePresence(const Status &s)
{
    type = 0;
    tag = doc()->createElement("presence");

    if (!s.isAvailable()) {
        tag.setAttribute("type", "unavailable");
        if (!s.status().isEmpty())
            tag.appendChild(makeTextElement(doc(), "status", s.status()));
        // An unavailable presence ends here with at most a status text, so show, priority and the
        // extensions go out only with an available status.
        return;
    }

    // Invisible only adds a type: the stanza still gets everything below, unlike the unavailable
    // one above.
    if (s.isInvisible())
        tag.setAttribute("type", "invisible");
    if (!s.show().isEmpty())
        tag.appendChild(makeTextElement(doc(), "show", s.show()));
    if (!s.status().isEmpty())
        tag.appendChild(makeTextElement(doc(), "status", s.status()));
    tag.appendChild(makeTextElement(doc(), "priority", QString::number(s.priority())));

    if (!s.keyID().isEmpty()) {
        QDomElement x = makeTextElement(doc(), "x", s.keyID());
        x.setAttribute("xmlns", NS::KeyId);
        tag.appendChild(x);
    }
    if (!s.xsigned().isEmpty()) {
        QDomElement x = makeTextElement(doc(), "x", s.xsigned());
        x.setAttribute("xmlns", NS::Signed);
        tag.appendChild(x);
    }
    // Node and version are written only as a pair, so one without the other gives no element; ext
    // is optional.
    if (!s.capsNode().isEmpty() && !s.capsVersion().isEmpty()) {
        QDomElement c = doc()->createElement("c");
        c.setAttribute("xmlns", NS::Caps);
        c.setAttribute("node", s.capsNode());
        c.setAttribute("ver", s.capsVersion());
        if (!s.capsExt().isEmpty())
            c.setAttribute("ext", s.capsExt());
        tag.appendChild(c);
    }
    if (s.isMUC()) {
        QDomElement m = doc()->createElement("x");
        m.setAttribute("xmlns", NS::Muc);
        if (!s.mucPassword().isEmpty())
            m.appendChild(makeTextElement(doc(), "password", s.mucPassword()));
        // Zero is a real limit and is written, while a negative number is left out: maxchars -1,
        // maxstanzas 0 and seconds -1 give a history element that holds only maxstanzas="0".
        if (s.hasMUCHistory()) {
            QDomElement h = doc()->createElement("history");
            if (s.mucHistoryMaxChars() >= 0)
                h.setAttribute("maxchars", s.mucHistoryMaxChars());
            if (s.mucHistoryMaxStanzas() >= 0)
                h.setAttribute("maxstanzas", s.mucHistoryMaxStanzas());
            if (s.mucHistorySeconds() >= 0)
                h.setAttribute("seconds", s.mucHistorySeconds());
            m.appendChild(h);
        }
        tag.appendChild(m);
    }

    // Unlike the other extensions, this one goes into every available presence; without a usable
    // hash it holds an empty photo element instead of leaving it out.
    QDomElement update = doc()->createElement("x");
    update.setAttribute("xmlns", NS::VCardUpdate);
    if (s.hasPhotoHash() && !s.photoHash().isEmpty())
        update.appendChild(makeTextElement(doc(), "photo", s.photoHash()));
    else
        update.appendChild(doc()->createElement("photo"));
    tag.appendChild(update);

    if (s.hasToviPhotoHash() && !s.toviPhotoHash().isEmpty()) {
        QDomElement x = doc()->createElement("x");
        x.setAttribute("xmlns", NS::ToviPhoto);
        x.appendChild(makeTextElement(doc(), "hash", s.toviPhotoHash()));
        tag.appendChild(x);
    }
}

void JT_Presence::makePresence(const Jid &to, const Status &s)
{
    // A room join without a room would go out as the account's own presence,
    // broadcast to every contact with the room password in it.
    if (s.isMUC() && to.isEmpty()) {
        type = 0;
        tag = QDomElement();
        return;
    }
    // The address goes on afterwards because this call replaces tag with a new element.
    makePresence(s);
    // An empty "to" is malformed; leaving it out addresses the server.
    if (!to.isEmpty())
        tag.setAttribute("to", to.full());
}

// subType is written unchanged; take recognises subscribe, subscribed, unsubscribe and
// unsubscribed. The nick carries its own namespace, which take requires before it accepts the
// name.
void JT_Presence::makeSubscription(
    const Jid &to, const QString &subType, const QString &nick, const QString &statusText)
{
    type = 1;
    tag = doc()->createElement("presence");
    if (!to.isEmpty())
        tag.setAttribute("to", to.full());
    tag.setAttribute("type", subType);
    if (!nick.isEmpty()) {
        QDomElement n = makeTextElement(doc(), "nick", nick);
        n.setAttribute("xmlns", NS::Nick);
        tag.appendChild(n);
    }
    if (!statusText.isEmpty())
        tag.appendChild(makeTextElement(doc(), "status", statusText));
}

void JT_Presence::onGo()
{
    // The tag is null after a refused room join or when nothing was built; nothing is sent then,
    // yet the task still finishes with success.
    if (!tag.isNull())
        send(tag);
    setSuccess();
}

JT_PushPresence::JT_PushPresence(Task *parent)
    : Task(parent)
{
}

JT_PushPresence::~JT_PushPresence() = default;

bool JT_PushPresence::take(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("presence"))
        return false;

    const Jid j(e.attribute("from"));
    // Presence without a type means available, so the status starts that way with priority 0; the
    // branches below change it.
    Status p(QString(), QString(), 0, true);

    if (e.hasAttribute("type")) {
        const QString type = e.attribute("type");
        if (type == QLatin1String("unavailable")) {
            p.setIsAvailable(false);
        } else if (type == QLatin1String("error")) {
            int code = 0;
            QString str;
            // Without a stream there is no base namespace to ask for, so the client one stands in.
            const QString ns = client()->stream() ? client()->stream()->baseNS()
                                                  : QString::fromLatin1(NS::Client);
            readStanzaError(e, ns, &code, &str);
            // Error and unavailable presences do not return here: they go on to the common parsing
            // below, so their status text and extensions are read as well.
            p.setError(code, str);
        } else if (type == QLatin1String("subscribe") || type == QLatin1String("subscribed")
            || type == QLatin1String("unsubscribe") || type == QLatin1String("unsubscribed")) {
            QString nick;
            const QDomElement tnick = findChildElement(e, "nick");
            if (!tnick.isNull() && tnick.attribute("xmlns") == QLatin1String(NS::Nick))
                nick = firstTextNodeData(tnick);
            const QString statusText = firstTextNodeData(findChildElement(e, "status"));

            QDomElement x = findChildElement(e, "x");
            if (!x.isNull() && x.attribute("xmlns") == QLatin1String(NS::RosterSubsync)) {
                // Every item names the sender: a request can only add the sender.
                for (QDomNode n = x.firstChild(); !n.isNull(); n = n.nextSibling()) {
                    // QDomElement shares its node, so the new jid lands in x itself before
                    // rosterFromQuery reads it: whatever jid an item held, the roster gets the
                    // sender's, without the resource.
                    QDomElement i = n.toElement();
                    if (!i.isNull() && i.tagName() == QLatin1String("item"))
                        i.setAttribute("jid", j.bare());
                }
                emit rosterSubsync(j, nick, rosterFromQuery(x, true));
            } else {
                emit subscription(j, type, nick, statusText);
            }
            return true;
        }
    }

    bool found = false;
    QDomElement tag = findChildElement(e, "status", &found);
    if (found)
        p.setStatus(firstTextNodeData(tag));
    tag = findChildElement(e, "show", &found);
    if (found)
        p.setShow(firstTextNodeData(tag));
    tag = findChildElement(e, "priority", &found);
    // toInt gives 0 for text that is not a number, the same value the status started with.
    if (found)
        p.setPriority(firstTextNodeData(tag).toInt());

    bool modernDelay = false;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement i = n.toElement();
        if (i.isNull())
            continue;
        const QString name = i.tagName();
        const QString xmlns = i.attribute("xmlns");

        if (name == QLatin1String("delay") && xmlns == QLatin1String(NS::ModernDelay)) {
            // The modern form wins over the legacy one, in either order.
            modernDelay = true;
            if (i.hasAttribute("stamp")) {
                QDateTime dt;
                // Rebuilding the value from its date and time drops its time spec, so the hours
                // are added to plain clock time: with an offset of 2, 10:00 becomes 12:00. A stamp
                // that cannot be parsed sets a null QDateTime.
                if (parseDateTime(i.attribute("stamp"), &dt))
                    dt = QDateTime(dt.date(), dt.time()).addSecs(client()->timeZoneOffset() * 3600);
                else
                    dt = QDateTime();
                p.setTimeStamp(dt);
            }
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::Delay)) {
            // The flag blocks a legacy stamp that follows a modern one; a legacy stamp that came
            // first is set here and overwritten later.
            if (i.hasAttribute("stamp") && !modernDelay) {
                QDateTime dt;
                if (parseTimestamp(i.attribute("stamp"), &dt))
                    dt = dt.addSecs(client()->timeZoneOffset() * 3600);
                else
                    dt = QDateTime();
                p.setTimeStamp(dt);
            }
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::MusicInfo)) {
            const QString title = firstTextNodeData(findChildElement(i, "title"));
            const QString state = firstTextNodeData(findChildElement(i, "state"));
            // A title counts only while the state is "playing"; with any other state it is
            // ignored.
            if (!title.isEmpty() && state == QLatin1String("playing"))
                p.setSongTitle(title);
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::Signed)) {
            p.setXSigned(firstTextNodeData(i));
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::KeyId)) {
            p.setKeyID(firstTextNodeData(i));
        } else if (name == QLatin1String("c") && xmlns == QLatin1String(NS::Caps)) {
            p.setCapsNode(i.attribute("node"));
            p.setCapsVersion(i.attribute("ver"));
            p.setCapsExt(i.attribute("ext"));
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::VCardUpdate)) {
            p.setPhotoHash(firstTextNodeData(findChildElement(i, "photo")));
            p.setNickname(firstTextNodeData(findChildElement(i, "nickname")));
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::MucUser)) {
            // A room can put several status children in one element, such as 110 and 201 for a
            // newly created room, so all children are visited and codes are added one by one.
            for (QDomNode m = i.firstChild(); !m.isNull(); m = m.nextSibling()) {
                const QDomElement k = m.toElement();
                if (k.isNull())
                    continue;
                if (k.tagName() == QLatin1String("item"))
                    p.setMUCItem(MUCItem(k));
                else if (k.tagName() == QLatin1String("status"))
                    p.addMUCStatus(k.attribute("code").toInt());
                else if (k.tagName() == QLatin1String("destroy"))
                    p.setMUCDestroy(MUCDestroy(k));
            }
        } else if (name == QLatin1String("x") && xmlns == QLatin1String(NS::ToviPhoto)) {
            p.setToviPhotoHash(firstTextNodeData(findChildElement(i, "hash")));
        }
    }

    emit presence(j, p);
    return true;
}

} // namespace XMPP
