// The stand-in's own codec of the bridge records, between record bytes and the
// JSON values of its line format. It is written apart from the back end's codec
// on purpose: it reads strictly, so that every record the back end sends is
// checked against the format as it stands, not against the back end's reading.
#pragma once

#include "json.h"

#include <string>
#include <vector>

namespace standin {

// Request side. Encodes [[name, value], ...] as one argument-list record.
// Returns false with a reason (never a value) when a value has no record form.
bool encodeArguments(const Json &pairs, std::string &out, std::string &error);
// One record for a JSON value under a name given in UTF-8.
bool encodeValue(const Json &value, const std::string &name, std::string &out, std::string &error);
// The common case read straight from JSON text: p at the argument list, just
// past it on success. Plain values only (printable ASCII text without escapes,
// integers of up to 18 digits, true, false, null, lists); at anything else it
// returns false, and the general way (parseJson, encodeArguments) gives the
// same record or finds what is wrong.
bool encodePlainArguments(const char *&p, const char *end, std::string &out);
// A JSON string of that plain kind, spaces before it skipped.
bool readPlainText(const char *&p, const char *end, std::string &out);
// An "int" record payload: the low `width` bytes of v, most significant first.
std::string intPayload(int64_t v, int width);
// The smallest width (2, 4 or 8) that holds v.
int minimalIntWidth(int64_t v);

// Receive side. Decodes an argument-list record into [[name, value], ...]. A record
// that breaks the format is shown as {"record":{"type","name","hex"}} in place, at
// the innermost level where it breaks, and each break adds one line to problems.
// writeArguments appends the same as JSON text, as the event line carries it.
Json decodeArguments(const char *data, size_t size, std::vector<std::string> &problems);
void writeArguments(
    const char *data, size_t size, std::vector<std::string> &problems, std::string &out);

std::string toHex(const char *data, size_t size);
bool fromHex(const std::string &hex, std::string &out);
std::string toBase64(const std::string &bytes);
bool fromBase64(const std::string &text, std::string &out);

} // namespace standin
