// HTTP reply headers from a proxy or a polling server, split at a point the
// fuzzer chooses: the reader must stay inside the bytes, never hold more than
// the cap, and read the same header however the bytes arrive.
#include <cstdint>
#include <cstdlib>

#include "httpconnect_p.h"

namespace {

int readAll(const QByteArray &bytes, int split, QStringList *lines)
{
    QByteArray buf;
    int consumed = 0;
    int r = HttpHeader::Incomplete;
    for (const QByteArray &part : { bytes.left(split), bytes.mid(split) }) {
        buf += part;
        r = HttpHeader::takeLines(&buf, lines, &consumed);
        if (r != HttpHeader::Incomplete)
            break;
        if (consumed + buf.size() > HttpHeader::MaxHeaderSize)
            std::abort();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 18))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const int split = bytes.isEmpty() ? 0 : data[0] % (bytes.size() + 1);

    QStringList whole, parts;
    const int a = readAll(bytes, bytes.size(), &whole);
    const int b = readAll(bytes, split, &parts);
    if (a != b || (a == HttpHeader::Complete && whole != parts))
        std::abort();
    if (a == HttpHeader::Complete && !whole.isEmpty()) {
        QString proto, msg;
        int code = 0;
        HttpHeader::parseStatusLine(whole.first(), &proto, &code, &msg);
        const QString v = HttpHeader::value(whole, "Set-Cookie");
        if (v.startsWith(' ') || v.startsWith('\t'))
            std::abort();
    }
    (void)HttpHeader::isSafeToken(QString::fromUtf8(bytes));
    return 0;
}
