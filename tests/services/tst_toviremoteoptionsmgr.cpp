// Remote options over the scripted stream: the read at activation, which
// answers are taken, the element written back whole (other children kept),
// and when a change is written at all.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_toviremoteoptions.h"
#include "toviremoteoptionsmgr.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

// An empty sender leaves the from attribute out altogether, since an answer without a sender is a
// case of its own. x is put in as it stands and must be well-formed XML.
QString stored(const QString &id, const QString &x, const QString &from = "juliet@example.com")
{
    return "<iq type='result' id='" + id + "'" + (from.isEmpty() ? "" : " from='" + from + "'")
        + "><query xmlns='jabber:iq:private'>" + x + "</query></iq>";
}

QString options(const QString &inner)
{
    return "<x xmlns='tovi:remote:options'>" + inner + "</x>";
}

QString write(const QString &id, const QString &x)
{
    return "<iq type='set' id='" + id + "'><query xmlns='jabber:iq:private'>" + x + "</query></iq>";
}

// The status comes first here, while setSavedShowAndStatus() takes the show first:
// presence("busy", "dnd") is what setSavedShowAndStatus("dnd", "busy") writes. The values are not
// escaped.
QString presence(const QString &status, const QString &show)
{
    return "<mod_presence><var_status>" + status + "</var_status><var_show>" + show
        + "</var_show></mod_presence>";
}

// The order of the members matters: the manager is built with the client's address and the spy
// with the manager's, and they are destroyed in reverse. The stream is attached last, in the
// constructor's body.
struct Fixture
{
    FakeStream s;
    Client c;
    ToviRemoteOptionsMgr m { &c };
    QSignalSpy updated { &m, &ToviRemoteOptionsMgr::remoteOptionsUpdated };
    Fixture() { s.attach(&c, Jid(Own)); }

    // Activates the client and returns the id of the read it sent.
    QString activate()
    {
        // The id returned is that of the oldest element in s.sent, so the list must be empty
        // before the call, or an earlier request's id comes back.
        emit c.activated();
        return s.sent.value(0).attribute("id");
    }
    // Answers the read with x; true when the manager reported it.
    bool load(const QString &x)
    {
        // The count is compared with its value before the read, because a test may load twice with
        // one fixture.
        const int before = updated.count();
        const QString id = activate();
        s.sent.clear();
        // inject() has to run before the count is looked at, which the left-to-right order of &&
        // ensures. The list was cleared just before, so what it holds after load() was sent in
        // reaction to the answer or later.
        return s.inject(stored(id, x)) && updated.count() == before + 1;
    }
};

} // namespace

class tst_ToviRemoteOptionsMgr : public QObject
{
    Q_OBJECT
private slots:
    void readAtActivation();
    void readAnswers_data();
    void readAnswers();
    void emptyOptionsGetTheStructure();
    void otherChildrenKept();
    void writesOnlyChanges();
    void notSavedUntilLoaded();
    void requestRefusesOtherElements();
};

void tst_ToviRemoteOptionsMgr::readAtActivation()
{
    Fixture f;
    QVERIFY(f.s.sent.isEmpty());
    const QString id = f.activate();
    EXPECT_SENT(f.s,
        "<iq type='get' id='" + id
            + "'><query xmlns='jabber:iq:private'><x xmlns='tovi:remote:options'/></query></iq>");
    QVERIFY(f.s.inject(stored(id, options(presence("at lunch", "away")))));
    QCOMPARE(f.updated.count(), 1);
    QCOMPARE(f.m.savedStatus(), QString("at lunch"));
    QCOMPARE(f.m.savedShow(), QString("away"));

    // Each activation forgets what it knew and reads again, once.
    emit f.c.activated();
    QCOMPARE(f.m.savedShow(), QString());
    // EXPECT_SENT emptied the list, so this one element is the second activation's read.
    QCOMPARE(f.s.sent.count(), 1);
}

void tst_ToviRemoteOptionsMgr::readAnswers_data()
{
    QTest::addColumn<QString>("answer"); // %1 is the request's id
    QTest::addColumn<bool>("reported");

    const QString x = options(presence("busy", "dnd"));
    // stored("%1", x) puts the placeholder into the id attribute; readAnswers() fills in the real
    // id once the request has been sent.
    QTest::newRow("own bare JID") << stored("%1", x) << true;
    QTest::newRow("own full JID") << stored("%1", x, Own) << true;
    QTest::newRow("no sender") << stored("%1", x, QString()) << true;
    QTest::newRow("own server") << stored("%1", x, "example.com") << true;
    QTest::newRow("another user") << stored("%1", x, "mallory@example.com") << false;
    QTest::newRow("another server") << stored("%1", x, "example.net") << false;
    QTest::newRow("own node elsewhere") << stored("%1", x, "juliet@example.net") << false;
    QTest::newRow("another id") << stored("other", x) << false;
    // The error carries usable options, so it is turned down for its type and not for missing
    // content.
    QTest::newRow("error") << "<iq type='error' id='%1'><query xmlns='jabber:iq:private'>" + x
            + "</query><error type='cancel'><item-not-found "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
                           << false;
    QTest::newRow("no query") << "<iq type='result' id='%1'/>" << false;
    QTest::newRow("query in another namespace")
        << "<iq type='result' id='%1'><query xmlns='jabber:iq:roster'>" + x + "</query></iq>"
        << false;
    QTest::newRow("x in another namespace")
        << stored("%1", "<x xmlns='jabber:x:data'>" + presence("busy", "dnd") + "</x>") << false;
}

void tst_ToviRemoteOptionsMgr::readAnswers()
{
    QFETCH(QString, answer);
    QFETCH(bool, reported);

    Fixture f;
    const QString id = f.activate();
    f.s.sent.clear();
    // The row with another id has no %1; arg() then returns the text unchanged.
    QVERIFY(f.s.inject(answer.arg(id)));
    QCOMPARE(f.updated.count(), reported ? 1 : 0);
    QCOMPARE(f.m.savedShow(), reported ? QString("dnd") : QString());
    QCOMPARE(f.m.savedStatus(), reported ? QString("busy") : QString());

    // Unless the read succeeded, changes are not written; nothing is retried.
    f.m.setSavedShowAndStatus("xa", "gone");
    // The values xa and gone differ from the stored dnd and busy, so a manager that has loaded
    // must write once. Equal values would be skipped even after a good read, and the check would
    // show nothing.
    QCOMPARE(f.s.sent.count(), reported ? 1 : 0);
}

void tst_ToviRemoteOptionsMgr::emptyOptionsGetTheStructure()
{
    Fixture f;
    // An empty x element still counts as loaded, which is what allows the write below. Setting the
    // show alone then creates both value elements.
    QVERIFY(f.load(options(QString())));
    QCOMPARE(f.m.savedShow(), QString());
    QCOMPARE(f.m.savedStatus(), QString());

    f.m.setSavedShow("away");
    const QString id = f.s.sent.value(0).attribute("id");
    EXPECT_SENT(f.s,
        write(id, options("<mod_presence><var_status/><var_show>away</var_show></mod_presence>")));
    QCOMPARE(f.m.savedShow(), QString("away"));

    // A "mod_presence" missing one value gets it appended.
    QVERIFY(f.load(options("<mod_presence><var_show>dnd</var_show></mod_presence>")));
    f.m.setSavedStatus("meeting");
    // var_status ends up behind var_show, the reverse of what presence() builds, so the element is
    // spelled out here.
    EXPECT_SENT(f.s,
        write(f.s.sent.value(0).attribute("id"),
            options("<mod_presence><var_show>dnd</var_show><var_status>meeting</var_status>"
                    "</mod_presence>")));
}

void tst_ToviRemoteOptionsMgr::otherChildrenKept()
{
    Fixture f;
    // An attribute, a nested element and an escaped ampersand all have to survive being read, kept
    // and written again.
    const QString other = "<mod_sound enabled='1'><volume>7</volume>text &amp; more</mod_sound>";
    QVERIFY(f.load(options(other
        + "<mod_presence><var_status>s</var_status><extra a='b'/><var_show>away"
          "</var_show></mod_presence><mod_other xmlns='urn:example:other'/>")));
    // The two values change in place: the element between them and the siblings before and after
    // keep their positions.
    f.m.setSavedShowAndStatus("dnd", "busy");
    EXPECT_SENT(f.s,
        write(f.s.sent.value(0).attribute("id"),
            options(other
                + "<mod_presence><var_status>busy</var_status><extra a='b'/><var_show>dnd"
                  "</var_show></mod_presence><mod_other xmlns='urn:example:other'/>")));

    // The next change writes the same element again, with the earlier change in it.
    f.m.setSavedShow("xa");
    EXPECT_SENT(f.s,
        write(f.s.sent.value(0).attribute("id"),
            options(other
                + "<mod_presence><var_status>busy</var_status><extra a='b'/><var_show>xa"
                  "</var_show></mod_presence><mod_other xmlns='urn:example:other'/>")));
}

void tst_ToviRemoteOptionsMgr::writesOnlyChanges()
{
    Fixture f;
    QVERIFY(f.load(options(presence("s", "away"))));
    f.m.setSavedShow("away"); // unchanged
    f.m.setSavedStatus("s");
    f.m.setSavedShowAndStatus("away", "s");
    QVERIFY(f.s.sent.isEmpty());

    f.m.setSavedShow("dnd");
    // The first write has no answer yet, so the repeated value is compared with what the manager
    // holds and not with what the server has confirmed.
    f.m.setSavedShow("dnd");
    QCOMPARE(f.s.sent.count(), 1);
    f.s.sent.clear();

    // Show unchanged, status new: one write with both.
    f.m.setSavedShowAndStatus("dnd", "new");
    QCOMPARE(f.s.sent.count(), 1);
    EXPECT_SENT(f.s, write(f.s.sent.value(0).attribute("id"), options(presence("new", "dnd"))));

    // A write's answer, good or bad, changes nothing and is not retried.
    f.m.setSavedShow("xa");
    const QString id = f.s.takeSent().attribute("id");
    QVERIFY(f.s.inject("<iq type='error' id='" + id
        + "'><error type='wait'><resource-constraint "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    // The refused value stays in the manager, so it can differ from the server's until the next
    // activation reads again.
    QCOMPARE(f.m.savedShow(), QString("xa"));
    // The one signal is from load(); neither the setters nor the answer to a write emit it.
    QCOMPARE(f.updated.count(), 1);
    QVERIFY(f.s.sent.isEmpty());
}

void tst_ToviRemoteOptionsMgr::notSavedUntilLoaded()
{
    Fixture f;
    f.m.setSavedShowAndStatus("away", "x"); // never activated
    QVERIFY(f.s.sent.isEmpty());
    const QString id = f.activate();
    f.s.sent.clear();
    f.m.setSavedShow("dnd"); // the read is still out
    QVERIFY(f.s.sent.isEmpty());
    // What the read brings is reported as it is, and nothing is merged in.
    QVERIFY(f.s.inject(stored(id, options(presence("old", "xa")))));
    // xa is the value that was read. away and dnd, set too early, were dropped and not queued.
    QCOMPARE(f.m.savedShow(), QString("xa"));
    QVERIFY(f.s.sent.isEmpty());
}

void tst_ToviRemoteOptionsMgr::requestRefusesOtherElements()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    QDomDocument d;
    // The first element has the right name in the wrong namespace, the second the right namespace
    // with the wrong name, so both parts are shown to be checked.
    for (const QString &xml :
        { QString("<x xmlns='jabber:x:data'/>"), QString("<y xmlns='tovi:remote:options'/>") }) {
        d.setContent(xml);
        auto *t = new JT_ToviRemoteOptions(c.rootTask());
        // The spy has to exist before go(), since the refusal ends the task inside that call and
        // the signal would otherwise be missed.
        QSignalSpy done(t, &Task::finished);
        t->set(d.documentElement());
        t->go(true);
        QVERIFY(s.sent.isEmpty());
        QCOMPARE(done.count(), 1);
        QVERIFY(!t->success());
    }
}

QTEST_GUILESS_MAIN(tst_ToviRemoteOptionsMgr)
#include "tst_toviremoteoptionsmgr.moc"
