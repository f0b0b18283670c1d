// A small JSON value with a strict reader and a compact writer: the stand-in's
// line format needs exact 64-bit integers and keeps object members in the order
// written, which rules out a double-based reader.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Json
{
    enum Type { Null, Bool, Int, Real, String, Array, Object };

    Type type = Null;
    bool boolean = false;
    int64_t integer = 0;
    std::string text; // String: UTF-8; Real: the number as written
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    static Json makeBool(bool b);
    static Json makeInt(int64_t i);
    static Json makeString(std::string s);
    static Json makeArray();
    static Json makeObject();

    // The member of that key, or null when there is none (the first one on duplicates).
    const Json *member(const std::string &key) const;
    void append(Json v) { items.push_back(std::move(v)); }
    void insert(std::string key, Json v) { members.emplace_back(std::move(key), std::move(v)); }
};

// Parses exactly one value (surrounding white space allowed). Integers that do not
// fit in 64 bits and numbers with a fraction or exponent come back as Real.
bool parseJson(const std::string &text, Json &out, std::string &error);
void writeJson(const Json &value, std::string &out);
std::string toJson(const Json &value);
// Appends the bytes as a JSON string: quotes, backslashes and control
// characters escaped, everything else (UTF-8 included) as it is.
void writeJsonString(const char *data, size_t size, std::string &out);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(const char *data, size_t size);

} // namespace standin
