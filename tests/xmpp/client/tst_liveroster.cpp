#include <QtTest>

#include "liveroster.h"

using namespace XMPP;

// The live roster's lookups go through an index: these cases check that it
// answers as a walk of the list would, also after the list changed.
class tst_LiveRoster : public QObject
{
    Q_OBJECT
private slots:
    void findAsAWalkWould();
    void indexFollowsChanges();
};

namespace {

LiveRoster rosterOf(const QStringList &jids)
{
    LiveRoster r;
    for (const QString &j : jids)
        r += LiveRosterItem(Jid(j));
    return r;
}

// The position the linear walk gives, -1 for none.
int walk(const LiveRoster &r, const Jid &j, bool compareRes)
{
    for (int n = 0; n < r.count(); ++n) {
        if (r.at(n).jid().compare(j, compareRes))
            return n;
    }
    return -1;
}

int found(const LiveRoster &r, const Jid &j, bool compareRes)
{
    const auto it = r.find(j, compareRes);
    return it == r.end() ? -1 : int(it - r.begin());
}

} // namespace

void tst_LiveRoster::findAsAWalkWould()
{
    const LiveRoster r = rosterOf({ "a@x", "b@x/home", "b@x", "B@X/work", "c@x/r", "" });
    const QList<Jid> probes = { Jid("a@x"), Jid("a@x/r"), Jid("b@x"), Jid("b@x/work"),
        Jid("b@x/home"), Jid("c@x"), Jid("c@x/r"), Jid("d@x"), Jid(), Jid("@@bad") };
    for (const Jid &j : probes) {
        for (bool res : { true, false })
            QCOMPARE(found(r, j, res), walk(r, j, res));
    }
    QCOMPARE(r.indexesOf(Jid("b@x/anything")), (QVector<int> { 1, 2, 3 }));
    QVERIFY(r.indexesOf(Jid("d@x")).isEmpty());
}

void tst_LiveRoster::indexFollowsChanges()
{
    LiveRoster r = rosterOf({ "a@x", "b@x", "c@x" });
    QCOMPARE(found(r, Jid("c@x"), true), 2); // index built
    r.append(LiveRosterItem(Jid("d@x")));
    QCOMPARE(found(r, Jid("d@x"), true), 3);
    const LiveRosterItem gone = r.takeAt(0);
    QCOMPARE(gone.jid().full(), QStringLiteral("a@x"));
    QCOMPARE(found(r, Jid("a@x"), true), -1);
    QCOMPARE(found(r, Jid("d@x"), true), 2);
    r.erase(r.find(Jid("b@x")));
    QCOMPARE(found(r, Jid("c@x"), true), 0);
    QCOMPARE(found(r, Jid("d@x"), true), 1);
    r.removeAt(0);
    QCOMPARE(found(r, Jid("d@x"), true), 0);
    r += LiveRosterItem(Jid("c@x"));
    QCOMPARE(found(r, Jid("c@x"), false), 1);
    // An item changed through find keeps its place when its JID stays.
    r.find(Jid("c@x"))->setRosterItem(RosterItem(Jid("c@x")));
    QCOMPARE(found(r, Jid("c@x"), true), 1);
    r.clear();
    QCOMPARE(found(r, Jid("c@x"), true), -1);
    r += LiveRosterItem(Jid("e@x"));
    QCOMPARE(found(r, Jid("e@x"), true), 0);
}

QTEST_GUILESS_MAIN(tst_LiveRoster)
#include "tst_liveroster.moc"
