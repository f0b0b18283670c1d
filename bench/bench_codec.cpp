// Bridge codec speed: a typical notification (an argument list with a
// 20-entry property map) and a 1 MiB bytearray argument, each encoded and
// decoded, beside a plain copy of the same bytes, and the notification beside
// QDataStream writing and reading the same values as a QVariantMap. Then the heap that one
// decoded record holds, for typical and for hostile shapes (many small
// children), beside a plain copy of its bytes and beside a KpxObject tree with
// its variants (the way argument lists were once decoded).
#include <QDataStream>
#include <QVariant>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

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

// The same values as one QVariantMap, for the QDataStream floor.
QVariantMap asMap(const KpxArgumentList &args)
{
    QVariantMap m;
    for (const KpxArgument &a : args)
        m.insert(a.name, a.value);
    return m;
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

struct Figures
{
    bench::Rate enc, dec, copy;
};

Figures run(const char *name, const KpxArgumentList &args, long long batch)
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
    return { enc, dec, cp };
}

void verdict(const char *goal, bool met)
{
    std::printf("  goal: %s: %s\n", goal, met ? "met" : "NOT met");
}

// QDataStream writing and reading the notification's values as a QVariantMap,
// beside our encode and decode of the same record.
void beside(const KpxArgumentList &args, const Figures &ours, long long batch)
{
    const QVariantMap map = asMap(args);
    QByteArray written;
    const bench::Rate w = bench::measure(
        [&] {
            written.clear();
            QDataStream out(&written, QIODevice::WriteOnly);
            out << map;
        },
        0.5, batch);
    QVariantMap read;
    const bench::Rate r = bench::measure(
        [&] {
            QDataStream in(written);
            in >> read;
        },
        0.5, batch);
    bench::require(read == map, "QDataStream gives back the map");
    const double oursNs = ours.enc.nsEach() + ours.dec.nsEach();
    const double floorNs = w.nsEach() + r.nsEach();
    std::printf("  QDataStream, the same values as a QVariantMap (%d bytes): write %.0f ns, "
                "read %.0f ns\n",
        int(written.size()), w.nsEach(), r.nsEach());
    std::printf("  encode + decode %.0f ns, QDataStream write + read %.0f ns: ratio %.2fx\n",
        oursNs, floorNs, oursNs / floorNs);
    verdict("encode + decode faster than QDataStream", oursNs < floorNs);
}

// Bytes of heap in use, chunk overhead included.
qint64 heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks) + qint64(m.hblkhd);
}

// Heap held by what make() returns, while it is alive.
template <typename F> qint64 heldBy(F &&make)
{
    const qint64 before = heapInUse();
    const auto kept = make();
    const qint64 held = heapInUse() - before;
    bench::require(!kept.isEmpty(), "something was decoded");
    return held;
}

struct TreeAndValues
{
    KpxObject tree;
    KpxArgumentList args;
    bool isEmpty() const { return args.isEmpty(); }
};

void memory(const char *what, const QByteArray &bytes)
{
    const double size = bytes.size();
    const qint64 copy = heldBy([&] { return QByteArray(bytes.constData(), bytes.size()); });
    const qint64 direct = heldBy([&] { return KpxArgumentList::fromByteArray(bytes); });
    const qint64 tree = heldBy([&] {
        TreeAndValues t;
        t.tree = KpxObject::fromByteArray(bytes);
        const QList<KpxObject> children = t.tree.children();
        for (const KpxObject &child : children)
            t.args.append(KpxArgument(child.name(), child.toVariant()));
        return t;
    });
    std::printf("%-38s %8d bytes | decoded %9lld (%4.1fx) | tree and values %9lld (%4.1fx) "
                "| copy %8lld (%3.1fx)\n",
        what, bytes.size(), direct, direct / size, tree, tree / size, copy, copy / size);
}

void memory(const char *what, const KpxArgumentList &args)
{
    memory(what, args.toByteArray());
}

KpxArgumentList wrap(const QVariant &value)
{
    KpxArgumentList args;
    args << KpxArgument("v", value);
    return args;
}

void memoryFigures()
{
    std::printf("heap held by one decoded record\n");
    memory("notification with a 20-entry map", notification());

    QVariantList ints;
    for (int i = 0; i < 100000; ++i)
        ints << i % 1000;
    memory("sequence of 100000 small ints", wrap(ints));

    QVariantMap map;
    for (int i = 0; i < 50000; ++i)
        map.insert(QString::number(i, 36), i % 1000);
    memory("map of 50000 ints, keys of 1-4 chars", wrap(map));

    QVariantList strings;
    for (int i = 0; i < 20000; ++i)
        strings << QString("user%1@example.org/Home").arg(i);
    memory("sequence of 20000 addresses", wrap(strings));

    // Untyped records (6 bytes each, the smallest there is).
    QVariantList untyped;
    for (int i = 0; i < 100000; ++i)
        untyped << QVariant(1.5);
    memory("sequence of 100000 untyped records", wrap(untyped));

    // Children of length 0 (4 bytes each): the most records a byte count holds.
    const int zeros = 100000;
    QByteArray hostile = wrap(QVariantList {}).toByteArray();
    const QByteArray count = QByteArray::fromHex("000186a0"); // 100000
    hostile.replace(hostile.size() - 4, 4, count);
    hostile += QByteArray(zeros * 4, '\0');
    const quint32 inner = quint32(hostile.size() - 18 - 4);
    const int at = 18; // the argument record follows the 18-byte list head
    for (int i = 0; i < 4; ++i)
        hostile[at + i] = char(inner >> (24 - 8 * i));
    const quint32 outer = quint32(hostile.size() - 4);
    for (int i = 0; i < 4; ++i)
        hostile[i] = char(outer >> (24 - 8 * i));
    bench::require(KpxArgumentList::fromByteArray(hostile).value(0).value.toList().size() == zeros,
        "the zero-length children are read");
    memory("sequence of 100000 zero-length records", hostile);

    memory("1 MiB bytearray", wrap(QByteArray(1 << 20, 'x')));
}

} // namespace

int main(int argc, char **argv)
{
    // glibc's per-thread cache keeps freed chunks counted as in use, so the
    // heap figures come from a second run without it; the timings from a run
    // with the usual allocator.
    const char *tunable = "glibc.malloc.tcache_count=0";
    if (argc > 1 && qstrcmp(argv[1], "--heap") == 0) {
        bench::require(qgetenv("GLIBC_TUNABLES") == tunable, "the second run has no tcache");
        memoryFigures();
        return 0;
    }

    const KpxArgumentList note = notification();
    beside(note, run("notification with a 20-entry map", note, 256), 256);

    QByteArray mebibyte(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < mebibyte.size(); ++i)
        mebibyte[i] = char((i * 131) ^ (i >> 7));
    KpxArgumentList big;
    big << KpxArgument("data", mebibyte);
    const Figures f = run("1 MiB bytearray argument", big, 4);
    verdict("encode and decode each within 3x of a plain copy",
        f.enc.nsEach() <= 3 * f.copy.nsEach() && f.dec.nsEach() <= 3 * f.copy.nsEach());

    std::fflush(stdout);
    setenv("GLIBC_TUNABLES", tunable, 1);
    char heap[] = "--heap";
    char *args[] = { argv[0], heap, nullptr };
    execv("/proc/self/exe", args);
    std::perror("bench_codec: exec");
    return 1;
}
