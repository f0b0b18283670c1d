// Group-chat values. Readers test the tag name and read attributes by word;
// a missing or unknown word keeps the code the value had.
#include "muc.h"

namespace XMPP {

namespace {

// The text goes in as a text node, so characters such as < and & are escaped on output instead of
// being read as markup. The element comes back unattached, and the caller appends it.
QDomElement textChild(QDomDocument &doc, const QString &tag, const QString &text)
{
    QDomElement e = doc.createElement(tag);
    e.appendChild(doc.createTextNode(text));
    return e;
}

// The text of the last <reason/> child; reason unchanged when there is none.
void readReason(const QDomElement &e, QString *reason)
{
    // Looks at direct children only and does not stop at a match, which is why a later reason
    // replaces an earlier one.
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement i = n.toElement();
        // toElement() gives a null element for text and comment nodes, so whitespace between the
        // tags is passed over.
        if (!i.isNull() && i.tagName() == QLatin1String("reason"))
            *reason = i.text();
    }
}

// What an invitation and a decline share: to and from on the element, a
// reason inside it.
void readAddressed(const QDomElement &e, Jid *to, Jid *from, QString *reason)
{
    *from = Jid(e.attribute("from"));
    *to = Jid(e.attribute("to"));
    // Unlike the two addresses, which are overwritten with an empty Jid when their attribute is
    // missing, the reason keeps its old value when there is no child to read.
    readReason(e, reason);
}

// The writing side of readAddressed(). Empty parts are left out, so with nothing set the result is
// the bare tag.
QDomElement addressed(
    QDomDocument &d, const QString &tag, const Jid &to, const Jid &from, const QString &reason)
{
    QDomElement e = d.createElement(tag);
    if (!to.isEmpty())
        e.setAttribute("to", to.full());
    if (!from.isEmpty())
        e.setAttribute("from", from.full());
    if (!reason.isEmpty())
        e.appendChild(textChild(d, "reason", reason));
    return e;
}

// Indexed by the enum's numeric value, for reading and writing alike, so the order here must
// follow Affiliation: slot 3 is "member". Slot 0 has no word and must stay out of the loops and
// lookups. roleWords follows Role in the same way.
const char *const affiliationWords[] = { nullptr, "outcast", "none", "member", "admin", "owner" };
const char *const roleWords[] = { nullptr, "none", "visitor", "participant", "moderator" };

bool jidsEqual(const Jid &a, const Jid &b)
{
    // Two invalid addresses count as equal whatever text they hold, so items that both lack a jid
    // or an actor can still match. If just one is invalid, compare() decides.
    if (!a.isValid() && !b.isValid())
        return true;
    return a.compare(b, true);
}

} // namespace

MUCItem::MUCItem(Role r, Affiliation a)
    : affiliation_(a)
    , role_(r)
{
}

MUCItem::MUCItem(const QDomElement &el)
    : affiliation_(UnknownAffiliation)
    , role_(UnknownRole)
{
    // The codes are set to unknown first because fromXml() may return early on another tag, or
    // find no word it knows, and then leaves them as they are.
    fromXml(el);
}

void MUCItem::setNick(const QString &n)
{
    nick_ = n;
}
void MUCItem::setJid(const Jid &j)
{
    jid_ = j;
}
void MUCItem::setAffiliation(Affiliation a)
{
    affiliation_ = a;
}
void MUCItem::setRole(Role r)
{
    role_ = r;
}
void MUCItem::setActor(const Jid &a)
{
    actor_ = a;
}
void MUCItem::setReason(const QString &r)
{
    reason_ = r;
}
const QString &MUCItem::nick() const
{
    return nick_;
}
const Jid &MUCItem::jid() const
{
    return jid_;
}
MUCItem::Affiliation MUCItem::affiliation() const
{
    return affiliation_;
}
MUCItem::Role MUCItem::role() const
{
    return role_;
}
const Jid &MUCItem::actor() const
{
    return actor_;
}
const QString &MUCItem::reason() const
{
    return reason_;
}

// Reads into the existing value without resetting it. The jid and nick are always replaced,
// becoming empty if the attribute is absent, while affiliation, role, actor and reason keep their
// old values when nothing is found. Build a new item from the element when no earlier state may
// show through.
void MUCItem::fromXml(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("item"))
        return;

    jid_ = Jid(e.attribute("jid"));
    nick_ = e.attribute("nick");

    const QString aff = e.attribute("affiliation");
    // The matching index is itself the enum value: "admin" matches at i = 4 and gives
    // Affiliation(4). The comparison is exact and case-sensitive, so "Admin" matches nothing.
    for (int i = Outcast; i <= Owner; ++i) {
        if (aff == affiliationWords[i]) {
            affiliation_ = Affiliation(i);
            break;
        }
    }
    const QString role = e.attribute("role");
    for (int i = NoRole; i <= Moderator; ++i) {
        if (role == roleWords[i]) {
            role_ = Role(i);
            break;
        }
    }

    // Both children are optional and may come in either order; if one is repeated, the last wins.
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement i = n.toElement();
        if (i.isNull())
            continue;
        if (i.tagName() == QLatin1String("actor"))
            actor_ = Jid(i.attribute("jid"));
        else if (i.tagName() == QLatin1String("reason"))
            reason_ = i.text();
    }
}

QDomElement MUCItem::toXml(QDomDocument &d) const
{
    QDomElement e = d.createElement("item");
    if (!nick_.isEmpty())
        e.setAttribute("nick", nick_);
    if (!jid_.isEmpty())
        e.setAttribute("jid", jid_.full());
    if (!reason_.isEmpty())
        e.appendChild(textChild(d, "reason", reason_));
    // The range check keeps the index inside the table and away from its null slot. A value
    // outside the range, such as an unknown one, writes no attribute at all.
    if (affiliation_ >= Outcast && affiliation_ <= Owner)
        e.setAttribute("affiliation", affiliationWords[affiliation_]);
    if (role_ >= NoRole && role_ <= Moderator)
        e.setAttribute("role", roleWords[role_]);
    return e;
}

// Nick and reason must match exactly, case included, while the two addresses go through
// jidsEqual().
bool MUCItem::operator==(const MUCItem &o) const
{
    return nick_ == o.nick_ && jidsEqual(jid_, o.jid_) && jidsEqual(actor_, o.actor_)
        && affiliation_ == o.affiliation_ && role_ == o.role_ && reason_ == o.reason_;
}

MUCInvite::MUCInvite() { }
MUCInvite::MUCInvite(const Jid &to, const QString &reason)
    : to_(to)
    , reason_(reason)
{
}
MUCInvite::MUCInvite(const QDomElement &e)
{
    fromXml(e);
}

const Jid &MUCInvite::to() const
{
    return to_;
}
void MUCInvite::setTo(const Jid &j)
{
    to_ = j;
}
const Jid &MUCInvite::from() const
{
    return from_;
}
void MUCInvite::setFrom(const Jid &j)
{
    from_ = j;
}
const QString &MUCInvite::reason() const
{
    return reason_;
}
void MUCInvite::setReason(const QString &r)
{
    reason_ = r;
}
bool MUCInvite::cont() const
{
    return cont_;
}
void MUCInvite::setCont(bool b)
{
    cont_ = b;
}
// Only the addresses count: an invitation with just a reason is still null, and one with either
// address set is not.
bool MUCInvite::isNull() const
{
    return to_.isEmpty() && from_.isEmpty();
}

void MUCInvite::fromXml(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("invite"))
        return;
    // Both address arguments are Jid pointers, so swapping them would compile and silently
    // exchange sender and recipient.
    readAddressed(e, &to_, &from_, &reason_);
    // The presence of the child is the whole signal, and its content is ignored. The flag is only
    // ever raised here, so reading into an invitation that already has it set leaves it set.
    if (!e.firstChildElement("continue").isNull())
        cont_ = true;
}

QDomElement MUCInvite::toXml(QDomDocument &d) const
{
    QDomElement e = addressed(d, "invite", to_, from_, reason_);
    if (cont_)
        e.appendChild(d.createElement("continue"));
    return e;
}

MUCDecline::MUCDecline() { }
MUCDecline::MUCDecline(const Jid &to, const QString &reason)
    : to_(to)
    , reason_(reason)
{
}
MUCDecline::MUCDecline(const QDomElement &e)
{
    fromXml(e);
}

const Jid &MUCDecline::to() const
{
    return to_;
}
void MUCDecline::setTo(const Jid &j)
{
    to_ = j;
}
const Jid &MUCDecline::from() const
{
    return from_;
}
void MUCDecline::setFrom(const Jid &j)
{
    from_ = j;
}
const QString &MUCDecline::reason() const
{
    return reason_;
}
void MUCDecline::setReason(const QString &r)
{
    reason_ = r;
}
bool MUCDecline::isNull() const
{
    return to_.isEmpty() && from_.isEmpty();
}

// Another tag leaves the value untouched, so a decline built from the wrong element has no
// addresses and isNull() reports it.
void MUCDecline::fromXml(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("decline"))
        return;
    readAddressed(e, &to_, &from_, &reason_);
}

QDomElement MUCDecline::toXml(QDomDocument &d) const
{
    return addressed(d, "decline", to_, from_, reason_);
}

MUCDestroy::MUCDestroy() { }
MUCDestroy::MUCDestroy(const QDomElement &e)
{
    fromXml(e);
}

const Jid &MUCDestroy::jid() const
{
    return jid_;
}
void MUCDestroy::setJid(const Jid &j)
{
    jid_ = j;
}
const QString &MUCDestroy::reason() const
{
    return reason_;
}
void MUCDestroy::setReason(const QString &r)
{
    reason_ = r;
}

void MUCDestroy::fromXml(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("destroy"))
        return;
    // This element carries one jid in place of to and from, so it shares only the reason reader
    // with the invitation and the decline.
    jid_ = Jid(e.attribute("jid"));
    readReason(e, &reason_);
}

// Address and reason are both optional; with neither set the result is an empty destroy element.
// It is created from d but not inserted, which is left to the caller.
QDomElement MUCDestroy::toXml(QDomDocument &d) const
{
    QDomElement e = d.createElement("destroy");
    if (!jid_.isEmpty())
        e.setAttribute("jid", jid_.full());
    if (!reason_.isEmpty())
        e.appendChild(textChild(d, "reason", reason_));
    return e;
}

} // namespace XMPP
