// Once negotiation is over a step reports at most one thing: first a stanza of
// ours confirmed written, then one queued item written, and only then does the
// subclass look at received elements. A reported failure sticks (failPending)
// until the driver resets the protocol.

#include "basicprotocol.h"

#include "xmppns.h"

// QXmlAttributes (the header attributes) is deprecated in Qt 5.15 with the reader.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace XMPP {

namespace {

// Handles the part of an XML stream that does not depend on its negotiation: it builds and reads
// the stream header, maps error conditions between names and numbers, and paces outgoing items.
// The queue methods and requestClose just record work; step carries it out one piece per call, and
// hands the element to protocolStep when nothing of its own is due. Delivery comes back through
// itemDelivered, which moves a stanza from stanzasPending to stanzasWritten for a later step to
// report. The incoming flag decides whether a failure is written to the peer or only reported to
// the driver.
const QString NS_ETHERX = QString::fromLatin1(NS::Etherx);
const QString NS_STREAMS = QString::fromLatin1(NS::Streams);
const QString NS_XML = QString::fromLatin1(NS::Xml);

// The position is the condition number, so the order must match the enum in the header: entry 17
// is see-other-host and SeeOtherHost is 17. The client stream switches on the same numbers as
// literals, so an entry inserted in the middle would shift its cases too.
const char *const streamConditions[] = {
    "bad-format",
    "bad-namespace-prefix",
    "conflict",
    "connection-timeout",
    "host-gone",
    "host-unknown",
    "improper-addressing",
    "internal-server-error",
    "invalid-from",
    "invalid-id",
    "invalid-namespace",
    "invalid-xml",
    "not-authorized",
    "policy-violation",
    "remote-connection-failed",
    "resource-constraint",
    "restricted-xml",
    "see-other-host",
    "system-shutdown",
    "undefined-condition",
    "unsupported-encoding",
    "unsupported-stanza-type",
    "unsupported-version",
    "xml-not-well-formed",
};

// Paired by position with the SASL enum. Here not-authorized is 5, in the stream table it is 12,
// so a number means nothing without its table.
const char *const saslConditions[] = {
    "aborted",
    "incorrect-encoding",
    "invalid-authzid",
    "invalid-mechanism",
    "mechanism-too-weak",
    "not-authorized",
    "temporary-auth-failure",
};

// The match is exact and case-sensitive; an unknown or empty name gives -1.
template <size_t N> int lookupName(const char *const (&table)[N], const QString &name)
{
    for (size_t n = 0; n < N; ++n) {
        if (name == QLatin1String(table[n]))
            return int(n);
    }
    return -1;
}

// The range check lets the -1 of a failed lookupName come back as a null string instead of
// indexing outside the table.
template <size_t N> QString lookupNumber(const char *const (&table)[N], int x)
{
    if (x < 0 || x >= int(N))
        return QString();
    return QString::fromLatin1(table[x]);
}

} // namespace

BasicProtocol::BasicProtocol()
{
    // Received elements are built in the protocol's own document, which no
    // reset replaces, so a stanza handed on needs no copy. A document gets its
    // data on first use: make it now, or the parser's handle would get its own.
    document.createElement(QStringLiteral("init"));
    parser.setElementDocument(document);
}

BasicProtocol::~BasicProtocol() = default;

// Clears the error details along with everything else, so a driver that still needs them must copy
// them first. Items still in the send queue are dropped without a report.
void BasicProtocol::reset()
{
    XmlProtocol::reset();
    // Our own header announces 1.0 unless this is changed before streamRoot runs; the peer's
    // header later overwrites both numbers.
    versionMajor = 1;
    versionMinor = 0;
    streamErrorCondition = -1;
    saslDone = false;
    closeRequested = false;
    failPending = false;
    errorWritten = false;
    ready = false;
    stanzasPending = 0;
    stanzasWritten = 0;
    to = QString();
    from = QString();
    id = QString();
    lang = QString();
    streamErrorText = QString();
    redirectHost = QString();
    saslMech = QString();
    streamErrorAppSpec = QDomElement();
    receivedStanza = QDomElement();
    leftover.clear();
    saslBytes.clear();
    offeredMechanisms.clear();
    sendQueue.clear();
}

// Nothing is written here: the item waits until a step finds the stream ready. An empty rendering
// makes that step serialize the element itself.
void BasicProtocol::queueStanza(const QDomElement &e, const QString &rendered)
{
    SendItem i;
    i.stanza = e;
    i.text = rendered;
    sendQueue += i;
}

void BasicProtocol::queueDirect(const QString &text)
{
    SendItem i;
    i.text = text;
    sendQueue += i;
}

void BasicProtocol::queueKeepAlive()
{
    SendItem i;
    i.keepAlive = true;
    sendQueue += i;
}

// Hands the element over and drops our handle, so a second call without a new stanza returns a
// null element.
QDomElement BasicProtocol::takeStanza()
{
    QDomElement e = receivedStanza;
    receivedStanza = QDomElement();
    return e;
}

void BasicProtocol::requestClose()
{
    closeRequested = true;
}

void BasicProtocol::setSaslFirst(const QString &mechanism, const QByteArray &data)
{
    saslMech = mechanism;
    saslBytes = data;
}

// Replaces the same buffer that saslData reads, so server data still needed must be taken out
// before the response is stored.
void BasicProtocol::setSaslNext(const QByteArray &data)
{
    saslBytes = data;
}

QByteArray BasicProtocol::saslData() const
{
    return saslBytes;
}

QString BasicProtocol::saslMechanism() const
{
    return saslMech;
}

void BasicProtocol::setSaslDone()
{
    saslDone = true;
}

void BasicProtocol::setOfferedMechanisms(const QStringList &mechanisms)
{
    offeredMechanisms = mechanisms;
}

bool BasicProtocol::isReady() const
{
    return ready;
}

void BasicProtocol::setReady(bool b)
{
    ready = b;
}

int BasicProtocol::streamConditionFromName(const QString &name)
{
    return lookupName(streamConditions, name);
}

QString BasicProtocol::streamConditionName(int condition)
{
    return lookupNumber(streamConditions, condition);
}

int BasicProtocol::saslConditionFromName(const QString &name)
{
    return lookupName(saslConditions, name);
}

QString BasicProtocol::saslConditionName(int condition)
{
    return lookupNumber(saslConditions, condition);
}

QDomElement BasicProtocol::streamRoot()
{
    QDomElement e = document.createElementNS(NS_ETHERX, QStringLiteral("stream:stream"));
    const QString defns = streamNamespace();
    if (!defns.isEmpty())
        e.setAttribute(QStringLiteral("xmlns"), defns);
    const QStringList prefixes = extraPrefixes();
    // The list is flat, prefix then namespace; the bound skips a last prefix that has no
    // namespace, so three entries yield one declaration.
    for (int n = 0; n + 1 < prefixes.size(); n += 2)
        e.setAttribute(QStringLiteral("xmlns:") + prefixes[n], prefixes[n + 1]);
    // The side that opened the stream names its target, the accepting side names itself; an empty
    // address leaves the attribute out.
    if (!incoming && !to.isEmpty())
        e.setAttribute(QStringLiteral("to"), to);
    if (incoming && !from.isEmpty())
        e.setAttribute(QStringLiteral("from"), from);
    if (!id.isEmpty())
        e.setAttribute(QStringLiteral("id"), id);
    if (!lang.isEmpty())
        e.setAttributeNS(NS_XML, QStringLiteral("xml:lang"), lang);
    if (versionMajor > 0 || versionMinor > 0)
        e.setAttribute(
            QStringLiteral("version"), QStringLiteral("%1.%2").arg(versionMajor).arg(versionMinor));
    return e;
}

// Takes over the peer's header fields. Failures are only scheduled here, through failPending, and
// the next step acts on them.
void BasicProtocol::onStreamHeader(const Parser::Event &e)
{
    if (incoming && encodingName() != QLatin1String("UTF-8")) {
        scheduleStreamError(UnsupportedEncoding);
        return;
    }
    if (!e.isNull() && e.namespaceUri() == NS_ETHERX && e.localName() == QLatin1String("stream")) {
        const QXmlAttributes atts = e.attributes();
        const QString version = atts.value(QStringLiteral("version"));
        int major = 0;
        int minor = 0;
        // "1.0" splits at the dot into 1 and 0, a bare "1" also gives 1 and 0, and a missing
        // attribute leaves 0 and 0, which marks a peer from before XMPP 1.0.
        if (!version.isEmpty()) {
            const int dot = version.indexOf(QLatin1Char('.'));
            if (dot != -1) {
                major = version.left(dot).toInt();
                minor = version.mid(dot + 1).toInt();
            } else {
                major = version.toInt();
            }
        }
        versionMajor = major;
        versionMinor = minor;
        const QString xmlLang = atts.value(NS_XML, QStringLiteral("lang"));
        if (!incoming) {
            from = atts.value(QStringLiteral("from"));
            lang = xmlLang;
            id = atts.value(QStringLiteral("id"));
        } else {
            to = atts.value(QStringLiteral("to"));
            // An accepting stream keeps the language it already has when the peer names none,
            // while the opening side above takes the peer's value even if it is empty.
            if (!xmlLang.isEmpty())
                lang = xmlLang;
        }
        onPeerHeader(e);
    } else if (!incoming) {
        errorKind = ErrorProtocol;
        failPending = true;
    } else {
        scheduleStreamError(BadFormat);
    }
}

// An accepting stream tells the peer why before closing; the opening side reports the failure at
// once and writes nothing.
bool BasicProtocol::onParseError()
{
    if (incoming)
        return writeStreamErrorAndClose(XmlNotWellFormed);
    eventKind = EventError;
    errorKind = ErrorParse;
    return true;
}

bool BasicProtocol::onCloseWritten()
{
    // A close that followed a stream error of ours ends as an error, so the driver reports the
    // condition kept in streamErrorCondition instead of a normal end.
    if (errorWritten) {
        eventKind = EventError;
        errorKind = ErrorStream;
    } else {
        eventKind = EventClosed;
    }
    return true;
}

bool BasicProtocol::step(const QDomElement &e)
{
    // Tested before anything else, so no queued item or received element is handled after a
    // failure. On the opening side errorKind was already set when the failure was recorded.
    if (failPending) {
        if (incoming)
            return writeStreamErrorAndClose(
                streamErrorCondition, streamErrorText, streamErrorAppSpec);
        eventKind = EventError;
        return true;
    }
    // Cleared first so that one request starts one close. The test precedes the send queue, so a
    // close overtakes items still waiting there.
    if (closeRequested) {
        closeRequested = false;
        return close();
    }
    if (!e.isNull() && e.namespaceURI() == NS_ETHERX && e.localName() == QLatin1String("error")) {
        readStreamError(e);
        eventKind = EventError;
        errorKind = ErrorStream;
        return true;
    }
    if (ready) {
        // One confirmation per step: if a single write completes three stanzas, three steps each
        // report EventStanzaSent before the queue is looked at again.
        if (stanzasWritten > 0) {
            --stanzasWritten;
            eventKind = EventStanzaSent;
            return true;
        }
        if (!sendQueue.isEmpty()) {
            const SendItem i = sendQueue.takeFirst();
            if (!i.stanza.isNull()) {
                // Counted before the bytes leave, so that itemDelivered finds the stanza pending
                // when the confirmation arrives.
                ++stanzasPending;
                if (i.text.isEmpty())
                    writeXml(i.stanza, 1, true, false);
                else
                    writeRenderedXml(i.stanza, i.text, 1, true);
                eventKind = EventSend;
            } else if (!i.text.isEmpty()) {
                writeText(i.text, 2, true);
                eventKind = EventSend;
            } else if (i.keepAlive) {
                writeText(QStringLiteral("\n"), 3, false);
                eventKind = EventSend;
            }
            return true;
        }
        // The driver resumes the loop on written bytes only if this flag is set; without it the
        // confirmation would wait until something else ran a step.
        if (stanzasPending > 0)
            notifyFlags |= NotifySend;
    }
    return protocolStep(e);
}

void BasicProtocol::itemDelivered(int id, int)
{
    // Only stanzas are written under id 1. Direct text (2), keep-alives (3) and stream errors
    // (100) pass without touching the counters.
    if (id == 1) {
        --stanzasPending;
        ++stanzasWritten;
    }
}

QString BasicProtocol::streamNamespace()
{
    return QString();
}

QStringList BasicProtocol::extraPrefixes()
{
    return QStringList();
}

void BasicProtocol::onPeerHeader(const Parser::Event &) { }

void BasicProtocol::scheduleStreamError(
    int condition, const QString &text, const QDomElement &appSpec)
{
    errorKind = ErrorStream;
    streamErrorCondition = condition;
    streamErrorText = text;
    streamErrorAppSpec = appSpec;
    failPending = true;
}

void BasicProtocol::readStreamError(const QDomElement &e)
{
    const QDomElement t = firstChildElement(e);
    // With no condition element in front, the whole text of the error is kept as its description,
    // and -1 makes the client stream report a generic stream error.
    if (t.isNull() || t.namespaceURI() != NS_STREAMS) {
        streamErrorCondition = -1;
        streamErrorText = e.text();
        return;
    }
    streamErrorCondition = streamConditionFromName(t.localName());
    if (streamErrorCondition == -1)
        return;
    if (streamErrorCondition == SeeOtherHost)
        redirectHost = t.text();
    // The search covers all descendants and yields a null element when there is no text, which
    // becomes a null string below.
    const QDomElement text
        = e.elementsByTagNameNS(NS_STREAMS, QStringLiteral("text")).item(0).toElement();
    QDomElement appSpec;
    // The first child outside the stream-error namespace is the application's own detail; later
    // ones are ignored.
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (c.namespaceURI() != NS_STREAMS) {
            appSpec = c;
            break;
        }
    }
    streamErrorText = text.isNull() ? QString() : text.text();
    streamErrorAppSpec = appSpec;
}

void BasicProtocol::writeStreamError(int condition, const QString &text, const QDomElement &appSpec)
{
    QDomElement err = document.createElementNS(NS_ETHERX, QStringLiteral("stream:error"));
    QDomElement c = document.createElementNS(NS_STREAMS, streamConditionName(condition));
    // The host becomes the content of the condition element, the same place from which
    // readStreamError takes it on the other side.
    if (!redirectHost.isEmpty())
        c.appendChild(document.createTextNode(redirectHost));
    err.appendChild(c);
    if (!text.isEmpty()) {
        QDomElement t = document.createElementNS(NS_STREAMS, QStringLiteral("text"));
        t.setAttributeNS(NS_XML, QStringLiteral("xml:lang"), QStringLiteral("en"));
        t.appendChild(document.createTextNode(text));
        err.appendChild(t);
    }
    if (!appSpec.isNull())
        err.appendChild(appSpec);
    writeXml(err, 100, false, false);
}

bool BasicProtocol::writeStreamErrorAndClose(
    int condition, const QString &text, const QDomElement &appSpec)
{
    // Must be set before close, because onCloseWritten uses it to choose between an error and a
    // normal end.
    errorWritten = true;
    streamErrorCondition = condition;
    streamErrorText = text;
    streamErrorAppSpec = appSpec;
    writeStreamError(condition, text, appSpec);
    return close();
}

QDomElement BasicProtocol::firstChildElement(const QDomElement &e)
{
    return e.firstChildElement();
}

// The host is stored apart because scheduleStreamError does not carry it; writeStreamError picks
// it up when the failure is written.
void BasicProtocol::scheduleRedirect(int condition, const QString &host)
{
    redirectHost = host;
    scheduleStreamError(condition);
}

} // namespace XMPP
