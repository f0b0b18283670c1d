// The task framework, driven through a real client over the scripted stream.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "task.h"

using namespace XMPP;

namespace {

// A request task that takes the answer iqVerify accepts.
class ProbeTask : public Task
{
    Q_OBJECT
public:
    using Task::Task;
    Jid to;
    QString ns;
    // The last element accepted. It stays null until then, which is how the tests see whether a
    // stanza was taken.
    QDomElement taken;

    // Returning false passes the stanza on to the next task, returning true ends the search. A
    // type other than "result" counts as an error, whose code and text setError reads from the
    // element.
    bool take(const QDomElement &x) override
    {
        if (!iqVerify(x, to, id(), ns))
            return false;
        // Stored before the task is finished, because finished() is emitted from within setSuccess
        // or setError and its slots may look at the element.
        taken = x;
        if (x.attribute("type") == "result")
            setSuccess();
        else
            setError(x);
        return true;
    }
    // Runs as part of go(). The namespace is set as a plain xmlns attribute, the same form in
    // which the answer arrives.
    void onGo() override
    {
        QDomElement iq = makeIqElement(doc(), "get", to.full(), id());
        QDomElement q = doc()->createElement("query");
        q.setAttribute("xmlns", ns);
        iq.appendChild(q);
        send(iq);
    }
    using Task::debug;
    using Task::iqVerify;
    using Task::setError;
    using Task::setSuccess;
};

} // namespace

// FakeStream takes the place of the connection: attach() gives the client its own address,
// inject() hands it a stanza as text, and fail() ends the connection. Each test has its own
// client, so ids and tasks do not carry over.
class tst_Task : public QObject
{
    Q_OBJECT
private slots:
    void ids();
    void iqVerify_data();
    void iqVerify();
    void answeredRequest();
    void errorAnswer_data();
    void errorAnswer();
    void finishesOnce();
    void autoDeleteAfterSlots();
    void disconnectedOnNextTurn();
    void firstTakerWins();
    void debugText();
};

void tst_Task::ids()
{
    Client c;
    // The client's own listeners (the bytestream managers') come first.
    const QList<Task *> builtIn = c.rootTask()->findChildren<Task *>();
    // Tasks the client made for itself have already used up ids, so the expected ones are shifted
    // by their number.
    const int n = builtIn.size();
    // An id is the letter a followed by a hexadecimal counter that starts at 0xAAAA and grows by
    // 0x10: index 0 gives "aaaaa", index 1 gives "aaaba", index 2 gives "aaaca".
    auto nth = [](int i) { return QString::asprintf("a%x", 0xAAAA + 0x10 * i); };
    if (n)
        QCOMPARE(builtIn.first()->id(), QString("aaaaa"));
    // The constructors run from left to right. The third task is a child of the first and still
    // gets the next number, as the counter is the client's and not the parent's. The root task has
    // no id.
    Task a(c.rootTask()), b(c.rootTask()), t(&a);
    QCOMPARE(c.rootTask()->id(), QString());
    QCOMPARE(a.id(), nth(n));
    QCOMPARE(b.id(), nth(n + 1));
    QCOMPARE(t.id(), nth(n + 2));
    // Ids go on across logins: close does not reset the counter.
    c.close();
    Task d(c.rootTask());
    QCOMPARE(d.id(), nth(n + 3));
}

void tst_Task::iqVerify_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("accepted");

    const QString q = "<query xmlns='jabber:iq:version'/>";
    // Builds a reply. A null sender leaves out the from attribute. A null body means the usual
    // query, while an empty but non-null one means no child at all, which the "no query" row
    // needs.
    auto iq = [&](const QString &from, const QString &id = "aaaaa",
                  const QString &body = QString()) {
        const QString f = from.isNull() ? QString() : QString(" from='%1'").arg(from);
        return QString("<iq type='result' id='%1'%2>%3</iq>").arg(id, f, body.isNull() ? q : body);
    };
    // The own account is juliet@example.com/balcony.
    QTest::newRow("no from, no to") << "" << iq(QString()) << true;
    QTest::newRow("no from, to server") << "example.com" << iq(QString()) << true;
    // A reply without from speaks for the own server or account, so it cannot answer a question
    // put to a contact.
    QTest::newRow("no from, to contact") << "romeo@example.net/orchard" << iq(QString()) << false;
    QTest::newRow("own bare, to own bare")
        << "juliet@example.com" << iq("juliet@example.com") << true;
    QTest::newRow("own bare, no to") << "" << iq("juliet@example.com") << true;
    QTest::newRow("own domain, to server") << "example.com" << iq("example.com") << true;
    QTest::newRow("own domain, no to") << "" << iq("example.com") << true;
    QTest::newRow("own full, to server")
        << "example.com" << iq("juliet@example.com/balcony") << true;
    // Another resource of the own account answers for itself only.
    QTest::newRow("other own resource answers")
        << "juliet@example.com/study" << iq("juliet@example.com/study") << true;
    // The own bare address, the domain and the own full address may stand for the server, as the
    // rows above show, but not for another resource that was asked by its full address.
    QTest::newRow("own bare, to other own resource")
        << "juliet@example.com/study" << iq("juliet@example.com") << false;
    QTest::newRow("own domain, to other own resource")
        << "juliet@example.com/study" << iq("example.com") << false;
    QTest::newRow("own full, to other own resource")
        << "juliet@example.com/study" << iq("juliet@example.com/balcony") << false;
    // When the bare address was asked, any resource of the account in these rows may answer.
    QTest::newRow("other own resource, to own bare")
        << "juliet@example.com" << iq("juliet@example.com/study") << true;
    QTest::newRow("own bare, to contact")
        << "romeo@example.net" << iq("juliet@example.com") << false;
    QTest::newRow("contact, same resource")
        << "romeo@example.net/orchard" << iq("romeo@example.net/orchard") << true;
    // For a contact the whole address has to match, resource included.
    QTest::newRow("contact, other resource")
        << "romeo@example.net/orchard" << iq("romeo@example.net/garden") << false;
    QTest::newRow("contact bare, asked full")
        << "romeo@example.net/orchard" << iq("romeo@example.net") << false;
    QTest::newRow("stranger") << "romeo@example.net/orchard" << iq("tybalt@example.org/x") << false;
    QTest::newRow("stranger, no to") << "" << iq("tybalt@example.org/x") << false;
    // Sender and query are right here; the id alone causes the refusal.
    QTest::newRow("wrong id") << "" << iq(QString(), "zzzzz") << false;
    QTest::newRow("wrong namespace")
        << "" << iq(QString(), "aaaaa", "<query xmlns='jabber:iq:last'/>") << false;
    QTest::newRow("no query") << "" << iq(QString(), "aaaaa", "") << false;
    QTest::newRow("not an iq") << "" << QString("<message id='aaaaa'>%1</message>").arg(q) << false;
}

void tst_Task::iqVerify()
{
    QFETCH(QString, to);
    QFETCH(QString, reply);
    QFETCH(bool, accepted);

    FakeStream s;
    Client c;
    // Known from the stream, before start(): a session reply must pass.
    s.attach(&c, Jid("juliet@example.com/balcony"));
    // Declared after the client so that it is destroyed first and leaves its parent in time; the
    // parent would otherwise delete an object on the stack. It is not started with go(): being in
    // the tree is enough to be offered stanzas.
    ProbeTask t(c.rootTask());
    t.to = Jid(to);
    t.ns = "jabber:iq:version";
    // "aaaaa" stands for the probe's id.
    QVERIFY(s.inject(QString(reply).replace("aaaaa", t.id())));
    QCOMPARE(!t.taken.isNull(), accepted);
}

void tst_Task::answeredRequest()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    // On the heap, because go(true) makes the task delete itself once finished. The guard pointer
    // turns null when that happens.
    ProbeTask *t = new ProbeTask(c.rootTask());
    QPointer<ProbeTask> guard(t);
    t->to = Jid("romeo@example.net/orchard");
    t->ns = "jabber:iq:version";
    QSignalSpy fin(t, &Task::finished);
    t->go(true);
    EXPECT_SENT(s,
        "<iq type='get' to='romeo@example.net/orchard' id='" + t->id()
            + "'>"
              "<query xmlns='jabber:iq:version'/></iq>");
    // The reply repeats both the id and the full address that was asked; iqVerify needs the two to
    // match.
    s.inject("<iq type='result' id='" + t->id()
        + "' from='romeo@example.net/orchard'>"
          "<query xmlns='jabber:iq:version'><name>x</name></query></iq>");
    // No waiting is needed: the stanza is delivered and the task finished before inject() returns.
    QCOMPARE(fin.count(), 1);
    QVERIFY(t->success());
    // The copy the task got is in the attribute-namespace form, in the client's document.
    QCOMPARE(t->taken.firstChildElement("query").attribute("xmlns"), QString("jabber:iq:version"));
    // The name element only inherits its namespace, so the conversion must not write an attribute
    // on it.
    QVERIFY(!t->taken.firstChildElement("query").firstChildElement("name").hasAttribute("xmlns"));
    // Comparing two QDomDocument objects compares the underlying document, not its content.
    QVERIFY(t->taken.ownerDocument() == *c.doc());
    // The deletion waits for the event loop, hence the retrying check.
    QTRY_VERIFY(guard.isNull());
}

void tst_Task::errorAnswer_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("hasText");

    QTest::newRow("no error child: code 0, empty text") << "" << 0 << false;
    QTest::newRow("legacy code") << "<error code='404'>gone</error>" << 404 << true;
    // The reply has no number and no text, yet the task reports 404 and a non-empty text, both
    // derived from the condition element.
    QTest::newRow("condition only") << "<error type='cancel'><item-not-found "
                                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
                                    << 404 << true;
}

void tst_Task::errorAnswer()
{
    QFETCH(QString, body);
    QFETCH(int, code);
    QFETCH(bool, hasText);

    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    // Address and namespace stay empty, so iqVerify accepts a reply that has neither a sender nor
    // a query child. Only the id is filled in.
    ProbeTask t(c.rootTask());
    s.inject(QString("<iq type='error' id='%1'>%2</iq>").arg(t.id(), body));
    QVERIFY(!t.taken.isNull());
    QVERIFY(!t.success());
    QCOMPARE(t.statusCode(), code);
    QCOMPARE(!t.statusString().isEmpty(), hasText);
}

// The first result is final: neither the later error nor the disconnection may emit finished()
// again or replace 3 and "fine".
void tst_Task::finishesOnce()
{
    Client c;
    ProbeTask t(c.rootTask());
    QSignalSpy fin(&t, &Task::finished);
    t.setSuccess(3, "fine");
    t.setError(7, "late");
    c.close(); // a finished task ignores the disconnection
    // Pending tasks hear of a disconnection only on a later turn of the event loop, so a wrong
    // second signal needs this time to show up.
    QTest::qWait(10);
    QCOMPARE(fin.count(), 1);
    QVERIFY(t.success());
    QCOMPARE(t.statusCode(), 3);
    QCOMPARE(t.statusString(), QString("fine"));
}

void tst_Task::autoDeleteAfterSlots()
{
    Client c;
    ProbeTask *t = new ProbeTask(c.rootTask());
    QPointer<ProbeTask> guard(t);
    t->go(true);
    bool aliveInSlot = false;
    int codeInSlot = -1;
    // Reads the task from inside the slot, which works only if it outlives the emission.
    connect(t, &Task::finished, this, [&] {
        aliveInSlot = !guard.isNull();
        codeInSlot = t->statusCode();
    });
    // finished() is emitted within this call, so both variables are filled when it returns.
    t->setError(5, "bad");
    QVERIFY(aliveInSlot);
    QCOMPARE(codeInSlot, 5);
    QVERIFY(!guard.isNull()); // still there right after the emission
    QTRY_VERIFY(guard.isNull());

    // Without auto-delete, nobody deletes it.
    ProbeTask *u = new ProbeTask(c.rootTask());
    QPointer<ProbeTask> g2(u);
    // With false the task stays after finishing; it remains a child of the root task, which owns
    // it.
    u->go(false);
    u->setSuccess();
    QTest::qWait(10);
    QVERIFY(!g2.isNull());
}

void tst_Task::disconnectedOnNextTurn()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    ProbeTask pending(c.rootTask());
    // Finished before its spy is attached, so any signal the spy counts would be a second one.
    ProbeTask done(c.rootTask());
    done.setSuccess();
    QSignalSpy finPending(&pending, &Task::finished);
    QSignalSpy finDone(&done, &Task::finished);
    QSignalSpy finRoot(c.rootTask(), &Task::finished);
    QSignalSpy disc(&c, &Client::disconnected);

    // disconnected() arrives during this call, while the tasks are told on the next turn. The
    // pending task then fails with code 0, the finished one stays silent, and the root task emits
    // once.
    s.fail(1);
    QCOMPARE(disc.count(), 1);
    QCOMPARE(finPending.count(), 0); // not during the client's own handling
    QTRY_COMPARE(finPending.count(), 1);
    QVERIFY(!pending.success());
    QCOMPARE(pending.statusCode(), 0);
    QCOMPARE(pending.statusString(), QString("Disconnected"));
    QCOMPARE(finDone.count(), 0);
    QCOMPARE(finRoot.count(), 1);
    QVERIFY(done.success());
}

namespace {
// Accepts any answer from the server, whatever its id.
class AnyIdTask : public ProbeTask
{
    Q_OBJECT
public:
    using ProbeTask::ProbeTask;
    bool take(const QDomElement &x) override
    {
        // An empty id and namespace switch those two checks off, so what remains is the tag and
        // the sender.
        if (!iqVerify(x, Jid(), QString(), QString()))
            return false;
        taken = x;
        return true;
    }
};
} // namespace

void tst_Task::firstTakerWins()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    Task parent(c.rootTask());
    // The search goes down the tree in order of creation. The first probe sits below a parent made
    // before the second probe, takes the stanza and ends the search.
    AnyIdTask x(&parent), y(c.rootTask());
    s.inject("<iq type='result' id='zzz'/>");
    QVERIFY(!x.taken.isNull()); // a subtree created first is asked first
    QVERIFY(y.taken.isNull());
}

void tst_Task::debugText()
{
    Client c;
    ProbeTask t(c.rootTask());
    QSignalSpy spy(&c, &Client::debugText);
    // Formats like printf; the 3000 characters must come through without being cut.
    t.debug("%s=%d %s", "n", 42, QByteArray(3000, 'x').constData());
    QCOMPARE(spy.count(), 1);
    const QString text = spy.at(0).at(0).toString();
    // The class name may be reported with or without its enclosing unnamed namespace, so both
    // forms pass.
    QVERIFY(
        text.startsWith("{anonymous}::ProbeTask: n=42 ") || text.startsWith("ProbeTask: n=42 "));
    QVERIFY(text.endsWith(QString(3000, 'x'))); // longer than the first buffer
}

QTEST_GUILESS_MAIN(tst_Task)
#include "tst_task.moc"
