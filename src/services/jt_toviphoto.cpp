// The provider's photo exchange. Answers are taken only from where the
// request went: the asked resource, or the own server for private storage.
#include "jt_toviphoto.h"

#include <QBuffer>

#include "client.h"
#include "xmlcommon.h"
#include "xmppns.h"

using namespace XMPP;

namespace {

// The values start at 0, so the initial mode of -1 means that no request was chosen; onGo() and
// take() rely on this.
enum { AskContact, GetOwn, SetOwn };

// Passes a null element through, so that lookups can be nested without a test at each level.
QDomElement firstChild(const QDomElement &e, const QString &tag)
{
    return e.isNull() ? QDomElement() : e.firstChildElement(tag);
}

} // namespace

// The first line gets a feed too, and none follows the last: 160 characters become lines of 75, 75
// and 10, or 163 characters in all. Empty input stays empty.
QString wrapBase64Lines(const QString &base64)
{
    QString out;
    for (int i = 0; i < base64.size(); i += 75)
        out += QLatin1Char('\n') + base64.mid(i, 75);
    return out;
}

JT_ToviPhoto::JT_ToviPhoto(Task *parent)
    : IqRequestTask(parent)
{
}

JT_ToviPhoto::~JT_ToviPhoto() = default;

// Only records what to ask. The iq is built in onGo(), so the last request chosen before the start
// is the one sent.
void JT_ToviPhoto::get(const Jid &jid)
{
    mode = AskContact;
    target = jid;
}

void JT_ToviPhoto::getOwn()
{
    mode = GetOwn;
    // The null address matches the iq of onGo(), which has no "to"; requestTo() returns it as the
    // place the request went.
    target = Jid();
}

void JT_ToviPhoto::setOwn(const QByteArray &photo)
{
    setOwnEncoded(wrapBase64Lines(QString::fromLatin1(photo.toBase64())));
}

// Takes text that is already Base64 and sends it unchanged; setOwn() ends up here after encoding
// and wrapping.
void JT_ToviPhoto::setOwnEncoded(const QString &text)
{
    mode = SetOwn;
    target = Jid();
    photoText = text;
}

void JT_ToviPhoto::onGo()
{
    QDomElement iq;
    QDomElement query;
    if (mode == AskContact) {
        iq = makeIqElement(doc(), QStringLiteral("get"), target.full(), id());
        query = doc()->createElement(QStringLiteral("query"));
        query.setAttribute(QStringLiteral("xmlns"), NS::ToviPhoto);
    } else if (mode == GetOwn || mode == SetOwn) {
        // Private storage needs one more level than a contact's query: the provider's x sits
        // inside the private query. A get leaves x empty, merely naming what to read, and a set
        // puts the photo in it.
        iq = makeIqElement(
            doc(), mode == GetOwn ? QStringLiteral("get") : QStringLiteral("set"), QString(), id());
        query = doc()->createElement(QStringLiteral("query"));
        query.setAttribute(QStringLiteral("xmlns"), NS::Private);
        QDomElement x = doc()->createElement(QStringLiteral("x"));
        x.setAttribute(QStringLiteral("xmlns"), NS::ToviPhoto);
        if (mode == SetOwn)
            x.appendChild(makeTextElement(doc(), QStringLiteral("binary"), photoText));
        query.appendChild(x);
    } else {
        qWarning("JT_ToviPhoto::onGo(): started without a request");
        // Ends the task, which would otherwise wait for a reply to an iq that was never sent.
        setError(0, QString());
        return;
    }
    iq.appendChild(query);
    send(iq);
}

bool JT_ToviPhoto::take(const QDomElement &x)
{
    const QString type = x.attribute(QStringLiteral("type"));
    // The type is tested before the base class sees the stanza, so an incoming get or set that
    // happens to carry the same id is left to other tasks.
    if (mode < 0 || (type != QLatin1String("result") && type != QLatin1String("error")))
        return false;
    return IqRequestTask::take(x);
}

void JT_ToviPhoto::onResult(const QDomElement &x)
{
    const QDomElement query = firstChild(x, QStringLiteral("query"));
    QDomElement binary;
    // The photo lies directly in a contact's query but inside x in private storage. After a set,
    // binary stays null and the reply only confirms.
    if (mode == AskContact)
        binary = firstChild(query, QStringLiteral("binary"));
    else if (mode == GetOwn)
        binary = firstChild(firstChild(query, QStringLiteral("x")), QStringLiteral("binary"));
    // A reply without a binary element is still a success and leaves photo() as it was.
    // fromBase64() skips characters outside its alphabet, so the line feeds of the wrapped text do
    // no harm.
    if (!binary.isNull())
        photo_ = QByteArray::fromBase64(binary.text().toLatin1());
    setSuccess();
}

JT_PushToviPhoto::JT_PushToviPhoto(Task *parent)
    : Task(parent)
{
}

JT_PushToviPhoto::~JT_PushToviPhoto() = default;

// Encodes once, so that take() can reuse the text for every request. photo_ and photoText must
// change together.
void JT_PushToviPhoto::setPhoto(const QByteArray &photo)
{
    photo_ = photo;
    photoText
        = photo.isEmpty() ? QString() : wrapBase64Lines(QString::fromLatin1(photo.toBase64()));
}

void JT_PushToviPhoto::setPhoto(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A null image cannot be saved; png then stays empty and the photo is cleared.
    image.save(&buffer, "PNG");
    setPhoto(png);
}

bool JT_PushToviPhoto::take(const QDomElement &x)
{
    if (x.tagName() != QLatin1String("iq") || x.attribute(QStringLiteral("type")) != "get")
        return false;
    const QDomElement query = x.firstChildElement(QStringLiteral("query"));
    if (query.isNull() || query.attribute(QStringLiteral("xmlns")) != QLatin1String(NS::ToviPhoto))
        return false;

    // An empty "to" or "from" is no address (servers drop such a stanza):
    // a request without a sender is answered to the own server.
    QDomElement iq = doc()->createElement(QStringLiteral("iq"));
    const QString to = x.attribute(QStringLiteral("to"));
    const QString from = x.attribute(QStringLiteral("from"));
    if (!to.isEmpty())
        iq.setAttribute(QStringLiteral("from"), to);
    if (!from.isEmpty())
        iq.setAttribute(QStringLiteral("to"), from);
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("result"));
    iq.setAttribute(QStringLiteral("id"), x.attribute(QStringLiteral("id")));
    QDomElement answer = doc()->createElement(QStringLiteral("query"));
    answer.setAttribute(QStringLiteral("xmlns"), NS::ToviPhoto);
    // With no photo set, the request is still answered, with empty text in the binary element.
    answer.appendChild(makeTextElement(doc(), QStringLiteral("binary"), photoText));
    iq.appendChild(answer);
    send(iq);
    return true;
}
