// The client core over the scripted stream: dispatch, the answer to requests
// nobody takes, the received copies, the traces, start and close.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "filetransfer.h"
#include "ibbmanager.h"
#include "s5bmanager.h"
#include "task.h"

using namespace XMPP;

namespace {

// Takes every stanza whose first child has the given tag, and keeps it.
class CatchTask : public Task
{
    Q_OBJECT
public:
    // Being a child of the given task is what gets stanzas offered to this one. The tests pass the
    // client's root task.
    CatchTask(Task *parent, const QString &tag)
        : Task(parent)
        , tag(tag)
    {
    }
    QString tag;
    // These are handles to shared nodes, not deep copies. receivedCopy() relies on that to show
    // whose document they live in.
    QList<QDomElement> got;
    // Returning true claims the stanza, which keeps the client from answering it with an error.
    bool take(const QDomElement &x) override
    {
        // Without a child element the tag name is empty, so the stanza is left to others.
        if (x.firstChildElement().tagName() != tag)
            return false;
        got += x;
        return true;
    }
};

// The same address that start() builds from host "example.com", user "juliet" and resource
// "balcony". The two have to agree, because the client tells its own presences from those of
// contacts by it.
const char *Own = "juliet@example.com/balcony";

} // namespace

// Each test injects XML into a FakeStream attached to a Client and looks at what comes out on two
// sides: the stanzas collected in the stream's sent list, and the signals, often gathered by a
// Recorder. Attaching alone is enough for dispatch. Tests of roster, presence and rooms use a
// Session, which also calls start(), because that makes the tasks that serve them.
class tst_Client : public QObject
{
    Q_OBJECT
private slots:
    void untaken_data();
    void untaken();
    void takenIsNotAnswered();
    void receivedCopy();
    void passwordsBlankedInTraces_data();
    void passwordsBlankedInTraces();
    void sendPath();
    void startAndClose();
    void ownJid_data();
    void ownJid();
    void identityDefaults();
    void fileTransferToggle();

    void respondersMadeOnce();
    void rosterRequest();
    void contactResources();
    void ownPresence();
    void groupChatJoinAndLeave();
    void groupChatJoinError();
    void groupChatInvalidJid_data();
    void groupChatInvalidJid();
    void closeLeavesRooms();
    void incomingBytestreams();
    void rosterSubsync();
};

namespace {

// Records the client's live-state signals as lines of text.
struct Recorder
{
    // One line for each signal since the last take(), in the order of arrival.
    QStringList log;
    // The connected functions write through the this pointer, so a Recorder has to stay where it
    // was made. Signals sent before it exists are not logged, and some tests create it late for
    // that reason.
    explicit Recorder(Client *c)
    {
        QObject::connect(c, &Client::rosterItemAdded,
            [this](const RosterItem &i) { log += "added " + i.jid().full(); });
        QObject::connect(c, &Client::rosterItemUpdated,
            [this](const RosterItem &i) { log += "updated " + i.jid().full(); });
        QObject::connect(c, &Client::rosterItemRemoved,
            [this](const RosterItem &i) { log += "removed " + i.jid().full(); });
        QObject::connect(
            c, &Client::rosterRequestFinished, [this](bool ok, int code, const QString &) {
                // The flag is printed as 1 or 0, so "finished 1 0" is a success with code 0.
                log += QString("finished %1 %2").arg(ok).arg(code);
            });
        QObject::connect(c, &Client::resourceAvailable, [this](const Jid &j, const Resource &r) {
            log += "available " + j.full() + " " + r.name();
        });
        QObject::connect(c, &Client::resourceUnavailable, [this](const Jid &j, const Resource &r) {
            log += "unavailable " + j.full() + " " + r.name();
        });
        // Room errors have their own signal and prefix, so a test can tell which of the two paths
        // an error took. The error text is left out of both.
        QObject::connect(
            c, &Client::presenceError, [this](const Jid &j, int code, const QString &) {
                log += QString("presenceError %1 %2").arg(j.full()).arg(code);
            });
        QObject::connect(c, &Client::messageReceived,
            [this](const Message &m) { log += "message " + m.from().full(); });
        QObject::connect(
            c, &Client::groupChatJoined, [this](const Jid &j) { log += "joined " + j.full(); });
        QObject::connect(
            c, &Client::groupChatLeft, [this](const Jid &j) { log += "left " + j.full(); });
        QObject::connect(c, &Client::groupChatPresence, [this](const Jid &j, const Status &s) {
            // Ends in 1 for an available occupant and 0 for one that has gone.
            log += QString("gcpresence %1 %2").arg(j.full()).arg(s.isAvailable());
        });
        QObject::connect(
            c, &Client::groupChatError, [this](const Jid &j, int code, const QString &) {
                log += QString("gcerror %1 %2").arg(j.full()).arg(code);
            });
    }
    // Emptying the log with each call means that a comparison covers just what happened since the
    // one before, and an empty result proves silence.
    QStringList take()
    {
        QStringList out = log;
        log.clear();
        return out;
    }
};

// A started client on the scripted stream.
struct Session
{
    // Declared before the client, so it is destroyed after it: the client still has a live stream
    // while it is taken down.
    FakeStream s;
    Client c;
    Session()
    {
        s.attach(&c, Jid(Own));
        // Starting comes after attaching. From here on the client is active and its own resource
        // is listed, though not yet available.
        c.start("example.com", "juliet", "pw", "balcony");
    }
};

} // namespace

void tst_Client::untaken_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("reply"); // empty: nothing is sent

    // The error part that each answer ends with. It follows the echoed content of the request.
    const QString fni = "<error type='cancel'><feature-not-implemented "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    // The sender becomes the receiver, the id is kept and the query is returned as it came.
    QTest::newRow("get from contact: echoed, answered")
        << "<iq type='get' id='v1' from='romeo@example.net/orchard'>"
           "<query xmlns='jabber:iq:version'/></iq>"
        << "<iq type='error' id='v1' to='romeo@example.net/orchard'>"
           "<query xmlns='jabber:iq:version'/>"
            + fni + "</iq>";
    // What the request lacks is absent from the answer too, not present as an empty attribute.
    QTest::newRow("set without from or id")
        << "<iq type='set'><query xmlns='urn:x:unknown'><a>1</a></query></iq>"
        << "<iq type='error'><query xmlns='urn:x:unknown'><a>1</a></query>" + fni + "</iq>";
    // The type alone decides whether an answer is due, not the tag, and the answer is an iq even
    // to a message.
    QTest::newRow("message of type set is answered too")
        << "<message type='set' id='m' from='romeo@example.net'><body>x</body></message>"
        << "<iq type='error' id='m' to='romeo@example.net'><body>x</body>" + fni + "</iq>";
    // Answering a result or an error could set two clients answering each other without end.
    QTest::newRow("result is not answered")
        << "<iq type='result' id='r' from='romeo@example.net/orchard'/>"
        << "";
    QTest::newRow("error is not answered")
        << "<iq type='error' id='r' from='romeo@example.net/orchard'/>"
        << "";
    QTest::newRow("presence is not answered") << "<presence from='romeo@example.net/x'/>"
                                              << "";
    // A lone "@" is not a valid address. The request is of a type that would otherwise be
    // answered, so the silence comes from the address.
    QTest::newRow("bad from is dropped before dispatch")
        << "<iq type='get' id='b' from='@'><query xmlns='jabber:iq:version'/></iq>"
        << "";
}

void tst_Client::untaken()
{
    QFETCH(QString, in);
    QFETCH(QString, reply);

    FakeStream s;
    Client c;
    // Attached but not started, so the tasks that start() makes are not there to take the request.
    s.attach(&c, Jid(Own));
    QVERIFY(s.inject(in));
    if (reply.isEmpty()) {
        QVERIFY(s.sent.isEmpty());
    } else {
        EXPECT_SENT(s, reply);
        // EXPECT_SENT has taken the answer out of the list, so this shows that there was only one.
        QVERIFY(s.sent.isEmpty());
    }
}

void tst_Client::takenIsNotAnswered()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // Created under the root task, so the client offers it the query before falling back to an
    // error.
    CatchTask t(c.rootTask(), "query");
    s.inject("<iq type='get' id='v1'><query xmlns='jabber:iq:version'/></iq>");
    // A stanza without "from" is dispatched.
    QCOMPARE(t.got.count(), 1);
    QVERIFY(s.sent.isEmpty());
    s.inject("<iq type='get' id='v2' from='@'><query xmlns='jabber:iq:version'/></iq>");
    // Still one: the stanza with the bad address never reached the task.
    QCOMPARE(t.got.count(), 1);
}

void tst_Client::receivedCopy()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // The message's first child is its body, so this task takes it.
    CatchTask t(c.rootTask(), "body");
    s.inject("<message from='romeo@example.net/orchard' xml:lang='en'><body>hi</body>"
             "<x xmlns='jabber:x:event'><composing/></x>"
             "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
             "<body xmlns='http://www.w3.org/1999/xhtml'><p>hi</p></body></html></message>");
    QCOMPARE(t.got.count(), 1);
    const QDomElement m = t.got.first();
    // Tasks test namespaces with "xmlns" attributes: given where they change.
    QCOMPARE(m.attribute("xmlns"), QString("jabber:client"));
    // The body has the namespace of its parent, so there is no change to mark.
    QVERIFY(!m.firstChildElement("body").hasAttribute("xmlns"));
    const QDomElement x = m.firstChildElement("x");
    QCOMPARE(x.attribute("xmlns"), QString("jabber:x:event"));
    QVERIFY(!x.firstChildElement("composing").hasAttribute("xmlns"));
    const QDomElement hb = m.firstChildElement("html").firstChildElement("body");
    // A change of namespace two levels down is marked again, and the paragraph inside inherits it
    // without a mark.
    QCOMPARE(hb.attribute("xmlns"), QString("http://www.w3.org/1999/xhtml"));
    QVERIFY(!hb.firstChildElement("p").hasAttribute("xmlns"));
    QCOMPARE(m.firstChildElement("body").text(), QString("hi"));
    // Either way of storing the language attribute will do.
    QVERIFY(m.hasAttribute("xml:lang")
        || m.hasAttributeNS("http://www.w3.org/XML/1998/namespace", "lang"));

    // The copy lives in the client's document: it outlives the stream's.
    QVERIFY(m.ownerDocument() == *c.doc());
    // Both the stream's document and its queue are emptied, so nothing on the stream's side keeps
    // the elements alive when the text is read again.
    s.d = QDomDocument();
    s.incoming.clear();
    QCOMPARE(t.got.first().firstChildElement("body").text(), QString("hi"));
}

// Each row pairs a secret with a piece of the same query that must stay readable. Blanking the
// whole stanza would therefore fail as surely as blanking nothing.
void tst_Client::passwordsBlankedInTraces_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("kept");
    QTest::newRow("registration password element")
        << "<query xmlns='jabber:iq:register'><username>j</username>"
           "<password>s3cret</password></query>"
        << "s3cret"
        << ">j</username>";
    // In a form the password is a value whose field name tells what it is, not an element called
    // password.
    QTest::newRow("registration form")
        << "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='submit'>"
           "<field var='username'><value>j</value></field>"
           "<field var='password'><value>s3cret</value></field></x></query>"
        << "s3cret"
        << ">j</value>";
    // The name "pin" gives nothing away here; the field's type has to be what blanks it. The text
    // to keep has double quotes because the trace is written out anew and not copied from the
    // input.
    QTest::newRow("text-private field")
        << "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='form'>"
           "<field type='text-private' var='pin'><value>8642</value></field></x></query>"
        << "8642"
        << "var=\"pin\"";
    // A room's secret has a field name of its own, and the room name beside it has to survive.
    QTest::newRow("room password form")
        << "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
           "type='submit'><field var='muc#roomconfig_roomname'><value>Hall</value></field>"
           "<field var='muc#roomconfig_roomsecret'><value>cauldron</value></field></x></query>"
        << "cauldron"
        << ">Hall</value>";
    // The secret contains markup characters. In the trace they could appear as written or escaped,
    // which is why the test looks for both forms.
    QTest::newRow("password as CDATA")
        << "<query xmlns='jabber:iq:register'><password><![CDATA[s3<cr>et]]></password>"
           "</query>"
        << "s3<cr>et"
        << "jabber:iq:register";
}

// The XML trace and the debug text of both directions, the raw send path
// included; the stanzas themselves keep the secret.
void tst_Client::passwordsBlankedInTraces()
{
    QFETCH(QString, query);
    QFETCH(QString, secret);
    QFETCH(QString, kept);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // The debug text is collected beside the two traces, as it can repeat stanzas as well.
    QStringList in, out, dbg;
    connect(&c, &Client::xmlIncoming, this, [&](const QString &t) { in += t; });
    connect(&c, &Client::xmlOutgoing, this, [&](const QString &t) { out += t; });
    connect(&c, &Client::debugText, this, [&](const QString &t) { dbg += t; });

    // Nobody takes it, so the answer echoes the query with the secret.
    s.inject("<iq type='set' id='p' from='example.com'>" + query + "</iq>");
    QCOMPARE(in.count(), 1);
    QCOMPARE(out.count(), 1);
    // Blanking is for the trace only. What goes to the server must still hold the real value, or
    // registration would send a wrong password.
    const QDomElement sent = s.takeSent();
    QVERIFY(sent.firstChildElement("query").text().contains(secret));

    // Text sent as a string does not pass through the element path, so its blanking is checked
    // separately.
    c.send("<iq type='set'>" + query + "</iq>");
    QCOMPARE(out.count(), 2);
    for (const QString &t : in + out + dbg) {
        QVERIFY2(!t.contains(secret), qPrintable(t));
        QVERIFY2(!t.contains(secret.toHtmlEscaped()), qPrintable(t));
    }
    // Shows that the trace is still of use: what surrounds the secret has been kept.
    QVERIFY2(in.first().contains(kept), qPrintable(in.first()));
    QVERIFY2(out.first().contains(kept), qPrintable(out.first()));
}

void tst_Client::sendPath()
{
    Client c;
    // The client has a document of its own, so stanzas can be built before there is a stream.
    QDomElement iq = makeIqElement(c.doc(), "get", "example.com", "x1");
    QSignalSpy outgoing(&c, &Client::xmlOutgoing);
    c.send(iq); // no stream: nothing
    QCOMPARE(outgoing.count(), 0);

    FakeStream s;
    s.attach(&c, Jid(Own));
    // Neither a message, a presence nor an iq, so it is dropped without being sent or traced.
    c.send(c.doc()->createElement("notastanza"));
    QCOMPARE(outgoing.count(), 0);
    QVERIFY(s.sent.isEmpty());
    // The element refused earlier for want of a stream is still usable now.
    c.send(iq);
    QCOMPARE(outgoing.count(), 1);
    EXPECT_SENT(s, "<iq type='get' to='example.com' id='x1'/>");
}

// Follows one client through two logins, on two streams, and counts the disconnected signal
// throughout: a close, a stream error, a close after the error and a close without a stream make
// four.
void tst_Client::startAndClose()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    QSignalSpy act(&c, &Client::activated);
    QSignalSpy disc(&c, &Client::disconnected);
    c.start("example.com", "juliet", "pw", "balcony");
    QVERIFY(c.isActive());
    QCOMPARE(act.count(), 1);
    QCOMPARE(c.resourceList().count(), 1);
    QCOMPARE(c.resourceList().first().name(), QString("balcony"));
    // Starting lists the own resource but does not make it available. That takes a presence, as
    // ownPresence() shows.
    QVERIFY(!c.resourceList().first().status().isAvailable());

    c.close();
    QCOMPARE(disc.count(), 1);
    QCOMPARE(s.closed, 1);
    QVERIFY(!c.isActive());
    // Closing lets go of the stream, so a second login has to attach one again.
    QVERIFY(!c.stream());

    // A second login: the own resource is updated, not appended again, and
    // the responders are not made twice.
    const int tasksBefore = c.rootTask()->children().count();
    // A fresh stream, because the first one has been closed.
    FakeStream s2;
    s2.attach(&c, Jid(Own));
    c.start("example.com", "juliet", "pw", "balcony");
    QCOMPARE(c.resourceList().count(), 1);
    QCOMPARE(c.rootTask()->children().count(), tasksBefore);

    // A stream error: disconnected, not active, the stream stays set.
    s2.fail(2);
    // The error counts as the second disconnection, before close() is called.
    QCOMPARE(disc.count(), 2);
    QVERIFY(!c.isActive());
    QVERIFY(c.stream() == &s2);
    c.close();
    // The stream was still set after the error, so this close reaches it.
    QCOMPARE(s2.closed, 1);
    // Without a stream, close still says disconnected.
    c.close();
    QCOMPARE(disc.count(), 4);
}

// Leaving out the user or the resource must also leave out its separator, so no stray "@" or slash
// remains.
void tst_Client::ownJid_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("jid");
    QTest::newRow("full") << "juliet"
                          << "balcony"
                          << "juliet@example.com/balcony";
    QTest::newRow("no resource") << "juliet"
                                 << ""
                                 << "juliet@example.com";
    QTest::newRow("no user") << ""
                             << "balcony"
                             << "example.com/balcony";
    QTest::newRow("host alone") << ""
                                << ""
                                << "example.com";
}

// Needs no stream: the address is put together by start() from its arguments alone.
void tst_Client::ownJid()
{
    QFETCH(QString, user);
    QFETCH(QString, resource);
    QFETCH(QString, jid);
    Client c;
    c.start("example.com", user, "pw", resource);
    QCOMPARE(c.jid().full(), jid);
}

void tst_Client::identityDefaults()
{
    Client c;
    QCOMPARE(c.OSName(), QString("N/A"));
    QCOMPARE(c.clientName(), QString("N/A"));
    QCOMPARE(c.clientVersion(), QString("0.0"));
    // A client that has been given no features of its own still announces this one.
    QCOMPARE(c.features().list().count(), 1);
    QVERIFY(c.features().list().first().endsWith("/protocol/roster-subsync"));
    QVERIFY(c.capsExt().isEmpty());
    c.addExtension("voice", Features(QStringList { "urn:x:voice" }));
    c.addExtension("cam", Features(QStringList { "urn:x:cam" }));
    // The names come sorted and parted by a space: "cam" was added last and stands first.
    QCOMPARE(c.capsExt(), QString("cam voice"));
    c.removeExtension("cam");
    QCOMPARE(c.capsExt(), QString("voice"));
    QCOMPARE(c.extension("voice").list(), QStringList { "urn:x:voice" });
    // Looking up a name that is not set adds nothing.
    QVERIFY(c.extension("cam").list().isEmpty());
    QCOMPARE(c.extensions(), QStringList { "voice" });
}

// The two bytestream managers exist from the beginning, while the file transfer manager exists
// only as long as the feature is on.
void tst_Client::fileTransferToggle()
{
    Client c;
    QVERIFY(c.s5bManager());
    QVERIFY(c.ibbManager());
    QVERIFY(!c.fileTransferManager());
    c.setFileTransferEnabled(true);
    FileTransferManager *ft = c.fileTransferManager();
    QVERIFY(ft);
    c.setFileTransferEnabled(true);
    // Switching on twice keeps the same manager, so pointers to it stay good and transfers are not
    // lost.
    QCOMPARE(c.fileTransferManager(), ft);
    c.setFileTransferEnabled(false);
    QVERIFY(!c.fileTransferManager());
}

void tst_Client::respondersMadeOnce()
{
    Session t;
    // Counted after the first start, as the measure for the second.
    const int n = t.c.rootTask()->children().count();
    QVERIFY(n >= 4);
    t.c.close();
    QTest::qWait(1); // the responders have failed with "Disconnected" by now
    FakeStream s2;
    s2.attach(&t.c, Jid(Own));
    t.c.start("example.com", "juliet", "pw", "balcony");
    QCOMPARE(t.c.rootTask()->children().count(), n);
    // ...and they still serve the new login.
    Recorder r(&t.c);
    // Another resource of the own account. Reporting it takes a working presence task, so the
    // tasks from the first login did not stay dead after the disconnection.
    s2.inject("<presence from='juliet@example.com/phone'/>");
    QCOMPARE(r.take(), QStringList { "available juliet@example.com/phone phone" });
}

// Runs through a roster's life: pushed items, a full request that replaces them, a request cut off
// by closing, and one made while inactive.
void tst_Client::rosterRequest()
{
    Session t;
    Recorder r(&t.c);
    // A push needs no request before it. It leaves two items, "old" and "kept", for the refresh
    // below to work on.
    t.s.inject("<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
               "<item jid='old@example.net' subscription='both'/>"
               "<item jid='kept@example.net' subscription='to'/></query></iq>");
    QCOMPARE(r.take(), (QStringList { "added old@example.net", "added kept@example.net" }));
    // Empties the list so that takeSent() below finds the roster request and not something sent
    // for a push.
    t.s.sent.clear();
    // A removal of an unknown address says nothing.
    t.s.inject("<iq type='set' id='push2'><query xmlns='jabber:iq:roster'>"
               "<item jid='nobody@example.net' subscription='remove'/></query></iq>");
    QVERIFY(r.take().isEmpty());
    t.s.sent.clear();

    t.c.rosterRequest();
    const QDomElement get = t.s.takeSent();
    QCOMPARE(get.attribute("type"), QString("get"));
    // The request marks the items already known. Those named in the answer lose the mark, and what
    // is still marked at the end is removed.
    QVERIFY(t.c.roster().first().flagForDelete());
    // The answer has to carry the request's own id, or the waiting task would not take it as its
    // own.
    t.s.inject(QString("<iq type='result' id='%1'><query xmlns='jabber:iq:roster'>"
                       "<item jid='kept@example.net' subscription='both' name='K'/>"
                       "<item jid='new@example.net' subscription='none'/></query></iq>")
                   .arg(get.attribute("id")));
    // Stale items go after the answer's own signals, then the end.
    QCOMPARE(r.take(),
        (QStringList { "updated kept@example.net", "added new@example.net",
            "removed old@example.net", "finished 1 0" }));
    // Of "old" and "kept" only the second is in the answer, and "new" joins it, so two remain with
    // "kept" in front.
    QCOMPARE(t.c.roster().count(), 2);
    QCOMPARE(t.c.roster().first().name(), QString("K"));

    // Cut off by the disconnection: not reported, nothing changes.
    t.c.rosterRequest();
    t.s.sent.clear();
    t.c.close();
    // Gives the event loop time to deliver a late failure of the request, so the silence checked
    // next means something.
    QTest::qWait(5);
    QVERIFY(r.take().isEmpty());
    // The marks set by the cut-off request must not lead to a removal: both items are still there.
    QCOMPARE(t.c.roster().count(), 2);

    // Not active: no request at all.
    FakeStream s2;
    s2.attach(&t.c, Jid(Own));
    // A stream is attached but start() was not called, and that is what holds the request back.
    t.c.rosterRequest();
    QVERIFY(s2.sent.isEmpty());
}

void tst_Client::contactResources()
{
    Session t;
    t.s.inject("<iq type='set' id='push'><query xmlns='jabber:iq:roster'>"
               "<item jid='romeo@example.net' subscription='both'/>"
               "<item jid='nurse@example.net/kitchen' subscription='both'/></query></iq>");
    // Made after the push, so the lines for the added items do not get in the way.
    Recorder r(&t.c);
    t.s.inject("<presence from='romeo@example.net/a'><priority>5</priority></presence>");
    QCOMPARE(r.take(), QStringList { "available romeo@example.net/a a" });
    // Resource "b" was never seen, so there is nothing to report, and "a" keeps the contact
    // available.
    t.s.inject("<presence from='romeo@example.net/b' type='unavailable'/>");
    QVERIFY(r.take().isEmpty());
    QVERIFY(t.c.roster().first().isAvailable());
    // The last resource goes. Its parting words are kept with the contact, since the resource that
    // held them is no longer there.
    t.s.inject(
        "<presence from='romeo@example.net/a' type='unavailable'><status>bye</status></presence>");
    QCOMPARE(r.take(), QStringList { "unavailable romeo@example.net/a a" });
    QVERIFY(!t.c.roster().first().isAvailable());
    QCOMPARE(t.c.roster().first().lastUnavailableStatus().status(), QString("bye"));

    // An item with a resource sees only that resource.
    t.s.inject("<presence from='nurse@example.net/garden'/>");
    QVERIFY(r.take().isEmpty());
    t.s.inject("<presence from='nurse@example.net/kitchen'/>");
    QCOMPARE(r.take(), QStringList { "available nurse@example.net/kitchen kitchen" });

    // An error presence from anything but a room.
    t.s.inject("<presence from='tybalt@example.org' type='error'><error code='404'/></presence>");
    // The address is not in the roster, yet the error is reported with the code from the stanza.
    QCOMPARE(r.take(), QStringList { "presenceError tybalt@example.org 404" });
}

void tst_Client::ownPresence()
{
    Session t;
    Recorder r(&t.c);
    t.c.setPresence(Status("away", "out", 3, true));
    // Applied at once, before the server says anything.
    QCOMPARE(r.take(), QStringList { "available juliet@example.com/balcony balcony" });
    // The entry made by start() has been updated; a second one for the same resource would be a
    // duplicate.
    QCOMPARE(t.c.resourceList().count(), 1);
    QCOMPARE(t.c.resourceList().first().status().show(), QString("away"));
    const QDomElement p = t.s.takeSent();
    QCOMPARE(p.tagName(), QString("presence"));
    // Without a receiver the server passes the presence on to the contacts.
    QVERIFY(!p.hasAttribute("to"));

    t.s.inject("<presence from='juliet@example.com/phone'/>");
    // Other logins of the same account are listed beside the own one and go when they become
    // unavailable.
    QCOMPARE(t.c.resourceList().count(), 2);
    t.s.inject("<presence from='juliet@example.com/phone' type='unavailable'/>");
    QCOMPARE(t.c.resourceList().count(), 1);
    QCOMPARE(r.take(),
        (QStringList { "available juliet@example.com/phone phone",
            "unavailable juliet@example.com/phone phone" }));
}

// Takes one room from joining to having left. Between the steps it checks what is dropped:
// messages before the join is complete, and other occupants' presences once leaving has begun.
void tst_Client::groupChatJoinAndLeave()
{
    Session t;
    Recorder r(&t.c);
    // The last three arguments limit the history. Zero is a real limit and is sent as maxchars,
    // while the -1 for seconds means no limit and leaves the attribute out.
    QVERIFY(t.c.groupChatJoin("conf.example.com", "room", "jul", "pw", 0, 5, -1));
    const QDomElement join = t.s.takeSent();
    QCOMPARE(join.tagName(), QString("presence"));
    QCOMPARE(join.attribute("to"), QString("room@conf.example.com/jul"));
    QDomElement x = join.firstChildElement("x");
    // Read through the real namespace, as the element was built by the client and not parsed from
    // text.
    QCOMPARE(x.namespaceURI(), QString("http://jabber.org/protocol/muc"));
    QCOMPARE(x.firstChildElement("password").text(), QString("pw"));
    QCOMPARE(x.firstChildElement("history").attribute("maxchars"), QString("0"));
    QCOMPARE(x.firstChildElement("history").attribute("maxstanzas"), QString("5"));
    QVERIFY(!x.firstChildElement("history").hasAttribute("seconds"));
    QCOMPARE(t.c.groupChatPassword("conf.example.com", "room"), QString("pw"));

    // Twice without leaving: refused, nothing sent.
    QVERIFY(!t.c.groupChatJoin("conf.example.com", "room", "other"));
    QVERIFY(t.s.sent.isEmpty());

    // A room message while still connecting is dropped.
    t.s.inject("<message type='groupchat' "
               "from='room@conf.example.com/romeo'><body>early</body></message>");
    QVERIFY(r.take().isEmpty());

    // The first presence without error, from any occupant, completes the join.
    t.s.inject("<presence from='room@conf.example.com/romeo'/>");
    // The signal names the own address in the room, even though it was romeo's presence that
    // completed the join. It comes before that presence, so a receiver knows the room by then.
    QCOMPARE(r.take(),
        (QStringList {
            "joined room@conf.example.com/jul", "gcpresence room@conf.example.com/romeo 1" }));
    t.s.inject(
        "<message type='groupchat' from='room@conf.example.com/romeo'><body>hi</body></message>");
    QCOMPARE(r.take(), QStringList { "message room@conf.example.com/romeo" });

    // The new nick is used from the moment it is asked for: the status and the leave that follow
    // go to "julie" without word from the server.
    t.c.groupChatChangeNick("conf.example.com", "room", "julie", Status());
    QCOMPARE(t.s.takeSent().attribute("to"), QString("room@conf.example.com/julie"));
    t.c.groupChatSetStatus("conf.example.com", "room", Status("dnd", "busy"));
    QCOMPARE(t.s.takeSent().attribute("to"), QString("room@conf.example.com/julie"));

    t.c.groupChatLeave("conf.example.com", "room");
    const QDomElement leave = t.s.takeSent();
    QCOMPARE(leave.attribute("to"), QString("room@conf.example.com/julie"));
    QCOMPARE(leave.attribute("type"), QString("unavailable"));
    // Others' presences while closing are dropped; the own unavailable ends it.
    t.s.inject("<presence from='room@conf.example.com/romeo' type='unavailable'/>");
    QVERIFY(r.take().isEmpty());
    t.s.inject("<presence from='room@conf.example.com/julie' type='unavailable'/>");
    // Leaving is reported only when the server confirms it for the own nick, and the entry goes at
    // the same time.
    QCOMPARE(r.take(), QStringList { "left room@conf.example.com/julie" });
    QVERIFY(t.c.groupChats().isEmpty());

    // A closing entry is replaced by a new join at once.
    QVERIFY(t.c.groupChatJoin("conf.example.com", "room", "jul"));
    t.c.groupChatLeave("conf.example.com", "room");
    // Allowed while the first leave is still unconfirmed, where a join to a room being entered is
    // refused. One entry remains, not two.
    QVERIFY(t.c.groupChatJoin("conf.example.com", "room", "jul"));
    QCOMPARE(t.c.groupChats().count(), 1);
}

// A refused join has to remove the room's entry. If it stayed, the retry at the end would be
// turned down as a second join.
void tst_Client::groupChatJoinError()
{
    Session t;
    Recorder r(&t.c);
    QVERIFY(t.c.groupChatJoin("conf.example.com", "room", "jul"));
    t.s.inject(
        "<presence from='room@conf.example.com/jul' type='error'>"
        "<error code='409' type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></presence>");
    QCOMPARE(r.take(), QStringList { "gcerror room@conf.example.com/jul 409" });
    QVERIFY(t.c.groupChats().isEmpty());
    QVERIFY(t.c.groupChatJoin("conf.example.com", "room", "jul"));
}

// Each row spoils one part of an otherwise good address. A room containing "@" or a slash would be
// read as a different address once the parts were joined.
void tst_Client::groupChatInvalidJid_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("nick");
    QTest::newRow("empty room") << "conf.example.com"
                                << ""
                                << "jul";
    QTest::newRow("empty host") << ""
                                << "room"
                                << "jul";
    QTest::newRow("empty nick") << "conf.example.com"
                                << "room"
                                << "";
    QTest::newRow("room with @") << "conf.example.com"
                                 << "a@b"
                                 << "jul";
    QTest::newRow("room with a slash") << "conf.example.com"
                                       << "r/x"
                                       << "jul";
    // XMPP limits each part of an address to 1023 bytes, and 1100 letters go beyond that.
    QTest::newRow("nick too long") << "conf.example.com"
                                   << "room" << QString(1100, 'n');
}

// A refusal must leave no trace: nothing is sent and no entry is kept that could block a later
// attempt.
void tst_Client::groupChatInvalidJid()
{
    QFETCH(QString, host);
    QFETCH(QString, room);
    QFETCH(QString, nick);
    Session t;
    QVERIFY(!t.c.groupChatJoin(host, room, nick));
    QVERIFY(t.s.sent.isEmpty());
    QVERIFY(t.c.groupChats().isEmpty());
}

void tst_Client::closeLeavesRooms()
{
    Session t;
    QVERIFY(t.c.groupChatJoin("conf.example.com", "a", "jul"));
    QVERIFY(t.c.groupChatJoin("conf.example.com", "b", "jul"));
    // Drops the two join presences, so that only what closing sends is counted.
    t.s.sent.clear();
    Recorder r(&t.c);
    QSignalSpy disc(&t.c, &Client::disconnected);
    // Begins at -1 so that a handler that never ran cannot be taken for one that counted nothing.
    int sentAtClose = -1;
    // Count what was written by the time the stream is closed.
    connect(&t.c, &Client::disconnected, this, [&] { sentAtClose = t.s.sent.count(); });
    t.c.close();
    QCOMPARE(disc.count(), 1);
    // Both leave presences were written before the signal, while the stream could still carry
    // them.
    QCOMPARE(sentAtClose, 2);
    QCOMPARE(t.s.takeSent().attribute("to"), QString("a@conf.example.com/jul"));
    QCOMPARE(t.s.takeSent().attribute("type"), QString("unavailable"));
    QVERIFY(t.c.groupChats().isEmpty());
    QVERIFY(r.take().isEmpty()); // no groupChatLeft
}

namespace {
// Shared by both kinds of connection below, so the numbers in the test run on from one to the
// next.
int closes = 0;
// Counts the call instead of closing. The base version is not called, so no real connection is
// needed.
struct ClosingS5B : S5BConnection
{
    using S5BConnection::S5BConnection;
    void close() override { ++closes; }
};
struct ClosingIBB : IBBConnection
{
    using IBBConnection::IBBConnection;
    void close() override { ++closes; }
};
} // namespace

// The same arrival is tried with file transfer off and on, because the moment of deletion differs
// between the two.
void tst_Client::incomingBytestreams()
{
    Client c;
    // Nobody takes them: each is closed (which refuses the peer), then deleted later.
    closes = 0;
    // The guarded pointer turns null when the object is deleted, which makes the deletion visible
    // without touching freed memory.
    QPointer<S5BConnection> s5b = new ClosingS5B(c.s5bManager());
    c.s5bManager()->addIncomingConnection(s5b);
    QCOMPARE(closes, 1);
    // Closed but still there: the deletion is put off until the event loop runs, and the next line
    // waits for it.
    QVERIFY(!s5b.isNull());
    QTRY_VERIFY(s5b.isNull());

    QPointer<IBBConnection> ibb = new ClosingIBB(c.ibbManager());
    c.ibbManager()->addIncomingConnection(ibb);
    QCOMPARE(closes, 2);
    QTRY_VERIFY(ibb.isNull());

    // With file transfer on, the manager disposes of it at once.
    c.setFileTransferEnabled(true);
    s5b = new ClosingS5B(c.s5bManager());
    c.s5bManager()->addIncomingConnection(s5b);
    QCOMPARE(closes, 3);
    // No waiting here, as the connection is already gone when the call returns.
    QVERIFY(s5b.isNull());
    // Nothing is left in the queue that could be handed out after its deletion.
    QVERIFY(!c.s5bManager()->takeIncomingConnection());
}

void tst_Client::rosterSubsync()
{
    Session t;
    Recorder r(&t.c);
    // Two items name different groups for one contact, and the sender is a full address. Both
    // matter below: the items are handled one after the other, and the roster entry has to use the
    // address without its resource.
    const QString req = "<presence type='subscribe' from='romeo@example.net/x'>"
                        "<nick xmlns='http://jabber.org/protocol/nick'>Ro</nick>"
                        "<x xmlns='http://www.tovi.im/protocol/roster-subsync'>"
                        "<item subscription='none'><group>Friends</group></item>"
                        "<item subscription='none'><group>Work</group></item></x></presence>";
    // From a domain nobody trusts: ignored completely.
    t.s.inject(req);
    QVERIFY(r.take().isEmpty());
    QVERIFY(t.s.sent.isEmpty());
    QVERIFY(t.c.roster().isEmpty());

    t.c.addRosterSubsyncDomain("example.net");
    t.s.inject(req);
    // The first item adds the contact and the second finds it there, so it is reported as an
    // update.
    QCOMPARE(r.take(), (QStringList { "added romeo@example.net", "updated romeo@example.net" }));
    QDomElement p = t.s.takeSent();
    // The approval is sent once, ahead of the roster changes, and goes to the full address that
    // asked.
    QCOMPARE(p.attribute("type"), QString("subscribed"));
    QCOMPARE(p.attribute("to"), QString("romeo@example.net/x"));
    // For each item a roster change is sent and then a subscription request. With the approval
    // that makes 1 + 2 × 2 = 5 stanzas, after which the list has to be empty.
    for (const QString group : { "Friends", "Work" }) {
        const QDomElement set = t.s.takeSent();
        QCOMPARE(set.attribute("type"), QString("set"));
        const QDomElement item = set.firstChildElement("query").firstChildElement("item");
        QCOMPARE(item.attribute("jid"), QString("romeo@example.net")); // not the full address
        QCOMPARE(item.attribute("name"), QString("romeo@example.net"));
        QCOMPARE(item.firstChildElement("group").text(), group);
        QCOMPARE(t.s.takeSent().attribute("type"), QString("subscribe"));
    }
    QVERIFY(t.s.sent.isEmpty());

    // The very same request is ignored again once the list of domains is empty, so the trust is
    // looked up for each request and not remembered with the contact.
    t.c.clearRosterSubsyncDomains();
    t.s.inject(req);
    QVERIFY(t.s.sent.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
