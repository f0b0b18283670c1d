// The icon classes as the avatars use them: sharing copies, replacing icons
// by name, and the registry of sets.
#include <QTest>

#include "iconset.h"
#include "zebicon.h"

class tst_Iconset : public QObject
{
    Q_OBJECT
private slots:
    void sharedIconChangedAlone();
    void setIconReplacesByName();
    void registry();
};

namespace {

QImage filled(QColor c)
{
    QImage i(4, 4, QImage::Format_ARGB32);
    i.fill(c);
    return i;
}

} // namespace

void tst_Iconset::sharedIconChangedAlone()
{
    ZebIcon a;
    a.setName("a");
    a.setImpix(Impix(filled(Qt::red)));
    ZebIcon b(a);
    QVERIFY(a.isShared());
    b.setImpix(Impix(filled(Qt::blue)));
    b.setName("b");
    QCOMPARE(a.name(), QString("a"));
    QCOMPARE(QColor(a.image().pixel(0, 0)), QColor(Qt::red));
    QCOMPARE(QColor(b.image().pixel(0, 0)), QColor(Qt::blue));
    QVERIFY(!a.isShared());
}

void tst_Iconset::setIconReplacesByName()
{
    Iconset set;
    ZebIcon x, y;
    x.setName("x");
    y.setName("y");
    set.setIcon("x", x);
    set.setIcon("y", y);
    x.setImpix(Impix(filled(Qt::green)));
    set.setIcon("x", x);
    QCOMPARE(set.count(), 2);
    QCOMPARE(set.icons().last()->name(), QString("x"));
    QCOMPARE(QColor(set.icon("x")->image().pixel(0, 0)), QColor(Qt::green));

    // A copy of the set keeps its icons when the original changes.
    Iconset copy(set);
    set.removeIcon("x");
    QCOMPARE(set.count(), 1);
    QCOMPARE(copy.count(), 2);
    QVERIFY(copy.icon("x"));
}

void tst_Iconset::registry()
{
    ZebIcon red, blue;
    red.setName("avatars/a");
    red.setImpix(Impix(filled(Qt::red)));
    blue.setName("avatars/a");
    blue.setImpix(Impix(filled(Qt::blue)));
    {
        Iconset first, second;
        first.setIcon("avatars/a", red);
        second.setIcon("avatars/a", blue);
        IconsetFactory::registerIconset(&first);
        IconsetFactory::registerIconset(&second);
        IconsetFactory::registerIconset(&first);
        QCOMPARE(IconsetFactory::iconsets().count(), 2);
        QCOMPARE(QColor(IconsetFactory::iconImage("avatars/a").pixel(0, 0)), QColor(Qt::red));
        QCOMPARE(IconsetFactory::icons(), QStringList({ "avatars/a", "avatars/a" }));
    }
    // Destroyed sets leave the registry.
    QVERIFY(IconsetFactory::iconsets().isEmpty());
    QTest::ignoreMessage(
        QtDebugMsg, "WARNING: IconsetFactory::icon(\"avatars/a\"): icon not found");
    QVERIFY(!IconsetFactory::icon("avatars/a"));
}

QTEST_GUILESS_MAIN(tst_Iconset)
#include "tst_iconset.moc"
