// The protocol does no I/O: it keeps what it wants sent in outBuffer until the
// driver takes it, and learns from the transport's byte counts (trackItems)
// when a given piece (our end tag, a stanza) has really left. Every piece of
// XML sent or received in a step is recorded as a TransferItem for the trace
// (the driver blanks secrets as it reports them); a received element is not
// copied for that (a stanza may be megabytes): the item holds the element and
// its document, which a stream restart in the same step would otherwise free
// with the parser's.

#include "xmlprotocol.h"

#include <QTextStream>

#include "xmppns.h"

namespace XMPP {

namespace {

const QString NS_XML = QString::fromLatin1(NS::Xml);

// The copy pruneNamespaces() makes of e, given the namespace of e's nearest
// ancestor that has one (null when none has).
QDomElement pruneCopy(const QDomElement &e, const QString &inherited, QDomDocument &doc)
{
    const bool sameAsParent = !inherited.isNull() && inherited == e.namespaceURI();
    const QString name
        = e.prefix().isEmpty() ? e.tagName() : e.prefix() + QLatin1Char(':') + e.localName();
    QDomElement i
        = sameAsParent ? doc.createElement(name) : doc.createElementNS(e.namespaceURI(), name);

    const QDomNamedNodeMap atts = e.attributes();
    for (int n = 0; n < atts.count(); ++n) {
        QDomAttr a = atts.item(n).cloneNode().toAttr();
        if (a.namespaceURI() == NS_XML)
            i.setAttribute(QStringLiteral("xml:") + a.localName(), a.value());
        else
            i.setAttributeNode(a); // by name: setAttributeNodeNS searches them all
    }
    const QString inner = e.namespaceURI().isNull() ? inherited : e.namespaceURI();
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling()) {
        if (c.isElement())
            i.appendChild(pruneCopy(c.toElement(), inner, doc));
        else
            i.appendChild(c.cloneNode(true));
    }
    return i;
}

// The characters QDomNode::save escapes (with a stray '>' escaped as well)
// all sort at or below '>'.
const char *escapeOf(ushort c, bool attribute)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\r':
        return "&#xd;";
    case '"':
        return attribute ? "&quot;" : nullptr;
    case '\t':
        return attribute ? "&#x9;" : nullptr;
    case '\n':
        return attribute ? "&#xa;" : nullptr;
    default:
        return nullptr;
    }
}

void appendEscaped(QString &out, const QString &s, bool attribute)
{
    const QChar *p = s.constData();
    const int n = s.size();
    int run = 0;
    for (int i = 0; i < n; ++i) {
        const ushort c = p[i].unicode();
        if (c > '>')
            continue;
        const char *rep = escapeOf(c, attribute);
        if (!rep)
            continue;
        out.append(p + run, i - run);
        out.append(QLatin1String(rep));
        run = i + 1;
    }
    out.append(p + run, n - run);
}

bool hasEscapes(const QString &s)
{
    for (const QChar c : s) {
        if (c.unicode() <= '>' && escapeOf(c.unicode(), true))
            return true;
    }
    return false;
}

// Appends e exactly as QDomNode::save(ts, 0) writes the copy pruneCopy()
// makes of it, stray '>' escaped, without building that copy: one pass, no
// text stream. False for what only QDom itself gets right (prefixes,
// namespaced attributes, comments, CDATA, ...): the caller then renders the
// whole element the slow way. top: e is the rendered element itself, whose
// copy has no siblings.
bool writeDirect(QString &out, const QDomElement &e, const QString &inherited, bool top)
{
    const QString name = e.tagName();
    if (!e.prefix().isEmpty() || name.contains(QLatin1Char(':')))
        return false;
    const QString ns = e.namespaceURI();
    out += QLatin1Char('<');
    out += name;
    if (!ns.isNull() && (inherited.isNull() || inherited != ns)) {
        if (hasEscapes(ns))
            return false;
        out += QLatin1String(" xmlns=\"");
        out += ns;
        out += QLatin1Char('"');
    }
    const QDomNamedNodeMap atts = e.attributes();
    const int count = atts.count();
    for (int n = 0; n < count; ++n) {
        const QDomAttr a = atts.item(n).toAttr();
        const QString uri = a.namespaceURI();
        out += QLatin1Char(' ');
        if (uri.isNull()) {
            out += a.name();
        } else if (uri == NS_XML) {
            out += QLatin1String("xml:");
            out += a.localName();
        } else {
            return false;
        }
        out += QLatin1String("=\"");
        appendEscaped(out, a.value(), true);
        out += QLatin1Char('"');
    }
    QDomNode c = e.firstChild();
    if (c.isNull()) {
        out += QLatin1String("/>");
    } else {
        out += QLatin1Char('>');
        if (c.nodeType() != QDomNode::TextNode)
            out += QLatin1Char('\n');
        const QString &inner = ns.isNull() ? inherited : ns;
        for (; !c.isNull(); c = c.nextSibling()) {
            switch (c.nodeType()) {
            case QDomNode::TextNode:
                appendEscaped(out, c.nodeValue(), false);
                break;
            case QDomNode::ElementNode:
                if (!writeDirect(out, c.toElement(), inner, false))
                    return false;
                break;
            default:
                return false;
            }
        }
        out += QLatin1String("</");
        out += name;
        out += QLatin1Char('>');
    }
    if (top || e.nextSibling().nodeType() != QDomNode::TextNode)
        out += QLatin1Char('\n');
    return true;
}

QString saveNode(const QDomNode &n)
{
    QString out;
    QTextStream ts(&out);
    n.save(ts, 0);
    ts.flush();
    return out;
}

} // namespace

XmlProtocol::TransferItem::TransferItem(const QString &text, bool sent, bool external)
    : isSent(sent)
    , isText(true)
    , isExternal(external)
    , text(text)
{
}

XmlProtocol::TransferItem::TransferItem(const QDomElement &element, bool sent, bool external)
    : isSent(sent)
    , isText(false)
    , isExternal(external)
    , element(element)
{
}

// No parent: the machine is a member of its stream, and the application
// object would delete it a second time at exit when a stream outlives the loop
// (an account still logged in at quit).
XmlProtocol::XmlProtocol()
    : QObject(nullptr)
{
    // Only the stream's own tags are traced from their text; elements are
    // traced from their tree.
    parser.setElementSourceText(false);
}

XmlProtocol::~XmlProtocol() = default;

void XmlProtocol::reset()
{
    incoming = false;
    peerClosed = false;
    closeSent = false;
    rootCopy = QDomElement();
    renderDocument = QDomDocument();
    openTagText = QString();
    closeTagText = QString();
    parser.reset();
    outBuffer.clear();
    trackItems.clear();
    transferItems.clear();
}

void XmlProtocol::addIncoming(const QByteArray &bytes)
{
    parser.feed(bytes);
}

QByteArray XmlProtocol::takeOutgoing()
{
    QByteArray out = outBuffer;
    outBuffer.clear();
    return out;
}

void XmlProtocol::confirmWritten(int bytes)
{
    while (!trackItems.isEmpty()) {
        TrackItem &t = trackItems.first();
        if (bytes < t.size) {
            t.size -= bytes;
            break;
        }
        const TrackItem done = t;
        bytes -= done.size;
        trackItems.removeFirst();
        if (done.kind == TrackClose)
            closeSent = true;
        else if (done.kind == TrackCustom)
            itemDelivered(done.id, done.size);
    }
}

bool XmlProtocol::advance()
{
    notifyFlags = 0;
    transferItems.clear();

    // A step that drops the element it read waits for more data; the parser may
    // already hold the next element, which would otherwise sit there until the
    // peer happens to send something else. So go on reading at once.
    for (int guard = 0;; ++guard) {
        const bool r = advanceOnce();
        if (r || needKind != NeedWait || !lastReadWasElement || guard > 1000000)
            return r;
        notifyFlags = 0;
    }
}

bool XmlProtocol::advanceOnce()
{
    lastReadWasElement = false;
    Parser::Event pe;
    if (streamState != StateClosing && (streamState == StateAwaitHeader || readsParserNow())) {
        pe = parser.nextEvent();
        if (pe.isNull()) {
            if (streamState == StateAwaitHeader || waitsForElement()) {
                notifyFlags |= NotifyReceive;
                needKind = NeedWait;
                return false;
            }
        } else {
            switch (pe.kind()) {
            case Parser::Event::StreamOpen:
                transferItems += TransferItem(pe.sourceText(), false);
                break;
            case Parser::Event::StreamClose:
                transferItems += TransferItem(pe.sourceText(), false);
                if (incoming) {
                    writeFooter();
                    eventKind = EventSend;
                    peerClosed = true;
                    streamState = StateClosing;
                } else {
                    eventKind = EventPeerClosed;
                }
                return true;
            case Parser::Event::TopElement: {
                lastReadWasElement = true;
                QDomElement e = pe.element();
                transferItems += TransferItem(e, false);
                transferItems.last().owner = pe.document();
                break;
            }
            case Parser::Event::ParseError:
                if (incoming) {
                    if (streamState == StateAwaitHeader) {
                        writeHeader();
                        streamState = StateOpen;
                    }
                    return onParseError();
                }
                eventKind = EventError;
                errorKind = ErrorParse;
                return true;
            }
        }
    }
    return runStep(pe);
}

bool XmlProtocol::runStep(const Parser::Event &e)
{
    switch (streamState) {
    case StateWriteHeader:
        writeHeader();
        eventKind = EventSend;
        streamState = incoming ? StateOpen : StateAwaitHeader;
        return true;
    case StateAwaitHeader:
        streamState = incoming ? StateWriteHeader : StateOpen;
        onStreamHeader(e);
        eventKind = EventStreamOpened;
        return true;
    case StateOpen:
        if (!e.isNull() && e.kind() == Parser::Event::TopElement)
            return step(e.element());
        return step(QDomElement());
    case StateClosing:
    default:
        if (!closeSent) {
            needKind = NeedWait;
            notifyFlags = NotifySend;
            return false;
        }
        if (peerClosed) {
            eventKind = EventPeerClosed;
            return true;
        }
        return onCloseWritten();
    }
}

QString XmlProtocol::encodingName() const
{
    return parser.encodingName();
}

bool XmlProtocol::waitsForElement()
{
    return false;
}

void XmlProtocol::itemDelivered(int, int) { }

void XmlProtocol::startOutgoing()
{
    incoming = false;
    streamState = StateWriteHeader;
}

void XmlProtocol::startIncoming()
{
    incoming = true;
    streamState = StateAwaitHeader;
}

bool XmlProtocol::close()
{
    writeFooter();
    eventKind = EventSend;
    streamState = StateClosing;
    return true;
}

QByteArray XmlProtocol::restartStream()
{
    streamState = incoming ? StateAwaitHeader : StateWriteHeader;
    const QByteArray spare = parser.unprocessedBytes();
    parser.reset();
    return spare;
}

int XmlProtocol::writeText(const QString &text, int id, bool external)
{
    transferItems += TransferItem(text, true, external);
    return queueText(text, TrackCustom, id);
}

int XmlProtocol::writeXml(
    const QDomElement &e, int id, bool external, bool clip, const QDomElement &traceElement)
{
    if (e.isNull())
        return 0;
    transferItems += TransferItem(traceElement.isNull() ? e : traceElement, true, external);
    return queueText(renderElement(e, clip), TrackCustom, id);
}

// text is renderElement(e) made earlier (by Stream::xmlToString, which renders
// as this machine does).
int XmlProtocol::writeRenderedXml(const QDomElement &e, const QString &text, int id, bool external)
{
    transferItems += TransferItem(e, true, external);
    return queueText(text, TrackCustom, id);
}

void XmlProtocol::markIncomingExternal()
{
    for (TransferItem &i : transferItems) {
        if (!i.isSent && !i.isText)
            i.isExternal = true;
    }
}

int XmlProtocol::queueText(const QString &text, int kind, int id)
{
    return queueBytes(text.toUtf8(), kind, id);
}

int XmlProtocol::queueBytes(const QByteArray &bytes, int kind, int id)
{
    trackItems += TrackItem { kind, id, int(bytes.size()) };
    outBuffer += bytes;
    return bytes.size();
}

void XmlProtocol::writeHeader()
{
    if (rootCopy.isNull())
        rootCopy = renderDocument.importNode(streamRoot(), true).toElement();
    QDomElement e = rootCopy.cloneNode(false).toElement();
    e.appendChild(renderDocument.createElement(QStringLiteral("dummy")));
    const QString s = saveNode(e);

    const int n = s.indexOf(QLatin1Char('<'));
    const int n2 = s.indexOf(QLatin1Char('>'), n);
    openTagText = s.mid(n, n2 - n + 1);
    const int n3 = s.lastIndexOf(QLatin1Char('<'));
    const int n4 = s.lastIndexOf(QLatin1Char('>'));
    closeTagText = s.mid(n3, n4 - n3 + 1);

    const QString decl = QStringLiteral("<?xml version=\"1.0\"?>");
    transferItems += TransferItem(decl, true);
    transferItems += TransferItem(openTagText, true);
    queueText(
        decl + QLatin1Char('\n') + escapeStrayGt(openTagText) + QLatin1Char('\n'), TrackRaw, -1);
}

void XmlProtocol::writeFooter()
{
    transferItems += TransferItem(closeTagText, true);
    queueText(closeTagText, TrackClose, -1);
}

QString XmlProtocol::escapeStrayGt(const QString &s)
{
    QString out;
    out.reserve(s.size());
    bool inTag = false;
    bool inQuote = false;
    QChar quote;
    for (const QChar c : s) {
        if (c == QLatin1Char('<')) {
            inTag = true;
            out += c;
        } else if (c == QLatin1Char('>')) {
            if (inQuote || !inTag) {
                out += QLatin1String("&gt;");
            } else {
                inTag = false;
                out += c;
            }
        } else if (inTag && (c == QLatin1Char('"') || c == QLatin1Char('\''))) {
            if (!inQuote) {
                inQuote = true;
                quote = c;
            } else if (c == quote) {
                inQuote = false;
            }
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

QString XmlProtocol::renderElement(const QDomElement &e, bool clip)
{
    if (rootCopy.isNull())
        rootCopy = renderDocument.importNode(streamRoot(), true).toElement();

    const QString pre = e.prefix().isNull() ? QLatin1String("") : e.prefix();
    const QString rootPre = rootCopy.prefix().isNull() ? QLatin1String("") : rootCopy.prefix();
    QString ns = rootCopy.namespaceURI();
    if (pre != rootPre) {
        // Only namespace declarations count: DOM attribute order is random, so
        // "to" or "version" must never be taken for the default namespace.
        const QString decl
            = pre.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + pre;
        if (rootCopy.hasAttribute(decl))
            ns = rootCopy.attribute(decl);
    }
    QString qn;
    if (!rootPre.isEmpty())
        qn = rootPre + QLatin1Char(':');
    qn += rootCopy.localName();

    QString direct;
    direct.reserve(256);
    if (writeDirect(direct, e, ns, true)) {
        if (clip)
            direct.chop(1);
        return direct;
    }

    // The pruned copy goes straight under the wrapper: no clone of e first.
    QDomDocument doc = e.ownerDocument();
    QDomElement wrapper = doc.createElementNS(ns, qn);
    wrapper.appendChild(pruneCopy(e, ns, doc));

    QString out = saveNode(wrapper.firstChild());
    if (clip) {
        const int n = out.lastIndexOf(QLatin1Char('>'));
        out.truncate(n + 1);
    }
    return escapeStrayGt(out);
}

QDomElement XmlProtocol::pruneNamespaces(const QDomElement &e)
{
    QString inherited;
    for (QDomNode p = e.parentNode(); !p.isNull(); p = p.parentNode()) {
        if (!p.isElement())
            break;
        if (!p.namespaceURI().isNull()) {
            inherited = p.namespaceURI();
            break;
        }
    }
    QDomDocument doc = e.ownerDocument();
    return pruneCopy(e, inherited, doc);
}

bool XmlProtocol::inputOverLimit() const
{
    return parser.bufferedBytes() > parser.maxElementBytes();
}

} // namespace XMPP
