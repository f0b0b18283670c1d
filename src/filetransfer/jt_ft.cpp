// Offers and answers of stream-initiation file transfer. The only stream
// method offered or accepted is the SOCKS5 bytestream; the answers' "range"
// is checked against the offered size, so a peer cannot make this side send
// from beyond the file's end.
#include "jt_ft.h"

#include "bytestreamerror.h"
#include "client.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

namespace {

const char FeatureNegNS[] = "http://jabber.org/protocol/feature-neg";

// A signed 64-bit decimal that is not negative; false otherwise.
bool readSize(const QString &s, qlonglong *v)
{
    // Leaves *v alone on failure. An empty text, "-1" and "9223372036854775808", one past the
    // largest value, are all refused.
    bool ok = false;
    const qlonglong x = s.toLongLong(&ok);
    if (!ok || x < 0)
        return false;
    *v = x;
    return true;
}

bool isSi(const QDomElement &e)
{
    // A null element has an empty tag name and fails here, so callers need no null test of their
    // own.
    return e.tagName() == QLatin1String("si")
        && e.attribute(QStringLiteral("xmlns")) == QLatin1String(NS::Si);
}

} // namespace

class JT_FT::Private
{
public:
    QDomElement iq;
    Jid to;
    // The size and the method list are kept from the offer to check the answer against. The range
    // and streamType stay at their defaults until an answer has passed all the checks.
    qlonglong size = 0;
    qlonglong rangeOffset = 0;
    qlonglong rangeLength = 0;
    QString streamType;
    QStringList streamTypes;
};

JT_FT::JT_FT(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_FT::~JT_FT() = default;

void JT_FT::buildOffer(const Jid &to, const QString &sid, const QString &fname, qlonglong size,
    const QString &desc, const QStringList &streamTypes)
{
    // The stanza carries this task's own id. It is only built and stored here; onGo() sends it, so
    // this call has to come before the task is started.
    QDomElement iq = makeIqElement(doc(), QStringLiteral("set"), to.full(), id());
    QDomElement si = doc()->createElement(QStringLiteral("si"));
    si.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Si));
    si.setAttribute(QStringLiteral("id"), sid);
    si.setAttribute(QStringLiteral("profile"), QString::fromLatin1(NS::SiFileTransfer));
    iq.appendChild(si);

    QDomElement file = doc()->createElement(QStringLiteral("file"));
    file.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::SiFileTransfer));
    file.setAttribute(QStringLiteral("name"), fname);
    file.setAttribute(QStringLiteral("size"), QString::number(size));
    if (!desc.isEmpty())
        file.appendChild(makeTextElement(doc(), QStringLiteral("desc"), desc));
    // An empty range element says that this side can send a part of the file. JT_PushFT::take()
    // reads the same mark by its mere presence.
    file.appendChild(doc()->createElement(QStringLiteral("range")));
    si.appendChild(file);

    QDomElement feature = doc()->createElement(QStringLiteral("feature"));
    feature.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(FeatureNegNS));
    QDomElement x = doc()->createElement(QStringLiteral("x"));
    x.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Data));
    x.setAttribute(QStringLiteral("type"), QStringLiteral("form"));
    QDomElement field = doc()->createElement(QStringLiteral("field"));
    field.setAttribute(QStringLiteral("var"), QStringLiteral("stream-method"));
    field.setAttribute(QStringLiteral("type"), QStringLiteral("list-single"));
    // One option for each method passed in, in the caller's order. The peer is to pick one, and
    // onResult() accepts only a member of this same list.
    for (const QString &method : streamTypes) {
        QDomElement option = doc()->createElement(QStringLiteral("option"));
        option.appendChild(makeTextElement(doc(), QStringLiteral("value"), method));
        field.appendChild(option);
    }
    x.appendChild(field);
    feature.appendChild(x);
    si.appendChild(feature);

    d->iq = iq;
    d->to = to;
    d->size = size;
    d->streamTypes = streamTypes;
}

qlonglong JT_FT::rangeOffset() const
{
    // Zero until the offer has succeeded, and also when the peer named no offset.
    return d->rangeOffset;
}

qlonglong JT_FT::rangeLength() const
{
    return d->rangeLength;
}

QString JT_FT::streamType() const
{
    return d->streamType;
}

void JT_FT::onGo()
{
    send(d->iq);
}

Jid JT_FT::requestTo() const
{
    return d->to;
}

void JT_FT::onResult(const QDomElement &x)
{
    // The answer is read into local variables first and stored at the end, so a refused answer
    // leaves no half-read range or method behind.
    const QDomElement si = x.firstChildElement();
    if (!isSi(si)) {
        setError(900, QString());
        return;
    }

    qlonglong offset = 0;
    qlonglong length = 0;
    const QDomElement range
        = firstDescendant(firstDescendant(si, QStringLiteral("file")), QStringLiteral("range"));
    // The range is optional, and so is each of its attributes: one that is absent counts as 0,
    // while one that is present but unreadable fails the whole offer.
    if (!range.isNull()) {
        if ((range.hasAttribute(QStringLiteral("offset"))
                && !readSize(range.attribute(QStringLiteral("offset")), &offset))
            || (range.hasAttribute(QStringLiteral("length"))
                && !readSize(range.attribute(QStringLiteral("length")), &length))) {
            setError(900, QString());
            return;
        }
    }
    // The first test keeps the difference from going below zero, and subtracting avoids the
    // overflow that offset + length could cause. For a size of 1000 and an offset of 400, a length
    // of 600 passes and 601 fails; an offset of 1000 passes only with length 0.
    if (offset > d->size || length > d->size - offset) {
        setError(900, QString());
        return;
    }

    QString method;
    QDomElement feature;
    const QDomNodeList features = si.elementsByTagName(QStringLiteral("feature"));
    // The tag name alone does not decide: a feature element of another namespace may come first
    // and is passed over.
    for (int i = 0; i < features.count(); ++i) {
        const QDomElement f = features.item(i).toElement();
        if (f.attribute(QStringLiteral("xmlns")) == QLatin1String(FeatureNegNS)) {
            feature = f;
            break;
        }
    }
    if (!feature.isNull()) {
        QDomElement form;
        const QDomNodeList xs = feature.elementsByTagName(QStringLiteral("x"));
        // The first form of type "submit" is the peer's choice. A form of another type, such as an
        // echo of the offered one, is skipped.
        for (int i = 0; i < xs.count() && form.isNull(); ++i) {
            if (xs.item(i).toElement().attribute(QStringLiteral("type")) == QLatin1String("submit"))
                form = xs.item(i).toElement();
        }
        if (!form.isNull()) {
            const QDomNodeList fields = form.elementsByTagName(QStringLiteral("field"));
            for (int i = 0; i < fields.count(); ++i) {
                const QDomElement f = fields.item(i).toElement();
                if (f.attribute(QStringLiteral("var")) == QLatin1String("stream-method")) {
                    method = firstDescendant(f, QStringLiteral("value")).text();
                    break;
                }
            }
        }
    }
    // Also catches an answer without a usable feature, form or field, since method is then still
    // empty and not among the offered names.
    if (!d->streamTypes.contains(method)) {
        setError(900, QString());
        return;
    }

    // Stored before setSuccess(), so whoever is told of the success can already read the range and
    // the method.
    d->rangeOffset = offset;
    d->rangeLength = length;
    d->streamType = method;
    setSuccess();
}

JT_PushFT::JT_PushFT(Task *parent)
    : Task(parent)
{
}

JT_PushFT::~JT_PushFT() = default;

void JT_PushFT::sendAcceptance(const Jid &to, const QString &iqId, qlonglong rangeOffset,
    qlonglong rangeLength, const QString &streamType)
{
    // Answers under the id of the peer's request, not this task's own, so that the peer can match
    // it to its offer.
    QDomElement iq = makeIqElement(doc(), QStringLiteral("result"), to.full(), iqId);
    QDomElement si = doc()->createElement(QStringLiteral("si"));
    si.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Si));
    // With both values 0 the file element is left out altogether, and the other side's onResult()
    // then reads 0 and 0. Offset 500 with length 0 gives a range that has only the offset
    // attribute.
    if (rangeOffset != 0 || rangeLength != 0) {
        QDomElement file = doc()->createElement(QStringLiteral("file"));
        file.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::SiFileTransfer));
        QDomElement range = doc()->createElement(QStringLiteral("range"));
        if (rangeOffset > 0)
            range.setAttribute(QStringLiteral("offset"), QString::number(rangeOffset));
        if (rangeLength > 0)
            range.setAttribute(QStringLiteral("length"), QString::number(rangeLength));
        file.appendChild(range);
        si.appendChild(file);
    }
    QDomElement feature = doc()->createElement(QStringLiteral("feature"));
    feature.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(FeatureNegNS));
    QDomElement x = doc()->createElement(QStringLiteral("x"));
    x.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Data));
    // "submit" marks the form as a choice made; onResult() on the offering side looks for exactly
    // this type.
    x.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
    QDomElement field = doc()->createElement(QStringLiteral("field"));
    field.setAttribute(QStringLiteral("var"), QStringLiteral("stream-method"));
    field.appendChild(makeTextElement(doc(), QStringLiteral("value"), streamType));
    x.appendChild(field);
    feature.appendChild(x);
    si.appendChild(feature);
    iq.appendChild(si);
    send(iq);
}

void JT_PushFT::sendErrorReply(const Jid &to, const QString &id, int code, const QString &text)
{
    send(makeBytestreamErrorIq(doc(), to.full(), id, code, text));
}

bool JT_PushFT::take(const QDomElement &e)
{
    // False leaves the stanza unclaimed for other tasks; true means it was dealt with here.
    // Results and errors are not claimed, as they belong to the task that sent the request.
    if (e.tagName() != QLatin1String("iq")
        || e.attribute(QStringLiteral("type")) != QLatin1String("set"))
        return false;
    const QDomElement si = e.firstChildElement();
    // The profile has to match too, because stream initiation can serve other uses than file
    // transfer.
    if (!isSi(si) || si.attribute(QStringLiteral("profile")) != QLatin1String(NS::SiFileTransfer))
        return false;

    const Jid from(e.attribute(QStringLiteral("from")));
    const QString iqId = e.attribute(QStringLiteral("id"));
    const QString sid = si.attribute(QStringLiteral("id"));

    const QDomElement file = firstDescendant(si, QStringLiteral("file"));
    if (file.isNull())
        return true;

    QString fname = file.attribute(QStringLiteral("name"));
    // The peer gets its error answer here and incoming is not emitted, so the receiver of that
    // signal never sees an offer without a name attribute.
    if (fname.isEmpty()) {
        sendErrorReply(from, iqId, 400, QStringLiteral("Bad file name"));
        return true;
    }
    // The offered name is only ever shown; no folder part survives.
    fname = fname.mid(fname.lastIndexOf(QLatin1Char('/')) + 1);

    qlonglong size = 0;
    // The size is required: a missing attribute reads as an empty text, which readSize() refuses
    // just like a negative number.
    if (!readSize(file.attribute(QStringLiteral("size")), &size)) {
        sendErrorReply(from, iqId, 400, QStringLiteral("Bad file size"));
        return true;
    }

    FTRequest req;
    req.from = from;
    // Two ids travel with the request: iq_id is the stanza to answer, id is the stream that the
    // offer is about.
    req.iq_id = iqId;
    req.id = sid;
    req.fname = fname;
    req.size = size;
    req.desc = firstDescendant(file, QStringLiteral("desc")).text();
    req.rangeSupported = !firstDescendant(file, QStringLiteral("range")).isNull();

    const QDomElement feature = firstDescendant(si, QStringLiteral("feature"));
    if (!feature.isNull()
        && feature.attribute(QStringLiteral("xmlns")) == QLatin1String(FeatureNegNS)) {
        const QDomElement x = firstDescendant(feature, QStringLiteral("x"));
        const QDomElement field = firstDescendant(x, QStringLiteral("field"));
        // Only a single-choice "stream-method" field is read. With anything else the list of
        // methods stays empty and the offer is still announced, so the receiver of the signal has
        // to cope with an empty list.
        if (!field.isNull()
            && field.attribute(QStringLiteral("var")) == QLatin1String("stream-method")
            && field.attribute(QStringLiteral("type")) == QLatin1String("list-single")) {
            const QDomNodeList options = field.elementsByTagName(QStringLiteral("option"));
            for (int i = 0; i < options.count(); ++i) {
                const QDomElement value
                    = firstDescendant(options.item(i).toElement(), QStringLiteral("value"));
                // An option without a value adds nothing, rather than an empty method name.
                if (!value.isNull())
                    req.streamTypes += value.text();
            }
        }
    }

    // Emitted last, with all fields filled in. No answer has been sent yet: that is left to
    // sendAcceptance() or sendErrorReply(), called with req.iq_id.
    emit incoming(req);
    return true;
}

} // namespace XMPP
