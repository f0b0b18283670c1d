// Group-chat values of XEP-0045: XMPP::MUCItem (an occupant or affiliation
// entry), XMPP::MUCInvite, XMPP::MUCDecline and XMPP::MUCDestroy. They always
// travel together inside the group-chat elements of messages and presences.
// Their elements are made without a namespace; the caller places them.
#ifndef XMPP_MUC_H
#define XMPP_MUC_H

#include "jid.h"

#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace XMPP {

// Either enum can be unknown, so a caller must handle the unknown values apart from the "none"
// ones.
class MUCItem
{
public:
    // Zero is the constructor's default and differs from NoAffiliation, which is a stated "none".
    // From Outcast to Owner the values rise with the privileges in the room, so keep this order
    // when adding one.
    enum Affiliation { UnknownAffiliation = 0, Outcast, NoAffiliation, Member, Admin, Owner };
    enum Role { UnknownRole = 0, NoRole, Visitor, Participant, Moderator };

    // The role comes first and the affiliation second; since neither enum converts to the other,
    // swapped arguments do not compile.
    MUCItem(Role = UnknownRole, Affiliation = UnknownAffiliation);
    MUCItem(const QDomElement &);

    void setNick(const QString &);
    void setJid(const Jid &);
    void setAffiliation(Affiliation);
    void setRole(Role);
    void setActor(const Jid &);
    void setReason(const QString &);

    const QString &nick() const;
    const Jid &jid() const;
    Affiliation affiliation() const;
    Role role() const;
    const Jid &actor() const;
    const QString &reason() const;

    void fromXml(const QDomElement &);
    QDomElement toXml(QDomDocument &) const;

    bool operator==(const MUCItem &o) const;

private:
    QString nick_;
    // actor_ is whoever caused the change, for example the moderator behind a kick, while jid_
    // belongs to the entry itself.
    Jid jid_, actor_;
    Affiliation affiliation_;
    Role role_;
    QString reason_;
};

class MUCInvite
{
public:
    MUCInvite();
    MUCInvite(const QDomElement &);
    // The sender is not a parameter; it has to be set through setFrom().
    MUCInvite(const Jid &to, const QString &reason = QString());

    const Jid &to() const;
    void setTo(const Jid &);
    const Jid &from() const;
    void setFrom(const Jid &);
    const QString &reason() const;
    void setReason(const QString &);
    bool cont() const;
    void setCont(bool);

    void fromXml(const QDomElement &);
    QDomElement toXml(QDomDocument &) const;
    bool isNull() const;

private:
    Jid to_, from_;
    QString reason_;
    // Initialised here because a bool has no default value of its own, so a constructor that
    // leaves it out still yields false.
    bool cont_ = false;
};

class MUCDecline
{
public:
    MUCDecline();
    // The reason has no default, unlike in MUCInvite, so a lone Jid does not turn into a decline
    // by implicit conversion.
    MUCDecline(const Jid &to, const QString &reason);
    MUCDecline(const QDomElement &);

    const Jid &to() const;
    void setTo(const Jid &);
    const Jid &from() const;
    void setFrom(const Jid &);
    const QString &reason() const;
    void setReason(const QString &);

    void fromXml(const QDomElement &);
    QDomElement toXml(QDomDocument &) const;
    bool isNull() const;

private:
    Jid to_, from_;
    QString reason_;
};

// There is no isNull() here, so a holder must record presence separately, as Status does with
// v_hasMUCDestroy.
class MUCDestroy
{
public:
    MUCDestroy();
    MUCDestroy(const QDomElement &);

    const Jid &jid() const;
    void setJid(const Jid &);
    const QString &reason() const;
    void setReason(const QString &);

    void fromXml(const QDomElement &);
    QDomElement toXml(QDomDocument &) const;

private:
    Jid jid_;
    QString reason_;
};

} // namespace XMPP

#endif
