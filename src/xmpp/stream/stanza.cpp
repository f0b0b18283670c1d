// A stanza refers to its element in the stream's document rather than copying
// it, so copies of a stanza share one node. It also holds a handle to that
// document: a stream reset replaces the stream's document, and a stanza read
// before the reset must not be left pointing into freed nodes.
#include "stanza.h"

#include <QCoreApplication>
#include <QPointer>

#include "stream.h"
#include "xmppns.h"

namespace XMPP {

namespace {

// Wraps the message, presence and iq elements of an XMPP stream and converts stanza errors between
// XML, enum values and numeric codes. A Stanza either creates a new element or adopts a received
// one; if its constructor rejects the input it stays null, and every accessor except isNull()
// needs a non-null stanza. Getters and setters work directly on the DOM element, so no cached
// value can go stale. Stanza::error() fills an Error through fromXml() and setError() writes one
// through toXml(), both using the two lookup tables below.
const char *const NS_STANZAS = NS::Stanzas;
const char *const NS_XML = NS::Xml;

struct ErrorTypeEntry
{
    const char *str;
    int type;
};

const ErrorTypeEntry errorTypeTable[] = {
    { "cancel", Stanza::Error::Cancel },
    { "continue", Stanza::Error::Continue },
    { "modify", Stanza::Error::Modify },
    { "auth", Stanza::Error::Auth },
    { "wait", Stanza::Error::Wait },
};

// One defined condition with its wire name, user-visible texts and legacy mapping. The texts are
// only marked for translation here; errorCondToDesc() translates them when asked, and must use the
// same "QObject" context to find them.
struct ErrorCondEntry
{
    const char *str;
    int cond;
    const char *title;
    const char *desc;
    // Type given to an error that is known only by its numeric code. When an error is written, its
    // own type is used and not this one.
    int type;
    // Not unique: 400 and 407, for example, each stand in several rows, so going from condition to
    // code and back can end at a different condition.
    int code;
};

// The first matching row wins in every lookup, so the order is part of the
// legacy conversion: 302 is "gone", 404 "item-not-found", 500
// "internal-server-error".
const ErrorCondEntry errorCondTable[] = {
    { "bad-request", Stanza::Error::BadRequest, QT_TRANSLATE_NOOP("QObject", "Bad request"),
        QT_TRANSLATE_NOOP(
            "QObject", "The sender has sent XML that is malformed or that cannot be processed."),
        Stanza::Error::Modify, 400 },
    { "conflict", Stanza::Error::Conflict, QT_TRANSLATE_NOOP("QObject", "Conflict"),
        QT_TRANSLATE_NOOP("QObject",
            "Access cannot be granted because an existing resource or session exists "
            "with the same name or address."),
        Stanza::Error::Cancel, 409 },
    { "feature-not-implemented", Stanza::Error::FeatureNotImplemented,
        QT_TRANSLATE_NOOP("QObject", "Feature not implemented"),
        QT_TRANSLATE_NOOP("QObject",
            "The feature requested is not implemented by the recipient or server and "
            "therefore cannot be processed."),
        Stanza::Error::Cancel, 501 },
    { "forbidden", Stanza::Error::Forbidden, QT_TRANSLATE_NOOP("QObject", "Forbidden"),
        QT_TRANSLATE_NOOP("QObject",
            "The requesting entity does not possess the required permissions to "
            "perform the action."),
        Stanza::Error::Auth, 403 },
    { "gone", Stanza::Error::Gone, QT_TRANSLATE_NOOP("QObject", "Gone"),
        QT_TRANSLATE_NOOP(
            "QObject", "The recipient or server can no longer be contacted at this address."),
        Stanza::Error::Modify, 302 },
    { "internal-server-error", Stanza::Error::InternalServerError,
        QT_TRANSLATE_NOOP("QObject", "Internal server error"),
        QT_TRANSLATE_NOOP("QObject",
            "The server could not process the stanza because of a misconfiguration "
            "or an otherwise-undefined internal server error."),
        Stanza::Error::Wait, 500 },
    { "item-not-found", Stanza::Error::ItemNotFound, QT_TRANSLATE_NOOP("QObject", "Item not found"),
        QT_TRANSLATE_NOOP("QObject", "The addressed JID or item requested cannot be found."),
        Stanza::Error::Cancel, 404 },
    { "jid-malformed", Stanza::Error::JidMalformed, QT_TRANSLATE_NOOP("QObject", "JID malformed"),
        QT_TRANSLATE_NOOP("QObject",
            "The sending entity has provided or communicated an XMPP address (e.g., "
            "a value of the 'to' attribute) or aspect thereof (e.g., a resource "
            "identifier) that does not adhere to the syntax defined in Addressing "
            "Scheme."),
        Stanza::Error::Modify, 400 },
    { "not-acceptable", Stanza::Error::NotAcceptable,
        QT_TRANSLATE_NOOP("QObject", "Not acceptable"),
        QT_TRANSLATE_NOOP("QObject",
            "The recipient or server understands the request but is refusing to "
            "process it because it does not meet criteria defined by the recipient "
            "or server (e.g., a local policy regarding acceptable words in "
            "messages)."),
        Stanza::Error::Modify, 406 },
    { "not-allowed", Stanza::Error::NotAllowed, QT_TRANSLATE_NOOP("QObject", "Not allowed"),
        QT_TRANSLATE_NOOP("QObject",
            "The recipient or server does not allow any entity to perform the "
            "action."),
        Stanza::Error::Cancel, 405 },
    { "not-authorized", Stanza::Error::NotAuthorized,
        QT_TRANSLATE_NOOP("QObject", "Not authorized"),
        QT_TRANSLATE_NOOP("QObject",
            "The sender must provide proper credentials before being allowed to "
            "perform the action, or has provided improper credentials."),
        Stanza::Error::Auth, 401 },
    { "payment-required", Stanza::Error::PaymentRequired,
        QT_TRANSLATE_NOOP("QObject", "Payment required"),
        QT_TRANSLATE_NOOP("QObject",
            "The requesting entity is not authorized to access the requested "
            "service because payment is required."),
        Stanza::Error::Auth, 402 },
    { "recipient-unavailable", Stanza::Error::RecipientUnavailable,
        QT_TRANSLATE_NOOP("QObject", "Recipient unavailable"),
        QT_TRANSLATE_NOOP("QObject", "The intended recipient is temporarily unavailable."),
        Stanza::Error::Wait, 404 },
    { "redirect", Stanza::Error::Redirect, QT_TRANSLATE_NOOP("QObject", "Redirect"),
        QT_TRANSLATE_NOOP("QObject",
            "The recipient or server is redirecting requests for this information "
            "to another entity, usually temporarily."),
        Stanza::Error::Modify, 302 },
    { "registration-required", Stanza::Error::RegistrationRequired,
        QT_TRANSLATE_NOOP("QObject", "Registration required"),
        QT_TRANSLATE_NOOP("QObject",
            "The requesting entity is not authorized to access the requested "
            "service because registration is required."),
        Stanza::Error::Auth, 407 },
    { "remote-server-not-found", Stanza::Error::RemoteServerNotFound,
        QT_TRANSLATE_NOOP("QObject", "Remote server not found"),
        QT_TRANSLATE_NOOP("QObject",
            "A remote server or service specified as part or all of the JID of the "
            "intended recipient does not exist."),
        Stanza::Error::Cancel, 404 },
    { "remote-server-timeout", Stanza::Error::RemoteServerTimeout,
        QT_TRANSLATE_NOOP("QObject", "Remote server timeout"),
        QT_TRANSLATE_NOOP("QObject",
            "A remote server or service specified as part or all of the JID of the "
            "intended recipient (or required to fulfill a request) could not be "
            "contacted within a reasonable amount of time."),
        Stanza::Error::Wait, 504 },
    { "resource-constraint", Stanza::Error::ResourceConstraint,
        QT_TRANSLATE_NOOP("QObject", "Resource constraint"),
        QT_TRANSLATE_NOOP("QObject",
            "The server or recipient lacks the system resources necessary to service "
            "the request."),
        Stanza::Error::Wait, 500 },
    { "service-unavailable", Stanza::Error::ServiceUnavailable,
        QT_TRANSLATE_NOOP("QObject", "Service unavailable"),
        QT_TRANSLATE_NOOP("QObject",
            "The server or recipient does not currently provide the requested "
            "service."),
        Stanza::Error::Cancel, 503 },
    { "subscription-required", Stanza::Error::SubscriptionRequired,
        QT_TRANSLATE_NOOP("QObject", "Subscription required"),
        QT_TRANSLATE_NOOP("QObject",
            "The requesting entity is not authorized to access the requested "
            "service because a subscription is required."),
        Stanza::Error::Auth, 407 },
    { "undefined-condition", Stanza::Error::UndefinedCondition,
        QT_TRANSLATE_NOOP("QObject", "Undefined condition"),
        QT_TRANSLATE_NOOP("QObject",
            "The error condition is not one of those defined by the other "
            "conditions in this list."),
        Stanza::Error::Wait, 500 },
    { "unexpected-request", Stanza::Error::UnexpectedRequest,
        QT_TRANSLATE_NOOP("QObject", "Unexpected request"),
        QT_TRANSLATE_NOOP("QObject",
            "The recipient or server understood the request but was not expecting "
            "it at this time (e.g., the request was out of order)."),
        Stanza::Error::Wait, 400 },
};

// The returned pointer refers to the static table and stays valid. Null means that the value has
// no row, which the callers turn into an empty string, a zero code or a pair of empty strings.
const ErrorCondEntry *condRow(int cond)
{
    for (const ErrorCondEntry &row : errorCondTable)
        if (row.cond == cond)
            return &row;
    return nullptr;
}

// Takes the first row with this code: 400 gives "bad-request" although "jid-malformed" and
// "unexpected-request" share it, and 407 gives "registration-required". No row has code 0, so 0
// yields null.
const ErrorCondEntry *codeRow(int code)
{
    for (const ErrorCondEntry &row : errorCondTable)
        if (row.code == code)
            return &row;
    return nullptr;
}

// The first element named "error" in the base namespace anywhere below e.
QDomElement findError(const QDomElement &e, const QString &baseNS)
{
    // On an empty list item(0) is a null node and toElement() keeps it null, so callers detect a
    // missing error with isNull().
    return e.elementsByTagNameNS(baseNS, QStringLiteral("error")).item(0).toElement();
}

} // namespace

// ----------------------------------------------------------------------------
// Stanza::Error

class Stanza::Error::Private
{
public:
    static QString errorTypeToString(int x)
    {
        for (const ErrorTypeEntry &row : errorTypeTable)
            if (row.type == x)
                return QString::fromLatin1(row.str);
        return QString();
    }

    // An absent attribute arrives as an empty string, matches no row and so gives -1, just like an
    // unknown name.
    static int stringToErrorType(const QString &s)
    {
        for (const ErrorTypeEntry &row : errorTypeTable)
            if (s == QLatin1String(row.str))
                return row.type;
        return -1;
    }

    static QString errorCondToString(int x)
    {
        const ErrorCondEntry *row = condRow(x);
        return row ? QString::fromLatin1(row->str) : QString();
    }

    static int stringToErrorCond(const QString &s)
    {
        for (const ErrorCondEntry &row : errorCondTable)
            if (s == QLatin1String(row.str))
                return row.cond;
        return -1;
    }

    static int errorCondToCode(int x)
    {
        const ErrorCondEntry *row = condRow(x);
        return row ? row->code : 0;
    }

    // Writes the outputs only on success. fromXml() depends on this: it presets both to -1 and
    // ignores the return value.
    static bool errorCodeToTypeCond(int code, int *type, int *cond)
    {
        const ErrorCondEntry *row = codeRow(code);
        if (!row)
            return false;
        *type = row->type;
        *cond = row->cond;
        return true;
    }

    // First is the short title, second the long description, both translated at the time of the
    // call, so a translator installed later still takes effect.
    static QPair<QString, QString> errorCondToDesc(int x)
    {
        const ErrorCondEntry *row = condRow(x);
        if (!row)
            return qMakePair(QString(), QString());
        return qMakePair(QCoreApplication::translate("QObject", row->title),
            QCoreApplication::translate("QObject", row->desc));
    }
};

// The application element is a DOM handle, so the error refers to the caller's node and does not
// copy it.
Stanza::Error::Error(int _type, int _condition, const QString &_text, const QDomElement &_appSpec)
    : type(_type)
    , condition(_condition)
    , text(_text)
    , appSpec(_appSpec)
{
}

// A code that was received or set explicitly takes precedence over the one derived from the
// condition. Without it, ItemNotFound gives 404; a condition outside the table gives 0.
int Stanza::Error::code() const
{
    return legacyCode ? legacyCode : Private::errorCondToCode(condition);
}

// Sets type, condition and code together; 407 becomes Auth with RegistrationRequired, and code()
// then returns 407. An unknown code returns false and changes nothing. Text and application
// element are kept in either case.
bool Stanza::Error::fromCode(int code)
{
    int t, c;
    if (!Private::errorCodeToTypeCond(code, &t, &c))
        return false;
    // The number is kept beside the condition because several conditions share one code and the
    // received value could not always be recovered otherwise.
    type = t;
    condition = c;
    legacyCode = code;
    return true;
}

QPair<QString, QString> Stanza::Error::description() const
{
    return Private::errorCondToDesc(condition);
}

// Builds the error element in the given document without attaching it; the caller inserts it. The
// document must be the one that holds the stanza, which is why setError() passes the owner of its
// element.
QDomElement Stanza::Error::toXml(QDomDocument &doc, const QString &baseNS) const
{
    QDomElement errElem = doc.createElementNS(baseNS, QStringLiteral("error"));

    const QString stype = Private::errorTypeToString(type);
    const QString scond = Private::errorCondToString(condition);
    // If the type or the condition has no table entry, the result is a bare error element without
    // code, text or application element.
    if (stype.isEmpty() || scond.isEmpty())
        return errElem;

    errElem.setAttribute(QStringLiteral("type"), stype);
    // The condition and text carry their namespace as DOM namespaces only: an
    // explicit "xmlns" attribute on top would be written twice on the wire.
    errElem.appendChild(doc.createElementNS(QLatin1String(NS_STANZAS), scond));

    // Peers that understand only numeric codes still get one: an error made from Cancel and
    // ItemNotFound is written with code 404, while one read with another code keeps that code.
    const int scode = code();
    if (scode)
        errElem.setAttribute(QStringLiteral("code"), QString::number(scode));

    if (!text.isEmpty()) {
        QDomElement t = doc.createElementNS(QLatin1String(NS_STANZAS), QStringLiteral("text"));
        t.appendChild(doc.createTextNode(text));
        errElem.appendChild(t);
    }

    QDomElement app = appSpec;
    if (!app.isNull())
        errElem.appendChild(app);

    return errElem;
}

// Reads the type, condition, code, text and application element in turn, filling gaps from the
// numeric code. A missing type or condition is therefore no failure: the method still returns true
// with usable values.
bool Stanza::Error::fromXml(const QDomElement &e, const QString &baseNS)
{
    if (e.tagName() != QLatin1String("error") && e.namespaceURI() != baseNS)
        return false;

    int t = Private::stringToErrorType(e.attribute(QStringLiteral("type")));

    int c = -1;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement child = n.toElement();
        if (child.isNull())
            continue;
        // The second test accepts elements whose namespace exists only as a literal "xmlns"
        // attribute, as in a tree built without namespace-aware calls.
        if (child.namespaceURI() != QLatin1String(NS_STANZAS)
            && child.attribute(QStringLiteral("xmlns")) != QLatin1String(NS_STANZAS))
            continue;
        // The "text" element shares this namespace but has no row in the table, so it gives -1 and
        // the search goes on; the condition may come before or after it.
        const int cc = Private::stringToErrorCond(child.tagName());
        if (cc != -1) {
            c = cc;
            break;
        }
    }

    bool ok = false;
    // An absent or non-numeric code ends up as 0, which code() treats as not set.
    int lc = e.attribute(QStringLiteral("code")).toInt(&ok);
    if (!ok)
        lc = 0;

    // What the sender stated wins; the code only fills what is missing. Code 407 alone gives Auth
    // and RegistrationRequired. Type "wait" with code 404 and no condition stays Wait and becomes
    // ItemNotFound. With neither a condition nor a known code, the condition is
    // UndefinedCondition, and a missing type becomes Cancel.
    if (t == -1 || c == -1) {
        int rt = -1, rc = -1;
        // The -1 presets survive an unknown code, and the two lines after this then choose the
        // general defaults.
        if (lc)
            Private::errorCodeToTypeCond(lc, &rt, &rc);
        if (t == -1)
            t = rt != -1 ? rt : int(Cancel);
        if (c == -1)
            c = rc != -1 ? rc : int(UndefinedCondition);
    }

    const QDomElement textElem
        = e.elementsByTagNameNS(QLatin1String(NS_STANZAS), QStringLiteral("text"))
              .item(0)
              .toElement();
    // Old-style errors put the message directly inside the element, as in an error with code 404
    // and the content "Not Found". Without a namespaced text element, all text below the error is
    // therefore used.
    const QString txt = textElem.isNull() ? e.text().trimmed() : textElem.text().trimmed();

    // Only the first child element outside the stanza error namespace is kept; further ones are
    // ignored. The handle still points into the source document.
    QDomElement app;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement child = n.toElement();
        if (!child.isNull() && child.namespaceURI() != QLatin1String(NS_STANZAS)) {
            app = child;
            break;
        }
    }

    // Members are assigned only after all parsing is done, so a false return leaves the error as
    // it was.
    type = t;
    condition = c;
    legacyCode = lc;
    text = txt;
    appSpec = app;
    return true;
}

// ----------------------------------------------------------------------------
// Stanza

class Stanza::Private
{
public:
    // Becomes null by itself when the stream is deleted. The accessors work from the element,
    // document and namespace kept below, so a stanza remains readable after its stream is gone.
    QPointer<Stream> s;
    QDomElement e;
    QDomDocument doc; // keeps the element's document alive
    // Taken from the stream at construction, so later error lookups use the namespace the element
    // was made with.
    QString baseNS;

    static int stringToKind(const QString &s)
    {
        if (s == QLatin1String("message"))
            return Message;
        if (s == QLatin1String("presence"))
            return Presence;
        if (s == QLatin1String("iq"))
            return IQ;
        return -1;
    }

    // Any value other than Message and Presence comes out as "iq", so the constructor replaces
    // unknown kinds before calling this.
    static QString kindToString(Kind k)
    {
        if (k == Message)
            return QStringLiteral("message");
        if (k == Presence)
            return QStringLiteral("presence");
        return QStringLiteral("iq");
    }
};

Stanza::Stanza() = default;

// Creates a new element that belongs to the stream's document but is not inserted into its tree. A
// null stream leaves the stanza null.
Stanza::Stanza(Stream *s, Kind k, const Jid &to, const QString &type, const QString &id)
{
    if (!s)
        return;
    Kind kind = k;
    // A value cast from an arbitrary integer falls back to Message, so the element gets a valid
    // stanza name.
    if (kind != Message && kind != Presence && kind != IQ)
        kind = Message;

    d.reset(new Private);
    d->s = s;
    d->baseNS = s->baseNS();
    d->doc = s->doc();
    d->e = d->doc.createElementNS(d->baseNS, Private::kindToString(kind));
    // An invalid address, or an empty type or id, leaves the attribute out altogether instead of
    // writing an empty one.
    if (to.isValid())
        d->e.setAttribute(QStringLiteral("to"), to.full());
    if (!type.isEmpty())
        d->e.setAttribute(QStringLiteral("type"), type);
    if (!id.isEmpty())
        d->e.setAttribute(QStringLiteral("id"), id);
}

// Adopts an existing element without copying it, so changes made through the stanza appear in the
// caller's tree. The stanza stays null for a null stream or element, a namespace other than the
// stream's, or a tag other than message, presence and iq.
Stanza::Stanza(Stream *s, const QDomElement &e)
{
    if (!s || e.isNull())
        return;
    const QString ns = s->baseNS();
    if (e.namespaceURI() != ns)
        return;
    if (Private::stringToKind(e.tagName()) == -1)
        return;
    d.reset(new Private);
    d->s = s;
    d->baseNS = ns;
    d->e = e;
    // Taken from the element and not from the stream, whose document may already have been
    // replaced since the element was read.
    d->doc = e.ownerDocument();
}

Stanza::Stanza(const Stanza &from)
{
    *this = from;
}

// Each stanza owns its own Private, but the DOM handles inside it still name the same node:
// setTo() on a copy also changes the original. Assigning from a null stanza makes this one null.
Stanza &Stanza::operator=(const Stanza &from)
{
    if (this == &from)
        return *this;
    d.reset(from.d ? new Private(*from.d) : nullptr);
    return *this;
}

Stanza::Stanza(Stanza &&from) noexcept = default;

Stanza &Stanza::operator=(Stanza &&from) noexcept = default;

// Defined here because destroying d needs the complete Stanza::Private, which other files do not
// see.
Stanza::~Stanza() = default;

bool Stanza::isNull() const
{
    return !d;
}

QDomElement Stanza::element() const
{
    return d->e;
}

QString Stanza::toString() const
{
    return Stream::xmlToString(d->e, false);
}

QDomDocument &Stanza::doc() const
{
    return d->doc;
}

QString Stanza::baseNS() const
{
    return d->baseNS;
}

QDomElement Stanza::createElement(const QString &ns, const QString &tagName)
{
    return d->doc.createElementNS(ns, tagName);
}

// The text is passed raw; the DOM escapes characters such as "<" when the tree is serialised, so
// escaping it beforehand would do it twice.
QDomElement Stanza::createTextElement(
    const QString &ns, const QString &tagName, const QString &text)
{
    QDomElement e = d->doc.createElementNS(ns, tagName);
    e.appendChild(d->doc.createTextNode(text));
    return e;
}

// An element that already has a parent is moved here, not copied, and disappears from its old
// place.
void Stanza::appendChild(const QDomElement &e)
{
    d->e.appendChild(e);
}

// Both constructors admit only the three stanza names and changeKind() writes only those, so the
// cast gets a real kind unless someone renames the node through element().
Stanza::Kind Stanza::kind() const
{
    return Kind(Private::stringToKind(d->e.tagName()));
}

// Renames the element in place. Attributes and children stay, so a type such as "get" must be
// changed separately if it does not suit the new kind. Copies sharing the node change too.
void Stanza::changeKind(Kind k)
{
    d->e.setTagName(Private::kindToString(k));
}

// Parsed from the attribute on each call; a missing attribute gives a Jid built from an empty
// string.
Jid Stanza::to() const
{
    return Jid(d->e.attribute(QStringLiteral("to")));
}

Jid Stanza::from() const
{
    return Jid(d->e.attribute(QStringLiteral("from")));
}

QString Stanza::id() const
{
    return d->e.attribute(QStringLiteral("id"));
}

QString Stanza::type() const
{
    return d->e.attribute(QStringLiteral("type"));
}

QString Stanza::lang() const
{
    return d->e.attributeNS(QLatin1String(NS_XML), QStringLiteral("lang"), QString());
}

// Unlike the constructor, this does not test isValid() and writes the attribute in any case.
void Stanza::setTo(const Jid &j)
{
    d->e.setAttribute(QStringLiteral("to"), j.full());
}

void Stanza::setFrom(const Jid &j)
{
    d->e.setAttribute(QStringLiteral("from"), j.full());
}

void Stanza::setId(const QString &id)
{
    d->e.setAttribute(QStringLiteral("id"), id);
}

void Stanza::setType(const QString &type)
{
    d->e.setAttribute(QStringLiteral("type"), type);
}

void Stanza::setLang(const QString &lang)
{
    d->e.setAttribute(QStringLiteral("xml:lang"), lang);
}

// Without an error element the result is a default-constructed Error, so callers that must tell
// the cases apart should look at the stanza's type first.
Stanza::Error Stanza::error() const
{
    Error err;
    const QDomElement e = findError(d->e, d->baseNS);
    if (!e.isNull())
        err.fromXml(e, d->baseNS);
    return err;
}

// An error that is already a direct child is replaced, so a second call does not leave two. The
// stanza's type attribute is not touched; the caller sets it to "error" with setType().
void Stanza::setError(const Error &err)
{
    QDomDocument owner = d->e.ownerDocument();
    const QDomElement errElem = err.toXml(owner, d->baseNS);

    const QDomElement old = findError(d->e, d->baseNS);
    if (old.isNull())
        d->e.appendChild(errElem);
    else if (old.parentNode() == d->e)
        d->e.replaceChild(errElem, old);
}

// Does nothing when there is no error element, and leaves the type attribute as it is.
void Stanza::removeError()
{
    const QDomElement old = findError(d->e, d->baseNS);
    if (!old.isNull() && old.parentNode() == d->e)
        d->e.removeChild(old);
}

} // namespace XMPP
