// Roster pushes and the escaped text of queued edits, through a real client
// over the scripted stream.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_roster.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

} // namespace

// The push tests inject a stanza and look at both the emitted roster and the reply on the stream.
// The text tests call save and restore directly, and only textRoundTrip() goes on to send the
// restored edits.
class tst_JT_Roster : public QObject
{
    Q_OBJECT
private slots:
    void push_data();
    void push();
    void textRoundTrip();
    void restoreRefuses_data();
    void restoreRefuses();
    void unescape();
};

void tst_JT_Roster::push_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("answer"); // when taken

    // One changed and one removed item. All rows but the last carry this same query, so only the
    // type and the sender decide whether it is taken.
    const QString q = "<query xmlns='jabber:iq:roster'>"
                      "<item jid='romeo@example.net' subscription='both' name='Romeo'/>"
                      "<item jid='tybalt@example.net' subscription='remove'/></query>";
    QTest::newRow("own bare JID") << "<iq type='set' id='push1' from='juliet@example.com'>" + q
            + "</iq>" << true << "<iq type='result' id='push1' to='juliet@example.com'/>";
    // A push without a sender counts as the account's own. The answer then has neither "to" nor
    // "id", as there is nothing to copy.
    QTest::newRow("no sender, no id")
        << "<iq type='set'>" + q + "</iq>" << true << "<iq type='result'/>";
    // The resource is ignored in the comparison: chamber is accepted although this client is
    // balcony.
    QTest::newRow("own other resource")
        << "<iq type='set' id='p' from='juliet@example.com/chamber'>" + q + "</iq>" << true
        << "<iq type='result' id='p' to='juliet@example.com/chamber'/>";
    QTest::newRow("own domain") << "<iq type='set' id='p' from='example.com'>" + q + "</iq>" << true
                                << "<iq type='result' id='p' to='example.com'/>";
    // Spoofed pushes: another user must not rewrite the roster.
    QTest::newRow("another user") << "<iq type='set' id='p' from='mallory@evil.example'>" + q
            + "</iq>" << false << QString();
    QTest::newRow("another user on our server")
        << "<iq type='set' id='p' from='romeo@example.com/x'>" + q + "</iq>" << false << QString();
    QTest::newRow("type get") << "<iq type='get' id='p'>" + q + "</iq>" << false << QString();
    QTest::newRow("another namespace")
        << "<iq type='set' id='p'><query xmlns='jabber:iq:private'/></iq>" << false << QString();
}

void tst_JT_Roster::push()
{
    QFETCH(QString, in);
    QFETCH(bool, taken);
    QFETCH(QString, answer);

    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    // No go() is needed: as a child of the root task it is already offered incoming stanzas.
    auto t = new JT_PushRoster(c.rootTask());
    QList<Roster> got;
    connect(t, &JT_PushRoster::roster, this, [&](const Roster &r) { got += r; });

    QVERIFY(s.inject(in));
    if (!taken) {
        QVERIFY(got.isEmpty());
        // Left to the client: a set/get nobody takes is refused.
        const QDomElement e = s.takeSent();
        // This single error shows that the task neither answered the stanza itself nor claimed it.
        QCOMPARE(e.attribute("type"), QString("error"));
        QVERIFY(s.sent.isEmpty());
        delete t;
        return;
    }
    // The signal arrives while inject() runs, so the result can be checked without waiting on the
    // event loop.
    QCOMPARE(got.count(), 1);
    const Roster &r = got.first();
    QCOMPARE(r.count(), 2);
    QCOMPARE(r[0].jid().full(), QString("romeo@example.net"));
    QCOMPARE(r[0].name(), QString("Romeo"));
    QCOMPARE(r[1].subscription().type(), int(Subscription::Remove));
    QVERIFY(r[0].isPush() && r[1].isPush());
    EXPECT_SENT(s, answer);
    QVERIFY(s.sent.isEmpty());
    // got is captured by reference and is destroyed before c, so the task goes first, while got
    // still exists.
    delete t;
}

void tst_JT_Roster::textRoundTrip()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));

    // The tasks on the stack must be declared after c. They are then destroyed first and leave
    // their parent, which would otherwise try to delete them itself.
    JT_Roster a(c.rootTask());
    a.set(Jid("romeo@example.net"), "Ro|meo \\ Montague", { "Friends", "Verona" });
    a.remove(Jid("tybalt@example.net"));
    const QString line = a.saveToText();
    QVERIFY(!line.isEmpty());
    // With "|" and newline both absent, the saved edit fits in a line of text that uses "|" as a
    // separator.
    QVERIFY(!line.contains('|'));
    QVERIFY(!line.contains('\n'));
    QVERIFY(line.contains("Ro\\pmeo \\\\ Montague"));

    JT_Roster b(c.rootTask());
    QVERIFY(b.restoreFromText(line));
    QCOMPARE(b.saveToText(), line);
    // b lives on the stack, so it must not delete itself when done, hence false.
    b.go(false);
    // Both edits travel in one stanza, in the order they were queued. The name is back to its
    // plain form, since the backslash escapes belong to the saved text only.
    EXPECT_SENT(s,
        "<iq type='set' id='" + b.id()
            + "'><query xmlns='jabber:iq:roster'>"
              "<item jid='romeo@example.net' name='Ro|meo \\ Montague'>"
              "<group>Friends</group><group>Verona</group></item>"
              "<item jid='tybalt@example.net' subscription='remove'/></query></iq>");

    // A fetch holds no edit to keep, so it saves as empty text.
    JT_Roster fetch(c.rootTask());
    fetch.get();
    QCOMPARE(fetch.saveToText(), QString());
}

void tst_JT_Roster::restoreRefuses_data()
{
    QTest::addColumn<QString>("line");
    // The type is right here and the element wrong; the next row is the reverse. Both have to
    // match.
    QTest::newRow("other element") << "<query type='JT_Roster'><item jid='a@b'/></query>";
    QTest::newRow("other type") << "<request type='JT_Register'><item jid='a@b'/></request>";
    QTest::newRow("not XML") << "<request type='JT_Roster'>";
    QTest::newRow("empty") << QString();
}

void tst_JT_Roster::restoreRefuses()
{
    QFETCH(QString, line);
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    JT_Roster t(c.rootTask());
    // One edit is queued beforehand, so a restore that cleared the task before failing would be
    // noticed.
    t.set(Jid("romeo@example.net"), QString(), {});
    const QString before = t.saveToText();
    QVERIFY(!t.restoreFromText(line));
    QCOMPARE(t.saveToText(), before); // unchanged
}

// Unknown escapes drop both characters, a trailing backslash is dropped.
void tst_JT_Roster::unescape()
{
    Client c;
    JT_Roster t(c.rootTask());
    // The text holds \n, which becomes harmless white space, \x, which vanishes and leaves a@b,
    // and \p, which becomes "|". The last backslash has to go as well, or it would follow the
    // closing tag and break the XML.
    QVERIFY(t.restoreFromText(
        "<request type='JT_Roster'>\\n<item jid='a@b\\x' name='x\\p'/></request>\\"));
    const QString line = t.saveToText();
    // The name was restored as x| and is escaped again on saving.
    QVERIFY(line.contains("x\\p"));
    QVERIFY(line.contains("a@b"));
    // This would match if only the backslash of \x were dropped and the letter kept.
    QVERIFY(!line.contains("a@bx"));
}

QTEST_GUILESS_MAIN(tst_JT_Roster)
#include "tst_jt_roster.moc"
