// The stand-in's JSON reader on whatever a test script or the back end's
// replies hold: what it accepts holds only UTF-8 text and reads back to itself
// once written. Arguments it reads go on to the record encoder: a record that
// decodes without a problem encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json.h"
#include "recordcodec.h"

namespace {

void checkText(const standin::Json &v, int depth)
{
    if (depth > 1000)
        std::abort();
    if (!standin::isValidUtf8(v.text.data(), v.text.size()))
        std::abort();
    for (const standin::Json &item : v.items)
        checkText(item, depth + 1);
    for (const auto &m : v.members) {
        if (!standin::isValidUtf8(m.first.data(), m.first.size()))
            std::abort();
        checkText(m.second, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    standin::Json v;
    std::string error;
    if (!standin::parseJson(text, v, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    checkText(v, 0);
    const std::string once = standin::toJson(v);
    standin::Json back;
    if (!standin::parseJson(once, back, error) || standin::toJson(back) != once)
        std::abort();

    std::string record;
    if (!standin::encodeArguments(v, record, error))
        return 0;
    std::vector<std::string> problems;
    const standin::Json decoded = standin::decodeArguments(record.data(), record.size(), problems);
    std::string again;
    if (problems.empty() && (!standin::encodeArguments(decoded, again, error) || again != record))
        std::abort();
    return 0;
}
