// The early form of in-band bytestreams puts everything in a "query" child.
// The current form ("open", "data", "close" children in the same namespace)
// is not spoken: its stanzas get an error answer here, never silence.
#include "jt_ibb.h"

#include "bytestreamerror.h"
#include "client.h"
#include "xmlcommon.h"

namespace XMPP {

namespace {

const char IbbNS[] = "http://jabber.org/protocol/ibb";

// The first child element in the in-band namespace other than "query".
QDomElement modernChild(const QDomElement &iq)
{
    for (QDomElement c = iq.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (c.tagName() != QLatin1String("query")
            && c.attribute(QStringLiteral("xmlns")) == QLatin1String(IbbNS))
            return c;
    }
    return QDomElement();
}

} // namespace

class JT_IBB::Private
{
public:
    QDomElement iq;
    // Tells take() how to read a successful answer: only the answer to a request brings a stream
    // id.
    int mode = 0; // 0 request, 1 data packet
    bool serve = false;
    Jid to;
    QString streamid;
};

JT_IBB::JT_IBB(Task *parent, bool serve)
    : Task(parent)
    , d(new Private)
{
    // A serving task handles the peers' stanzas and sends the answers to them. Any other task
    // sends one stanza of its own and waits for its answer.
    d->serve = serve;
}

JT_IBB::~JT_IBB() = default;

void JT_IBB::buildRequest(const Jid &to, const QDomElement &comment)
{
    d->mode = 0;
    d->to = to;
    // A query without a streamid is what marks a request; the serving side tells it from a data
    // packet by that alone.
    QDomElement iq = makeIqElement(doc(), QStringLiteral("set"), to.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(IbbNS));
    // The comment may belong to another document, so a deep copy is brought into this one before
    // it is appended.
    if (!comment.isNull())
        query.appendChild(doc()->importNode(comment, true));
    iq.appendChild(query);
    d->iq = iq;
}

void JT_IBB::buildDataPacket(
    const Jid &to, const QString &streamid, const QByteArray &data, bool close)
{
    d->mode = 1;
    d->to = to;
    QDomElement iq = makeIqElement(doc(), QStringLiteral("set"), to.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(IbbNS));
    query.appendChild(makeTextElement(doc(), QStringLiteral("streamid"), streamid));
    // Raw bytes cannot stand in XML, so they go as base64, a third longer: 4096 bytes become 5464
    // characters. Without data the element is left out, as in a packet that only closes.
    if (!data.isEmpty())
        query.appendChild(
            makeTextElement(doc(), QStringLiteral("data"), QString::fromLatin1(data.toBase64())));
    // May go along with data; the receiver then handles the data first and the close after it.
    if (close)
        query.appendChild(doc()->createElement(QStringLiteral("close")));
    iq.appendChild(query);
    d->iq = iq;
}

void JT_IBB::sendAcceptance(const Jid &to, const QString &id, const QString &streamid)
{
    QDomElement iq = makeIqElement(doc(), QStringLiteral("result"), to.full(), id);
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(IbbNS));
    // The accepting side chooses the stream id, and the requester learns it from this element.
    query.appendChild(makeTextElement(doc(), QStringLiteral("streamid"), streamid));
    iq.appendChild(query);
    send(iq);
}

void JT_IBB::sendErrorReply(const Jid &to, const QString &id, int code, const QString &text)
{
    send(makeBytestreamErrorIq(doc(), to.full(), id, code, text));
}

void JT_IBB::sendAck(const Jid &to, const QString &id)
{
    // A bare result is enough. It completes the sender's task, and the sending connection holds
    // back its next block until then.
    send(makeIqElement(doc(), QStringLiteral("result"), to.full(), id));
}

QString JT_IBB::streamId() const
{
    // Empty until a request has been accepted; a data packet's task does not fill it.
    return d->streamid;
}

void JT_IBB::onGo()
{
    send(d->iq);
}

bool JT_IBB::take(const QDomElement &e)
{
    if (d->serve) {
        // Results and errors are left alone, so that the tasks waiting for them can claim them.
        if (e.tagName() != QLatin1String("iq")
            || e.attribute(QStringLiteral("type")) != QLatin1String("set"))
            return false;
        const Jid from(e.attribute(QStringLiteral("from")));
        const QString id = e.attribute(QStringLiteral("id"));

        // Without an early-form query, the stanza is still claimed if it holds a child of the
        // current form. Otherwise it is left to other tasks.
        if (queryElementNamespace(e) != QLatin1String(IbbNS)) {
            const QDomElement m = modernChild(e);
            if (m.isNull())
                return false;
            // Nothing here opens a stream of the current form, so an open is
            // refused like an early request and anything else names no stream.
            if (m.tagName() == QLatin1String("open"))
                sendErrorReply(from, id, 403, QStringLiteral("Rejected"));
            else
                sendErrorReply(from, id, 404, QStringLiteral("No such stream"));
            return true;
        }

        const QDomElement q = findQueryElement(e);
        bool found = false;
        const QDomElement s = findChildElement(q, QStringLiteral("streamid"), &found);
        // The presence of a streamid decides: with it this is a packet of an existing stream,
        // without it a request for a new one.
        if (found) {
            const QString streamid = firstTextNodeData(s);
            QByteArray data;
            bool hasData = false;
            const QDomElement de = findChildElement(q, QStringLiteral("data"), &hasData);
            // Missing data leaves the array empty, so a packet that only closes still reaches the
            // manager.
            if (hasData)
                data = QByteArray::fromBase64(firstTextNodeData(de).toLatin1());
            bool close = false;
            findChildElement(q, QStringLiteral("close"), &close);
            emit incomingData(from, streamid, id, data, close);
        } else {
            bool hasComment = false;
            const QDomElement c = findChildElement(q, QStringLiteral("comment"), &hasComment);
            // A null element tells the receiver that the request had no comment.
            emit incomingRequest(from, id, hasComment ? c : QDomElement());
        }
        return true;
    }

    const Jid from(e.attribute(QStringLiteral("from")));
    // Ids are chosen by each sender for itself, so the same id may come from someone else; the
    // address has to match as well.
    if (e.attribute(QStringLiteral("id")) != id() || !d->to.compare(from, true))
        return false;
    if (e.attribute(QStringLiteral("type")) == QLatin1String("result")) {
        if (d->mode == 0) {
            // Stored before setSuccess(), because IBBConnection::ibb_finished() reads the id as
            // soon as the task finishes.
            const QDomElement q = findQueryElement(e);
            d->streamid = q.isNull() ? QString() : childElementText(q, QStringLiteral("streamid"));
        }
        setSuccess();
    } else {
        setError(e);
    }
    return true;
}

} // namespace XMPP
