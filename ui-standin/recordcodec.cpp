// Record: 4-byte big-endian length L of what follows, type, 0x00, name, 0x00,
// payload. Names are Latin-1 on the wire and UTF-8 in JSON.
#include "recordcodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

namespace standin {

namespace {

// Turns JSON values into nested binary records and records back into JSON text. On the way out,
// encode() builds each container's payload in a string of its own before record() puts a length in
// front; PlainEncoder skips the Json tree and patches lengths in afterwards. On the way in,
// Decoder walks the bytes and appends JSON text directly, putting a hex form where a record is
// malformed and a line in the shared problems list. Both directions recurse and count depth from 0
// at the outermost record, and this limit is what ends that recursion.
const int MaxDepth = 64;

void putBe32(std::string &out, uint32_t v)
{
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}

uint32_t be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Accepts only what fits in one byte per character: ASCII, and the two-byte sequences led by 0xC2
// or 0xC3, which cover U+0080 to U+00FF. On failure out holds the part converted so far, so use it
// only when the result is true.
bool utf8ToLatin1(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < in.size()) {
            // The low two bits of the lead byte become the top two bits of the result. For U+00E9,
            // the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// The reverse of utf8ToLatin1(), and it cannot fail since each byte is a code point: 0xE9 becomes
// 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. Appends without clearing, so callers can build on existing
// text.
void appendLatin1AsUtf8(const unsigned char *p, size_t n, std::string &out)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            out += char(p[i]);
        } else {
            out += char(0xC0 | (p[i] >> 6));
            out += char(0x80 | (p[i] & 0x3F));
        }
    }
}

std::string latin1ToUtf8(const std::string &in)
{
    std::string out;
    appendLatin1AsUtf8(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out);
    return out;
}

// Appends one complete record to out. Both checks come before the first write, so a failure leaves
// out as it was; encode() relies on that to keep half a record out of its caller's buffer.
bool record(const std::string &type, const std::string &utf8Name, const std::string &payload,
    std::string &out, std::string &error)
{
    std::string name;
    // A NUL inside the name would end it early for a reader and shift the rest into the payload.
    if (!utf8ToLatin1(utf8Name, name) || name.find('\0') != std::string::npos) {
        error = "a name is not Latin-1 text without NUL";
        return false;
    }
    // Counts the two 0x00 terminators but not the length field itself. A bool named "a" has 4 + 1
    // + 1 + 2 = 8 here and takes 12 bytes in all. The sum is made in 64 bits so that it cannot
    // wrap before the limit is tested.
    uint64_t length = uint64_t(type.size()) + name.size() + payload.size() + 2;
    if (length > 0x7FFFFFF0u) {
        error = "record too large";
        return false;
    }
    putBe32(out, uint32_t(length));
    out += type;
    out += '\0';
    out += name;
    out += '\0';
    out += payload;
    return true;
}

// Collects the member names and stops with false at the first repeated one, leaving keys
// incomplete.
bool memberSet(const Json &v, std::set<std::string> &keys)
{
    for (const auto &m : v.members)
        if (!keys.insert(m.first).second)
            return false;
    return true;
}

// The tagged object forms of the line format; anything else is a map.
enum class Tag { None, Bytes, Int, Map };

// A tag needs exactly the listed keys, in either order. One key more, or a repeated one, makes it
// None and so an ordinary map: {"int":5,"x":1} is a map of two entries.
Tag tagOf(const Json &v)
{
    std::set<std::string> keys;
    if (v.type != Json::Object || !memberSet(v, keys))
        return Tag::None;
    if (keys == std::set<std::string> { "bytes" })
        return Tag::Bytes;
    if (keys == std::set<std::string> { "int" } || keys == std::set<std::string> { "int", "width" })
        return Tag::Int;
    if (keys == std::set<std::string> { "map" })
        return Tag::Map;
    return Tag::None;
}

bool encodeChildren(const std::vector<std::pair<std::string, Json>> &entries, bool named,
    std::string &payload, std::string &error, int depth);

// Appends the record for one value to out. Scalars go straight to record(); containers first
// collect their children in a local payload, because the length in front has to be known. A
// failure anywhere below therefore leaves this level's out untouched, with the reason in error.
bool encode(const Json &v, const std::string &name, std::string &out, std::string &error, int depth)
{
    if (depth > MaxDepth) {
        error = "nested too deep";
        return false;
    }
    switch (v.type) {
    case Json::Null:
        // The untyped record carries no name, as the back end writes it.
        return record("", "", "", out, error);
    case Json::Bool:
        return record("bool", name, std::string(1, v.boolean ? '\1' : '\0'), out, error);
    case Json::Int:
        return record("int", name, intPayload(v.integer, minimalIntWidth(v.integer)), out, error);
    case Json::Real:
        error = "a number is not a 64-bit integer";
        return false;
    case Json::String:
        return record("string", name, v.text, out, error);
    case Json::Array: {
        // Sequence elements have no names in JSON, so they get empty ones in order to share
        // encodeChildren() with maps.
        std::vector<std::pair<std::string, Json>> entries;
        for (const Json &item : v.items)
            entries.emplace_back(std::string(), item);
        std::string payload;
        return encodeChildren(entries, false, payload, error, depth)
            && record("sequence", name, payload, out, error);
    }
    case Json::Object:
        break;
    }
    // Only objects get here. The member() results below are used without a null test where tagOf()
    // has already proved that the key exists; "width" is the one that may be absent.
    switch (tagOf(v)) {
    case Tag::Bytes: {
        const Json *b = v.member("bytes");
        std::string bytes;
        if (b->type != Json::String || !fromBase64(b->text, bytes)) {
            error = "\"bytes\" is not base64 text";
            return false;
        }
        return record("bytearray", name, bytes, out, error);
    }
    case Tag::Int: {
        const Json *i = v.member("int");
        const Json *w = v.member("width");
        if (i->type != Json::Int
            || (w && (w->type != Json::Int || w->integer < 0 || w->integer > 8))) {
            error = "\"int\" needs an integer and a width of 0 to 8";
            return false;
        }
        // An explicit width is used even when it is not the minimal one. {"int":5,"width":4} gives
        // the payload 00 00 00 05, which Decoder reports because 5 fits in 2 bytes; without a
        // width the payload is 00 05.
        int width = w ? int(w->integer) : minimalIntWidth(i->integer);
        return record("int", name, intPayload(i->integer, width), out, error);
    }
    case Tag::Map: {
        const Json *m = v.member("map");
        // The spelled-out form carries maps whose own keys would otherwise be taken for a tag,
        // such as {"map":[["int",5]]}. container() writes the same form when it reads such a map.
        std::vector<std::pair<std::string, Json>> entries;
        if (m->type != Json::Array) {
            error = "\"map\" needs a list of [key, value] pairs";
            return false;
        }
        for (const Json &pair : m->items) {
            if (pair.type != Json::Array || pair.items.size() != 2
                || pair.items[0].type != Json::String) {
                error = "\"map\" needs a list of [key, value] pairs";
                return false;
            }
            entries.emplace_back(pair.items[0].text, pair.items[1]);
        }
        std::string payload;
        return encodeChildren(entries, true, payload, error, depth)
            && record("map", name, payload, out, error);
    }
    case Tag::None:
        break;
    }
    std::string payload;
    return encodeChildren(v.members, true, payload, error, depth)
        && record("map", name, payload, out, error);
}

// Writes the payload that maps and sequences share: a 4-byte count, then the child records in the
// order given. With named false the children are written without names. Children sit one level
// deeper, which is what makes the depth test in encode() take effect.
bool encodeChildren(const std::vector<std::pair<std::string, Json>> &entries, bool named,
    std::string &payload, std::string &error, int depth)
{
    putBe32(payload, uint32_t(entries.size()));
    for (const auto &e : entries)
        if (!encode(e.second, named ? e.first : std::string(), payload, error, depth + 1))
            return false;
    return true;
}

// Plain values straight from JSON text into records, for the common request;
// at the first thing that is not plain it gives up and the caller takes the
// general way. What it takes, the general way reads and writes alike.
class PlainEncoder
{
public:
    // Keeps references to the caller's cursor and buffer, so both move even when parsing gives up.
    // Whoever then takes the general way must start again from a saved position and discard what
    // was written.
    PlainEncoder(const char *&p, const char *end, std::string &out)
        : p(p)
        , end(end)
        , out(out)
    {
    }

    // Reads [[name, value], ...] and leaves the cursor just past the closing bracket; what follows
    // there is not looked at. The outer list becomes an unnamed sequence whose elements carry the
    // argument names, the same shape that encodeArguments() produces.
    bool arguments()
    {
        skipSpace();
        if (!take('['))
            return false;
        return sequence(nullptr, 0, [this] {
            const char *name;
            size_t nameLen;
            skipSpace();
            if (!take('['))
                return false;
            skipSpace();
            if (!text(&name, &nameLen))
                return false;
            skipSpace();
            // Depth 1 matches the general way, where the argument list itself is level 0.
            if (!take(',') || !value(name, nameLen, 1))
                return false;
            skipSpace();
            return take(']');
        });
    }

    // Text of printable ASCII without escapes, as it stands in the line.
    bool text(const char **s, size_t *len)
    {
        if (!take('"'))
            return false;
        const char *from = p;
        while (p != end && *p != '"') {
            // Bytes from 0x80 up fail whether char is signed or not: as negative values they are
            // below 0x20, as unsigned ones above 0x7E. What remains is the same in ASCII, Latin-1
            // and UTF-8, so names and strings can be copied without conversion.
            if (*p < 0x20 || *p > 0x7E || *p == '\\')
                return false;
            ++p;
        }
        if (p == end)
            return false;
        *s = from;
        *len = size_t(p - from);
        // Steps over the closing quote. The returned pointer refers to the input itself and is
        // valid only as long as that buffer is.
        ++p;
        return true;
    }

    void skipSpace()
    {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    // Consumes the character only on a match, so a failed try leaves the cursor in place for
    // another test.
    bool take(char c)
    {
        if (p == end || *p != c)
            return false;
        ++p;
        return true;
    }

private:
    // Writes one value as a record under the given name, choosing by its first character. Scalars
    // are parsed in full before begin() adds anything. Objects, tagged forms included, are not
    // plain and end in false.
    bool value(const char *name, size_t nameLen, int depth)
    {
        skipSpace();
        // Stops well before MaxDepth; deeper input is not an error here but is left to the general
        // way.
        if (p == end || depth > 32)
            return false;
        const char c = *p;
        if (c == '"') {
            const char *s;
            size_t len;
            if (!text(&s, &len))
                return false;
            const size_t start = begin("string", name, nameLen);
            out.append(s, len);
            finish(start);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            int64_t v;
            if (!integer(&v))
                return false;
            const size_t start = begin("int", name, nameLen);
            out += intPayload(v, minimalIntWidth(v));
            finish(start);
            return true;
        }
        if (c == 't' || c == 'f') {
            const bool b = c == 't';
            if (!word(b ? "true" : "false"))
                return false;
            const size_t start = begin("bool", name, nameLen);
            out += b ? '\1' : '\0';
            finish(start);
            return true;
        }
        if (c == 'n') {
            if (!word("null"))
                return false;
            finish(begin("", nullptr, 0)); // the untyped record has no name
            return true;
        }
        if (c != '[')
            return false;
        ++p;
        // Elements of a nested list have no name, hence the null pointer and zero length, and each
        // nested list adds one to the depth.
        return sequence(name, nameLen, [this, depth] { return value(nullptr, 0, depth + 1); });
    }

    // The rest of a JSON list (its '[' taken) as a "sequence" record under
    // that name, each element read by element().
    template <typename F> bool sequence(const char *name, size_t nameLen, F &&element)
    {
        const size_t start = begin("sequence", name, nameLen);
        const size_t count = out.size();
        // Placeholder for the element count, which is known only after the closing bracket.
        // patchBe32() fills it in below.
        putBe32(out, 0);
        uint32_t n = 0;
        skipSpace();
        // An empty list is accepted only here. After a comma another element must follow, so
        // "[1,]" fails when value() meets the bracket.
        if (!take(']')) {
            for (;;) {
                if (!element())
                    return false;
                ++n;
                skipSpace();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        patchBe32(count, n);
        finish(start);
        return true;
    }

    // Up to 18 digits, so that nothing overflows; JSON's own form only.
    bool integer(int64_t *v)
    {
        const bool negative = take('-');
        const char *digits = p;
        int64_t n = 0;
        while (p != end && *p >= '0' && *p <= '9') {
            // Gives up at the 19th digit. Eighteen digits reach at most 999999999999999999, well
            // inside int64_t, so neither the sum nor the negation can overflow.
            if (p - digits >= 18)
                return false;
            n = n * 10 + (*p - '0');
            ++p;
        }
        // Refuses a lone minus sign and leading zeros: "0" passes, "01" does not.
        if (p == digits || (*digits == '0' && p - digits > 1))
            return false;
        // A fraction or exponent makes the number a Real, which has no record form; the general
        // way reports that.
        if (p != end && (*p == '.' || *p == 'e' || *p == 'E'))
            return false;
        *v = negative ? -n : n;
        return true;
    }

    bool word(const char *w)
    {
        for (; *w; ++w) {
            if (!take(*w))
                return false;
        }
        return true;
    }

    // Writes a record's header with a zero length and returns where it starts. The caller appends
    // the payload and passes that offset to finish(). It is an offset and not a pointer because
    // the string may reallocate as it grows.
    size_t begin(const char *type, const char *name, size_t nameLen)
    {
        const size_t start = out.size();
        putBe32(out, 0);
        out += type;
        out += '\0';
        out.append(name ? name : "", nameLen);
        out += '\0';
        return start;
    }

    // Everything written since begin() belongs to the record; the 4 is the length field, which
    // does not count itself. For a bool named "a" starting at 0, the size is 12 and the length 8.
    // Nested records must be finished before the one around them.
    void finish(size_t start) { patchBe32(start, uint32_t(out.size() - start - 4)); }

    void patchBe32(size_t at, uint32_t v)
    {
        out[at] = char(v >> 24);
        out[at + 1] = char(v >> 16);
        out[at + 2] = char(v >> 8);
        out[at + 3] = char(v);
    }

    const char *&p;
    const char *end;
    std::string &out;
};

// ---- decoding ----

// Where a record sits, for the problem lines: "args/key", "list[3]". Built on
// the stack as the decoder descends and spelled out only for a problem.
struct Where
{
    const Where *up = nullptr;
    const unsigned char *name = nullptr; // a name step (Latin-1); an empty one adds nothing
    size_t nameLen = 0;
    long index = -1; // an index step when >= 0
};

// Builds the path from the outermost step inwards by recursing on up first. A fourth element
// inside a list named "list" gives "list" and then "[3]", so "list[3]"; unnamed steps such as the
// argument list itself vanish.
std::string spell(const Where *w)
{
    if (!w)
        return std::string();
    std::string s = spell(w->up);
    if (w->index >= 0)
        return s + "[" + std::to_string(w->index) + "]";
    if (w->nameLen == 0)
        return s;
    const std::string name
        = latin1ToUtf8(std::string(reinterpret_cast<const char *>(w->name), w->nameLen));
    return s.empty() ? name : s + "/" + name;
}

// A Latin-1 name as a JSON string; names rarely need more than the copy.
void writeName(const unsigned char *p, size_t n, std::string &out)
{
    size_t i = 0;
    // Pure ASCII is the same in both encodings and goes out directly; only a byte of 0x80 or more
    // costs a temporary string.
    while (i < n && p[i] < 0x80)
        ++i;
    if (i == n) {
        writeJsonString(reinterpret_cast<const char *>(p), n, out);
        return;
    }
    std::string utf8;
    appendLatin1AsUtf8(p, n, utf8);
    writeJsonString(utf8.data(), utf8.size(), out);
}

const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(const unsigned char *p, size_t n, std::string &out)
{
    size_t i = 0;
    // Each group of three bytes forms a 24-bit number that is cut into four 6-bit digits.
    for (; i + 2 < n; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += base64Digits[v >> 18];
        out += base64Digits[(v >> 12) & 63];
        out += base64Digits[(v >> 6) & 63];
        out += base64Digits[v & 63];
    }
    const size_t rest = n - i;
    // One or two bytes are left over and are padded with zero bits. A single FF gives v =
    // 0xFF0000, digits 63 and 48, and so "/w=="; two bytes give three digits and one "=".
    if (rest) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2)
            v |= uint32_t(p[i + 1]) << 8;
        out += base64Digits[v >> 18];
        out += base64Digits[(v >> 12) & 63];
        out += rest == 2 ? base64Digits[(v >> 6) & 63] : '=';
        out += '=';
    }
}

bool equals(const unsigned char *p, size_t n, const char *word)
{
    const size_t len = std::strlen(word);
    // The length is compared first, so memcmp() never reads past either side and a mere prefix
    // does not match.
    return n == len && std::memcmp(p, word, n) == 0;
}

// Reads records strictly and writes their JSON form straight into the line,
// without a tree of values in between. What breaks the format is written in
// its {"record":...} form in place, and that is reported once in problems.
class Decoder
{
public:
    explicit Decoder(std::vector<std::string> &problems)
        : problems(problems)
    {
    }

    // Speaks for the record's own structure only: a container is Good even when a child inside it
    // was Broken. Whether everything was well formed shows in the problems list.
    enum Result { Good, Broken };

    // Writes the record that fills exactly [p, p + n) to out. name/nameLen
    // receive its name (Latin-1), or nothing when it breaks before the name.
    Result decode(const unsigned char *p, size_t n, const Where *where, int depth, std::string &out,
        const unsigned char **name, size_t *nameLen, std::string *typeOut = nullptr)
    {
        *name = p;
        *nameLen = 0;
        // Until both terminators are found, problems are reported at the parent's place, since
        // this record has no name to add to the path. The checks run in layout order, each making
        // the next read stay in bounds.
        if (n < 4)
            return malformed(p, n, p, 0, p, 0, where, out, "record shorter than its length field");
        const uint64_t length = be32(p);
        // Done in 64 bits, so that a length near 0xFFFFFFFF plus 4 does not wrap to a small number
        // and match.
        if (length + 4 != n)
            return malformed(p, n, p, 0, p, 0, where, out,
                "length field says " + std::to_string(length) + " bytes, " + std::to_string(n - 4)
                    + " follow");
        size_t t = 4;
        while (t < n && p[t] != 0)
            ++t;
        if (t == n)
            return malformed(p, n, p, 0, p, 0, where, out, "no 0x00 after the type");
        const unsigned char *type = p + 4;
        const size_t typeLen = t - 4;
        size_t k = t + 1;
        while (k < n && p[k] != 0)
            ++k;
        if (k == n)
            return malformed(p, n, type, typeLen, p, 0, where, out, "no 0x00 after the name");
        *name = p + t + 1;
        *nameLen = k - t - 1;
        if (typeOut)
            typeOut->assign(reinterpret_cast<const char *>(type), typeLen);
        // From here on the name is known, so later problems are spelled with it. The step lives on
        // this stack frame and is used only while the calls below run.
        const Where at { where, *name, *nameLen, -1 };
        const unsigned char *payload = p + k + 1;
        const size_t size = n - k - 1;
        const unsigned char *nm = *name;
        const size_t nl = *nameLen;

        if (equals(type, typeLen, "int")) {
            if (size != 2 && size != 4 && size != 8)
                return malformed(p, n, type, typeLen, nm, nl, &at, out,
                    "int payload of " + std::to_string(size) + " bytes");
            // The bytes are gathered unsigned, then narrowed to their own width so that the sign
            // bit lands in the right place: FF FE is 0xFFFE, which as int16_t is -2.
            uint64_t u = 0;
            for (size_t i = 0; i < size; ++i)
                u = (u << 8) | payload[i];
            int64_t v;
            if (size == 2)
                v = int16_t(uint16_t(u));
            else if (size == 4)
                v = int32_t(uint32_t(u));
            else
                v = int64_t(u);
            // Only the shortest width is accepted, so each number has a single valid encoding. 00
            // 00 00 05 is broken because 5 fits in 2 bytes.
            if (minimalIntWidth(v) != int(size))
                return malformed(p, n, type, typeLen, nm, nl, &at, out,
                    "int of " + std::to_string(size) + " bytes fits in "
                        + std::to_string(minimalIntWidth(v)));
            out += std::to_string(v);
            return Good;
        }
        if (equals(type, typeLen, "string")) {
            const char *s = reinterpret_cast<const char *>(payload);
            if (!isValidUtf8(s, size))
                return malformed(
                    p, n, type, typeLen, nm, nl, &at, out, "string payload is not UTF-8");
            writeJsonString(s, size, out);
            return Good;
        }
        if (equals(type, typeLen, "bool")) {
            if (size != 1 || payload[0] > 1)
                return malformed(
                    p, n, type, typeLen, nm, nl, &at, out, "bool payload is not one byte 0 or 1");
            out += payload[0] == 1 ? "true" : "false";
            return Good;
        }
        if (equals(type, typeLen, "bytearray")) {
            out += "{\"bytes\":\"";
            appendBase64(payload, size, out);
            out += "\"}";
            return Good;
        }
        const bool isMap = equals(type, typeLen, "map");
        if (isMap || equals(type, typeLen, "sequence"))
            return container(p, n, type, typeLen, nm, nl, &at, payload, size, depth, isMap, out);
        if (typeLen == 0) {
            if (nl != 0 || size != 0)
                return malformed(
                    p, n, type, typeLen, nm, nl, &at, out, "untyped record with a name or payload");
            out += "null";
            return Good;
        }
        return malformed(p, n, type, typeLen, nm, nl, &at, out, "unknown record type");
    }

    // The {"record":...} form of the bytes [p, p + n), reported at where.
    Result malformed(const unsigned char *p, size_t n, const unsigned char *type, size_t typeLen,
        const unsigned char *name, size_t nameLen, const Where *where, std::string &out,
        const std::string &why)
    {
        const std::string at = spell(where);
        problems.push_back((at.empty() ? std::string("record") : at) + ": " + why);
        recordForm(p, n, type, typeLen, name, nameLen, out);
        return Broken;
    }

    // The hex covers the whole record, length field included, so no byte is lost whatever was
    // wrong. Type and name are repeated as far as they were found and are empty otherwise.
    static void recordForm(const unsigned char *p, size_t n, const unsigned char *type,
        size_t typeLen, const unsigned char *name, size_t nameLen, std::string &out)
    {
        out += "{\"record\":{\"type\":";
        writeName(type, typeLen, out);
        out += ",\"name\":";
        writeName(name, nameLen, out);
        out += ",\"hex\":\"";
        out += toHex(reinterpret_cast<const char *>(p), n);
        out += "\"}}";
    }

private:
    std::vector<std::string> &problems;

    // A name as a pointer into the input, without a copy. The order is by unsigned bytes with a
    // prefix first, so "a" comes before "ab"; this is the ascending order demanded of map keys.
    struct Key
    {
        const unsigned char *name;
        size_t len;
        bool operator<(const Key &o) const
        {
            const int c = std::memcmp(name, o.name, std::min(len, o.len));
            return c < 0 || (c == 0 && len < o.len);
        }
        bool is(const char *word) const { return equals(name, len, word); }
    };

    // Writes a map as an object, the depth 0 sequence as [name, value] pairs, and other sequences
    // as plain lists. Child values are appended as they are read, before the checks on their keys,
    // which is why a late failure has to roll the output back.
    Result container(const unsigned char *p, size_t n, const unsigned char *type, size_t typeLen,
        const unsigned char *name, size_t nameLen, const Where *at, const unsigned char *payload,
        size_t size, int depth, bool isMap, std::string &out)
    {
        const auto broken = [&](const std::string &why, size_t start) {
            // Drops everything this container has written, so that its hex form stands in place of
            // the partial list. Problem lines that its children have already added stay.
            out.resize(start);
            return malformed(p, n, type, typeLen, name, nameLen, at, out, why);
        };
        const size_t start = out.size();
        if (depth >= MaxDepth)
            return broken("nested too deep", start);
        if (size < 4)
            return broken("no element count", start);
        const uint32_t count = be32(payload);
        if (count & 0x80000000u)
            return broken("negative element count", start);
        const bool topLevel = depth == 0;
        out += isMap ? '{' : '[';
        // Keys in the order read (ascending unless broken), and where the
        // values of a small map begin and end, should it need spelling out.
        std::vector<Key> keys;
        size_t spans[2][2] = {};
        size_t offset = 4;
        for (uint32_t i = 0; i < count; ++i) {
            // The subtraction cannot wrap, because the check on childLength below keeps offset at
            // or under size. The count is never used to reserve memory, so a huge one simply fails
            // at the first element that is not there.
            if (size - offset < 4)
                return broken("count says " + std::to_string(count) + " elements, "
                        + std::to_string(i) + " present",
                    start);
            const uint64_t childLength = be32(payload + offset);
            if (childLength + 4 > size - offset)
                return broken("element runs past its container", start);
            if (i > 0)
                out += ',';
            const unsigned char *child = payload + offset;
            const size_t childSize = size_t(childLength + 4);
            offset += childSize;
            // The JSON key has to be written ahead of its value, so the name is looked up before
            // decode() runs.
            Key key = nameOf(child, childSize);
            if (isMap) {
                writeName(key.name, key.len, out);
                out += ':';
            } else if (topLevel) {
                out += '[';
                writeName(key.name, key.len, out);
                out += ',';
            }
            const size_t valueStart = out.size();
            const Where indexed { at, nullptr, 0, long(i) };
            // The result is ignored on purpose of the format: a broken child has already written
            // its own form and problem line, and the container goes on. Map entries and arguments
            // add a name step themselves; only elements of nested sequences need the index step.
            decode(child, childSize, isMap || topLevel ? at : &indexed, depth + 1, out, &key.name,
                &key.len);
            if (isMap) {
                // The keys so far are ascending, as the search requires. Testing for a repeat
                // before testing the order gives the more exact message: a, b, a is a key given
                // twice, while b, a is out of order.
                if (std::binary_search(keys.begin(), keys.end(), key))
                    return broken("map key given twice", start);
                if (i > 0 && key < keys.back())
                    return broken("map keys out of ascending order", start);
                keys.push_back(key);
                // Two spans are enough, because readsAsTag() can be true only for one or two keys.
                if (i < 2) {
                    spans[i][0] = valueStart;
                    spans[i][1] = out.size();
                }
            } else if (topLevel) {
                out += ']';
            } else if (key.len != 0) {
                // A plain JSON list has no place for an element's name, so one that is present
                // would be lost without this.
                return broken("sequence element with a name", start);
            }
        }
        if (offset != size)
            return broken("bytes after the last element", start);
        out += isMap ? '}' : ']';
        if (isMap && readsAsTag(keys)) {
            // Would read back as a tagged form: spell the map out.
            std::string pairs = "{\"map\":[";
            // A map with the single key "int" holding 5 becomes {"map":[["int",5]]}, which
            // encode() turns back into a map. The values are copied out of the text already
            // written, so pairs must be complete before out is cut back.
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i)
                    pairs += ',';
                pairs += '[';
                writeName(keys[i].name, keys[i].len, pairs);
                pairs += ',';
                pairs.append(out, spans[i][0], spans[i][1] - spans[i][0]);
                pairs += ']';
            }
            pairs += "]}";
            out.resize(start);
            out += pairs;
        }
        return Good;
    }

    // The name decode() will find in a record, so that it can be written
    // before the value: none unless both terminators are there.
    static Key nameOf(const unsigned char *p, size_t n)
    {
        // Applies the same tests in the same order as decode(), so both arrive at the same name,
        // or at none.
        if (n < 4 || uint64_t(be32(p)) + 4 != n)
            return { p, 0 };
        const auto *typeEnd = static_cast<const unsigned char *>(std::memchr(p + 4, 0, n - 4));
        if (!typeEnd)
            return { p, 0 };
        const unsigned char *name = typeEnd + 1;
        const auto *nameEnd
            = static_cast<const unsigned char *>(std::memchr(name, 0, size_t(p + n - name)));
        if (!nameEnd)
            return { p, 0 };
        return { name, size_t(nameEnd - name) };
    }

    // The key sets of the tagged object forms, and {"record":...}.
    static bool readsAsTag(const std::vector<Key> &keys)
    {
        // "record" is listed although tagOf() does not know it: a real map with that single key
        // would otherwise look like the form for malformed bytes. In the two-key case the order is
        // fixed, since the keys are ascending.
        if (keys.size() == 1)
            return keys[0].is("bytes") || keys[0].is("int") || keys[0].is("map")
                || keys[0].is("record");
        return keys.size() == 2 && keys[0].is("int") && keys[1].is("width");
    }
};

} // namespace

// Two bytes is the smallest width: 5 and -32768 take 2, 32768 takes 4, and 2147483648 takes 8.
// Encoder and Decoder both go by this, so a change here alters what is written as well as what is
// accepted.
int minimalIntWidth(int64_t v)
{
    if (v >= -32768 && v <= 32767)
        return 2;
    if (v >= INT32_MIN && v <= INT32_MAX)
        return 4;
    return 8;
}

// Big-endian two's complement, cut to the low bytes when width is too small: 300 is 01 2C in two
// bytes and 2C in one. Width 0 gives an empty payload.
std::string intPayload(int64_t v, int width)
{
    std::string out;
    uint64_t u = uint64_t(v);
    // Beyond eight bytes the leading ones are zero; shifting a 64-bit value by 64 or more would be
    // undefined.
    for (int i = width - 1; i >= 0; --i)
        out += char(i < 8 ? (u >> (8 * i)) & 0xFF : 0);
    return out;
}

// Appends to out without clearing it, and leaves it unchanged on failure.
bool encodeValue(const Json &value, const std::string &name, std::string &out, std::string &error)
{
    return encode(value, name, out, error, 0);
}

// A null stands for no arguments and still gives a full record, with a count of 0. The children
// are written with names although the record is a sequence, which is special to this outermost
// list.
bool encodeArguments(const Json &pairs, std::string &out, std::string &error)
{
    std::vector<std::pair<std::string, Json>> entries;
    if (pairs.type != Json::Null) {
        if (pairs.type != Json::Array) {
            error = "\"args\" is not a list";
            return false;
        }
        for (size_t i = 0; i < pairs.items.size(); ++i) {
            const Json &pair = pairs.items[i];
            if (pair.type != Json::Array || pair.items.size() != 2
                || pair.items[0].type != Json::String) {
                error = "argument " + std::to_string(i) + " is not a [name, value] pair";
                return false;
            }
            entries.emplace_back(pair.items[0].text, pair.items[1]);
        }
    }
    std::string payload;
    out.clear();
    if (!encodeChildren(entries, true, payload, error, 0))
        return false;
    return record("sequence", "", payload, out, error);
}

// Clears out first, but on false it may hold partial records and p has moved. The caller has to
// keep the starting position to fall back on encodeArguments().
bool encodePlainArguments(const char *&p, const char *end, std::string &out)
{
    out.clear();
    return PlainEncoder(p, end, out).arguments();
}

// Reads one plain string. Unlike the record writer above, it changes out only on success; p moves
// either way.
bool readPlainText(const char *&p, const char *end, std::string &out)
{
    PlainEncoder r(p, end, out);
    const char *s;
    size_t len;
    r.skipSpace();
    if (!r.text(&s, &len))
        return false;
    out.assign(s, len);
    return true;
}

// Appends one JSON value to out whatever the input: the argument pairs, or the {"record":...} form
// when the outer record is unusable. Calling decode() at depth 0 is what makes the sequence come
// out as [name, value] pairs.
void writeArguments(
    const char *data, size_t size, std::vector<std::string> &problems, std::string &out)
{
    Decoder d(problems);
    std::string type;
    const unsigned char *name;
    size_t nameLen;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    const size_t start = out.size();
    // A well-formed record can still be the wrong kind, such as a map or a named sequence. Its
    // text is then replaced by the record form; a Broken one already has that form and its problem
    // line.
    if (d.decode(p, size, nullptr, 0, out, &name, &nameLen, &type) == Decoder::Good
        && (type != "sequence" || nameLen != 0)) {
        out.resize(start);
        problems.push_back("record: argument list is not an unnamed sequence");
        Decoder::recordForm(p, size, reinterpret_cast<const unsigned char *>(type.data()),
            type.size(), name, nameLen, out);
    }
}

// Parses the text made by writeArguments(), so the tree and the text cannot differ in form. For an
// unusable outer record the result is an object, not a list; problems tells the two apart.
Json decodeArguments(const char *data, size_t size, std::vector<std::string> &problems)
{
    std::string text;
    writeArguments(data, size, problems, text);
    Json v;
    std::string error;
    parseJson(text, v, error);
    return v;
}

std::string toHex(const char *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes both letter cases and skips spaces anywhere, even between the two digits of a byte: "4 1"
// is 0x41. Other white space is refused.
bool fromHex(const std::string &hex, std::string &out)
{
    out.clear();
    int high = -1;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            return false;
        if (high < 0) {
            high = d;
        } else {
            out += char(high * 16 + d);
            high = -1;
        }
    }
    // A digit still waiting for its partner means an odd number of digits.
    return high < 0;
}

std::string toBase64(const std::string &bytes)
{
    std::string out;
    appendBase64(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out);
    return out;
}

// The strict reverse of toBase64(): no white space, and the length must be a multiple of 4. Empty
// text gives empty bytes. On false, out may hold the groups decoded before the bad one.
bool fromBase64(const std::string &text, std::string &out)
{
    out.clear();
    if (text.size() % 4)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            if (c >= 'A' && c <= 'Z')
                d = c - 'A';
            else if (c >= 'a' && c <= 'z')
                d = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                d = c - '0' + 52;
            else if (c == '+')
                d = 62;
            else if (c == '/')
                d = 63;
            else if (c == '=' && i + 4 == text.size() && k >= 2)
                d = -1;
            else
                return false;
            // Padding counts as six zero bits so that the shifts stay the same, and pad says how
            // many bytes to leave out. "/w==" gives v = 0xFF0000 and pad 2, so only FF is written.
            if (d < 0) {
                ++pad;
                d = 0;
            } else if (pad) {
                return false; // data after padding
            }
            v = (v << 6) | uint32_t(d);
        }
        out += char(v >> 16);
        if (pad < 2)
            out += char((v >> 8) & 0xFF);
        if (pad < 1)
            out += char(v & 0xFF);
    }
    return true;
}

} // namespace standin
