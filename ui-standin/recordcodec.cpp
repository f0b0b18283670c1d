// Record: 4-byte big-endian length L of what follows, type, 0x00, name, 0x00,
// payload. Names are Latin-1 on the wire and UTF-8 in JSON.
#include "recordcodec.h"

#include <cstdint>
#include <set>

namespace standin {

namespace {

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

bool utf8ToLatin1(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < in.size()) {
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string latin1ToUtf8(const std::string &in)
{
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool record(const std::string &type, const std::string &utf8Name, const std::string &payload,
    std::string &out, std::string &error)
{
    std::string name;
    if (!utf8ToLatin1(utf8Name, name) || name.find('\0') != std::string::npos) {
        error = "a name is not Latin-1 text without NUL";
        return false;
    }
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

bool memberSet(const Json &v, std::set<std::string> &keys)
{
    for (const auto &m : v.members)
        if (!keys.insert(m.first).second)
            return false;
    return true;
}

// The tagged object forms of the line format; anything else is a map.
enum class Tag { None, Bytes, Int, Map };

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
        int width = w ? int(w->integer) : minimalIntWidth(i->integer);
        return record("int", name, intPayload(i->integer, width), out, error);
    }
    case Tag::Map: {
        const Json *m = v.member("map");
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

bool encodeChildren(const std::vector<std::pair<std::string, Json>> &entries, bool named,
    std::string &payload, std::string &error, int depth)
{
    putBe32(payload, uint32_t(entries.size()));
    for (const auto &e : entries)
        if (!encode(e.second, named ? e.first : std::string(), payload, error, depth + 1))
            return false;
    return true;
}

// ---- decoding ----

class Decoder
{
public:
    explicit Decoder(std::vector<std::string> &problems)
        : problems(problems)
    {
    }

    // Decodes the record that fills exactly [p, p + n). Sets name (UTF-8).
    Json decode(const unsigned char *p, size_t n, const std::string &where, int depth,
        std::string &name, std::string *typeOut = nullptr)
    {
        name.clear();
        if (n < 4)
            return malformed(p, n, "", "", where, "record shorter than its length field");
        uint64_t length = be32(p);
        if (length + 4 != n)
            return malformed(p, n, "", "", where,
                "length field says " + std::to_string(length) + " bytes, " + std::to_string(n - 4)
                    + " follow");
        size_t t = 4;
        while (t < n && p[t] != 0)
            ++t;
        if (t == n)
            return malformed(p, n, "", "", where, "no 0x00 after the type");
        std::string type(reinterpret_cast<const char *>(p) + 4, t - 4);
        size_t k = t + 1;
        while (k < n && p[k] != 0)
            ++k;
        if (k == n)
            return malformed(p, n, type, "", where, "no 0x00 after the name");
        std::string rawName(reinterpret_cast<const char *>(p) + t + 1, k - t - 1);
        name = latin1ToUtf8(rawName);
        if (typeOut)
            *typeOut = type;
        std::string at = name.empty() ? where : where.empty() ? name : where + "/" + name;
        const unsigned char *payload = p + k + 1;
        size_t size = n - k - 1;

        if (type == "int") {
            if (size != 2 && size != 4 && size != 8)
                return malformed(
                    p, n, type, name, at, "int payload of " + std::to_string(size) + " bytes");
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
            if (minimalIntWidth(v) != int(size))
                return malformed(p, n, type, name, at,
                    "int of " + std::to_string(size) + " bytes fits in "
                        + std::to_string(minimalIntWidth(v)));
            return Json::makeInt(v);
        }
        if (type == "string") {
            const char *s = reinterpret_cast<const char *>(payload);
            if (!isValidUtf8(s, size))
                return malformed(p, n, type, name, at, "string payload is not UTF-8");
            return Json::makeString(std::string(s, size));
        }
        if (type == "bool") {
            if (size != 1 || payload[0] > 1)
                return malformed(p, n, type, name, at, "bool payload is not one byte 0 or 1");
            return Json::makeBool(payload[0] == 1);
        }
        if (type == "bytearray")
            return bytesValue(std::string(reinterpret_cast<const char *>(payload), size));
        if (type == "sequence" || type == "map")
            return container(
                p, n, type, name, at, payload, size, depth, where.empty() && depth == 0);
        if (type.empty()) {
            if (!rawName.empty() || size != 0)
                return malformed(p, n, type, name, at, "untyped record with a name or payload");
            return Json();
        }
        return malformed(p, n, type, name, at, "unknown record type");
    }

private:
    std::vector<std::string> &problems;

    static Json bytesValue(const std::string &bytes)
    {
        Json j = Json::makeObject();
        j.insert("bytes", Json::makeString(toBase64(bytes)));
        return j;
    }

    Json malformed(const unsigned char *p, size_t n, const std::string &type,
        const std::string &name, const std::string &where, const std::string &why)
    {
        problems.push_back((where.empty() ? std::string("record") : where) + ": " + why);
        Json inner = Json::makeObject();
        inner.insert("type", Json::makeString(latin1ToUtf8(type)));
        inner.insert("name", Json::makeString(name));
        inner.insert("hex", Json::makeString(toHex(reinterpret_cast<const char *>(p), n)));
        Json j = Json::makeObject();
        j.insert("record", std::move(inner));
        return j;
    }

    Json container(const unsigned char *p, size_t n, const std::string &type,
        const std::string &name, const std::string &at, const unsigned char *payload, size_t size,
        int depth, bool topLevel)
    {
        if (depth >= MaxDepth)
            return malformed(p, n, type, name, at, "nested too deep");
        if (size < 4)
            return malformed(p, n, type, name, at, "no element count");
        uint32_t count = be32(payload);
        if (count & 0x80000000u)
            return malformed(p, n, type, name, at, "negative element count");
        const bool isMap = type == "map";
        Json result = isMap ? Json::makeObject() : Json::makeArray();
        std::set<std::string> keys;
        std::string lastKey;
        size_t offset = 4;
        for (uint32_t i = 0; i < count; ++i) {
            if (size - offset < 4)
                return malformed(p, n, type, name, at,
                    "count says " + std::to_string(count) + " elements, " + std::to_string(i)
                        + " present");
            uint64_t childLength = be32(payload + offset);
            if (childLength + 4 > size - offset)
                return malformed(p, n, type, name, at, "element runs past its container");
            std::string childName;
            std::string where = isMap || topLevel ? at : at + "[" + std::to_string(i) + "]";
            Json child
                = decode(payload + offset, size_t(childLength + 4), where, depth + 1, childName);
            offset += size_t(childLength + 4);
            if (isMap) {
                if (!keys.insert(childName).second)
                    return malformed(p, n, type, name, at, "map key given twice");
                if (i > 0 && childName < lastKey)
                    return malformed(p, n, type, name, at, "map keys out of ascending order");
                lastKey = childName;
                result.insert(childName, std::move(child));
            } else if (topLevel) {
                Json pair = Json::makeArray();
                pair.append(Json::makeString(childName));
                pair.append(std::move(child));
                result.append(std::move(pair));
            } else {
                if (!childName.empty())
                    return malformed(p, n, type, name, at, "sequence element with a name");
                result.append(std::move(child));
            }
        }
        if (offset != size)
            return malformed(p, n, type, name, at, "bytes after the last element");
        if (isMap) {
            Tag tag = tagOf(result);
            if (tag != Tag::None || (keys.size() == 1 && *keys.begin() == "record")) {
                // Would read back as a tagged form: spell the map out.
                Json list = Json::makeArray();
                for (auto &m : result.members) {
                    Json pair = Json::makeArray();
                    pair.append(Json::makeString(m.first));
                    pair.append(std::move(m.second));
                    list.append(std::move(pair));
                }
                Json wrapped = Json::makeObject();
                wrapped.insert("map", std::move(list));
                return wrapped;
            }
        }
        return result;
    }
};

} // namespace

int minimalIntWidth(int64_t v)
{
    if (v >= -32768 && v <= 32767)
        return 2;
    if (v >= INT32_MIN && v <= INT32_MAX)
        return 4;
    return 8;
}

std::string intPayload(int64_t v, int width)
{
    std::string out;
    uint64_t u = uint64_t(v);
    for (int i = width - 1; i >= 0; --i)
        out += char(i < 8 ? (u >> (8 * i)) & 0xFF : 0);
    return out;
}

bool encodeValue(const Json &value, const std::string &name, std::string &out, std::string &error)
{
    return encode(value, name, out, error, 0);
}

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

Json decodeArguments(const char *data, size_t size, std::vector<std::string> &problems)
{
    Decoder d(problems);
    std::string name;
    std::string type;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    Json v = d.decode(p, size, "", 0, name, &type);
    const bool brokenAtTop
        = v.type == Json::Object && v.members.size() == 1 && v.members[0].first == "record";
    if (!brokenAtTop) {
        if (type != "sequence" || !name.empty()) {
            problems.push_back("record: argument list is not an unnamed sequence");
            Json inner = Json::makeObject();
            inner.insert("type", Json::makeString(latin1ToUtf8(type)));
            inner.insert("name", Json::makeString(name));
            inner.insert("hex", Json::makeString(toHex(data, size)));
            Json j = Json::makeObject();
            j.insert("record", std::move(inner));
            return j;
        }
    }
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
    return high < 0;
}

namespace {
const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string toBase64(const std::string &bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8)
            | uint8_t(bytes[i + 2]);
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += b64[(v >> 6) & 63];
        out += b64[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += rest == 2 ? b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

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
