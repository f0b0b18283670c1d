// Strict JSON: RFC 8259 grammar, UTF-8 input checked, nesting bounded.
#include "json.h"

#include <cstring>

namespace standin {

namespace {

// The top value has depth 0 and each array or object adds 1: 201 nested empty arrays pass, the
// innermost at depth 200, and one more is refused. This bounds the recursion through value(), and
// with it the stack.
const int MaxDepth = 200;

// Recursive descent over the caller's text, which is not copied and must outlive the reader. A
// parse method starts with p on the first character of its construct and on success leaves it just
// behind the last; after a failure p and the value are left where parsing stopped.
class Reader
{
public:
    Reader(const std::string &s)
        : p(s.data())
        , end(s.data() + s.size())
    {
    }

    bool document(Json &out, std::string &error)
    {
        skipSpace();
        if (!value(out, 0))
            return fail(error);
        skipSpace();
        if (p != end) {
            problem = "unexpected text after the value";
            return fail(error);
        }
        return true;
    }

private:
    const char *p;
    const char *end;
    const char *problem = nullptr;

    bool fail(std::string &error)
    {
        error = problem ? problem : "invalid JSON";
        return false;
    }
    // Returns false so that a failing method can end in one statement. The first reason given is
    // the one kept.
    bool bad(const char *why)
    {
        if (!problem)
            problem = why;
        return false;
    }
    void skipSpace()
    {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }
    // p moves only on a full match. What follows is the caller's concern: in 'nullx' the word
    // matches and the x is refused as text after the value.
    bool literal(const char *word)
    {
        const char *q = p;
        for (; *word; ++word, ++q)
            if (q == end || *q != *word)
                return bad("invalid literal");
        p = q;
        return true;
    }

    // The caller has skipped white space. The first character alone decides the kind, so nothing
    // is tried and taken back.
    bool value(Json &out, int depth)
    {
        if (depth > MaxDepth)
            return bad("nested too deep");
        if (p == end)
            return bad("unexpected end of line");
        switch (*p) {
        case 'n':
            out = Json();
            return literal("null");
        case 't':
            out = Json::makeBool(true);
            return literal("true");
        case 'f':
            out = Json::makeBool(false);
            return literal("false");
        case '"':
            out = Json();
            out.type = Json::String;
            return string(out.text);
        case '[':
            return array(out, depth);
        case '{':
            return object(out, depth);
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9'))
                return number(out);
            return bad("unexpected character");
        }
    }

    bool array(Json &out, int depth)
    {
        out = Json::makeArray();
        ++p;
        skipSpace();
        // Settled before the loop, which demands a value after each comma; that is why '[1,]'
        // fails at the bracket.
        if (p != end && *p == ']') {
            ++p;
            return true;
        }
        for (;;) {
            Json item;
            skipSpace();
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
            skipSpace();
            if (p == end)
                return bad("unterminated array");
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') {
                ++p;
                return true;
            }
            return bad("expected , or ] in array");
        }
    }

    bool object(Json &out, int depth)
    {
        out = Json::makeObject();
        ++p;
        skipSpace();
        if (p != end && *p == '}') {
            ++p;
            return true;
        }
        for (;;) {
            skipSpace();
            if (p == end || *p != '"')
                return bad("expected a member name");
            std::string key;
            if (!string(key))
                return false;
            skipSpace();
            if (p == end || *p != ':')
                return bad("expected : after a member name");
            ++p;
            skipSpace();
            Json item;
            if (!value(item, depth + 1))
                return false;
            // Members keep the order of the text, and a repeated name is stored as a further
            // member.
            out.members.emplace_back(std::move(key), std::move(item));
            skipSpace();
            if (p == end)
                return bad("unterminated object");
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == '}') {
                ++p;
                return true;
            }
            return bad("expected , or } in object");
        }
    }

    // Checks the grammar first, then converts. A number without fraction or exponent that fits
    // int64_t becomes an Int; any other becomes a Real holding its source text, so 1.50 or 1e400
    // is written back unchanged.
    bool number(Json &out)
    {
        const char *start = p;
        bool negative = false;
        if (*p == '-') {
            negative = true;
            ++p;
        }
        if (p == end || !(*p >= '0' && *p <= '9'))
            return bad("invalid number");
        // A leading zero ends the integer part: '01' reads as 0, and the 1 left over is refused by
        // the caller.
        if (*p == '0') {
            ++p;
        } else {
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
        }
        const char *intEnd = p;
        bool real = false;
        if (p != end && *p == '.') {
            real = true;
            ++p;
            if (p == end || !(*p >= '0' && *p <= '9'))
                return bad("invalid number");
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            real = true;
            ++p;
            if (p != end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end || !(*p >= '0' && *p <= '9'))
                return bad("invalid number");
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
        }
        out = Json();
        if (!real) {
            // Accumulate as a negative number so that INT64_MIN fits.
            int64_t v = 0;
            bool overflow = false;
            for (const char *d = start + (negative ? 1 : 0); d != intEnd; ++d) {
                int digit = *d - '0';
                // Division rounds toward zero, so the quotient is the lowest v for which v * 10 -
                // digit still fits. With v at -922337203685477580, digit 8 gives that same limit
                // and passes, reaching INT64_MIN; digit 9 gives -922337203685477579, and v lies
                // below it.
                if (v < (INT64_MIN + digit) / 10) {
                    overflow = true;
                    break;
                }
                v = v * 10 - digit;
            }
            // 9223372036854775808 without a sign also arrives at INT64_MIN, but -v would overflow.
            if (!overflow && !negative && v == INT64_MIN)
                overflow = true;
            if (!overflow) {
                out.type = Json::Int;
                out.integer = negative ? v : -v;
                return true;
            }
        }
        out.type = Json::Real;
        out.text.assign(start, p);
        return true;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // p moves past the four digits only if all are good; '00e9' gives 0xE9.
    bool hex4(unsigned &u)
    {
        if (end - p < 4)
            return bad("short \\u escape");
        u = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hexDigit(p[i]);
            if (d < 0)
                return bad("invalid \\u escape");
            u = u * 16 + unsigned(d);
        }
        p += 4;
        return true;
    }

    // string() passes no surrogates and nothing above 0x10FFFF. 0xE9 takes the two-byte form, 0xC0
    // | 3 and 0x80 | 0x29, which is C3 A9.
    static void putUtf8(std::string &s, unsigned c)
    {
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | (c >> 18));
            s += char(0x80 | ((c >> 12) & 0x3F));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }

    // Appends to s, so callers pass it empty. run marks the first raw byte not yet copied; raw
    // bytes are checked and copied in one piece at each escape and at the closing quote. A
    // multi-byte character cut by an escape therefore fails the check.
    bool string(std::string &s)
    {
        ++p; // the opening quote
        const char *run = p;
        for (;;) {
            if (p == end)
                return bad("unterminated string");
            // Unsigned, or bytes from 0x80 up could be negative and count as control characters.
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                if (!isValidUtf8(run, size_t(p - run)))
                    return bad("string is not UTF-8");
                s.append(run, p);
                ++p;
                return true;
            }
            if (c < 0x20)
                return bad("control character in string");
            if (c != '\\') {
                ++p;
                continue;
            }
            if (!isValidUtf8(run, size_t(p - run)))
                return bad("string is not UTF-8");
            s.append(run, p);
            ++p;
            if (p == end)
                return bad("unterminated string");
            char e = *p++;
            switch (e) {
            case '"':
                s += '"';
                break;
            case '\\':
                s += '\\';
                break;
            case '/':
                s += '/';
                break;
            case 'b':
                s += '\b';
                break;
            case 'f':
                s += '\f';
                break;
            case 'n':
                s += '\n';
                break;
            case 'r':
                s += '\r';
                break;
            case 't':
                s += '\t';
                break;
            case 'u': {
                unsigned u;
                if (!hex4(u))
                    return false;
                if (u >= 0xDC00 && u <= 0xDFFF)
                    return bad("lone surrogate in string");
                // A character above 0xFFFF comes as two escapes, high half first, with nothing
                // between them.
                if (u >= 0xD800 && u <= 0xDBFF) {
                    unsigned low;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                        return bad("lone surrogate in string");
                    p += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return bad("lone surrogate in string");
                    // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600. The largest halves give 0x10FFFF, the last code point.
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                }
                putUtf8(s, u);
                break;
            }
            default:
                return bad("invalid escape in string");
            }
            // The next raw run starts behind the escape, whose own characters must not be copied.
            run = p;
        }
    }
};

// The bytes a JSON string writes escaped: quote, backslash, controls and DEL.
struct EscapeTable
{
    // One entry per byte value, so an unsigned char needs no range check. Entries from 0x80 up
    // stay false: UTF-8 is written as it is.
    bool escaped[256] = {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            escaped[c] = true;
        escaped[int('"')] = escaped[int('\\')] = escaped[0x7F] = true;
    }
};
constexpr EscapeTable escapes;

} // namespace

// Appends to out, quotes included, copying stretches without escapes in one piece. Zero bytes are
// allowed in data, as size marks the end. UTF-8 is not checked here, so that is up to the caller.
void writeJsonString(const char *data, size_t size, std::string &out)
{
    static const char digits[] = "0123456789abcdef";
    out += '"';
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = p + size;
    while (p != end) {
        const unsigned char *run = p;
        while (p != end && !escapes.escaped[*p])
            ++p;
        out.append(reinterpret_cast<const char *>(run), size_t(p - run));
        if (p == end)
            break;
        // Escapes come often (every attribute of a stanza has two quotes):
        // single characters, not strings whose length is looked up.
        const unsigned char c = *p++;
        out.push_back('\\');
        switch (c) {
        case '"':
        case '\\':
            out.push_back(char(c));
            break;
        case '\n':
            out.push_back('n');
            break;
        case '\r':
            out.push_back('r');
            break;
        case '\t':
            out.push_back('t');
            break;
        default:
            // Escaped bytes are all below 0x80, so the first two digits are zeros; 0x1B adds 1 and
            // b.
            out.append("u00", 3);
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    out += '"';
}

Json Json::makeBool(bool b)
{
    Json j;
    j.type = Bool;
    j.boolean = b;
    return j;
}

Json Json::makeInt(int64_t i)
{
    Json j;
    j.type = Int;
    j.integer = i;
    return j;
}

Json Json::makeString(std::string s)
{
    Json j;
    j.type = String;
    j.text = std::move(s);
    return j;
}

Json Json::makeArray()
{
    Json j;
    j.type = Array;
    return j;
}

Json Json::makeObject()
{
    Json j;
    j.type = Object;
    return j;
}

// Searches in stored order, so the first of repeated names wins: a in {"a":1,"a":2} is 1. Null
// means no such member. The pointer leads into this value and must not outlive it.
const Json *Json::member(const std::string &key) const
{
    for (const auto &m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

// On failure out may hold part of a value, so use it only after true. On success error is left as
// it was.
bool parseJson(const std::string &text, Json &out, std::string &error)
{
    Reader r(text);
    return r.document(out, error);
}

// Appends without clearing out, and adds no white space. Items and members go out in stored order,
// repeated names included.
void writeJson(const Json &v, std::string &out)
{
    switch (v.type) {
    case Json::Null:
        out += "null";
        break;
    case Json::Bool:
        out += v.boolean ? "true" : "false";
        break;
    case Json::Int:
        out += std::to_string(v.integer);
        break;
    case Json::Real:
        // Copied unchecked: code that fills in a Real itself must supply a valid JSON number.
        out += v.text;
        break;
    case Json::String:
        writeJsonString(v.text.data(), v.text.size(), out);
        break;
    case Json::Array:
        out += '[';
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i)
                out += ',';
            writeJson(v.items[i], out);
        }
        out += ']';
        break;
    case Json::Object:
        out += '{';
        for (size_t i = 0; i < v.members.size(); ++i) {
            if (i)
                out += ',';
            writeJsonString(v.members[i].first.data(), v.members[i].first.size(), out);
            out += ':';
            writeJson(v.members[i].second, out);
        }
        out += '}';
        break;
    }
}

std::string toJson(const Json &value)
{
    std::string s;
    writeJson(value, s);
    return s;
}

// Steps from one lead byte to the next; empty input is valid.
bool isValidUtf8(const char *data, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time, the common case.
        uint64_t word;
        // The size test must come first, or memcpy would read past the end. memcpy needs no
        // alignment, and as the mask takes the top bit of each byte, byte order does not matter.
        if (size - i >= 8 && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
            continue;
        }
        unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n counts the bytes after the lead byte; min is the lowest code point that needs this
        // length.
        size_t n;
        unsigned min;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            min = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            min = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and n more must be present: for E2 82 at the end, size - i and n are both
        // 2, one byte short.
        if (size - i <= n)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each byte adds 6 bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses C0 80, whose 0 lies below min, F4 90 80 80, which gives 0x110000, and ED A0 80,
        // which gives the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

} // namespace standin
