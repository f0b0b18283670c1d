// The per-account capabilities manager over the scripted stream: which
// announcements are asked and of whom, where answers are filed (late ones
// included), what is signalled, a restart that answers from the store, and
// the bounds on the queries one presence or one contact can cause.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "capsmanager.h"
#include "capsregistry.h"
#include "client.h"
#include "fakestream.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
const char *DiscoNs = "http://jabber.org/protocol/disco#info";

QString infoResult(const QDomElement &req, const QString &features)
{
    QString x = "<iq type='result' from='" + req.attribute("to") + "' id='" + req.attribute("id")
        + "'><query xmlns='" + DiscoNs + "' node='"
        + req.firstChildElement("query").attribute("node") + "'>"
        + "<identity category='client' type='pc' name='Romeo Client'/>";
    for (const QString &f : features.split(' ', Qt::SkipEmptyParts))
        x += "<feature var='" + f + "'/>";
    return x + "</query></iq>";
}

QString infoError(const QDomElement &req)
{
    return "<iq type='error' from='" + req.attribute("to") + "' id='" + req.attribute("id")
        + "'><error type='cancel'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

// "to node" of every disco#info query sent, taking them.
QStringList takeQueries(FakeStream &s, QList<QDomElement> *out = nullptr)
{
    QStringList list;
    while (!s.sent.isEmpty()) {
        const QDomElement e = s.takeSent();
        const QDomElement q = e.firstChildElement("query");
        if (e.tagName() != "iq" || e.attribute("type") != "get" || q.namespaceURI() != DiscoNs)
            continue;
        list << e.attribute("to") + " " + q.attribute("node");
        if (out)
            *out << e;
    }
    return list;
}

// Answers every query out, oldest first, and those that follow, until none is
// left; the answer to node#x carries the feature "urn:x". Returns what was
// asked, in order; *mostOut is the most queries out at once to one bare JID.
QStringList answerAll(FakeStream &s, int *mostOut = nullptr)
{
    QStringList asked;
    QList<QDomElement> out;
    for (;;) {
        asked += takeQueries(s, &out);
        QMap<QString, int> perContact;
        for (const QDomElement &r : qAsConst(out)) {
            const int n = ++perContact[Jid(r.attribute("to")).bare()];
            if (mostOut)
                *mostOut = qMax(*mostOut, n);
        }
        if (out.isEmpty())
            return asked;
        const QDomElement r = out.takeFirst();
        const QString node = r.firstChildElement("query").attribute("node");
        if (!s.inject(infoResult(r, "urn:" + node.section('#', 1))))
            return asked;
    }
}

QStringList jids(const QSignalSpy &spy)
{
    QStringList l;
    for (const QList<QVariant> &args : spy)
        l << args[0].value<Jid>().full();
    return l;
}

struct Fixture
{
    FakeStream s;
    Client c;
    std::unique_ptr<CapsManager> m;
    std::unique_ptr<QSignalSpy> changed;
    explicit Fixture(const char *own = Own)
    {
        s.attach(&c, Jid(own));
        m.reset(new CapsManager(&c));
        m->setEnabled(true);
        changed.reset(new QSignalSpy(m.get(), &CapsManager::capsChanged));
    }
};

} // namespace

Q_DECLARE_METATYPE(XMPP::Jid)

class tst_CapsManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void asksOnceAndFilesAnswers();
    void ownAccountIgnored();
    void illegalAnnouncement_data();
    void illegalAnnouncement();
    void repeatedAnnouncementListedOnce();
    void lateAnswer_data();
    void lateAnswer();
    void failedQueryNotRepeated();
    void disabledAsksNothing();
    void restartAnswersFromStore();
    void clientName_data();
    void clientName();
    void manyExtensionsBounded();
    void perContactBound();
    void oneQueryPerCapsTripleAcrossAccounts();
    void announcedCapsSurviveEviction();
    void silentContactTimesOut();
};

void tst_CapsManager::initTestCase()
{
    qRegisterMetaType<Jid>();
    qRegisterMetaType<CapsSpec>();
}

void tst_CapsManager::init()
{
    delete CapsRegistry::instance(); // a fresh, file-less registry per case
}

void tst_CapsManager::asksOnceAndFilesAnswers()
{
    Fixture f;
    const Jid a("romeo@example.net/a"), b("romeo@example.net/b");
    f.m->updateCaps(a, "http://r.org/c", "1.0", "voice video");
    QCOMPARE(jids(*f.changed), QStringList { a.full() });
    QList<QDomElement> reqs;
    QCOMPARE(takeQueries(f.s, &reqs),
        (QStringList { "romeo@example.net/a http://r.org/c#1.0",
            "romeo@example.net/a http://r.org/c#voice",
            "romeo@example.net/a http://r.org/c#video" }));
    QVERIFY(f.m->hasCaps(a));
    QCOMPARE(f.m->capsVersion(a), QString("1.0"));
    QVERIFY(f.m->features(a).list().isEmpty());

    // A second resource with the same announcement: told, but nothing asked.
    f.m->updateCaps(b, "http://r.org/c", "1.0", "voice video");
    QCOMPARE(takeQueries(f.s), QStringList());
    f.changed->clear();

    QVERIFY(f.s.inject(infoResult(reqs[2], "urn:video")));
    QVERIFY(f.s.inject(infoResult(reqs[0], "jabber:iq:version urn:xmpp:ping")));
    QVERIFY(f.s.inject(infoResult(reqs[1], "urn:voice urn:xmpp:ping")));
    // Every resource listed under a caps triple is told when it becomes known.
    QCOMPARE(jids(*f.changed),
        (QStringList { a.full(), b.full(), a.full(), b.full(), a.full(), b.full() }));
    CapsRegistry *r = CapsRegistry::instance();
    QVERIFY(r->isRegistered(CapsSpec("http://r.org/c", "1.0", "1.0")));
    QVERIFY(r->isRegistered(CapsSpec("http://r.org/c", "1.0", "voice")));
    QVERIFY(r->isRegistered(CapsSpec("http://r.org/c", "1.0", "video")));
    // Flattened order, duplicates kept.
    QCOMPARE(f.m->features(b).list(),
        (QStringList {
            "jabber:iq:version", "urn:xmpp:ping", "urn:voice", "urn:xmpp:ping", "urn:video" }));
    QCOMPARE(f.m->clientName(a), QString("Romeo Client"));

    // Going offline: signalled once, features gone; unknown JIDs are quiet.
    f.changed->clear();
    f.m->removeCaps(a);
    f.m->removeCaps(a);
    f.m->removeCaps(Jid("nobody@example.net/x"));
    QCOMPARE(jids(*f.changed), QStringList { a.full() });
    QVERIFY(!f.m->hasCaps(a));
    QVERIFY(f.m->features(a).list().isEmpty());
    QCOMPARE(f.m->capsVersion(a), QString());
    QCOMPARE(f.m->features(b).list().count(), 5);
}

void tst_CapsManager::ownAccountIgnored()
{
    Fixture f;
    f.m->updateCaps(Jid("juliet@example.com/phone"), "http://r.org/c", "1.0", "");
    f.m->updateCaps(Jid(Own), "http://r.org/c", "1.0", "");
    QCOMPARE(f.changed->count(), 0);
    QVERIFY(f.s.sent.isEmpty());
    QVERIFY(!f.m->hasCaps(Jid("juliet@example.com/phone")));
}

void tst_CapsManager::illegalAnnouncement_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("ver");
    QTest::newRow("empty version") << "http://r.org/c"
                                   << "";
    QTest::newRow("empty node") << ""
                                << "2.0";
}

void tst_CapsManager::illegalAnnouncement()
{
    QFETCH(QString, node);
    QFETCH(QString, ver);
    Fixture f;
    const Jid a("ro%25meo@example.net/a%d");
    f.m->updateCaps(a, "http://r.org/c", "1.0", "");
    takeQueries(f.s);
    f.changed->clear();
    // A "%" of the sender reaches the warning as it is, never as a format.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(
            QString("caps: Illegal caps info from %1: node=%2, ver=%3").arg(a.full(), node, ver)));
    f.m->updateCaps(a, node, ver, "");
    QCOMPARE(f.changed->count(), 0);
    QVERIFY(!f.m->hasCaps(a));
    QVERIFY(f.s.sent.isEmpty());
    // The earlier announcement no longer lists it: a registration tells nobody.
    CapsRegistry::instance()->registerCaps(CapsSpec("http://r.org/c", "1.0", "1.0"), {}, { "x" });
    QCOMPARE(f.changed->count(), 0);
}

void tst_CapsManager::repeatedAnnouncementListedOnce()
{
    // Every presence repeats the announcement; the lists must not grow with
    // each one, nor the signals on registration.
    Fixture f;
    const Jid a("romeo@example.net/a");
    for (int i = 0; i < 3; ++i)
        f.m->updateCaps(a, "http://r.org/c", "1.0", "");
    QCOMPARE(f.changed->count(), 1);
    QList<QDomElement> reqs;
    QCOMPARE(takeQueries(f.s, &reqs).count(), 1);
    f.changed->clear();
    QVERIFY(f.s.inject(infoResult(reqs[0], "urn:a")));
    QCOMPARE(jids(*f.changed), QStringList { a.full() });
    f.changed->clear();
    f.m->removeCaps(a);
    QCOMPARE(f.changed->count(), 1);
    QVERIFY(!f.m->hasCaps(a));
}

void tst_CapsManager::lateAnswer_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("resource went offline") << "offline";
    QTest::newRow("re-announced another version") << "version";
    QTest::newRow("re-announced another node") << "node";
}

void tst_CapsManager::lateAnswer()
{
    QFETCH(QString, meanwhile);
    Fixture f;
    const Jid a("romeo@example.net/a");
    f.m->updateCaps(a, "http://r.org/c", "1.0", "voice");
    QList<QDomElement> reqs;
    QCOMPARE(takeQueries(f.s, &reqs).count(), 2);
    if (meanwhile == "offline")
        f.m->removeCaps(a);
    else if (meanwhile == "version")
        f.m->updateCaps(a, "http://r.org/c", "2.0", "voice");
    else
        f.m->updateCaps(a, "http://other.org/d", "1.0", "");
    takeQueries(f.s);

    QVERIFY(f.s.inject(infoResult(reqs[0], "urn:base")));
    QVERIFY(f.s.inject(infoResult(reqs[1], "urn:voice")));
    // Filed under what was asked, never under what is current.
    CapsRegistry *r = CapsRegistry::instance();
    QCOMPARE(
        r->features(CapsSpec("http://r.org/c", "1.0", "1.0")).list(), QStringList { "urn:base" });
    QCOMPARE(r->features(CapsSpec("http://r.org/c", "1.0", "voice")).list(),
        QStringList { "urn:voice" });
    QVERIFY(!r->isRegistered(CapsSpec("http://r.org/c", "2.0", "1.0")));
    QVERIFY(!r->isRegistered(CapsSpec("http://r.org/c", "2.0", "voice")));
    QVERIFY(!r->isRegistered(CapsSpec("http://other.org/d", "1.0", "1.0")));
    QVERIFY(!r->isRegistered(CapsSpec("http://other.org/d", "1.0", "voice")));
    if (meanwhile == "offline") {
        QVERIFY(!f.m->hasCaps(a)); // the answer leaves no entry behind
        QVERIFY(f.m->features(a).list().isEmpty());
    } else {
        QVERIFY(f.m->hasCaps(a));
    }
}

void tst_CapsManager::failedQueryNotRepeated()
{
    Fixture f;
    const Jid a("romeo@example.net/a"), b("romeo@example.net/b"), c("romeo@example.net/c");
    f.m->updateCaps(a, "http://r.org/c", "1.0", "");
    QList<QDomElement> reqs;
    takeQueries(f.s, &reqs);
    QTest::ignoreMessage(QtWarningMsg,
        "capsmanager: Disco to 'romeo@example.net/a' at node 'http://r.org/c#1.0' failed.");
    QVERIFY(f.s.inject(infoError(reqs[0])));
    QVERIFY(!CapsRegistry::instance()->isRegistered(CapsSpec("http://r.org/c", "1.0", "1.0")));

    // While the first is listed, later resources are not asked.
    f.m->updateCaps(b, "http://r.org/c", "1.0", "");
    QCOMPARE(takeQueries(f.s), QStringList());
    // Once every resource that announced it is gone, the next one is asked.
    f.m->removeCaps(a);
    f.m->removeCaps(b);
    f.m->updateCaps(c, "http://r.org/c", "1.0", "");
    QCOMPARE(takeQueries(f.s), QStringList { "romeo@example.net/c http://r.org/c#1.0" });

    // A query cut off by the end of the connection is a failure too.
    QTest::ignoreMessage(QtWarningMsg,
        "capsmanager: Disco to 'romeo@example.net/c' at node 'http://r.org/c#1.0' failed.");
    f.c.close();
    QTest::qWait(20);
}

void tst_CapsManager::disabledAsksNothing()
{
    Fixture f;
    f.m->setEnabled(false);
    QVERIFY(!f.m->isEnabled());
    f.m->updateCaps(Jid("romeo@example.net/a"), "http://r.org/c", "1.0", "voice");
    QCOMPARE(f.changed->count(), 1);
    QVERIFY(f.s.sent.isEmpty());
}

void tst_CapsManager::restartAnswersFromStore()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CapabilitiesStore.xml");
    const Jid a("romeo@example.net/a");
    {
        CapsRegistry::instance()->loadFromFile(path);
        Fixture f;
        f.m->updateCaps(a, "http://r.org/c", "1.0", "");
        QList<QDomElement> reqs;
        takeQueries(f.s, &reqs);
        QVERIFY(f.s.inject(infoResult(reqs[0], "urn:a urn:b")));
    }
    delete CapsRegistry::instance(); // the end of the run

    CapsRegistry::instance()->loadFromFile(path);
    Fixture f;
    f.m->updateCaps(a, "http://r.org/c", "1.0", "");
    QCOMPARE(takeQueries(f.s), QStringList()); // no second discovery
    QCOMPARE(f.m->features(a).list(), (QStringList { "urn:a", "urn:b" }));
    QCOMPARE(f.changed->count(), 1);
    delete CapsRegistry::instance(); // its last save while the folder is there
}

void tst_CapsManager::clientName_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("identityName");
    QTest::addColumn<QString>("name");
    QTest::newRow("named identity") << "http://www.r.org/c"
                                    << "Romeo Client"
                                    << "Romeo Client";
    QTest::newRow("host of a web address") << "http://www.r.org/caps/x"
                                           << ""
                                           << "r.org";
    QTest::newRow("no slash") << "r-client"
                              << ""
                              << "r-client";
    QTest::newRow("https kept") << "https://r.org/c"
                                << ""
                                << "https:";
    QTest::newRow("case-sensitive prefix") << "HTTP://WWW.r.org/c"
                                           << ""
                                           << "HTTP:";
}

void tst_CapsManager::clientName()
{
    QFETCH(QString, node);
    QFETCH(QString, identityName);
    QFETCH(QString, name);
    Fixture f;
    f.m->setEnabled(false);
    CapsRegistry::instance()->registerCaps(
        CapsSpec(node, "1", "1"), { { "client", identityName, "pc" } }, {});
    const Jid a("romeo@example.net/a");
    QCOMPARE(f.m->clientName(a), QString());
    f.m->updateCaps(a, node, "1", "");
    QCOMPARE(f.m->clientName(a), name);
}

// One presence whose caps element carried 1,500 extension names used to make
// 1,502 queries: only the first MaxExtensions distinct names count, and at
// most MaxQueriesPerContact are out at once.
void tst_CapsManager::manyExtensionsBounded()
{
    Fixture f;
    const Jid a("romeo@example.net/a");
    QStringList names;
    for (int i = 0; i < 1500; ++i)
        names << QString("e%1").arg(i);
    f.m->updateCaps(a, "http://r.org/c", "1.0", "e0 e0  e1 " + names.join(' '));
    int mostOut = 0;
    const QStringList asked = answerAll(f.s, &mostOut);
    QStringList expected { "romeo@example.net/a http://r.org/c#1.0" };
    QStringList features { "urn:1.0" };
    for (int i = 0; i < CapsManager::MaxExtensions; ++i) {
        expected << QString("romeo@example.net/a http://r.org/c#e%1").arg(i);
        features << QString("urn:e%1").arg(i);
    }
    QCOMPARE(asked, expected);
    QCOMPARE(mostOut, CapsManager::MaxQueriesPerContact);
    QCOMPARE(f.m->features(a).list(), features);

    // The same announcement again, spelt with other spaces: nothing new.
    f.changed->clear();
    f.m->updateCaps(a, "http://r.org/c", "1.0", names.join("  "));
    QCOMPARE(takeQueries(f.s), QStringList());
    QCOMPARE(f.changed->count(), 0);
}

void tst_CapsManager::perContactBound()
{
    Fixture f;
    // Three resources of one contact with a version and three extensions
    // each: twelve caps triples, at most four out at once, each asked once.
    for (const char *r : { "a", "b", "c" })
        f.m->updateCaps(
            Jid(QString("romeo@example.net/") + r), "http://r.org/c", QString("v-") + r, "x y z");
    QList<QDomElement> out;
    QCOMPARE(takeQueries(f.s, &out).count(), CapsManager::MaxQueriesPerContact);
    // Another contact is not held back by the first.
    f.m->updateCaps(Jid("mercutio@example.net/m"), "http://m.org/c", "1", "");
    QCOMPARE(takeQueries(f.s), QStringList { "mercutio@example.net/m http://m.org/c#1" });
    // A failed query frees its place too.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(
            QString("capsmanager: Disco to '%1' at node '%2' failed.")
                .arg(out[0].attribute("to"), out[0].firstChildElement("query").attribute("node"))));
    QVERIFY(f.s.inject(infoError(out[0])));
    QList<QDomElement> next;
    QCOMPARE(takeQueries(f.s, &next).count(), 1);
    f.s.sent = out.mid(1) + next; // the four out, for answerAll
    int mostOut = 0;
    const QStringList asked = answerAll(f.s, &mostOut);
    QCOMPARE(mostOut, CapsManager::MaxQueriesPerContact);
    QCOMPARE(asked.count() + 1, 12); // and the one that failed
    QCOMPARE(QSet<QString>(asked.begin(), asked.end()).count(), asked.count());
    for (const char *r : { "a", "b", "c" })
        QCOMPARE(f.m->features(Jid(QString("romeo@example.net/") + r)).list().count(),
            QString(r) == "a" ? 3 : 4); // the first answer failed: a's version

    // A contact that makes ever more resources with new versions gets no
    // more than its queries out and those that wait.
    for (int i = 0; i < 100; ++i)
        f.m->updateCaps(Jid(QString("tybalt@example.net/r%1").arg(i)), "http://t.org/c",
            QString::number(i), "");
    QCOMPARE(answerAll(f.s).count(),
        CapsManager::MaxQueriesPerContact + CapsManager::MaxWaitingPerContact);
}

// Accounts share the registry, and with it the queries out: a caps triple is
// asked once while a query for it is out, and every account's resources are
// told when it is answered.
void tst_CapsManager::oneQueryPerCapsTripleAcrossAccounts()
{
    Fixture one;
    Fixture two("nurse@example.org/house");
    const Jid a("romeo@example.net/a");
    one.m->updateCaps(a, "http://r.org/c", "1.0", "voice");
    two.m->updateCaps(a, "http://r.org/c", "1.0", "voice");
    two.m->updateCaps(Jid("benvolio@example.net/b"), "http://r.org/c", "1.0", "voice");
    QList<QDomElement> reqs;
    QCOMPARE(takeQueries(one.s, &reqs).count(), 2);
    QCOMPARE(takeQueries(two.s), QStringList());
    one.changed->clear();
    two.changed->clear();
    QVERIFY(one.s.inject(infoResult(reqs[0], "urn:base")));
    QVERIFY(one.s.inject(infoResult(reqs[1], "urn:voice")));
    QCOMPARE(jids(*one.changed), (QStringList { a.full(), a.full() }));
    QCOMPARE(jids(*two.changed),
        (QStringList { a.full(), "benvolio@example.net/b", a.full(), "benvolio@example.net/b" }));
    QCOMPARE(two.m->features(a).list(), (QStringList { "urn:base", "urn:voice" }));
}

// A flood of new caps triples evicts the least recently seen, never one that
// a resource announces now.
void tst_CapsManager::announcedCapsSurviveEviction()
{
    CapsRegistry *r = CapsRegistry::instance();
    r->registerCaps(CapsSpec("n", "0", "0"), {}, { "f" });
    r->registerCaps(CapsSpec("n", "1", "1"), {}, { "f" });
    Fixture f;
    const Jid a("romeo@example.net/a");
    f.m->updateCaps(a, "n", "0", "");
    QCOMPARE(takeQueries(f.s), QStringList());
    QTest::qWait(20); // later stamps for the flood
    for (int i = 0; i < CapsRegistry::MaxEntries; ++i)
        r->registerCaps(CapsSpec("x", QString::number(i), QString::number(i)), {}, { "g" });
    QVERIFY(!r->isRegistered(CapsSpec("n", "1", "1")));
    QVERIFY(r->isRegistered(CapsSpec("n", "0", "0")));
    QCOMPARE(f.m->features(a).list(), QStringList { "f" });
    QVERIFY(!r->isRegistered(CapsSpec("x", "0", "0")));

    // Once the resource has gone it is the oldest again.
    f.m->removeCaps(a);
    r->registerCaps(CapsSpec("y", "1", "1"), {}, { "g" });
    QVERIFY(!r->isRegistered(CapsSpec("n", "0", "0")));
}

// A contact that never answers must not hold its places, nor the caps triple
// that every account shares, for good.
void tst_CapsManager::silentContactTimesOut()
{
    Fixture f;
    f.m->setQueryTimeout(50);
    const Jid silent("tybalt@example.net/t");
    f.m->updateCaps(silent, "http://popular.org/c", "9", "a b c d");
    QList<QDomElement> out;
    QCOMPARE(takeQueries(f.s, &out).count(), CapsManager::MaxQueriesPerContact);
    for (const QDomElement &r : qAsConst(out))
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(
                QString("capsmanager: Disco to '%1' at node '%2' timed out.")
                    .arg(r.attribute("to"), r.firstChildElement("query").attribute("node"))));
    QList<QDomElement> next;
    QTRY_VERIFY(!f.s.sent.isEmpty());
    QCOMPARE(takeQueries(f.s, &next).count(), 1); // the fifth, waiting until now
    // A late answer to a query given up is not filed.
    QVERIFY(f.s.inject(infoResult(out[0], "urn:late")));
    QVERIFY(!CapsRegistry::instance()->isRegistered(CapsSpec("http://popular.org/c", "9", "9")));
    // Another account's contact announcing the same version is asked.
    Fixture two("nurse@example.org/house");
    const Jid honest("romeo@example.net/r");
    two.m->updateCaps(honest, "http://popular.org/c", "9", "");
    QList<QDomElement> again;
    QCOMPARE(takeQueries(two.s, &again), QStringList { honest.full() + " http://popular.org/c#9" });
    QVERIFY(two.s.inject(infoResult(again[0], "urn:base")));
    QCOMPARE(two.m->features(honest).list(), QStringList { "urn:base" });
}

QTEST_GUILESS_MAIN(tst_CapsManager)
#include "tst_capsmanager.moc"
