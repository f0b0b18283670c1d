// Bridge codec speed: a typical notification (an argument list with a
// 20-entry property map) and a 1 MiB bytearray argument, each encoded and
// decoded, beside a plain copy of the same bytes.
#include <QVariant>
#include <cstring>

#include "benchutil.h"
#include "kpxobject.h"

namespace {

volatile unsigned char sink;

KpxArgumentList notification()
{
    QVariantMap props;
    for (int i = 0; i < 20; ++i) {
        const QString key = QString("property_%1").arg(i, 2, 10, QChar('0'));
        switch (i % 4) {
        case 0:
            props.insert(key, QString("value number %1 of the entry").arg(i));
            break;
        case 1:
            props.insert(key, i * 1000);
            break;
        case 2:
            props.insert(key, i % 3 == 0);
            break;
        default:
            props.insert(key, QString("user%1@example.org/Home").arg(i));
            break;
        }
    }
    KpxArgumentList args;
    args << KpxArgument("accountUUID", QString("{6f1c2b9e-3d4a-4c57-9a0e-1b2c3d4e5f60}"))
         << KpxArgument("entry_id", 42) << KpxArgument("props", props);
    return args;
}

bool sameArgs(const KpxArgumentList &a, const KpxArgumentList &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value)
            return false;
    }
    return true;
}

void report(const char *what, const bench::Rate &codec, const bench::Rate &copy, int bytes)
{
    std::printf("%-28s %10.0f /s  %9.0f ns  | copy of %d bytes %12.0f ns  | ratio %7.1fx\n", what,
        codec.perSecond(), codec.nsEach(), bytes, copy.nsEach(),
        copy.nsEach() > 0 ? codec.nsEach() / copy.nsEach() : 0.0);
}

void run(const char *name, const KpxArgumentList &args, long long batch)
{
    const QByteArray reference = args.toByteArray();
    const int size = reference.size();

    QByteArray encoded;
    const bench::Rate enc = bench::measure([&] { encoded = args.toByteArray(); }, 0.5, batch);
    bench::require(encoded == reference, "encoding is stable");

    KpxArgumentList decoded;
    const bench::Rate dec
        = bench::measure([&] { decoded = KpxArgumentList::fromByteArray(reference); }, 0.5, batch);
    bench::require(sameArgs(decoded, args), "decoding gives back the arguments");

    // The floor: copy the same number of bytes into a fresh buffer.
    QByteArray copy;
    const bench::Rate cp = bench::measure(
        [&] {
            copy = QByteArray(size, Qt::Uninitialized);
            std::memcpy(copy.data(), reference.constData(), size_t(size));
            sink = uchar(copy[size / 2]);
        },
        0.5, batch);
    bench::require(copy == reference, "copy is complete");

    std::printf("%s (%d bytes encoded)\n", name, size);
    report("  encode", enc, cp, size);
    report("  decode", dec, cp, size);
}

} // namespace

int main()
{
    run("notification with a 20-entry map", notification(), 256);

    QByteArray mebibyte(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < mebibyte.size(); ++i)
        mebibyte[i] = char((i * 131) ^ (i >> 7));
    KpxArgumentList big;
    big << KpxArgument("data", mebibyte);
    run("1 MiB bytearray argument", big, 4);
    return 0;
}
