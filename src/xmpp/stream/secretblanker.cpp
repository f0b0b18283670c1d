// The blanker is a small lexer over the markup of an XML stream, not a
// parser: it must work on pieces cut anywhere (inside a tag, a CDATA section
// or a secret) and on text that is not well formed. Markup outside a secret
// is copied as it arrives; inside one, everything is dropped but the end tag
// that closes it, which is held back until it is complete.
#include "secretblanker.h"

#include <algorithm>
#include <cstring>

#include "xmppns.h"

namespace XMPP {

namespace {

// Longer markup is still scanned to its end, but only its start (the name
// and the first attributes) and its last two characters are kept.
constexpr int MaxMarkup = 8192;

// Secret fields of the published forms (room configuration, registration and
// password change): submitted forms name them without a type.
bool isSecretField(const QByteArray &var)
{
    return var == "muc#roomconfig_roomsecret" || var == "password" || var == "old_password";
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsName(char c)
{
    return isSpace(c) || c == '/' || c == '>' || c == '=';
}

QByteArray decodeEntities(const QByteArray &v)
{
    if (!v.contains('&'))
        return v;
    QByteArray out;
    for (int i = 0; i < v.size(); ++i) {
        const int semi = v.at(i) == '&' ? v.indexOf(';', i) : -1;
        if (semi < 0 || semi - i > 10) {
            out += v.at(i);
            continue;
        }
        const QByteArray e = v.mid(i + 1, semi - i - 1);
        bool ok = false;
        uint code = 0;
        if (e.startsWith("#x"))
            code = e.mid(2).toUInt(&ok, 16);
        else if (e.startsWith('#'))
            code = e.mid(1).toUInt(&ok, 10);
        if (ok && code > 0 && code < 0x80)
            out += char(code);
        else if (e == "amp")
            out += '&';
        else if (e == "lt")
            out += '<';
        else if (e == "gt")
            out += '>';
        else if (e == "quot")
            out += '"';
        else if (e == "apos")
            out += '\'';
        else
            out += v.mid(i, semi - i + 1);
        i = semi;
    }
    return out;
}

// The local name of a start or end tag, as a view into m (no copy: this runs
// for every tag of every trace).
QByteArray localName(const QByteArray &m)
{
    int i = m.startsWith("</") ? 2 : 1;
    int start = i;
    while (i < m.size() && !endsName(m.at(i))) {
        if (m.at(i) == ':')
            start = i + 1;
        ++i;
    }
    return QByteArray::fromRawData(m.constData() + start, i - start);
}

// The value of the attribute of that name (prefix and all), or a null array.
QByteArray attribute(const QByteArray &m, const char *wanted)
{
    int i = 1;
    while (i < m.size() && !endsName(m.at(i)))
        ++i;
    while (i < m.size()) {
        while (i < m.size() && isSpace(m.at(i)))
            ++i;
        if (i >= m.size() || m.at(i) == '/' || m.at(i) == '>')
            break;
        const int nameStart = i;
        while (i < m.size() && !endsName(m.at(i)))
            ++i;
        const QByteArray name = m.mid(nameStart, i - nameStart);
        while (i < m.size() && isSpace(m.at(i)))
            ++i;
        if (i >= m.size() || m.at(i) != '=') {
            if (i == nameStart)
                ++i; // a stray character
            continue;
        }
        ++i;
        while (i < m.size() && isSpace(m.at(i)))
            ++i;
        if (i >= m.size())
            break;
        const char q = m.at(i);
        int valueStart = i, valueEnd;
        if (q == '"' || q == '\'') {
            valueStart = i + 1;
            valueEnd = m.indexOf(q, valueStart);
            if (valueEnd < 0)
                valueEnd = m.size();
            i = valueEnd + 1;
        } else {
            while (i < m.size() && !isSpace(m.at(i)) && m.at(i) != '>')
                ++i;
            valueEnd = i;
        }
        if (name == wanted)
            return decodeEntities(m.mid(valueStart, valueEnd - valueStart));
    }
    return QByteArray();
}

// Whether the tag declares that namespace, as its default or for a prefix.
bool declares(const QByteArray &m, const char *ns)
{
    if (!m.contains(ns) && !m.contains("&#"))
        return false;
    if (attribute(m, "xmlns") == ns)
        return true;
    const int colon = m.indexOf(':');
    const int space = m.indexOf(' ');
    if (colon > 0 && (space < 0 || colon < space)) {
        const QByteArray prefix = m.mid(1, colon - 1);
        return attribute(m, ("xmlns:" + prefix).constData()) == ns;
    }
    return false;
}

// Text without any of these holds no secret the rules know: every rule needs
// one of them (an entity may spell out a namespace).
constexpr const char *hints[] = { "password", "private", "secret", NS::Sasl, NS::Auth, "&#" };

// Which bytes begin a hint, for the one pass below.
struct HintStarts
{
    bool at[128] = {};
    constexpr HintStarts()
    {
        for (const char *h : hints)
            at[int(uchar(h[0]))] = true;
    }
};
constexpr HintStarts hintStarts;

template <typename Char> bool startsWithAt(const Char *p, int left, const char *word)
{
    for (int i = 0; word[i]; ++i) {
        if (i >= left || p[i] != Char(word[i]))
            return false;
    }
    return true;
}

// Whether the text holds a hint, in one pass over it.
template <typename Char> bool mentionsSecret(const Char *p, int n)
{
    for (int i = 0; i < n; ++i) {
        const Char c = p[i];
        if (uint(c) >= 128 || !hintStarts.at[uint(c)])
            continue;
        for (const char *h : hints) {
            if (Char(h[0]) == c && startsWithAt(p + i, n - i, h))
                return true;
        }
    }
    return false;
}

} // namespace

SecretBlanker::SecretBlanker()
{
    reset();
}

void SecretBlanker::reset()
{
    mode = Text;
    markup.clear();
    markup.reserve(256); // one buffer for every tag of the stream
    quote = 0;
    depth = 0;
    secretDepth = -1;
    secretIsAuth = false;
    fieldDepth = -1;
    authQueryDepth = -1;
    run = 0;
    held = false;
}

// A piece that opens no secret is copied whole; only the state it leaves
// behind must be found: the depth, and whether it ends inside a tag. Pieces
// with a comment or CDATA section, or that end inside a tag, take the full way.
bool SecretBlanker::passesUnchanged(const QByteArray &piece)
{
    if (mode != Text || inSecret() || fieldDepth >= 0 || authQueryDepth >= 0)
        return false;
    const char *p = piece.constData();
    const char *end = p + piece.size();
    // Each hint's first byte found with memchr: one memmem per hint cost
    // more than the rest of the piece's trace.
    for (const char *h : hints) {
        const size_t n = std::strlen(h);
        for (const char *s = p;
             (s = static_cast<const char *>(std::memchr(s, h[0], size_t(end - s)))); ++s) {
            if (size_t(end - s) < n)
                break;
            if (std::memcmp(s, h, n) == 0)
                return false;
        }
    }
    int newDepth = depth;
    // Text up to each tag in one go; a tag character by character, for its
    // quotes.
    for (const char *t = p;
         (t = static_cast<const char *>(std::memchr(t, '<', size_t(end - t))));) {
        if (t + 1 >= end || t[1] == '!')
            return false;
        const char *c = t + 1;
        char q = 0;
        for (; c != end; ++c) {
            if (q) {
                if (*c == q)
                    q = 0;
            } else if (*c == '"' || *c == '\'') {
                q = *c;
            } else if (*c == '>') {
                break;
            }
        }
        if (c == end)
            return false; // ends inside the tag
        // As markupDone() counts: an end tag, a processing instruction, a
        // self-closing tag or a start tag.
        if (t[1] == '/') {
            if (newDepth > 0)
                --newDepth;
        } else if (t[1] != '?' && c[-1] != '/') {
            ++newDepth;
        }
        t = c + 1;
    }
    depth = newDepth;
    return true;
}

QByteArray SecretBlanker::blank(const QByteArray &piece)
{
    held = false;
    if (passesUnchanged(piece))
        return piece;
    QByteArray out;
    out.reserve(piece.size());
    for (int i = 0; i < piece.size(); ++i) {
        const char c = piece.at(i);
        if (mode == Text && c != '<' && !inSecret()) {
            // Plain text up to the next markup in one go.
            int end = piece.indexOf('<', i);
            if (end < 0)
                end = piece.size();
            out.append(piece.constData() + i, end - i);
            i = end - 1;
            continue;
        }
        if (mode == Markup && (markup.size() >= 9 || (markup.size() >= 2 && markup.at(1) != '!'))) {
            // Past the comment and CDATA openers: nothing but a quote or the
            // closing '>' changes the state, so take the run up to one at once.
            const char *p = piece.constData();
            const int limit = std::min(piece.size(), i + (MaxMarkup - int(markup.size())));
            int end = i;
            if (quote) {
                while (end < limit && p[end] != quote)
                    ++end;
            } else {
                while (end < limit && p[end] != '>' && p[end] != '"' && p[end] != '\'')
                    ++end;
            }
            if (end > i) {
                markup.append(p + i, end - i);
                if (!inSecret())
                    out.append(p + i, end - i);
                i = end - 1;
                continue;
            }
        }
        switch (mode) {
        case Text:
            if (c == '<') {
                mode = Markup;
                markup.resize(0); // keeps the reserved buffer
                markup.append('<');
                quote = 0;
                if (!inSecret())
                    out += c;
            } else if (!inSecret()) {
                out += c;
            } else if (secretIsAuth && !isSpace(c)) {
                held = true;
            }
            break;
        case Markup:
            if (markup.size() < MaxMarkup) {
                markup += c;
            } else {
                // Keep the end: it tells a self-closing tag.
                markup[MaxMarkup - 2] = markup.at(MaxMarkup - 1);
                markup[MaxMarkup - 1] = c;
            }
            if (!inSecret())
                out += c;
            if (markup.size() == 4 && markup == "<!--") {
                mode = Comment;
                run = 0;
            } else if (markup.size() == 9 && markup == "<![CDATA[") {
                mode = CData;
                run = 0;
            } else if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                mode = Text;
                markupDone(&out);
                markup.resize(0);
            }
            break;
        case Comment:
        case CData:
            if (!inSecret())
                out += c;
            else if (mode == CData && secretIsAuth && !isSpace(c) && c != ']' && c != '>')
                held = true;
            if (c == (mode == Comment ? '-' : ']')) {
                ++run;
            } else {
                if (c == '>' && run >= 2)
                    mode = Text;
                run = 0;
            }
            break;
        }
    }
    return out;
}

void SecretBlanker::markupDone(QByteArray *out)
{
    const bool wasSecret = inSecret();
    if (markup.size() < 2 || markup.at(1) == '!' || markup.at(1) == '?')
        return; // a declaration or processing instruction: no element

    if (markup.at(1) == '/') {
        if (wasSecret && depth == secretDepth) {
            secretDepth = -1;
            out->append(markup);
        }
        if (depth > 0)
            --depth;
        if (fieldDepth > depth)
            fieldDepth = -1;
        if (authQueryDepth > depth)
            authQueryDepth = -1;
        return;
    }

    const bool selfClosing = markup.endsWith("/>");
    if (!selfClosing)
        ++depth;
    if (wasSecret) {
        if (secretIsAuth)
            held = true;
        return;
    }

    const QByteArray name = localName(markup);
    bool secret = false;
    bool auth = false;
    if (name == "password") {
        secret = true;
        auth = authQueryDepth >= 0;
    } else if (name == "digest" && authQueryDepth >= 0) {
        secret = auth = true;
    } else if ((name == "auth" || name == "response" || name == "challenge" || name == "success")
        && declares(markup, NS::Sasl)) {
        secret = auth = true;
    } else if (name == "value" && fieldDepth >= 0 && depth == fieldDepth + 1) {
        secret = true;
    } else if (name == "field" && !selfClosing
        && (attribute(markup, "type") == "text-private"
            || isSecretField(attribute(markup, "var")))) {
        fieldDepth = depth;
    } else if (name == "query" && !selfClosing && declares(markup, NS::Auth)) {
        authQueryDepth = depth;
    }
    if (secret && !selfClosing) {
        secretDepth = depth;
        secretIsAuth = auth;
    }
}

QByteArray SecretBlanker::traceForm(const QByteArray &piece)
{
    const QByteArray out = blank(piece);
    if (held)
        return "[" + QByteArray::number(piece.size()) + " bytes]";
    return out;
}

QString SecretBlanker::blankXml(const QString &xml)
{
    if (!mentionsSecret(reinterpret_cast<const ushort *>(xml.constData()), xml.size()))
        return xml;
    SecretBlanker b;
    return QString::fromUtf8(b.blank(xml.toUtf8()));
}

} // namespace XMPP
