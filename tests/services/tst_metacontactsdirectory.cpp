// The metacontacts directory over the scripted stream: the storage task's
// stanzas and answers, the change rules, the one read at activation that
// saves wait for and merge with, and the save reports.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "metacontactsdirectory.h"
#include "metacontactsdirectory_p.h"

using namespace XMPP;

namespace {

// Tests the storage task alone and then the directory built on it, both over a scripted stream.
// The task tests compare the stanzas it sends and feed it good, foreign, refused and forged
// answers. The directory tests go through a fixture that logs in, catches the read sent after
// activation and records the directory's signals. They follow a change from the setter through the
// merge with the stored list and the delayed write to the save report. Saves are held until the
// read has been answered, so tests that are only about saving answer it with an empty list first.
const char *Own = "juliet@example.com/balcony";

// The metas go in as raw XML, so a caller can pass malformed or foreign entries. The id may also
// be the placeholder %1, which taskAnswers() fills in once the task has its id.
QString storageAnswer(const QString &id, const QString &metas,
    const QString &storageNs = "storage:metacontacts", const QString &type = "result")
{
    return "<iq type='" + type + "' id='" + id
        + "'><query xmlns='jabber:iq:private'><storage xmlns='" + storageNs + "'>" + metas
        + "</storage></query></iq>";
}

// "jid tag order" of each meta of a write ("-" for a missing order).
QStringList metas(const QDomElement &iq)
{
    QStringList l;
    const QDomElement storage = iq.firstChildElement("query").firstChildElement("storage");
    // Entries keep their document order, so the comparisons also fix the order of the write. A
    // missing tag reads as an empty string, which leaves two spaces in a row, as in "c@x  0".
    for (QDomElement m = storage.firstChildElement("meta"); !m.isNull();
         m = m.nextSiblingElement("meta"))
        l << m.attribute("jid") + " " + m.attribute("tag") + " " + m.attribute("order", "-");
    return l;
}

QStringList changes(const QSignalSpy &spy)
{
    QStringList l;
    // One "jid tag order" string for each signal, in the order of emission. A cleared JID shows as
    // "a@x  0", with nothing between the two spaces.
    for (const QList<QVariant> &a : spy)
        l << a[0].toString() + " " + a[1].toString() + " " + QString::number(a[2].toInt());
    return l;
}

// The members are destroyed in reverse order: the spies go before the directory they watch, and
// the directory before the client and the stream it works on. Keep that order when adding members.
struct Fixture
{
    FakeStream s;
    Client c;
    std::unique_ptr<MetacontactsDirectory> d;
    std::unique_ptr<QSignalSpy> changed, saved, updated;
    Fixture()
    {
        s.attach(&c, Jid(Own));
        d.reset(new MetacontactsDirectory(&c));
        changed.reset(
            new QSignalSpy(d.get(), &MetacontactsDirectory::metacontactInfoForJIDDidChange));
        saved.reset(new QSignalSpy(d.get(), &MetacontactsDirectory::finishedSaveToServer));
        updated.reset(new QSignalSpy(d.get(), &MetacontactsDirectory::finishedUpdateFromServer));
    }
    // Activates the client and returns the read it sends 500 ms later.
    QDomElement activate()
    {
        // The wait of 2000 ms leaves room for the delay before the read. If nothing is sent in
        // that time the caller gets a null element, which it can check with isNull().
        c.start("example.com", "juliet", "pw", "balcony");
        if (!QTest::qWaitFor([this] { return !s.sent.isEmpty(); }, 2000))
            return QDomElement();
        return s.takeSent();
    }
    // Activation with an empty stored list: saves may go.
    bool readEmpty()
    {
        const QDomElement get = activate();
        // The answer must reuse the id of the read, or the task would not take it. isUpdateDone()
        // then confirms that the directory has stopped holding saves back.
        return !get.isNull() && s.inject(storageAnswer(get.attribute("id"), QString()))
            && d->isUpdateDone();
    }
};

} // namespace

// The two task tests create the storage task directly; the others use a Fixture of their own, so
// no client, list or pending save passes from one test to the next.
class tst_MetacontactsDirectory : public QObject
{
    Q_OBJECT
private slots:
    void taskStanzas();
    void taskAnswers_data();
    void taskAnswers();
    void changeRules();
    void readMergesWithChangesOfTheRun();
    void savesWaitForTheRead();
    void lostReadRetriedAtNextLogin();
    void refusedReadLetsSavesGo();
    void seriesWrittenOnce();
    void saveReports();
};

void tst_MetacontactsDirectory::taskStanzas()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *get = new JT_StorageMetacontacts(c.rootTask());
    get->get();
    get->go(true);
    EXPECT_SENT(s,
        "<iq type='get' id='" + get->id()
            + "'><query xmlns='jabber:iq:private'><storage xmlns='storage:metacontacts'/>"
              "</query></iq>");
    auto *set = new JT_StorageMetacontacts(c.rootTask());
    // Attributes are written just as given: the empty tag of a@x stays as tag='', while b@x has no
    // order and gets no order attribute.
    set->set({ { { "jid", "a@x" }, { "tag", "" }, { "order", "0" } },
        { { "jid", "b@x" }, { "tag", "t1" } } });
    set->go(true);
    EXPECT_SENT(s,
        "<iq type='set' id='" + set->id()
            + "'><query xmlns='jabber:iq:private'><storage xmlns='storage:metacontacts'>"
              "<meta jid='a@x' tag='' order='0'/><meta jid='b@x' tag='t1'/>"
              "</storage></query></iq>");
}

void tst_MetacontactsDirectory::taskAnswers_data()
{
    QTest::addColumn<QString>("answer"); // %1 is the id
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("entries");
    // The task passes entries on unfiltered: an unknown attribute survives, and so does a meta
    // without a jid. Leaving out such an entry is the directory's part, as the merge test shows.
    QTest::newRow("stored list") << storageAnswer(
        "%1", "<meta jid='a@x' tag='t' order='2' extra='e'/><meta tag='no jid'/>")
                                 << true << true
                                 << QStringList { "extra=e jid=a@x order=2 tag=t", "tag=no jid" };
    // An empty storage element is a success with no entries, unlike the next two rows, where the
    // expected element is absent.
    QTest::newRow("nothing stored")
        << storageAnswer("%1", QString()) << true << true << QStringList();
    // Taken but not successful: the answer ends the task, yet its entries must not get into the
    // list.
    QTest::newRow("foreign storage")
        << storageAnswer("%1", "<meta jid='a@x'/>", "storage:bookmarks") << true << false
        << QStringList();
    QTest::newRow("no storage")
        << "<iq type='result' id='%1'><query xmlns='jabber:iq:private'/></iq>" << true << false
        << QStringList();
    QTest::newRow("error") << "<iq type='error' id='%1'><error type='cancel'><service-unavailable "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
                           << true << false << QStringList();
    // The content is valid and the id is right, so the sender alone must keep the task from
    // finishing.
    QTest::newRow("from a stranger")
        << "<iq type='result' id='%1' from='mallory@evil.example/x'><query "
           "xmlns='jabber:iq:private'><storage xmlns='storage:metacontacts'>"
           "<meta jid='a@x' tag='t'/></storage></query></iq>"
        << false << false << QStringList();
    QTest::newRow("from the own server") << "<iq type='result' id='%1' from='example.com'><query "
                                            "xmlns='jabber:iq:private'><storage "
                                            "xmlns='storage:metacontacts'/></query></iq>"
                                         << true << true << QStringList();
}

void tst_MetacontactsDirectory::taskAnswers()
{
    QFETCH(QString, answer);
    QFETCH(bool, taken);
    QFETCH(bool, success);
    QFETCH(QStringList, entries);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *t = new JT_StorageMetacontacts(c.rootTask());
    QSignalSpy done(t, &Task::finished);
    t->get();
    t->go(false);
    s.takeSent();
    QVERIFY(s.inject(answer.arg(t->id())));
    QCOMPARE(done.count(), taken ? 1 : 0);
    if (taken) {
        QCOMPARE(t->success(), success);
        // answered() is true in the failing rows too, and the status code is 0 even for the error
        // row, so only success() tells whether the read worked.
        QCOMPARE(t->answered(), true);
        QCOMPARE(t->statusCode(), 0);
    }
    QStringList got;
    for (const auto &e : t->entries()) {
        QStringList kv;
        // The expected strings list the attributes by name, as in "extra jid order tag", whatever
        // their order in the stanza.
        for (auto it = e.constBegin(); it != e.constEnd(); ++it)
            kv << it.key() + "=" + it.value();
        got << kv.join(' ');
    }
    QCOMPARE(got, entries);
    delete t;
}

void tst_MetacontactsDirectory::changeRules()
{
    Fixture f;
    // The read has to be answered first, because saveToServer() sends nothing before that.
    QVERIFY(f.readEmpty());
    MetacontactsDirectory &d = *f.d;
    d.setTagAndOrderForJID("a@x", "t1", 2);
    d.setTagAndOrderForJID("a@x", "t1", 2); // unchanged: nothing
    d.setTagForJID("b@x", "t2"); // new JID: order 0 created
    d.setTagAndOrderForJID("c@x", QString(), 0); // nothing to change, entries stay
    d.setTagAndOrderForJID("e@x", "t3", -4); // negative: no order kept
    d.setOrderForJID("a@x", 3);
    // Six setter calls give four signals: the repeated a@x and the empty c@x change nothing. The
    // signal for e@x reports -4 as it was given, although the write below leaves that order out.
    QCOMPARE(
        changes(*f.changed), (QStringList { "a@x t1 2", "b@x t2 0", "e@x t3 -4", "a@x t1 3" }));
    QVERIFY(d.isSaveNeeded());
    QCOMPARE(d.tagForJID("a@x"), QString("t1"));
    QCOMPARE(d.orderForJID("b@x"), 0);

    d.saveToServer();
    // The need for a save ends when the write is sent; no answer has been injected yet.
    QVERIFY(!d.isSaveNeeded());
    const QDomElement set = f.s.takeSent();
    QCOMPARE(set.attribute("type"), QString("set"));
    // c@x is written although it caused no signal, since its entry exists with an empty tag and
    // order 0.
    QCOMPARE(metas(set), (QStringList { "a@x t1 3", "b@x t2 0", "c@x  0", "e@x t3 -" }));

    // Clearing a JID drops it from the next write.
    f.changed->clear();
    d.clearMetacontactInfoForJID("a@x");
    QCOMPARE(changes(*f.changed), QStringList { "a@x  0" });
    d.saveToServer();
    // The first write was never answered, and the second still goes out at once with the whole
    // remaining list, not just the difference.
    QCOMPARE(metas(f.s.takeSent()), (QStringList { "b@x t2 0", "c@x  0", "e@x t3 -" }));
}

void tst_MetacontactsDirectory::readMergesWithChangesOfTheRun()
{
    // An earlier run stored a, b and c; this run changes a before the read
    // and d during it. The write must carry all four, with a and d as set now.
    Fixture f;
    f.d->setTagAndOrderForJID("a@x", "new", 1);
    const QDomElement get = f.activate();
    QCOMPARE(get.attribute("type"), QString("get"));
    f.d->setTagForJID("d@x", "td");
    // Drops the signals for a@x and d@x, so the check after the answer sees only what the read
    // itself changed.
    f.changed->clear();
    QVERIFY(f.s.inject(storageAnswer(get.attribute("id"),
        "<meta jid='a@x' tag='old' order='5'/><meta jid='b@x' tag='tb' order='2'/>"
        "<meta jid='c@x' tag='tc'/><meta tag='ignored'/>")));
    QCOMPARE(f.updated->count(), 1);
    QCOMPARE(f.updated->at(0).at(0).toBool(), true);
    // a@x and d@x are not reported again, because this run's values win over the stored ones. The
    // stored c@x has no order and is reported with 0, and the entry without a jid is left out.
    QCOMPARE(changes(*f.changed), (QStringList { "b@x tb 2", "c@x tc 0" }));
    QVERIFY(f.d->isUpdateDone());
    QCOMPARE(f.d->tagForJID("a@x"), QString("new"));

    // No one calls saveToServer() here: the write comes from the save timer, and 6000 ms leaves it
    // time to run out.
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    const QDomElement set = f.s.takeSent();
    QCOMPARE(set.attribute("type"), QString("set"));
    QCOMPARE(metas(set), (QStringList { "a@x new 1", "b@x tb 2", "c@x tc 0", "d@x td 0" }));

    // The list is read once: a second login reads nothing.
    f.c.close();
    // The stream is attached again after close() so that the second login has one to run on.
    f.s.attach(&f.c, Jid(Own));
    f.c.start("example.com", "juliet", "pw", "balcony");
    // The read would follow 500 ms after activation, so 700 ms of silence shows that none is
    // coming.
    QTest::qWait(700);
    QVERIFY(f.s.sent.isEmpty());
}

void tst_MetacontactsDirectory::savesWaitForTheRead()
{
    Fixture f;
    f.d->setTagForJID("a@x", "t");
    f.d->saveToServer(); // before any read: held back
    QVERIFY(f.s.sent.isEmpty());
    const QDomElement get = f.activate();
    QTest::qWait(4300); // past the save timer
    QVERIFY(f.s.sent.isEmpty());
    // The timer has run out without a write, and the change must still be marked as unsaved, or it
    // would be lost once the read is answered.
    QVERIFY(f.d->isSaveNeeded());

    // A JID stored earlier and not changed now is dropped when the server no
    // longer has it; a fresh lookup entry is dropped quietly.
    f.d->tagForJID("z@x");
    QVERIFY(f.s.inject(storageAnswer(get.attribute("id"), "<meta jid='b@x' tag='tb'/>")));
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    QCOMPARE(metas(f.s.takeSent()), (QStringList { "a@x t 0", "b@x tb 0" }));
    QCOMPARE(changes(*f.changed), (QStringList { "a@x t 0", "b@x tb 0" }));
}

void tst_MetacontactsDirectory::lostReadRetriedAtNextLogin()
{
    Fixture f;
    f.d->setTagForJID("a@x", "t");
    QVERIFY(!f.activate().isNull());
    f.c.close(); // the read dies with the connection
    // A lost read reports false just like a refused one, but the update does not count as done, so
    // the next login asks again.
    QTRY_COMPARE(f.updated->count(), 1);
    QCOMPARE(f.updated->at(0).at(0).toBool(), false);
    QVERIFY(!f.d->isUpdateDone());

    f.s.attach(&f.c, Jid(Own));
    const QDomElement get = f.activate();
    QCOMPARE(get.attribute("type"), QString("get"));
    QVERIFY(f.s.inject(storageAnswer(get.attribute("id"), "<meta jid='b@x' tag='tb'/>")));
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    // The change made before the first login outlives the lost connection and is merged with the
    // list from the second read.
    QCOMPARE(metas(f.s.takeSent()), (QStringList { "a@x t 0", "b@x tb 0" }));
}

void tst_MetacontactsDirectory::refusedReadLetsSavesGo()
{
    // A server that refuses the read or holds something foreign has nothing
    // we can keep: the directory stays as it is and the next save goes out.
    Fixture f;
    f.d->setTagForJID("a@x", "t");
    const QDomElement get = f.activate();
    QVERIFY(f.s.inject(storageAnswer(get.attribute("id"), "<meta jid='b@x'/>", "other:ns")));
    QCOMPARE(f.updated->count(), 1);
    QCOMPARE(f.updated->at(0).at(0).toBool(), false);
    // The only signal is the one from the setter: b@x stood in a foreign storage element and must
    // not be taken over.
    QCOMPARE(changes(*f.changed), QStringList { "a@x t 0" });
    // The server did answer, so the update is done despite the false report. If it stayed open,
    // this directory could not save during the session.
    QVERIFY(f.d->isUpdateDone());
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    QCOMPARE(metas(f.s.takeSent()), QStringList { "a@x t 0" });
}

void tst_MetacontactsDirectory::seriesWrittenOnce()
{
    Fixture f;
    QVERIFY(f.readEmpty());
    QElapsedTimer t;
    t.start();
    // The changes come at about 0, 1000 and 2000 ms. Each must restart the save timer: if it ran
    // from the first, the write would come only about 2 s after the third, and the check below
    // would fail.
    f.d->setTagForJID("a@x", "1");
    QTest::qWait(1000);
    f.d->setTagForJID("b@x", "2");
    QTest::qWait(1000);
    qint64 third = t.elapsed();
    f.d->setTagForJID("c@x", "3");
    // The timer starts somewhere inside the setter call, so the middle of the times before and
    // after it is taken: 2000 and 2004 give 2002.
    third = (third + t.elapsed()) / 2;
    QTRY_VERIFY_WITH_TIMEOUT(!f.s.sent.isEmpty(), 6000);
    QVERIFY2(t.elapsed() - third >= 3900, qPrintable(QString::number(t.elapsed() - third)));
    QCOMPARE(metas(f.s.takeSent()), (QStringList { "a@x 1 0", "b@x 2 0", "c@x 3 0" }));
    // A timer left over from an earlier change would show up here as a second write.
    QTest::qWait(200);
    QVERIFY(f.s.sent.isEmpty());
}

void tst_MetacontactsDirectory::saveReports()
{
    Fixture f;
    QVERIFY(f.readEmpty());
    f.d->setTagForJID("a@x", "1");
    f.d->setTagForJID("b@x", "2");
    f.d->saveToServer();
    QDomElement set = f.s.takeSent();
    QVERIFY(f.s.inject("<iq type='error' id='" + set.attribute("id")
        + "'><error type='wait'><resource-constraint "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(f.saved->count(), 1);
    QCOMPARE(f.saved->at(0).at(0).toBool(), false);
    // The second argument of the report lists the JIDs the save was about. It is sorted before
    // comparing, so the test does not depend on its order.
    QStringList jids = f.saved->at(0).at(1).value<QList<QString>>();
    jids.sort();
    QCOMPARE(jids, (QStringList { "a@x", "b@x" }));
    QVERIFY(f.s.sent.isEmpty()); // no retry

    // The failed JIDs stay in the next report; a success empties it.
    f.d->setTagForJID("c@x", "3");
    f.d->saveToServer();
    set = f.s.takeSent();
    QVERIFY(f.s.inject("<iq type='result' id='" + set.attribute("id") + "'/>"));
    jids = f.saved->at(1).at(1).value<QList<QString>>();
    jids.sort();
    QCOMPARE(f.saved->at(1).at(0).toBool(), true);
    // Only c@x changed since the refused save; a@x and b@x are here because no write of theirs had
    // succeeded yet.
    QCOMPARE(jids, (QStringList { "a@x", "b@x", "c@x" }));
    f.d->setTagForJID("a@x", "4");
    f.d->saveToServer();
    set = f.s.takeSent();
    QVERIFY(f.s.inject("<iq type='result' id='" + set.attribute("id") + "'/>"));
    // The success before this emptied the report, so only the JID changed since then is named.
    QCOMPARE(f.saved->at(2).at(1).value<QList<QString>>(), QList<QString> { "a@x" });

    // clear() forgets everything and stops a pending save.
    f.d->setTagForJID("d@x", "5");
    f.d->clear();
    QVERIFY(!f.d->isSaveNeeded());
    f.d->saveToServer();
    // Nothing from before clear() may go out afterwards, neither d@x nor the entries saved
    // earlier, so no meta element is left.
    QCOMPARE(metas(f.s.takeSent()), QStringList());
}

QTEST_GUILESS_MAIN(tst_MetacontactsDirectory)
#include "tst_metacontactsdirectory.moc"
