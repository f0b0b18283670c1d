// XMPP::Stanza, one top-level element of a stream, and XMPP::Stanza::Error,
// the value of a stanza-level error; they travel together, so they share a file.
#ifndef XMPP_STANZA_H
#define XMPP_STANZA_H

#include <QDomDocument>
#include <QDomElement>
#include <QPair>
#include <QString>

#include <memory>

#include "jid.h"

namespace XMPP {

// Wraps one DOM element as a stanza and gives typed access to its kind, addressing and error.
// Stream::createStanza() makes one either from an existing element or from a kind and address
// fields, passing itself as the Stream pointer. Errors go in and out as Error values with their
// own XML conversion. stream.h includes this header, so Stream can only be forward-declared here.
class Stream;

class Stanza
{
public:
    enum Kind { Message, Presence, IQ };

    class Error
    {
    public:
        enum ErrorType { Cancel = 1, Continue, Modify, Auth, Wait };
        enum ErrorCond {
            BadRequest = 1,
            Conflict,
            FeatureNotImplemented,
            Forbidden,
            Gone,
            InternalServerError,
            ItemNotFound,
            JidMalformed,
            NotAcceptable,
            NotAllowed,
            NotAuthorized,
            PaymentRequired,
            RecipientUnavailable,
            Redirect,
            RegistrationRequired,
            RemoteServerNotFound,
            RemoteServerTimeout,
            ResourceConstraint,
            ServiceUnavailable,
            SubscriptionRequired,
            UndefinedCondition,
            UnexpectedRequest
        };

        // Not explicit, and a lone int is taken as the type: ItemNotFound (7) passed where an
        // Error is expected compiles, but gives type 7, beyond Wait (5), with condition
        // UndefinedCondition.
        Error(int type = Cancel, int condition = UndefinedCondition,
            const QString &text = QString(), const QDomElement &appSpec = QDomElement());

        int type;
        int condition;
        QString text;
        // QDomElement is a handle, so copies of an Error share these nodes and an edit through one
        // shows in the others.
        QDomElement appSpec;
        // Not a constructor argument: stays 0 until assigned afterwards.
        int legacyCode = 0;

        int code() const;
        bool fromCode(int code);
        QPair<QString, QString> description() const;

        QDomElement toXml(QDomDocument &doc, const QString &baseNS) const;
        bool fromXml(const QDomElement &e, const QString &baseNS);

        class Private;
    };

    Stanza();
    Stanza(Stream *s, const QDomElement &e);
    Stanza(Stream *s, Kind k, const Jid &to, const QString &type, const QString &id);
    Stanza(const Stanza &from);
    Stanza &operator=(const Stanza &from);
    // A moved-from stanza is null.
    Stanza(Stanza &&from) noexcept;
    Stanza &operator=(Stanza &&from) noexcept;
    virtual ~Stanza();

    bool isNull() const;

    QDomElement element() const;
    QString toString() const;

    QDomDocument &doc() const;
    QString baseNS() const;
    QDomElement createElement(const QString &ns, const QString &tagName);
    QDomElement createTextElement(const QString &ns, const QString &tagName, const QString &text);
    void appendChild(const QDomElement &e);

    Kind kind() const;
    void changeKind(Kind k);

    Jid to() const;
    Jid from() const;
    QString id() const;
    QString type() const;
    QString lang() const;

    void setTo(const Jid &j);
    void setFrom(const Jid &j);
    void setId(const QString &id);
    void setType(const QString &type);
    void setLang(const QString &lang);

    Error error() const;
    void setError(const Error &err);
    void removeError();

    class Private;

private:
    // Private is incomplete here, so the destructor and moves must be defined where it is
    // complete. A unique_ptr also rules out implicit copying, so both copy operations need their
    // own definitions.
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
