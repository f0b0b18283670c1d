// The XMPP stream is one XML document that stays open for the whole
// connection. QXmlSimpleReader runs in incremental mode over StreamInput, which
// hands it one character at a time and pauses it after every event, so no byte
// beyond the current event is decoded: unprocessedBytes() is exact, and the
// bytes after <proceed/> can go to TLS unchanged.
//
// Everything here parses outside input, so nesting depth, the size of one
// top-level element, the length of the header, the attributes of one element
// and the nodes of one top-level element are bounded, and a DTD is refused
// outright. Attributes are counted as the characters go to the reader: it
// collects a whole start tag before it reports one, so a tag with a million
// attributes would otherwise cost hundreds of megabytes before any check.

#include "parser.h"

// QXmlSimpleReader is deprecated in Qt 5.15 but is the incremental SAX reader
// this parser is built on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <algorithm>

#include <QPair>
#include <QQueue>
#include <QSet>
#include <QTextCodec>
#include <QTextDecoder>
#include <QXmlDefaultHandler>
#include <QXmlInputSource>
#include <QXmlSimpleReader>

// ---------------------------------------------------------------------------
// StreamInput

namespace {

// What the plain run of StreamInput::next() asks of a byte: whether it is
// ASCII that XML allows, and whether scan() would do more than note it in
// text ('<') and in a start tag (quotes, '=', '>').
enum ByteKind { PlainByte = 1, NoMarkup = 2, NoTagMark = 4 };

struct ByteKinds
{
    uchar kind[256] = {};
    constexpr ByteKinds()
    {
        for (int b = 0; b < 0x80; ++b) {
            if (b >= 0x20 || b == 0x9 || b == 0xA || b == 0xD)
                kind[b] = PlainByte | NoMarkup | NoTagMark;
        }
        kind[int('<')] &= ~NoMarkup;
        for (const char c : { '"', '\'', '=', '>' })
            kind[int(c)] &= ~NoTagMark;
    }
};
constexpr ByteKinds byteKinds;

} // namespace

class StreamInput : public QXmlInputSource
{
public:
    StreamInput() { reset(); }
    ~StreamInput() override { delete decoder; }

    void reset() override
    {
        delete decoder;
        decoder = nullptr;
        rawBuffer.clear();
        pendingText.clear();
        pendingPos = 0;
        readPos = 0;
        paused = false;
        sniffing = true;
        checkLeading = true;
        lastChar = QChar();
        encodingName.clear();
        consumedText.clear();
        consumedLen = 0;
        consumedBytes = 0;
        dropText = false;
        sniffLt = -1;
        sniffFrom = 0;
        overflow = false;
        decoderPartial = false;
        utf8 = false;
        scanState = ScanText;
        scanAttributes = 0;
        scanPrev1 = scanPrev2 = 0;
        runEnd = 0;
    }

    void appendData(const QByteArray &a)
    {
        rawBuffer.append(a);
        if (!overflow)
            processBuf();
        arm();
    }

    QChar next() override
    {
        if (paused)
            return QChar(EndOfData);
        // The reader asks for every character through this call. Up to runEnd
        // (see arm()) a plain ASCII byte is the next character with nothing
        // else to check; anything else takes the general way.
        if (readPos < runEnd) {
            const uchar b = runBytes[readPos];
            const uchar kind = byteKinds.kind[b];
            if (kind & PlainByte) {
                ++readPos;
                ++consumedBytes;
                runConsumed[consumedLen++] = QChar(ushort(b));
                // Text, quoted values and plain name characters of a tag are
                // most of the input: scan() would only note the character.
                if ((scanState == ScanText && (kind & NoMarkup))
                    || (scanState == ScanStartTag && (kind & NoTagMark))
                    || (scanState == ScanQuote && b != scanQuote)) {
                    scanPrev2 = scanPrev1;
                    scanPrev1 = b;
                } else {
                    scan(b);
                    if (overflow)
                        runEnd = 0;
                }
                lastChar = QChar(ushort(b));
                return lastChar;
            }
        }
        QChar c;
        if (!takeAscii(&c))
            c = readNext(false);
        arm();
        return c;
    }

    // Where the plain run of next() ends: nothing decoded may wait, no byte
    // beyond the buffer, the byte cap or the point of compaction, and none
    // at all while sniffing, dead or decoding anything but UTF-8. Called
    // whenever one of those may have changed.
    void arm()
    {
        runEnd = 0;
        if (sniffing || overflow || !utf8 || decoderPartial || pendingPos < pendingText.size()
            || consumedBytes >= maxBytes)
            return;
        // Written in place: the run also ends where consumedText has no more
        // room, and whatever changes either buffer ends it (runEnd 0) until
        // this runs again.
        runConsumed = consumedText.data();
        runBytes = reinterpret_cast<const uchar *>(rawBuffer.constData());
        const qint64 end = std::min<qint64>({ qint64(rawBuffer.size()),
            readPos + (maxBytes - consumedBytes), readPos + (consumedText.size() - consumedLen),
            // the byte that reaches the compaction point goes the general way
            std::max<qint64>(1024, (qint64(rawBuffer.size()) + 1) / 2) - 1 });
        runEnd = int(std::max<qint64>(end, 0));
    }

    QChar readNext(bool peek)
    {
        // A peek leaves a character waiting: no plain run until next() arms it.
        runEnd = 0;
        QChar c;
        if (sniffing || overflow) {
            c = QChar(EndOfData);
        } else {
            if (pendingPos >= pendingText.size()) {
                // resize, not clear: keeps the buffer, one character at a time
                pendingText.resize(0);
                pendingPos = 0;
                if (!tryExtractPart(&pendingText))
                    c = QChar(EndOfData);
            }
            if (c != QChar(EndOfData)) {
                c = pendingText.at(pendingPos);
                if (!peek) {
                    ++pendingPos;
                    scan(c.unicode());
                }
            }
        }
        if (c != QChar(EndOfData))
            lastChar = c;
        return c;
    }

    QByteArray unprocessed() const { return rawBuffer.mid(readPos); }
    qint64 bufferedBytes() const { return rawBuffer.size() - readPos; }

    void clearConsumed()
    {
        runEnd = 0;
        // A buffer grown for a large element is not kept for the small ones.
        if (consumedText.size() > 65536)
            consumedText = QString();
        consumedLen = 0;
        consumedBytes = 0;
    }

    qint64 maxBytes = XMPP::Parser::MaxElementBytes;
    bool paused;
    QChar lastChar;
    QString encodingName;
    // The text read since the last event: consumedText holds consumedLen
    // characters of it (the rest is room), so one character costs a store.
    // A large text is handed over itself, not copied: a megabyte stanza is
    // not held twice.
    QString takeConsumed()
    {
        QString out;
        if (consumedText.size() > 65536) {
            consumedText.resize(consumedLen);
            consumedText.squeeze();
            out.swap(consumedText);
        } else {
            out = consumedText.left(consumedLen);
        }
        clearConsumed();
        return out;
    }
    QString consumedText;
    int consumedLen = 0;
    // Set while an element whose text is not kept is read.
    bool dropText = false;
    bool overflow; // past the byte cap, or a character XML forbids: the input is dead

private:
    // Follows the markup the reader is given far enough to count the
    // attributes of each start tag ("=" outside quoted values); comments,
    // CDATA sections and processing instructions may hold anything.
    enum ScanState {
        ScanText,
        ScanLt,
        ScanStartTag,
        ScanQuote,
        ScanEndTag,
        ScanBang,
        ScanComment,
        ScanCData,
        ScanPi,
        ScanDecl
    };

    void scan(ushort c)
    {
        switch (scanState) {
        case ScanText:
            if (c == '<')
                scanState = ScanLt;
            break;
        case ScanLt:
            if (c == '/') {
                scanState = ScanEndTag;
            } else if (c == '!') {
                scanState = ScanBang;
            } else if (c == '?') {
                scanState = ScanPi;
            } else {
                scanState = ScanStartTag;
                scanAttributes = 0;
            }
            break;
        case ScanStartTag:
            if (c == '"' || c == '\'') {
                scanQuote = c;
                scanState = ScanQuote;
            } else if (c == '=') {
                if (++scanAttributes > XMPP::Parser::MaxAttributes)
                    overflow = true;
            } else if (c == '>') {
                scanState = ScanText;
            }
            break;
        case ScanQuote:
            if (c == scanQuote)
                scanState = ScanStartTag;
            break;
        case ScanEndTag:
        case ScanDecl:
            if (c == '>')
                scanState = ScanText;
            break;
        case ScanBang:
            scanState = c == '-' ? ScanComment : c == '[' ? ScanCData : ScanDecl;
            break;
        case ScanComment:
            if (c == '>' && scanPrev1 == '-' && scanPrev2 == '-')
                scanState = ScanText;
            break;
        case ScanCData:
            if (c == '>' && scanPrev1 == ']' && scanPrev2 == ']')
                scanState = ScanText;
            break;
        case ScanPi:
            if (c == '>' && scanPrev1 == '?')
                scanState = ScanText;
            break;
        }
        scanPrev2 = scanPrev1;
        scanPrev1 = c;
    }

    void setCodec(QTextCodec *codec, bool fresh)
    {
        encodingName = QString::fromLatin1(codec->name());
        delete decoder;
        utf8 = codec->mibEnum() == 106;
        // Once sniffing is over a UTF-8 byte-order mark is skipped by hand, so the
        // decoder never has to guess about a header (and ASCII can bypass it).
        decoder = codec->makeDecoder(
            fresh && utf8 ? QTextCodec::IgnoreHeader : QTextCodec::DefaultConversion);
        decoderPartial = false;
    }

    void processBuf()
    {
        if (!decoder) {
            if (readPos == rawBuffer.size())
                return;
            const uchar c = uchar(rawBuffer.at(readPos));
            if ((c == 0xFE || c == 0xFF) && rawBuffer.size() - readPos < 2)
                return;
            bool utf16 = false;
            if (c == 0xFE || c == 0xFF) {
                const uchar c2 = uchar(rawBuffer.at(readPos + 1));
                utf16 = (c == 0xFE && c2 == 0xFF) || (c == 0xFF && c2 == 0xFE);
            }
            setCodec(QTextCodec::codecForMib(utf16 ? 1000 : 106), false);
            if (utf16) {
                pendingText += decoder->toUnicode(rawBuffer.constData() + readPos, 2);
                readPos += 2;
            }
        }

        while (sniffing) {
            // resume the searches where they stopped: a long header stays linear
            if (sniffLt == -1) {
                sniffLt = pendingText.indexOf(QLatin1Char('<'), sniffFrom);
                sniffFrom = sniffLt == -1 ? pendingText.size() : sniffLt;
            }
            const int n = sniffLt;
            if (n != -1) {
                const int n2 = pendingText.indexOf(QLatin1Char('>'), sniffFrom);
                sniffFrom = n2 == -1 ? pendingText.size() : n2;
                if (n2 != -1) {
                    const QString h = processXmlHeader(pendingText.mid(n, n2 - n + 1));
                    QTextCodec *codec = nullptr;
                    if (!h.isEmpty())
                        codec = QTextCodec::codecForName(h.toLatin1());
                    endSniffing(codec);
                    return;
                }
            }
            QString s;
            if (!tryExtractPart(&s))
                return;
            // no compaction while sniffing, so readPos counts the header so far
            if (readPos > maxBytes) {
                overflow = true;
                return;
            }
            if (checkLeading && checkForBadChars(s)) {
                endSniffing(nullptr);
                return;
            }
            pendingText += s;
        }
    }

    void endSniffing(QTextCodec *codec)
    {
        // Always a fresh decoder: the sniffing one has already eaten a byte-order
        // mark (and, for UTF-16, learnt its byte order) and may hold a partial
        // character; the reader must get the document from its first byte.
        if (!codec)
            codec = QTextCodec::codecForName(encodingName.toLatin1());
        sniffing = false;
        pendingText.clear();
        pendingPos = 0;
        readPos = 0;
        clearConsumed();
        setCodec(codec, true);
        const QByteArray bom = rawBuffer.left(2);
        if (utf8 && rawBuffer.startsWith("\xEF\xBB\xBF")) {
            readPos = 3;
        } else if (!utf8 && (bom == "\xFE\xFF" || bom == "\xFF\xFE")) {
            // the decoder learns the byte order from the mark only when it gets
            // both bytes in one call
            pendingText = decoder->toUnicode(bom.constData(), 2);
            readPos = 2;
        }
    }

    static QString processXmlHeader(const QString &h)
    {
        if (!h.startsWith(QLatin1String("<?xml")))
            return QString();
        const int endPos = h.indexOf(QLatin1Char('>'));
        const int startPos = h.indexOf(QLatin1String("encoding"));
        if (startPos == -1 || startPos >= endPos)
            return QString();
        int n = startPos;
        while (true) {
            if (n >= endPos)
                return QString();
            if (h[n] == QLatin1Char('"') || h[n] == QLatin1Char('\''))
                break;
            ++n;
        }
        ++n;
        QString encoding;
        while (true) {
            if (n >= endPos)
                return QString();
            if (h[n] == QLatin1Char('"') || h[n] == QLatin1Char('\''))
                break;
            encoding += h[n];
            ++n;
        }
        return encoding;
    }

    bool checkForBadChars(const QString &s)
    {
        int len = s.indexOf(QLatin1Char('<'));
        if (len == -1)
            len = s.length();
        else
            checkLeading = false;
        for (int n = 0; n < len; ++n) {
            if (!s.at(n).isSpace())
                return true;
        }
        return false;
    }

    // Characters XML forbids end the input like an overflow. U+FFFE and U+FFFF
    // must never reach the reader: it takes them for its own end-of-data and
    // end-of-document marks, which made the result depend on how reads split.
    // Surrogates pass; the decoder only yields them in pairs.
    static bool isXmlChar(ushort c)
    {
        if (c < 0x20)
            return c == 0x9 || c == 0xA || c == 0xD;
        return c != 0xFFFE && c != 0xFFFF;
    }

    void appendConsumed(QChar c) { appendConsumed(&c, 1); }

    void appendConsumed(const QChar *p, int n)
    {
        runEnd = 0; // consumedText may move
        // Text nobody will read starts over in the same room.
        if (dropText && consumedLen + n > consumedText.size())
            consumedLen = 0;
        // Doubling while small; a large element's text grows by halves, since
        // it is held whole (and briefly twice while it moves).
        if (consumedLen + n > consumedText.size()) {
            const int need = consumedLen + n;
            consumedText.resize(std::max(256, need < 65536 ? 2 * need : need + need / 2));
        }
        QChar *to = consumedText.data() + consumedLen;
        for (int i = 0; i < n; ++i)
            to[i] = p[i];
        consumedLen += n;
    }

    // What readNext() does for one plain ASCII byte of UTF-8 with nothing
    // decoded waiting, without the round trip through pendingText; false
    // (nothing taken) for anything else.
    bool takeAscii(QChar *c)
    {
        if (sniffing || overflow || !utf8 || decoderPartial || pendingPos < pendingText.size()
            || readPos >= rawBuffer.size() || consumedBytes >= maxBytes)
            return false;
        const uchar b = uchar(rawBuffer.constData()[readPos]);
        if (b >= 0x80 || (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD))
            return false;
        ++readPos;
        ++consumedBytes;
        *c = QChar(ushort(b));
        if (consumedLen < consumedText.size())
            consumedText.data()[consumedLen++] = *c;
        else
            appendConsumed(*c);
        if (scanState == ScanText && b != '<') {
            scanPrev2 = scanPrev1;
            scanPrev1 = b;
        } else {
            scan(b);
        }
        if (readPos >= 1024 && readPos * 2 >= rawBuffer.size())
            compact();
        lastChar = *c;
        return true;
    }

    // One well-formed UTF-8 sequence of a character the decoder passes as it
    // is, appended to *s without a call of the decoder per byte; its length,
    // or 0 (nothing taken) for anything else, which the decoder then judges.
    // Taken only while the decoder holds no part of a sequence: once sniffing
    // is over it keeps no header state, so bytes it does not see change
    // nothing for it.
    static int takeUtf8(const uchar *p, int left, QString *s)
    {
        const uchar b = p[0];
        int n;
        uint cp;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            cp = b & 0x07;
        } else {
            return 0;
        }
        if (left < n)
            return 0;
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        const bool nonCharacter = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
        if (overlong || nonCharacter || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return 0;
        if (cp >= 0x10000) {
            s->append(QChar::highSurrogate(cp));
            s->append(QChar::lowSurrogate(cp));
        } else {
            s->append(QChar(ushort(cp)));
        }
        return n;
    }

    void compact()
    {
        runEnd = 0;
        rawBuffer.remove(0, readPos);
        readPos = 0;
    }

    // Decodes exactly one character (or surrogate pair) and appends it to *s.
    bool tryExtractPart(QString *s)
    {
        const int size = rawBuffer.size();
        if (readPos == size)
            return false;
        if (!sniffing && consumedBytes >= maxBytes) {
            overflow = true;
            return false;
        }
        const char *p = rawBuffer.constData();
        const int start = s->size();
        if (utf8 && !decoderPartial && uchar(p[readPos]) < 0x80) {
            const uchar c = uchar(p[readPos]);
            if (c < 0x20 && !isXmlChar(c)) {
                overflow = true;
                return false;
            }
            s->append(QChar(ushort(c)));
            ++readPos;
            ++consumedBytes;
        } else if (int n; !sniffing && utf8 && !decoderPartial && !decoder->needsMoreData()
                   && (n = takeUtf8(
                           reinterpret_cast<const uchar *>(p) + readPos, size - readPos, s))) {
            readPos += n;
            consumedBytes += n;
        } else {
            QString out;
            while (readPos < size) {
                out = decoder->toUnicode(p + readPos, 1);
                ++readPos;
                ++consumedBytes;
                if (!out.isEmpty())
                    break;
            }
            if (out.isEmpty()) {
                decoderPartial = true;
                return false;
            }
            decoderPartial = false;
            for (const QChar ch : qAsConst(out)) {
                if (!isXmlChar(ch.unicode())) {
                    overflow = true;
                    return false;
                }
            }
            s->append(out);
        }
        appendConsumed(s->constData() + start, s->size() - start);

        // Compacting every few bytes would copy a large chunk over and over, so
        // wait until at least half of the buffer is consumed; never while
        // sniffing, since the reader then starts again from the first byte.
        if (!sniffing && readPos >= 1024 && readPos * 2 >= size)
            compact();
        return true;
    }

    QTextDecoder *decoder = nullptr;
    QByteArray rawBuffer;
    QString pendingText;
    int pendingPos;
    int readPos;
    int runEnd = 0;
    const uchar *runBytes = nullptr;
    QChar *runConsumed = nullptr;
    bool sniffing;
    bool checkLeading;
    qint64 consumedBytes;
    int sniffLt;
    int sniffFrom;
    bool decoderPartial;
    bool utf8;
    ScanState scanState;
    int scanAttributes;
    ushort scanQuote = 0;
    ushort scanPrev1, scanPrev2;
};

// ---------------------------------------------------------------------------
// Parser::Event

namespace XMPP {

class Parser::Event::Private
{
public:
    int kind = -1;
    QString namespaceUri, localName, qualifiedName;
    QXmlAttributes attributes;
    QDomElement element;
    QDomDocument document;
    QString sourceText;
    QStringList prefixNames, prefixUris;
};

Parser::Event::Event() = default;

Parser::Event::Event(const Event &from)
{
    if (from.d)
        d = std::make_unique<Private>(*from.d);
}

Parser::Event &Parser::Event::operator=(const Event &from)
{
    if (this != &from)
        d = from.d ? std::make_unique<Private>(*from.d) : nullptr;
    return *this;
}

Parser::Event::~Event() = default;

bool Parser::Event::isNull() const
{
    return !d;
}
int Parser::Event::kind() const
{
    return d ? d->kind : -1;
}
QString Parser::Event::namespaceUri() const
{
    return d->namespaceUri;
}
QString Parser::Event::localName() const
{
    return d->localName;
}
QString Parser::Event::qualifiedName() const
{
    return d->qualifiedName;
}
QXmlAttributes Parser::Event::attributes() const
{
    return d->attributes;
}
QStringList Parser::Event::prefixNames() const
{
    return d->prefixNames;
}
QStringList Parser::Event::prefixUris() const
{
    return d->prefixUris;
}
QDomElement Parser::Event::element() const
{
    return d->element;
}
QDomDocument Parser::Event::document() const
{
    return d->document;
}
QString Parser::Event::sourceText() const
{
    return d->sourceText;
}

QString Parser::Event::prefixUri(const QString &prefix) const
{
    const QString p = prefix.isNull() ? QLatin1String("") : prefix;
    for (int n = 0; n < d->prefixNames.size() && n < d->prefixUris.size(); ++n) {
        if (d->prefixNames.at(n) == p)
            return d->prefixUris.at(n);
    }
    return QString();
}

void Parser::Event::setStreamOpen(const QString &ns, const QString &localName, const QString &qName,
    const QXmlAttributes &atts, const QStringList &prefixNames, const QStringList &prefixUris)
{
    if (!d)
        d = std::make_unique<Private>();
    d->kind = StreamOpen;
    d->namespaceUri = ns;
    d->localName = localName;
    d->qualifiedName = qName;
    d->attributes = atts;
    d->prefixNames = prefixNames;
    d->prefixUris = prefixUris;
}

void Parser::Event::setStreamClose(
    const QString &ns, const QString &localName, const QString &qName)
{
    if (!d)
        d = std::make_unique<Private>();
    d->kind = StreamClose;
    d->namespaceUri = ns;
    d->localName = localName;
    d->qualifiedName = qName;
}

void Parser::Event::setElement(const QDomElement &e)
{
    if (!d)
        d = std::make_unique<Private>();
    d->kind = TopElement;
    d->element = e;
    d->document = e.ownerDocument();
}

void Parser::Event::setParseError()
{
    if (!d)
        d = std::make_unique<Private>();
    d->kind = ParseError;
}

void Parser::Event::setSourceText(const QString &s)
{
    if (!d)
        d = std::make_unique<Private>();
    d->sourceText = s;
}

// ---------------------------------------------------------------------------
// ParserHandler

class ParserHandler : public QXmlDefaultHandler
{
public:
    ParserHandler(StreamInput *input, QDomDocument *document, bool keepElementText)
        : input(input)
        , document(document)
        , keepElementText(keepElementText)
    {
    }

    ~ParserHandler() override { qDeleteAll(events); }

    bool startDocument() override
    {
        depth = 0;
        return true;
    }

    bool endDocument() override { return true; }

    bool startPrefixMapping(const QString &prefix, const QString &uri) override
    {
        if (depth == 0) {
            prefixNames += prefix;
            prefixUris += uri;
        }
        return true;
    }

    bool startElement(const QString &namespaceURI, const QString &localName, const QString &qName,
        const QXmlAttributes &atts) override
    {
        if (depth >= Parser::MaxDepth || atts.length() > Parser::MaxAttributes)
            return false;
        if (depth == 0) {
            auto *e = new Parser::Event;
            QXmlAttributes a;
            for (int n = 0; n < atts.length(); ++n) {
                if (!repeats(atts, n))
                    a.append(atts.qName(n), atts.uri(n), atts.localName(n), atts.value(n));
            }
            e->setStreamOpen(namespaceURI, localName, qName, a, prefixNames, prefixUris);
            prefixNames.clear();
            prefixUris.clear();
            queueEvent(e);
        } else {
            if (depth == 1) {
                nodes = 0;
                input->dropText = !keepElementText;
            }
            // QDom finds an attribute by index by counting from the first, so
            // every walk over n attributes costs n * n / 2 steps: many
            // attributes are charged for that as well as for their nodes.
            const qint64 count = atts.length();
            nodes += 1 + count + count * count / Parser::AttributeWalkCost;
            if (nodes > maxNodes())
                return false;
            QDomElement e = document->createElementNS(namespaceURI, shared(qName));
            // a name the reader let through but the DOM refuses (not a valid
            // qualified name) would become a null element
            if (e.isNull())
                return false;
            // setAttributeNS looks through the element's attributes one by one,
            // which is quadratic: the duplicate check is ours, and the nodes go
            // in by name.
            for (int n = 0; n < atts.length(); ++n) {
                if (repeats(atts, n))
                    continue;
                QDomAttr a
                    = document->createAttributeNS(shared(atts.uri(n)), shared(atts.qName(n)));
                if (a.isNull()) // a name the DOM refuses, as for elements
                    return false;
                a.setValue(shared(atts.value(n)));
                e.setAttributeNode(a);
            }
            if (depth == 1) {
                topElement = e;
            } else {
                currentElement.appendChild(e);
            }
            currentElement = e;
        }
        ++depth;
        return true;
    }

    bool endElement(
        const QString &namespaceURI, const QString &localName, const QString &qName) override
    {
        --depth;
        if (depth == 0) {
            auto *e = new Parser::Event;
            e->setStreamClose(namespaceURI, localName, qName);
            queueEvent(e);
        } else if (depth == 1) {
            auto *e = new Parser::Event;
            e->setElement(topElement);
            queueEvent(e);
            topElement = QDomElement();
            currentElement = QDomElement();
        } else {
            currentElement = currentElement.parentNode().toElement();
        }
        if (input->lastChar == QLatin1Char('/'))
            checkNeedMore();
        return true;
    }

    bool characters(const QString &str) override
    {
        if (depth >= 1 && !str.isEmpty() && !currentElement.isNull()) {
            if (++nodes > maxNodes())
                return false;
            currentElement.appendChild(document->createTextNode(shared(str)));
        }
        return true;
    }

    // XMPP forbids a DTD, and its entities are the classic way to blow up memory.
    bool startDTD(const QString &, const QString &, const QString &) override { return false; }

    // Without a DTD every entity but the five predefined ones is undeclared,
    // which makes the document malformed.
    bool skippedEntity(const QString &) override { return false; }

    void setKeepElementText(bool keep) { keepElementText = keep; }

    void checkNeedMore()
    {
        const QChar c = input->readNext(true);
        if (c == QChar(QXmlInputSource::EndOfData)) {
            needMore = true;
            return;
        }
        needMore = false;
        if (!events.isEmpty()) {
            Parser::Event *e = events.first();
            if (keepElementText || e->kind() != Parser::Event::TopElement)
                e->setSourceText(e->sourceText() + QLatin1Char('>'));
            input->clearConsumed();
        }
    }

    Parser::Event *takeEvent()
    {
        if (needMore || events.isEmpty())
            return nullptr;
        Parser::Event *e = events.dequeue();
        input->paused = false;
        return e;
    }

    bool needMore = false;

private:
    qint64 maxNodes() const { return input->maxBytes / Parser::BytesPerNode; }

    // Names and short values repeat from element to element (the element and
    // attribute names, "both", a roster group): the elements of a large stanza
    // share one exact-sized copy of each rather than keep the reader's
    // strings, each allocated with room to grow (a roster of thousands held
    // megabytes of that room).
    QString shared(const QString &s)
    {
        // Only a large element is held long enough for its room to matter.
        // The empty string stays as it is: a null slot would compare equal.
        if (nodes < ShareFromNodes || s.isEmpty() || s.size() > MaxSharedLength)
            return s;
        // A few characters make the slot: a miss only costs a copy.
        const ushort *u = s.utf16();
        const uint n = uint(s.size());
        uint h = n * 0x9e3779b1u ^ u[0] * 31u ^ u[n - 1] * 131u ^ u[n / 2] * 1031u
            ^ u[n * 3 / 4] * 8191u;
        h ^= h >> 13;
        QString &slot = sharedStrings[h & (SharedSlots - 1)];
        if (slot != s)
            slot = QString(s.constData(), s.size());
        return slot;
    }

    // Whether attribute n has the namespace and local name of an earlier one
    // (the first wins). Asked for every n in order, from 0.
    bool repeats(const QXmlAttributes &atts, int n)
    {
        const QString uri = atts.uri(n);
        const QString ln = atts.localName(n);
        if (atts.length() <= 16) {
            for (int i = 0; i < n; ++i) {
                if (atts.localName(i) == ln && atts.uri(i) == uri)
                    return true;
            }
            return false;
        }
        if (n == 0)
            seen.clear();
        const QPair<QString, QString> key(uri, ln);
        if (seen.contains(key))
            return true;
        seen.insert(key);
        return false;
    }

    void queueEvent(Parser::Event *e)
    {
        if (keepElementText || e->kind() != Parser::Event::TopElement)
            e->setSourceText(input->takeConsumed());
        else
            input->clearConsumed();
        input->dropText = false;
        events.enqueue(e);
        input->paused = true;
    }

    StreamInput *input;
    QDomDocument *document;
    bool keepElementText;
    int depth = 0;
    QStringList prefixNames, prefixUris;
    QDomElement topElement, currentElement;
    QQueue<Parser::Event *> events;
    qint64 nodes = 0; // of the top-level element being built
    QSet<QPair<QString, QString>> seen;
    static constexpr int SharedSlots = 512; // a power of two
    static constexpr int MaxSharedLength = 64;
    static constexpr qint64 ShareFromNodes = 64;
    QString sharedStrings[SharedSlots];
};

// ---------------------------------------------------------------------------
// Parser

class Parser::Private
{
public:
    ~Private() { reset(false); }

    void reset(bool create)
    {
        delete reader;
        reader = nullptr;
        delete handler;
        handler = nullptr;
        delete input;
        input = nullptr;
        delete document;
        document = nullptr;
        failed = false;
        if (!create)
            return;
        document = new QDomDocument(elementDocument);
        input = new StreamInput;
        input->maxBytes = maxBytes;
        handler = new ParserHandler(input, document, keepElementText);
        reader = new QXmlSimpleReader;
        reader->setContentHandler(handler);
        reader->setLexicalHandler(handler);
        input->paused = true;
        reader->parse(input, true);
        input->paused = false;
    }

    QDomDocument *document = nullptr;
    StreamInput *input = nullptr;
    ParserHandler *handler = nullptr;
    QXmlSimpleReader *reader = nullptr;
    bool failed = false;
    qint64 maxBytes = MaxElementBytes;
    QDomDocument elementDocument; // null: a fresh one at every reset
    bool keepElementText = true;
};

Parser::Parser()
    : d(std::make_unique<Private>())
{
    d->reset(true);
}

Parser::~Parser() = default;

void Parser::reset()
{
    d->reset(true);
}

void Parser::feed(const QByteArray &bytes)
{
    d->input->appendData(bytes);
    if (d->handler->needMore)
        d->handler->checkNeedMore();
}

Parser::Event Parser::nextEvent()
{
    Event e;
    if (d->failed || d->input->overflow) {
        d->failed = true;
        e.setParseError();
        return e;
    }
    if (d->handler->needMore)
        return e;
    Event *ep = d->handler->takeEvent();
    if (!ep) {
        if (!d->reader->parseContinue() || d->input->overflow) {
            d->failed = true;
            e.setParseError();
            return e;
        }
        ep = d->handler->takeEvent();
        if (!ep)
            return e;
    }
    e = *ep;
    delete ep;
    return e;
}

QByteArray Parser::unprocessedBytes() const
{
    return d->input->unprocessed();
}

QString Parser::encodingName() const
{
    return d->input->encodingName;
}

void Parser::setMaxElementBytes(qint64 bytes)
{
    d->maxBytes = bytes;
    d->input->maxBytes = bytes;
    d->input->arm();
}

qint64 Parser::maxElementBytes() const
{
    return d->maxBytes;
}

qint64 Parser::bufferedBytes() const
{
    return d->input->bufferedBytes();
}

void Parser::setElementDocument(const QDomDocument &doc)
{
    d->elementDocument = doc;
    *d->document = doc;
}

void Parser::setElementSourceText(bool keep)
{
    d->keepElementText = keep;
    d->handler->setKeepElementText(keep);
}

} // namespace XMPP
