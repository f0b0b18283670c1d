// Timing helper for the benchmarks: runs a body in rounds until a minimum time
// has passed and reports the rate per second.
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <QElapsedTimer>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace bench {

struct Rate
{
    long long iterations = 0;
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? iterations / seconds : 0; }
    double nsEach() const { return iterations ? seconds * 1e9 / iterations : 0; }
};

// Calls body() repeatedly for at least minSeconds (in rounds of `batch`).
template <typename F> Rate measure(F &&body, double minSeconds = 0.5, long long batch = 16)
{
    Rate r;
    QElapsedTimer t;
    t.start();
    do {
        for (long long i = 0; i < batch; ++i)
            body();
        r.iterations += batch;
    } while (t.nsecsElapsed() < qint64(minSeconds * 1e9));
    r.seconds = t.nsecsElapsed() / 1e9;
    return r;
}

// A failed result check ends the benchmark with a non-zero exit code.
inline void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "bench: check failed: %s\n", what);
        std::exit(1);
    }
}

// The test bed is found through $TOVI_SOURCE_DIR (CTest sets it); run by hand,
// a benchmark falls back to the tree it was built from.
inline void findSourceTree()
{
#ifdef TOVI_BENCH_SOURCE_DIR
    if (qEnvironmentVariableIsEmpty("TOVI_SOURCE_DIR"))
        qputenv("TOVI_SOURCE_DIR", TOVI_BENCH_SOURCE_DIR);
#endif
}

} // namespace bench

#endif
