// Timing helper for the benchmarks: runs a body in rounds until a minimum time
// has passed and reports the rate per second.
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <QElapsedTimer>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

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

// CPU time of the calling thread: time other processes take on a shared
// machine does not count.
inline double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Two bodies timed in turns (CPU time of this thread), rounds times each; the
// median of each, so that a disturbance hits both alike and passes.
template <typename A, typename B>
std::pair<double, double> medianInTurns(A &&a, B &&b, int rounds = 7)
{
    std::vector<double> ta, tb;
    for (int i = 0; i < rounds; ++i) {
        double t = threadSeconds();
        a();
        ta.push_back(threadSeconds() - t);
        t = threadSeconds();
        b();
        tb.push_back(threadSeconds() - t);
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return { ta[ta.size() / 2], tb[tb.size() / 2] };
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
