// ZebIcon beyond the still picture: animations on an icon, activation with its
// count and sound request, the shared data's signals reaching every sharing
// icon, copies that stay apart, and the icon thread.
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "anim_p.h"
#include "iconfixtures.h"
#include "zebicon.h"

using namespace IconFixtures;

class tst_ZebIcon : public QObject
{
    Q_OBJECT
private slots:
    void animationOnIcon();
    void activation();
    void stopWithoutActivation();
    void setAnimWhileActivated();
    void removeAnim();
    void loadFromData_data();
    void loadFromData();
    void sharedDataSignals();
    void copiesStayApart();
    void iconThread();
};

namespace {

// Each frame has its own colour, so one pixel tells which frame is showing: red is frame 0, green
// is 1, blue is 2 and white is 3.
Anim fourFrames()
{
    return Anim(png(strip(4, 8, { Qt::red, Qt::green, Qt::blue, Qt::white })));
}

// Steps the animation by hand, so no test has to wait for a timer. The direct connection runs the
// slot before tick returns, and the counts can be compared on the next line. The icon must have an
// animation, because anim() is dereferenced.
void tick(const ZebIcon &icon)
{
    QMetaObject::invokeMethod(icon.anim()->data(), "refresh", Qt::DirectConnection);
}

// One corner pixel is enough because the pictures compared here are of one colour throughout.
QColor colourOf(const QImage &image)
{
    return image.pixelColor(0, 0);
}

} // namespace

void tst_ZebIcon::animationOnIcon()
{
    ZebIcon icon;
    // Both spies exist before setAnim so that they catch what it emits. The test asks for at least
    // one signal, not an exact number.
    QSignalSpy pixmap(&icon, &ZebIcon::pixmapChanged);
    QSignalSpy modified(&icon, &ZebIcon::iconModified);
    icon.setAnim(fourFrames());
    QVERIFY(icon.isAnimated());
    QCOMPARE(icon.anim()->numFrames(), 4);
    QCOMPARE(colourOf(icon.impix().image()), QColor(Qt::red)); // the first frame
    QCOMPARE(icon.frameNumber(), 0);
    QVERIFY(pixmap.count() >= 1);
    QVERIFY(modified.count() >= 1);

    // One frame is a still picture, not an animation.
    ZebIcon still;
    // A strip is cut into squares as high as the picture. 30 is not a multiple of 20, so this one
    // stays a single picture at its full size.
    still.setAnim(Anim(png(filled(30, 20, Qt::blue))));
    QVERIFY(!still.isAnimated());
    QCOMPARE(still.impix().image().size(), QSize(30, 20));
    QCOMPARE(still.frameNumber(), 0);
    QCOMPARE(colourOf(still.pixmap()), QColor(Qt::blue));
}

void tst_ZebIcon::activation()
{
    IconSharedObject *shared = IconSharedObject::instance();
    QCOMPARE(shared->objectName(), QString("IconSharedObject"));
    QCOMPARE(shared->parent(), QCoreApplication::instance());
    QSignalSpy sounds(shared, &IconSharedObject::playSound);

    ZebIcon icon;
    icon.setSound("smile.wav");
    icon.setAnim(fourFrames());
    // Created after setAnim, so the count starts at zero and shows only what activation and ticks
    // cause.
    QSignalSpy pixmap(&icon, &ZebIcon::pixmapChanged);

    icon.activated();
    QCOMPARE(icon.activatedCount(), 1);
    QCOMPARE(sounds.count(), 1);
    QCOMPARE(sounds.first().first().toString(), QString("smile.wav"));
    QVERIFY(!icon.anim()->isPaused());

    // With false the activation is counted but no sound is requested: the count goes to 2 while
    // the sound spy stays at 1.
    icon.activated(false);
    QCOMPARE(icon.activatedCount(), 2);
    QCOMPARE(sounds.count(), 1);

    // The frame change reaches the icon once, however often it was activated.
    tick(icon);
    // Two activations are open here. If each had made its own connection to the animation, one
    // tick would give two signals.
    QCOMPARE(pixmap.count(), 1);
    QCOMPARE(icon.frameNumber(), 1);
    QCOMPARE(colourOf(icon.pixmap()), QColor(Qt::green));
    QCOMPARE(colourOf(icon.frameImpix().image()), QColor(Qt::green));
    // Only pixmap() and frameImpix() follow the running frame; impix() and icon() keep showing the
    // first one.
    QCOMPARE(colourOf(icon.impix().image()), QColor(Qt::red));
    QCOMPARE(colourOf(icon.icon()), QColor(Qt::red));

    // Activations are counted, so the first stop takes 2 to 1 and the animation runs on. The
    // second reaches 0, which pauses it and rewinds it from frame 1 to frame 0.
    icon.stop();
    QCOMPARE(icon.activatedCount(), 1);
    QVERIFY(!icon.anim()->isPaused());
    icon.stop();
    QCOMPARE(icon.activatedCount(), 0);
    QVERIFY(icon.anim()->isPaused());
    QCOMPARE(icon.frameNumber(), 0);

    // No sound, no request.
    ZebIcon silent;
    silent.activated(true);
    QCOMPARE(sounds.count(), 1);
}

void tst_ZebIcon::stopWithoutActivation()
{
    ZebIcon icon;
    icon.setAnim(fourFrames());
    // The count must not fall below zero. If these two stops took it to -2, the activation after
    // them would give -1 instead of 1 and the animation would stay paused.
    icon.stop();
    icon.stop();
    QCOMPARE(icon.activatedCount(), 0);
    icon.activated(false);
    QCOMPARE(icon.activatedCount(), 1);
    QVERIFY(!icon.anim()->isPaused());
}

void tst_ZebIcon::setAnimWhileActivated()
{
    QSignalSpy sounds(IconSharedObject::instance(), &IconSharedObject::playSound);
    ZebIcon icon;
    icon.setSound("a.wav");
    icon.setAnim(fourFrames());
    icon.activated();
    icon.activated();
    QCOMPARE(sounds.count(), 2);

    // The new animation plays at once; the count starts again, without sound.
    icon.setAnim(Anim(png(filled(48, 24, Qt::green))));
    QCOMPARE(icon.activatedCount(), 1);
    QCOMPARE(icon.anim()->numFrames(), 2);
    QVERIFY(!icon.anim()->isPaused());
    QCOMPARE(sounds.count(), 2);
    // The icon was activated twice and then given another animation. A tick of the new one must
    // still arrive once, so the swap may not leave a doubled connection.
    QSignalSpy pixmap(&icon, &ZebIcon::pixmapChanged);
    tick(icon);
    QCOMPARE(pixmap.count(), 1);
}

void tst_ZebIcon::removeAnim()
{
    ZebIcon icon;
    icon.setAnim(fourFrames());
    icon.activated(false);
    QSignalSpy pixmap(&icon, &ZebIcon::pixmapChanged);
    icon.removeAnim();
    QVERIFY(!icon.isAnimated());
    QCOMPARE(icon.activatedCount(), 0);
    QCOMPARE(pixmap.count(), 1);
    // The first frame stays behind as the icon's still picture.
    QCOMPARE(colourOf(icon.pixmap()), QColor(Qt::red));
    icon.removeAnim(); // nothing left to remove
    QCOMPARE(pixmap.count(), 1);
}

void tst_ZebIcon::loadFromData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("isAnimation");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("frames"); // 0: a still picture
    QTest::addColumn<QSize>("size");

    const QByteArray gif3 = gif(6, 6, { 1, 2, 3 }, { 5, 5, 5 }, 0);
    QTest::newRow("GIF as animation") << gif3 << true << true << 3 << QSize(6, 6);
    QTest::newRow("GIF as image: its first frame") << gif3 << false << true << 0 << QSize(6, 6);
    // 96 / 24 = 4 square frames. The next row loads the same bytes as an image and keeps the full
    // width.
    QTest::newRow("PNG strip as animation")
        << png(filled(96, 24, Qt::red)) << true << true << 4 << QSize(24, 24);
    QTest::newRow("PNG strip as image")
        << png(filled(96, 24, Qt::red)) << false << true << 0 << QSize(96, 24);
    QTest::newRow("30x20 PNG as animation: still")
        << png(filled(30, 20, Qt::red)) << true << true << 0 << QSize(30, 20);
    // A failed load leaves a null image, whose size is 0 by 0, and no animation.
    QTest::newRow("garbage as animation")
        << QByteArray("GIF89a?") << true << false << 0 << QSize(0, 0);
    QTest::newRow("garbage as image")
        << QByteArray("\x89PNG") << false << false << 0 << QSize(0, 0);
}

void tst_ZebIcon::loadFromData()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, isAnimation);
    QFETCH(bool, ok);
    QFETCH(int, frames);
    QFETCH(QSize, size);

    ZebIcon icon;
    QSignalSpy modified(&icon, &ZebIcon::iconModified);
    QCOMPARE(icon.loadFromData(data, isAnimation), ok);
    QCOMPARE(icon.isAnimated(), frames > 0);
    // A still picture has no animation to ask, so the frame count is read only where one is
    // expected.
    if (frames)
        QCOMPARE(icon.anim()->numFrames(), frames);
    QCOMPARE(icon.impix().image().size(), size);
    if (ok)
        QVERIFY(!modified.isEmpty());
}

void tst_ZebIcon::sharedDataSignals()
{
    ZebIcon a;
    ZebIcon b(a);
    QSignalSpy pa(&a, &ZebIcon::pixmapChanged);
    QSignalSpy pb(&b, &ZebIcon::pixmapChanged);

    // Through the shared data, every icon that shares it hears of the change.
    a.setImpix(Impix(filled(2, 2, Qt::red)), false);
    QCOMPARE(pa.count(), 1);
    QCOMPARE(pb.count(), 1);
    QCOMPARE(colourOf(b.image()), QColor(Qt::red));

    // Detached, only the changed icon does.
    a.setImpix(Impix(filled(2, 2, Qt::blue)));
    QCOMPARE(pa.count(), 2);
    QCOMPARE(pb.count(), 1);
    QCOMPARE(colourOf(b.image()), QColor(Qt::red));

    // An assigned icon leaves its old data's signals.
    ZebIcon c;
    ZebIcon d(a);
    d = c;
    // Made after the assignment, so that whatever the assignment itself emits is not counted.
    QSignalSpy pd(&d, &ZebIcon::pixmapChanged);
    a.setImpix(Impix(filled(2, 2, Qt::green)), false);
    QCOMPARE(pd.count(), 0);
    c.setImpix(Impix(filled(2, 2, Qt::green)), false);
    QCOMPARE(pd.count(), 1);
}

void tst_ZebIcon::copiesStayApart()
{
    ZebIcon a;
    a.setName("a");
    a.setText(":)");
    a.setSound("a.wav");
    a.setAnim(fourFrames());
    a.activated(false);

    // The caller owns what copy() returns.
    std::unique_ptr<ZebIcon> c(a.copy());
    QCOMPARE(c->name(), QString("a"));
    QCOMPARE(c->text(), QString(":)"));
    QCOMPARE(c->sound(), QString("a.wav"));
    // The activation is not copied: the original stands at 1 and the copy starts at 0.
    QCOMPARE(c->activatedCount(), 0);
    QCOMPARE(c->anim()->data(), a.anim()->data()); // the animation is shared
    QVERIFY(!c->isShared());

    // Changing an icon that shares its data with another leaves the other.
    ZebIcon b(a);
    // Three icons use one animation here. Dropping a frame must give b an animation of its own, or
    // a and c would fall to 3 frames as well.
    b.dropFirstFrame();
    QCOMPARE(b.anim()->numFrames(), 3);
    QCOMPARE(a.anim()->numFrames(), 4);
    QCOMPARE(c->anim()->numFrames(), 4);
    // The text is stored under "fi" only, so b's default text stays as it was and a has nothing
    // under that language.
    b.setText("(:", "fi");
    QVERIFY(a.text("fi").isEmpty());
    QCOMPARE(b.text(), QString(":)"));

    // Dropping a frame of an activated icon keeps its frames reaching it.
    a.dropFirstFrame();
    QCOMPARE(a.anim()->numFrames(), 3);
    QCOMPARE(c->anim()->numFrames(), 4);
    QSignalSpy pa(&a, &ZebIcon::pixmapChanged);
    tick(a);
    QCOMPARE(pa.count(), 1);
}

void tst_ZebIcon::iconThread()
{
    QThread t;
    t.start();
    // Objects made while this is set live in t. It is cleared again before the last check, which
    // shows that a new icon then stays on the current thread.
    setIconThread(&t);
    auto *icon = new ZebIcon;
    auto anim = std::make_unique<Anim>();
    setIconThread(nullptr);
    QCOMPARE(icon->thread(), &t);
    QCOMPARE(anim->data()->thread(), &t);
    QCOMPARE(ZebIcon().thread(), QThread::currentThread());
    // The icon lives in t, so its deletion is left to that thread. It is posted before quit(), and
    // QThread still carries out deferred deletions as it finishes.
    icon->deleteLater();
    t.quit();
    // A QThread must not be destroyed while it runs, so the thread has to end before t goes out of
    // scope.
    QVERIFY(t.wait(5000));
}

QTEST_GUILESS_MAIN(tst_ZebIcon)
#include "tst_zebicon.moc"
