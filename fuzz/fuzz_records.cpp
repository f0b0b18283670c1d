// Bridge records as the interface library may send them: the parser must stay
// inside the bytes, and what it reads must settle after two trips (the first
// may drop the key of a map entry that has no value, which re-sorts the map).
#include <cstdint>
#include <cstdlib>

#include "kpxobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 24))
        return 0;
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const KpxObject record = KpxObject::fromByteArray(bytes);
    (void)record.toVariant();

    const KpxArgumentList args = KpxArgumentList::fromByteArray(bytes);
    const QByteArray once = args.toByteArray();
    const KpxArgumentList back = KpxArgumentList::fromByteArray(once);
    const QByteArray twice = back.toByteArray();
    if (back.size() != args.size() || KpxArgumentList::fromByteArray(twice).toByteArray() != twice)
        std::abort();
    return 0;
}
