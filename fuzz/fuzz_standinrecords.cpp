// The stand-in's own record decoder on whatever the back end sends: it must
// stay inside the bytes, and an argument list it reads without a problem is
// canonical, so encoding what it read gives back the very same bytes. What it
// reads also passes through the JSON line format unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json.h"
#include "recordcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    std::vector<std::string> problems;
    const standin::Json v = standin::decodeArguments(bytes, size, problems);

    const std::string line = standin::toJson(v);
    standin::Json back;
    std::string error;
    if (!standin::parseJson(line, back, error) || standin::toJson(back) != line)
        std::abort();

    if (problems.empty()) {
        std::string again;
        if (!standin::encodeArguments(back, again, error))
            std::abort();
        if (again != std::string(bytes, size))
            std::abort();
    }
    return 0;
}
