// Message tasks through a real client over the scripted stream, and the
// attribute-namespace copy of the element that is sent.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_message.h"
#include "xmlcommon.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

// Node by node, namespaces and prefixes included (null and empty apart):
// attributes as a set, as QDom keeps them in a hash.
QString difference(const QDomNode &a, const QDomNode &b)
{
    // QString treats null and empty as equal, so the isNull comparison is what separates an
    // element made without a namespace from one made with an empty one.
    if (a.nodeType() != b.nodeType() || a.nodeName() != b.nodeName()
        || a.namespaceURI() != b.namespaceURI()
        || a.namespaceURI().isNull() != b.namespaceURI().isNull() || a.prefix() != b.prefix()
        || a.localName() != b.localName() || a.nodeValue() != b.nodeValue())
        return a.nodeName() + " / " + b.nodeName() + " [" + a.namespaceURI() + " / "
            + b.namespaceURI() + "]";
    // Equal counts, with each name of a found in b, are enough to show that the two sets match,
    // whatever order the hashes give.
    const QDomNamedNodeMap aa = a.attributes(), ba = b.attributes();
    if (aa.count() != ba.count())
        return a.nodeName() + ": attribute count";
    for (int i = 0; i < aa.count(); ++i) {
        const QDomAttr x = aa.item(i).toAttr();
        // A name that b lacks comes back as a null attribute, which the next test reports as a
        // difference.
        const QDomAttr y = ba.namedItem(x.name()).toAttr();
        if (y.isNull() || x.value() != y.value() || x.namespaceURI() != y.namespaceURI()
            || x.namespaceURI().isNull() != y.namespaceURI().isNull() || x.prefix() != y.prefix())
            return a.nodeName() + ": attribute " + x.name();
    }
    QDomNode m = a.firstChild(), n = b.firstChild();
    // Children are compared in document order and the first difference found ends the search. The
    // loop stops at the end of the shorter list.
    for (; !m.isNull() && !n.isNull(); m = m.nextSibling(), n = n.nextSibling()) {
        const QString d = difference(m, n);
        if (!d.isEmpty())
            return d;
    }
    // Both walks must have run out together; a node left on either side means one element has more
    // children.
    return m.isNull() && n.isNull() ? QString() : a.nodeName() + ": child count";
}

// Sees every stanza before the message responder: the client's namespaced
// form of it beside the round trip from the attribute form.
class FormProbe : public Task
{
public:
    using Task::Task;
    // One text for each stanza whose two forms differ; it stays empty when they agree.
    QStringList differences;
    int seen = 0;
    bool take(const QDomElement &x) override
    {
        ++seen;
        // Both forms are made from the same element during the same call, so a difference can only
        // come from the way they were made.
        const QString d = difference(client()->namespacedForm(x), makeNamespacedCopy(x));
        if (!d.isEmpty())
            differences << d;
        // Not taking the stanza lets it go on to the responder, which the test also expects to
        // report it.
        return false;
    }
};

} // namespace

// The slots that need a client make their own with its own stream, so ids and sent stanzas do not
// carry over from one slot to the next.
class tst_JT_Message : public QObject
{
    Q_OBJECT
private slots:
    void xmlnsAttributeCopy();
    void ids();
    void clientSendsAsTheTask();
    void sentWithExtensions();
    void received_data();
    void received();
    void receivedFields();
    void namespacedFormOfMessages_data();
    void namespacedFormOfMessages();
};

// The copy drops real namespaces and states them as xmlns attributes, but only where an element's
// namespace differs from its parent's. The slot builds a tree with both cases, checks the
// attributes, then converts back and compares with the source.
void tst_JT_Message::xmlnsAttributeCopy()
{
    QDomDocument doc;
    QDomElement m = doc.createElementNS("jabber:client", "message");
    m.setAttribute("to", "romeo@example.net");
    QDomElement body = doc.createElementNS("jabber:client", "body");
    body.appendChild(doc.createTextNode("Hi"));
    m.appendChild(body);
    QDomElement x = doc.createElementNS("jabber:x:event", "x");
    // The first child repeats the namespace of x and so gets no attribute in the copy; the second
    // is in another one and must state it.
    x.appendChild(doc.createElementNS("jabber:x:event", "composing"));
    x.appendChild(doc.createElementNS("urn:other", "y"));
    m.appendChild(x);
    QDomElement plain = doc.createElement("plain"); // no namespace at all
    m.appendChild(plain);

    const QDomElement c = makeXmlnsAttributeCopy(m);
    QVERIFY(c.namespaceURI().isNull());
    QCOMPARE(c.attribute("xmlns"), QString("jabber:client"));
    QCOMPARE(c.attribute("to"), QString("romeo@example.net"));
    const QDomElement cb = c.firstChildElement("body");
    QVERIFY(!cb.hasAttribute("xmlns"));
    QCOMPARE(cb.text(), QString("Hi"));
    const QDomElement cx = c.firstChildElement("x");
    QCOMPARE(cx.attribute("xmlns"), QString("jabber:x:event"));
    QVERIFY(!cx.firstChildElement("composing").hasAttribute("xmlns"));
    QCOMPARE(cx.firstChildElement("y").attribute("xmlns"), QString("urn:other"));
    // An element without namespace under a namespaced one states an empty one.
    QVERIFY(c.firstChildElement("plain").hasAttribute("xmlns"));
    // attribute() returns an empty string for a missing attribute as well, so this line proves
    // nothing without the hasAttribute check above.
    QCOMPARE(c.firstChildElement("plain").attribute("xmlns"), QString());
    QVERIFY(m.firstChildElement("body").namespaceURI() == "jabber:client"); // source unchanged

    // And back: the same namespaced tree.
    const QDomElement back = makeNamespacedCopy(c);
    QString why;
    QDomDocument a, b;
    // Both trees are written to text and parsed again before they are compared, so the namespaces
    // have to survive being written out.
    QVERIFY2(xmlcompare::equal(xmlcompare::parse(a, xmlcompare::toText(back)),
                 xmlcompare::parse(b, xmlcompare::toText(m)), &why),
        qPrintable(why));
}

// A message without an id gets a generated one when it is sent by a task, while an id set by the
// caller is kept.
void tst_JT_Message::ids()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));

    Message m(Jid("romeo@example.net"));
    m.setBody("Hi");
    auto a = new JT_Message(c.rootTask(), m);
    auto b = new JT_Message(c.rootTask(), m);
    // Set after the first two tasks were built but before any is started. Their ids still come out
    // generated, so a task works on the message as it was when passed to the constructor.
    m.setId("m1");
    auto k = new JT_Message(c.rootTask(), m);
    a->go(true);
    b->go(true);
    k->go(true);
    QCOMPARE(s.sent.count(), 3);
    const QString ida = s.sent[0].attribute("id"), idb = s.sent[1].attribute("id");
    QVERIFY(ida.startsWith('a'));
    // The same message sent by two tasks must not repeat an id.
    QVERIFY(ida != idb);
    QCOMPARE(s.sent[2].attribute("id"), QString("m1"));
}

// Client::sendMessage sends what a JT_Message under the root task sends, node
// by node, and takes an id from the counter for every message as the task does.
void tst_JT_Message::clientSendsAsTheTask()
{
    Message m(Jid("romeo@example.net"));
    m.setType("chat");
    m.setBody("Hi");
    m.setChatState(StateComposing);
    Message named = m;
    named.setId("m1");
    // Index 0 holds what Client::sendMessage sent and index 1 what the task sent; the same holds
    // for next and s.
    QList<QDomElement> sent[2];
    QString next[2];
    FakeStream s[2];
    for (int viaTask = 0; viaTask < 2; ++viaTask) {
        // A new client in each pass starts both paths from the same state, without which the
        // generated ids could not be compared.
        Client c;
        s[viaTask].attach(&c, Jid(Own));
        // The message with its own id stands between two without. If one path took no number for
        // "m1", its third message would get a different id and the node comparison would fail.
        for (const Message &x : { m, named, m }) {
            if (viaTask)
                (new JT_Message(c.rootTask(), x))->go(true);
            else
                c.sendMessage(x);
        }
        // A throwaway task takes the next id after the three messages. Equal values on both paths
        // show that the same count of ids was used up, including the one behind "m1".
        next[viaTask] = Task(c.rootTask()).id();
        sent[viaTask] = s[viaTask].sent;
    }
    QCOMPARE(sent[0].size(), 3);
    QCOMPARE(sent[1].size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(difference(sent[0][i], sent[1][i]), QString());
    QCOMPARE(sent[0][1].attribute("id"), QString("m1"));
    QVERIFY(sent[0][0].attribute("id") != sent[0][2].attribute("id"));
    QCOMPARE(next[0], next[1]);
}

void tst_JT_Message::sentWithExtensions()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));

    Message m(Jid("romeo@example.net/orchard"));
    m.setId("m7");
    m.setType("chat");
    m.setBody("Wherefore art thou?");
    m.setChatState(StateComposing);
    m.addEvent(ComposingEvent);
    auto t = new JT_Message(c.rootTask(), m);
    // The spy has to be in place before go(), because the task finishes inside that call: the
    // count is checked straight afterwards, without an event loop.
    QSignalSpy finished(t, &Task::finished);
    t->go(true);
    QCOMPARE(finished.count(), 1);
    QVERIFY(t->success());
    // The expected stanza has the event element ahead of the chat state, although the state was
    // set first.
    EXPECT_SENT(s,
        "<message to='romeo@example.net/orchard' type='chat' id='m7'>"
        "<body>Wherefore art thou?</body>"
        "<x xmlns='jabber:x:event'><composing/></x>"
        "<composing xmlns='http://jabber.org/protocol/chatstates'/></message>");
}

void tst_JT_Message::received_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<bool>("taken");
    QTest::newRow("chat") << "<message from='romeo@example.net/orchard' type='chat'><body>Hi</body>"
                             "</message>"
                          << true;
    QTest::newRow("error") << "<message from='romeo@example.net/orchard' type='error'>"
                              "<error type='cancel'><item-not-found "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>"
                           << true;
    // A missing sender is no reason to refuse a message.
    QTest::newRow("headline without sender")
        << "<message type='headline'><body>News</body></message>" << true;
    QTest::newRow("other namespace") << "<message xmlns='urn:other' from='romeo@example.net'>"
                                        "<body>Hi</body></message>"
                                     << false;
    QTest::newRow("presence") << "<presence from='romeo@example.net'/>" << false;
    QTest::newRow("iq") << "<iq type='result' from='romeo@example.net'/>" << false;
}

void tst_JT_Message::received()
{
    QFETCH(QString, in);
    QFETCH(bool, taken);

    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_PushMessage(c.rootTask());
    int got = 0;
    // The handler counts in a local variable, so the task is deleted at the end of the slot while
    // that variable still exists.
    connect(t, &JT_PushMessage::message, this, [&](const Message &) { ++got; });

    QDomDocument tmp;
    const QDomElement parsed = xmlcompare::parse(tmp, in, false); // as the client's copy reads
    // The stanza is imported so that it belongs to the client's own document before the task gets
    // it.
    QDomElement e = c.doc()->importNode(parsed, true).toElement();
    // Rows that state no namespace get the stream's default one as an attribute. The "other
    // namespace" row keeps urn:other, which is why it is refused.
    if (!e.hasAttribute("xmlns"))
        e.setAttribute("xmlns", "jabber:client");
    // take() is called directly, so the result is this task's own answer and no other task can
    // affect it.
    QCOMPARE(t->take(e), taken);
    QCOMPARE(got, taken ? 1 : 0);
    delete t;
}

void tst_JT_Message::receivedFields()
{
    Client c;
    // Two hours ahead of UTC; the delay stamp below is moved by this amount.
    c.setTimeZone("EET", 2);
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_PushMessage(c.rootTask());
    QList<Message> got;
    // Messages are copied into the list so that they can still be examined after the signal has
    // returned.
    connect(t, &JT_PushMessage::message, this, [&](const Message &m) { got += m; });

    QVERIFY(s.inject("<message from='romeo@example.net/orchard' type='chat' id='x1'>"
                     "<body>Hi</body><subject>S</subject>"
                     "<x xmlns='jabber:x:delay' stamp='20081224T10:05:59'/>"
                     "<active xmlns='http://jabber.org/protocol/chatstates'/></message>"));
    QCOMPARE(got.count(), 1);
    const Message &m = got.first();
    QCOMPARE(m.from().full(), QString("romeo@example.net/orchard"));
    QCOMPARE(m.id(), QString("x1"));
    QCOMPARE(m.type(), QString("chat"));
    QCOMPARE(m.body(), QString("Hi"));
    QCOMPARE(m.subject(), QString("S"));
    QCOMPARE(m.chatState(), StateActive);
    // The stamp says 10:05:59 in UTC, and the offset of 2 hours makes it 12:05:59.
    QCOMPARE(m.timeStamp(), QDateTime(QDate(2008, 12, 24), QTime(12, 5, 59)));
    QVERIFY(s.sent.isEmpty());
    delete t;
}

// A received message reaches the codec as its namespaced form made straight
// from the stream's element; it is the tree the round trip from the
// attribute form gives, whatever the message holds.
void tst_JT_Message::namespacedFormOfMessages_data()
{
    QTest::addColumn<QString>("in");
    QTest::newRow("chat") << "<message from='romeo@example.net/o' to='juliet@example.com' "
                             "type='chat' id='a1' xml:lang='en'><body>Hi &amp; bye</body>"
                             "<thread>t</thread></message>";
    QTest::newRow("xhtml with attributes and languages")
        << "<message from='romeo@example.net/o'><body xml:lang='de'>Hallo</body>"
           "<html xmlns='http://jabber.org/protocol/xhtml-im'>"
           "<body xmlns='http://www.w3.org/1999/xhtml' xml:lang='de'>"
           "<p style='font-weight:bold'>Hallo <a href='x'>da</a></p></body></html></message>";
    QTest::newRow("prefixed elements take the old way")
        << "<message from='romeo@example.net/o'><e:event xmlns:e='http://jabber.org/protocol/"
           "pubsub#event'><e:items node='n'><e:item id='1'><entry xmlns='urn:x'>v</entry>"
           "</e:item></e:items></e:event></message>";
    // The innermost element returns to jabber:client two foreign levels down, so it must not
    // inherit urn:other from its parent.
    QTest::newRow("foreign inside foreign inside the default")
        << "<message from='romeo@example.net/o'><x xmlns='jabber:x:event'><composing/>"
           "<y xmlns='urn:other'><z xmlns='jabber:client'/></y></x></message>";
    QTest::newRow("namespaced attribute")
        << "<message from='romeo@example.net/o' xmlns:p='urn:p' p:flag='1'><body>x</body>"
           "</message>";
    QTest::newRow("a child without namespace takes the old way")
        << "<message from='romeo@example.net/o'><a xmlns=''><b xmlns='jabber:client'/></a>"
           "</message>";
    // This row and the next repeat the same small child, 100 and 300 times, so the number of
    // children is what differs between them.
    QTest::newRow("many children, which the stream's element gives up to the copy")
        << "<message from='romeo@example.net/o'>" + QString("<x xmlns='urn:y'>i</x>").repeated(100)
            + "</message>";
    QTest::newRow("too many to import") << "<message from='romeo@example.net/o'>"
            + QString("<x xmlns='urn:y'>i</x>").repeated(300) + "</message>";
    QTest::newRow("error with application condition")
        << "<message from='romeo@example.net/o' type='error'><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<special xmlns='urn:app'/></error></message>";
}

void tst_JT_Message::namespacedFormOfMessages()
{
    QFETCH(QString, in);
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    // The probe is created ahead of the responder so that it is asked first; the responder takes
    // the message, and a probe behind it would see nothing.
    auto probe = new FormProbe(c.rootTask());
    auto t = new JT_PushMessage(c.rootTask());
    int got = 0;
    connect(t, &JT_PushMessage::message, this, [&](const Message &) { ++got; });
    QVERIFY(s.inject(in));
    // Without this count, a probe that was never called would pass the next check with an empty
    // list.
    QCOMPARE(probe->seen, 1);
    // The joined list is compared instead of its size, so a failure prints what differed.
    QCOMPARE(probe->differences.join("; "), QString());
    QCOMPARE(got, 1);
}

QTEST_GUILESS_MAIN(tst_JT_Message)
#include "tst_jt_message.moc"
