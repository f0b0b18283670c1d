// The client core over the scripted stream: dispatch, the answer to requests
// nobody takes, the received copies, the traces, start and close.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "filetransfer.h"
#include "task.h"

using namespace XMPP;

namespace {

// Takes every stanza whose first child has the given tag, and keeps it.
class CatchTask : public Task
{
    Q_OBJECT
public:
    CatchTask(Task *parent, const QString &tag) : Task(parent), tag(tag) { }
    QString tag;
    QList<QDomElement> got;
    bool take(const QDomElement &x) override
    {
        if (x.firstChildElement().tagName() != tag)
            return false;
        got += x;
        return true;
    }
};

const char *Own = "juliet@example.com/balcony";

} // namespace

class tst_Client : public QObject
{
    Q_OBJECT
private slots:
    void untaken_data();
    void untaken();
    void takenIsNotAnswered();
    void receivedCopy();
    void passwordsBlankedInTraces();
    void sendPath();
    void startAndClose();
    void ownJid_data();
    void ownJid();
    void identityDefaults();
    void fileTransferToggle();
};

void tst_Client::untaken_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("reply"); // empty: nothing is sent

    const QString fni = "<error type='cancel'><feature-not-implemented "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    QTest::newRow("get from contact: echoed, answered")
        << "<iq type='get' id='v1' from='romeo@example.net/orchard'>"
           "<query xmlns='jabber:iq:version'/></iq>"
        << "<iq type='error' id='v1' to='romeo@example.net/orchard'>"
           "<query xmlns='jabber:iq:version'/>" + fni + "</iq>";
    QTest::newRow("set without from or id")
        << "<iq type='set'><query xmlns='urn:x:unknown'><a>1</a></query></iq>"
        << "<iq type='error'><query xmlns='urn:x:unknown'><a>1</a></query>" + fni + "</iq>";
    QTest::newRow("message of type set is answered too")
        << "<message type='set' id='m' from='romeo@example.net'><body>x</body></message>"
        << "<iq type='error' id='m' to='romeo@example.net'><body>x</body>" + fni + "</iq>";
    QTest::newRow("result is not answered")
        << "<iq type='result' id='r' from='romeo@example.net/orchard'/>" << "";
    QTest::newRow("error is not answered")
        << "<iq type='error' id='r' from='romeo@example.net/orchard'/>" << "";
    QTest::newRow("presence is not answered") << "<presence from='romeo@example.net/x'/>" << "";
    QTest::newRow("bad from is dropped before dispatch")
        << "<iq type='get' id='b' from='@'><query xmlns='jabber:iq:version'/></iq>" << "";
}

void tst_Client::untaken()
{
    QFETCH(QString, in);
    QFETCH(QString, reply);

    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    QVERIFY(s.inject(in));
    if (reply.isEmpty()) {
        QVERIFY(s.sent.isEmpty());
    } else {
        EXPECT_SENT(s, reply);
        QVERIFY(s.sent.isEmpty());
    }
}

void tst_Client::takenIsNotAnswered()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    CatchTask t(c.rootTask(), "query");
    s.inject("<iq type='get' id='v1'><query xmlns='jabber:iq:version'/></iq>");
    // A stanza without "from" is dispatched.
    QCOMPARE(t.got.count(), 1);
    QVERIFY(s.sent.isEmpty());
    s.inject("<iq type='get' id='v2' from='@'><query xmlns='jabber:iq:version'/></iq>");
    QCOMPARE(t.got.count(), 1);
}

void tst_Client::receivedCopy()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    CatchTask t(c.rootTask(), "body");
    s.inject("<message from='romeo@example.net/orchard' xml:lang='en'><body>hi</body>"
             "<x xmlns='jabber:x:event'><composing/></x>"
             "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
             "<body xmlns='http://www.w3.org/1999/xhtml'><p>hi</p></body></html></message>");
    QCOMPARE(t.got.count(), 1);
    const QDomElement m = t.got.first();
    // Tasks test namespaces with "xmlns" attributes: given where they change.
    QCOMPARE(m.attribute("xmlns"), QString("jabber:client"));
    QVERIFY(!m.firstChildElement("body").hasAttribute("xmlns"));
    const QDomElement x = m.firstChildElement("x");
    QCOMPARE(x.attribute("xmlns"), QString("jabber:x:event"));
    QVERIFY(!x.firstChildElement("composing").hasAttribute("xmlns"));
    const QDomElement hb = m.firstChildElement("html").firstChildElement("body");
    QCOMPARE(hb.attribute("xmlns"), QString("http://www.w3.org/1999/xhtml"));
    QVERIFY(!hb.firstChildElement("p").hasAttribute("xmlns"));
    QCOMPARE(m.firstChildElement("body").text(), QString("hi"));
    QVERIFY(m.hasAttribute("xml:lang") || m.hasAttributeNS("http://www.w3.org/XML/1998/namespace", "lang"));

    // The copy lives in the client's document: it outlives the stream's.
    QVERIFY(m.ownerDocument() == *c.doc());
    s.d = QDomDocument();
    s.incoming.clear();
    QCOMPARE(t.got.first().firstChildElement("body").text(), QString("hi"));
}

void tst_Client::passwordsBlankedInTraces()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    QStringList in, out, dbg;
    connect(&c, &Client::xmlIncoming, this, [&](const QString &t) { in += t; });
    connect(&c, &Client::xmlOutgoing, this, [&](const QString &t) { out += t; });
    connect(&c, &Client::debugText, this, [&](const QString &t) { dbg += t; });

    // Nobody takes it, so the answer echoes the query with the password.
    s.inject("<iq type='set' id='p' from='example.com'><query xmlns='jabber:iq:register'>"
             "<username>j</username><password>s3cret</password></query></iq>");
    QCOMPARE(in.count(), 1);
    QCOMPARE(out.count(), 1);
    for (const QString &t : in + out + dbg)
        QVERIFY2(!t.contains("s3cret"), qPrintable(t));
    QVERIFY2(in.first().contains(">j</username>"), qPrintable(in.first()));
    // The stanza on the wire is unchanged.
    const QDomElement sent = s.takeSent();
    QCOMPARE(sent.firstChildElement("query").firstChildElement("password").text(), QString("s3cret"));

    out.clear();
    c.send(QString("<iq type='set'><query xmlns='jabber:iq:auth'><password>pw1</password></query></iq>"));
    QCOMPARE(out.count(), 1);
    QVERIFY(!out.first().contains("pw1"));
}

void tst_Client::sendPath()
{
    Client c;
    QDomElement iq = makeIqElement(c.doc(), "get", "example.com", "x1");
    QSignalSpy outgoing(&c, &Client::xmlOutgoing);
    c.send(iq); // no stream: nothing
    QCOMPARE(outgoing.count(), 0);

    FakeStream s;
    s.attach(&c, Jid(Own));
    c.send(c.doc()->createElement("notastanza"));
    QCOMPARE(outgoing.count(), 0);
    QVERIFY(s.sent.isEmpty());
    c.send(iq);
    QCOMPARE(outgoing.count(), 1);
    EXPECT_SENT(s, "<iq type='get' to='example.com' id='x1'/>");
}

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
    QVERIFY(!c.resourceList().first().status().isAvailable());

    c.close();
    QCOMPARE(disc.count(), 1);
    QCOMPARE(s.closed, 1);
    QVERIFY(!c.isActive());
    QVERIFY(!c.stream());

    // A second login: the own resource is updated, not appended again, and
    // the responders are not made twice.
    const int tasksBefore = c.rootTask()->children().count();
    FakeStream s2;
    s2.attach(&c, Jid(Own));
    c.start("example.com", "juliet", "pw", "balcony");
    QCOMPARE(c.resourceList().count(), 1);
    QCOMPARE(c.rootTask()->children().count(), tasksBefore);

    // A stream error: disconnected, not active, the stream stays set.
    s2.fail(2);
    QCOMPARE(disc.count(), 2);
    QVERIFY(!c.isActive());
    QVERIFY(c.stream() == &s2);
    c.close();
    QCOMPARE(s2.closed, 1);
    // Without a stream, close still says disconnected.
    c.close();
    QCOMPARE(disc.count(), 4);
}

void tst_Client::ownJid_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("jid");
    QTest::newRow("full") << "juliet" << "balcony" << "juliet@example.com/balcony";
    QTest::newRow("no resource") << "juliet" << "" << "juliet@example.com";
    QTest::newRow("no user") << "" << "balcony" << "example.com/balcony";
    QTest::newRow("host alone") << "" << "" << "example.com";
}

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
    QCOMPARE(c.features().list().count(), 1);
    QVERIFY(c.features().list().first().endsWith("/protocol/roster-subsync"));
    QVERIFY(c.capsExt().isEmpty());
    c.addExtension("voice", Features(QStringList{"urn:x:voice"}));
    c.addExtension("cam", Features(QStringList{"urn:x:cam"}));
    QCOMPARE(c.capsExt(), QString("cam voice"));
    c.removeExtension("cam");
    QCOMPARE(c.capsExt(), QString("voice"));
    QCOMPARE(c.extension("voice").list(), QStringList{"urn:x:voice"});
}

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
    QCOMPARE(c.fileTransferManager(), ft);
    c.setFileTransferEnabled(false);
    QVERIFY(!c.fileTransferManager());
}

QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
