// The XML stream parser on server bytes: it must stay inside its limits, and
// the events (with their source text) must not depend on how the bytes were
// split into reads. The first input byte picks the read size.
#include <cstdint>
#include <cstdlib>

#include <QStringList>

#include "parser.h"

namespace {

QStringList events(const QByteArray &data, int chunk)
{
    XMPP::Parser p;
    p.setMaxElementBytes(1 << 16);
    QStringList out;
    for (int i = 0; i < data.size(); i += chunk) {
        p.feed(data.mid(i, chunk));
        for (int n = 0; n < 100000; ++n) {
            const XMPP::Parser::Event e = p.nextEvent();
            if (e.isNull())
                break;
            if (e.kind() == XMPP::Parser::Event::TopElement && e.element().isNull())
                std::abort();
            out += QString::number(e.kind()) + QLatin1Char(':') + e.sourceText();
            // what follows the end of the document is never read by the protocol
            if (e.kind() == XMPP::Parser::Event::ParseError
                || e.kind() == XMPP::Parser::Event::StreamClose)
                return out;
        }
    }
    (void)p.unprocessedBytes();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const int chunk = 1 + data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const QStringList whole = events(bytes, bytes.size() + 1);
    const QStringList split = events(bytes, chunk);
    if (whole != split)
        std::abort();
    return 0;
}
