/*
 * Checks the Status value and the resource list that picks among resources by their status. The
 * type is tested in both directions: derived from the available flag, the invisible flag and the
 * show word, and set by code or word, which rewrites those fields. The tables use the numeric type
 * codes, 0 for offline up to 6 for chat. No client or stream is involved.
 */
#include <QtTest>

#include "resource.h"
#include "status.h"

using namespace XMPP;

class tst_Status : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void typeDerived_data();
    void typeDerived();
    void setTypeCode_data();
    void setTypeCode();
    void setTypeWord_data();
    void setTypeWord();
    void flagsAndTests();
    void resourcePriority_data();
    void resourcePriority();
    void resourceFind();
};

void tst_Status::defaults()
{
    // Taken before the Status is built, so its time stamp has to fall between this moment and the
    // check; the second of slack on either side allows for a coarser stamp.
    const QDateTime before = QDateTime::currentDateTime();
    Status s;
    QCOMPARE(int(s.type()), int(Status::Online));
    QVERIFY(s.isAvailable());
    QVERIFY(!s.isInvisible());
    QVERIFY(s.show().isEmpty());
    QCOMPARE(s.priority(), 0);
    // -1 means not set, because 0 can be a real value: flagsAndTests() sets an error with code 0
    // and a history limit of 0.
    QCOMPARE(s.errorCode(), -1);
    QVERIFY(!s.hasError());
    QCOMPARE(s.mucStatus(), -1);
    QVERIFY(!s.hasMUCStatus());
    QCOMPARE(s.mucHistoryMaxChars(), -1);
    QCOMPARE(s.mucHistoryMaxStanzas(), -1);
    QCOMPARE(s.mucHistorySeconds(), -1);
    QVERIFY(!s.isMUC());
    QVERIFY(!s.hasPhotoHash());
    QVERIFY(!s.hasMUCItem());
    // Without a MUC item the getter still returns a usable one, with role and affiliation 0.
    QCOMPARE(int(s.mucItem().role()), 0);
    QCOMPARE(int(s.mucItem().affiliation()), 0);
    QVERIFY(s.timeStamp() >= before.addSecs(-1));
    QVERIFY(s.timeStamp() <= QDateTime::currentDateTime().addSecs(1));

    Status typed(Status::DND, "busy", 5);
    QCOMPARE(typed.show(), QString("dnd"));
    QCOMPARE(typed.status(), QString("busy"));
    QCOMPARE(typed.priority(), 5);
}

void tst_Status::typeDerived_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("invisible");
    QTest::addColumn<QString>("show");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("word");
    // Unavailable outranks the rest: the flag alone would give 5 and the show word 2, yet the
    // result is 0.
    QTest::newRow("unavailable and invisible") << false << true << "away" << 0 << "offline";
    // Invisible comes next and outranks the show word, giving 5 and not 4.
    QTest::newRow("invisible dnd") << true << true << "dnd" << 5 << "invisible";
    // A show that is not one of the known words falls back to online, here and in the capitals row
    // below.
    QTest::newRow("show online is no show word") << true << false << "online" << 1 << "online";
    QTest::newRow("away") << true << false << "away" << 2 << "away";
    QTest::newRow("xa") << true << false << "xa" << 3 << "xa";
    QTest::newRow("dnd") << true << false << "dnd" << 4 << "dnd";
    QTest::newRow("chat") << true << false << "chat" << 6 << "chat";
    QTest::newRow("Away in capitals") << true << false << "Away" << 1 << "online";
}

void tst_Status::typeDerived()
{
    QFETCH(bool, available);
    QFETCH(bool, invisible);
    QFETCH(QString, show);
    QFETCH(int, type);
    QFETCH(QString, word);
    // The constructor takes show, text, priority and availability; the invisible flag has its own
    // setter, so it can be combined with an unavailable status.
    Status s(show, "", 0, available);
    s.setIsInvisible(invisible);
    QCOMPARE(int(s.type()), type);
    QCOMPARE(s.typeString(), word);
}

void tst_Status::setTypeCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("show");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("invisible");
    QTest::newRow("offline clears invisible") << 0 << "" << false << false;
    QTest::newRow("online") << 1 << "" << true << false;
    QTest::newRow("away") << 2 << "away" << true << false;
    QTest::newRow("xa") << 3 << "xa" << true << false;
    QTest::newRow("dnd") << 4 << "dnd" << true << false;
    QTest::newRow("invisible empties show") << 5 << "" << true << true;
    QTest::newRow("chat") << 6 << "chat" << true << false;
    // One past the last code in the table: it acts like online, with an empty show and the
    // invisible flag cleared.
    QTest::newRow("above the table") << 7 << "" << true << false;
}

void tst_Status::setTypeCode()
{
    QFETCH(int, code);
    QFETCH(QString, show);
    QFETCH(bool, available);
    QFETCH(bool, invisible);
    // Starts invisible and with a show word, so a setType that forgot to reset either field would
    // fail in the online row. Text and priority are not part of the type and must survive.
    Status s("xa", "text", 3, true);
    s.setIsInvisible(true);
    s.setType(Status::Type(code));
    QCOMPARE(s.show(), show);
    QCOMPARE(s.isAvailable(), available);
    QCOMPARE(s.isInvisible(), invisible);
    QCOMPARE(s.status(), QString("text"));
    QCOMPARE(s.priority(), 3);
}

void tst_Status::setTypeWord_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("type");
    QTest::newRow("offline") << "offline" << 0;
    QTest::newRow("invisible") << "invisible" << 5;
    QTest::newRow("chat") << "chat" << 6;
    QTest::newRow("AWAY in capitals") << "AWAY" << 2;
    // An unknown word gives away (2), whereas an unknown show in typeDerived_data() gives online
    // (1).
    QTest::newRow("unknown") << "sleeping" << 2;
}

void tst_Status::setTypeWord()
{
    QFETCH(QString, word);
    QFETCH(int, type);
    Status s;
    s.setType(word);
    QCOMPARE(int(s.type()), type);
}

void tst_Status::flagsAndTests()
{
    Status s;
    // Code 0 must still count as an error, as the unset code is -1.
    s.setError(0, "zero");
    QVERIFY(s.hasError());
    // An empty hash that was set differs from no hash at all, which defaults() checks.
    s.setPhotoHash("");
    QVERIFY(s.hasPhotoHash());
    s.setToviPhotoHash("abc");
    QVERIFY(s.hasToviPhotoHash());

    Status h;
    // One limit is enough, and 0 is a limit while -1 is none. History alone already marks the
    // status as MUC, as the password alone does below.
    h.setMUCHistory(-1, 0, -1);
    QVERIFY(h.hasMUCHistory());
    QVERIFY(h.isMUC());

    Status p;
    p.setMUCPassword("pw");
    QVERIFY(p.isMUC());
    QVERIFY(!p.hasMUCHistory());

    Status j;
    j.setIsMUC();
    QVERIFY(j.isMUC());

    QVERIFY(Status("xa").isAway());
    QVERIFY(!Status("chat").isAway());
    // isAway() goes by the show word even when the status is unavailable, although type() would
    // report offline here.
    Status offAway("dnd", "", 0, false);
    QVERIFY(offAway.isAway());

    MUCItem item(MUCItem::Moderator, MUCItem::Owner);
    Status m;
    m.setMUCItem(item);
    QVERIFY(m.hasMUCItem());
    QCOMPARE(int(m.mucItem().role()), int(MUCItem::Moderator));
    // The copy is made before the change and must keep -1, so a setter may not write through to
    // earlier copies.
    Status copy = m;
    m.setMUCStatus(110);
    QCOMPARE(copy.mucStatus(), -1);
}

void tst_Status::resourcePriority_data()
{
    QTest::addColumn<QList<int>>("priorities");
    QTest::addColumn<int>("best");
    // Of equal priorities the first wins: 5, 7, 7 gives index 1.
    QTest::newRow("first of equals") << QList<int> { 5, 7, 7 } << 1;
    // Guards against a search that starts with 0 as the best so far, which would pass over a lone
    // -3.
    QTest::newRow("single negative") << QList<int> { -3 } << 0;
    QTest::newRow("negatives") << QList<int> { -5, -1, -3 } << 1;
    QTest::newRow("empty") << QList<int> {} << -1;
}

void tst_Status::resourcePriority()
{
    QFETCH(QList<int>, priorities);
    QFETCH(int, best);
    ResourceList list;
    // The names r0, r1 and so on carry the position, so the name found tells which entry was
    // chosen.
    for (int i = 0; i < priorities.count(); ++i)
        list += Resource(QString("r%1").arg(i), Status("", "", priorities[i]));
    const ResourceList &cl = list;
    // -1 marks the empty list, where both overloads must return end() and nothing may be
    // dereferenced.
    if (best < 0) {
        QVERIFY(list.priority() == list.end());
        QVERIFY(cl.priority() == cl.end());
    } else {
        QCOMPARE((*list.priority()).name(), QString("r%1").arg(best));
        QCOMPARE((*cl.priority()).priority(), priorities[best]);
    }
}

void tst_Status::resourceFind()
{
    ResourceList list;
    list += Resource("home", Status());
    list += Resource("work", Status("away"));
    // Resource names are compared with case.
    QVERIFY(list.find("Home") == list.end());
    QCOMPARE((*list.find("work")).status().show(), QString("away"));
    Resource r = *list.find("home");
    // A resource has no priority of its own to set here: it follows the status, so 9 shows up at
    // once.
    r.setStatus(Status("dnd", "", 9));
    QCOMPARE(r.priority(), 9);
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
