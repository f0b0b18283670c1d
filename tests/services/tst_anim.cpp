// Anim: frames, delays and loop counts as decoded (a GIF made here, PNG
// strips, single pictures, inputs over the bounds), and playing: the interval
// rule and the loop rule driven by hand through the frame timer's slot, then
// once on the real timer with short delays.
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "anim.h"
#include "anim_p.h"
#include "iconfixtures.h"

using namespace IconFixtures;

class tst_Anim : public QObject
{
    Q_OBJECT
private slots:
    void decoding_data();
    void decoding();
    void stripFramesLeftToRight();
    void intervalAndLoops();
    void endlessLoops();
    void playsAgainAfterItsLoops();
    void pauseUnpauseRestart();
    void realTimer();
    void dropFirstFrameLeavesCopies();
};

namespace {

QTimer *timerOf(const Anim &a)
{
    return a.data()->frametimer;
}

void tick(const Anim &a)
{
    QMetaObject::invokeMethod(a.data(), "refresh", Qt::DirectConnection);
}

} // namespace

void tst_Anim::decoding_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<int>("loops");

    QTest::newRow("96x24 PNG strip: four square frames, 120 ms, endless")
        << png(filled(96, 24, Qt::red)) << 4 << QSize(24, 24) << QList<int> { 120, 120, 120, 120 }
        << 0;
    QTest::newRow("30x20 PNG: one frame (30 is no multiple of 20)")
        << png(filled(30, 20, Qt::red)) << 1 << QSize(30, 20) << QList<int> { 0 } << 0;
    QTest::newRow("24x24 PNG: a strip of one")
        << png(filled(24, 24, Qt::red)) << 1 << QSize(24, 24) << QList<int> { 120 } << 0;
    QTest::newRow("GIF: its own frames and delays, loop count 3")
        << gif(5, 3, { 1, 2, 3 }, { 2, 5, 7 }, 3) << 3 << QSize(5, 3) << QList<int> { 20, 50, 70 }
        << 3;
    QTest::newRow("GIF looping forever: the reader's -1")
        << gif(4, 4, { 1, 2 }, { 10, 10 }, 0) << 2 << QSize(4, 4) << QList<int> { 100, 100 } << -1;
    QTest::newRow("GIF without loop extension: 0")
        << gif(4, 4, { 1, 2 }, { 3, 4 }, -1) << 2 << QSize(4, 4) << QList<int> { 30, 40 } << 0;
    // A GIF's frames are not cut into a strip, whatever their shape.
    QTest::newRow("one-frame 8x2 GIF is no strip")
        << gif(8, 2, { 1 }, { 5 }, -1) << 1 << QSize(8, 2) << QList<int> { 50 } << 0;

    QList<int> many, delays;
    for (int i = 0; i <= MaxAnimFrames; ++i) {
        many += 1 + i % 3;
        delays += 1;
    }
    QTest::newRow("GIF over the frame bound: no animation")
        << gif(1, 1, many, delays, -1) << 0 << QSize() << QList<int>() << 0;
    QTest::newRow("garbage") << QByteArray("not a picture") << 0 << QSize() << QList<int>() << 0;
    QTest::newRow("empty") << QByteArray() << 0 << QSize() << QList<int>() << 0;
    // The avatars' side bound holds for animations too (declared size first).
    QTest::newRow("GIF declaring 5000x5000")
        << gif(5000, 5000, {}, {}, -1) << 0 << QSize() << QList<int>() << 0;
}

void tst_Anim::decoding()
{
    QFETCH(QByteArray, data);
    QFETCH(int, frames);
    QFETCH(QSize, size);
    QFETCH(QList<int>, delays);
    QFETCH(int, loops);

    const Anim a(data);
    QCOMPARE(a.numFrames(), frames);
    QCOMPARE(a.loopCount(), loops);
    QVERIFY(a.isPaused());
    QCOMPARE(a.frameNumber(), 0);
    for (int i = 0; i < frames; ++i) {
        QCOMPARE(a.frameImpix(i).image().size(), size);
        QCOMPARE(a.frameDelay(i), delays.at(i));
    }
    if (frames == 0)
        QVERIFY(a.frameImage().isNull());
}

void tst_Anim::stripFramesLeftToRight()
{
    const Anim a(png(strip(4, 24, { Qt::red, Qt::green, Qt::blue, Qt::white })));
    QCOMPARE(a.numFrames(), 4);
    const QColor expected[] = { Qt::red, Qt::green, Qt::blue, Qt::white };
    for (int i = 0; i < 4; ++i)
        QCOMPARE(a.frameImpix(i).image().pixelColor(12, 12), expected[i]);

    const Anim g(gif(2, 2, { 1, 2, 3 }, { 1, 1, 1 }, -1));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(g.frameImpix(i).image().pixelColor(1, 1), gifColour(i + 1));
}

void tst_Anim::intervalAndLoops()
{
    // Delays 20, 50, 70 ms at speed 120: 16, 41, 58 ms (integer division).
    Anim a(gif(5, 3, { 1, 2, 3 }, { 2, 5, 7 }, 2));
    QSignalSpy changed(a.data(), &AnimPrivate::areaChanged);
    QVERIFY(!timerOf(a)->isActive());
    a.unpause();
    QVERIFY(!a.isPaused());
    QVERIFY(timerOf(a)->isActive());
    QCOMPARE(timerOf(a)->interval(), 16);

    const int intervals[] = { 41, 58, 16, 41, 58 };
    for (int i = 0; i < 5; ++i) {
        tick(a);
        QCOMPARE(a.frameNumber(), (i + 1) % 3);
        QCOMPARE(timerOf(a)->interval(), intervals[i]);
        QVERIFY(!a.isPaused());
    }
    // The sixth step ends the second loop: paused on frame 0, timer stopped.
    tick(a);
    QCOMPARE(a.frameNumber(), 0);
    QVERIFY(a.isPaused());
    QVERIFY(!timerOf(a)->isActive());
    QCOMPARE(changed.count(), 6);
    QCOMPARE(a.frameImage().pixelColor(0, 0), gifColour(1));
}

void tst_Anim::endlessLoops()
{
    // 0 (a strip) and -1 (a GIF looping forever) never stop.
    for (const QByteArray &data :
        { png(filled(96, 24, Qt::red)), gif(4, 4, { 1, 2 }, { 12, 12 }, 0) }) {
        Anim a(data);
        a.unpause();
        QCOMPARE(timerOf(a)->interval(), 100); // 120 ms shown 100 ms
        for (int i = 0; i < 50; ++i)
            tick(a);
        QVERIFY(!a.isPaused());
        QVERIFY(timerOf(a)->isActive());
    }
}

void tst_Anim::playsAgainAfterItsLoops()
{
    // Regression: the completed loops were kept over a restart, so an
    // animation played a second time never met its count and ran forever.
    Anim a(gif(2, 2, { 1, 2 }, { 1, 1 }, 1));
    a.unpause();
    tick(a);
    tick(a);
    QVERIFY(a.isPaused());
    a.restart();
    a.unpause();
    tick(a);
    QVERIFY(!a.isPaused());
    tick(a);
    QVERIFY(a.isPaused());
}

void tst_Anim::pauseUnpauseRestart()
{
    Anim a(png(filled(72, 24, Qt::red)));
    a.unpause();
    tick(a);
    tick(a);
    QCOMPARE(a.frameNumber(), 2);
    a.pause();
    QVERIFY(a.isPaused());
    QVERIFY(!timerOf(a)->isActive());
    a.restart();
    QCOMPARE(a.frameNumber(), 0);
    QVERIFY(!timerOf(a)->isActive()); // paused: restarted without its timer
    a.unpause();
    QVERIFY(timerOf(a)->isActive());

    // Copies share the playing state.
    Anim b(a);
    b.pause();
    QVERIFY(a.isPaused());

    // Without frames nothing moves.
    Anim none;
    none.unpause();
    QVERIFY(none.isPaused());
    none.restart();
    QCOMPARE(none.frameNumber(), 0);
}

void tst_Anim::realTimer()
{
    // Delays of 10 ms (8 ms intervals), three frames, two loops: six steps.
    Anim a(gif(2, 2, { 1, 2, 3 }, { 1, 1, 1 }, 2));
    QSignalSpy changed(a.data(), &AnimPrivate::areaChanged);
    a.unpause();
    QTRY_VERIFY_WITH_TIMEOUT(a.isPaused(), 5000);
    QCOMPARE(changed.count(), 6);
    QCOMPARE(a.frameNumber(), 0);
}

void tst_Anim::dropFirstFrameLeavesCopies()
{
    Anim a(png(strip(4, 8, { Qt::red, Qt::green, Qt::blue, Qt::white })));
    Anim b(a);
    b.dropFirstFrame();
    QCOMPARE(a.numFrames(), 4);
    QCOMPARE(b.numFrames(), 3);
    QVERIFY(a.data() != b.data());
    QCOMPARE(b.frameImpix(0).image().pixelColor(0, 0), QColor(Qt::green));

    // A running animation restarts after the drop.
    b.unpause();
    tick(b);
    b.dropFirstFrame();
    QCOMPARE(b.numFrames(), 2);
    QCOMPARE(b.frameNumber(), 0);
    QVERIFY(timerOf(b)->isActive());

    // One frame is never dropped.
    Anim one(png(filled(30, 20, Qt::red)));
    one.dropFirstFrame();
    QCOMPARE(one.numFrames(), 1);
}

QTEST_GUILESS_MAIN(tst_Anim)
#include "tst_anim.moc"
