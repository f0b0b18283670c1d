// The stream decompressor on what a peer sends, cut into blocks where the first
// byte says, and a round trip: the input compressed block by block must come
// back out of the decompressor byte for byte, however its blocks are cut.
#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>
#include <cstdint>
#include <cstdlib>

#include "compressor.h"

namespace {

// Feeds bytes in pieces of `step` (0: whole). Returns the first failure, or 0.
int inflateInPieces(const QByteArray &bytes, int step, QByteArray *out)
{
    QBuffer sink(out);
    sink.open(QIODevice::WriteOnly);
    int r = 0;
    {
        Decompressor z(&sink);
        if (step <= 0)
            step = qMax(1, bytes.size());
        for (int i = 0; i < bytes.size() && r == 0; i += step)
            r = z.write(bytes.mid(i, step));
        if (r == 0 && bytes.isEmpty())
            r = z.write(QByteArray());
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every corrupt input warns; the run is slow enough without printing it all.
    static const QtMessageHandler quiet
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    if (size < 1 || size > (1u << 16))
        return 0;
    const int step = data[0] & 0x3f;
    const bool roundTrip = data[0] & 0x40;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));

    if (!roundTrip) {
        QByteArray whole, pieces;
        const int a = inflateInPieces(bytes, 0, &whole);
        const int b = inflateInPieces(bytes, step, &pieces);
        // Cut differently, a stream read whole reads the same in pieces. (The
        // reverse need not hold: one block may be refused for its output alone.)
        if (a == 0 && (b != 0 || whole != pieces))
            std::abort();
        return 0;
    }

    QByteArray packed;
    {
        QBuffer sink(&packed);
        sink.open(QIODevice::WriteOnly);
        Compressor z(&sink);
        const int cut = qMax(1, step * 7);
        for (int i = 0; i < bytes.size(); i += cut)
            if (z.write(bytes.mid(i, cut)) != 0)
                std::abort();
    }
    QByteArray back;
    if (inflateInPieces(packed, step, &back) != 0 || back != bytes)
        std::abort();
    return 0;
}
