// The client's answers about itself (software version, disco information with
// capability nodes), through a real client over the scripted stream.
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_servinfo.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
// These come right after the identity and before the client's own features, both without a node
// and for the version node. An extension node's answer leaves them out. The stanzas are compared
// with this order written in.
const QString Fixed = "<feature var='http://jabber.org/protocol/bytestreams'/>"
                      "<feature var='http://jabber.org/protocol/si'/>"
                      "<feature var='http://jabber.org/protocol/si/profile/file-transfer'/>"
                      "<feature var='http://jabber.org/protocol/disco#info'/>";

// A null node leaves the attribute out, while an empty but non-null one would be sent as node=''.
// Rows that ask without a node therefore pass QString(), not "".
QString infoGet(const QString &node)
{
    QString q = "<query xmlns='http://jabber.org/protocol/disco#info'";
    if (!node.isNull())
        q += " node='" + node + "'";
    return "<iq type='get' id='d1' from='romeo@example.net/orchard'>" + q + "/></iq>";
}

// Unlike infoGet(), this treats "" and null alike, so rows can pass a plain "" for an answer
// without a node.
QString infoResult(const QString &node, const QString &body)
{
    QString q = "<query xmlns='http://jabber.org/protocol/disco#info'";
    if (!node.isEmpty())
        q += " node='" + node + "'";
    return "<iq type='result' id='d1' to='romeo@example.net/orchard'>" + q + ">" + body
        + "</query></iq>";
}

// The error repeats the query with the node that was asked for, ahead of the error element.
QString notFound(const QString &node)
{
    return "<iq type='error' id='d1' to='romeo@example.net/orchard'>"
           "<query xmlns='http://jabber.org/protocol/disco#info' node='"
        + node
        + "'/><error type='cancel'><item-not-found "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

} // namespace

// Each case creates the task under the client's root task, sets what the client knows about
// itself, injects a request and compares the whole reply. The task needs no go(), and most values
// are set after it exists, so it has to read them from the client when it answers.
class tst_JT_ServInfo : public QObject
{
    Q_OBJECT
private slots:
    void version();
    void disco_data();
    void disco();
    void unknownExtensionGrowsNothing();
    void notTaken_data();
    void notTaken();
};

void tst_JT_ServInfo::version()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    // The root task is the parent and deletes it, so no pointer is kept.
    new JT_ServInfo(c.rootTask());

    QVERIFY(s.inject("<iq type='get' id='v1' from='romeo@example.net/orchard'>"
                     "<query xmlns='jabber:iq:version'/></iq>"));
    // Nothing has been set on the client yet, so these are the defaults.
    EXPECT_SENT(s,
        "<iq type='result' id='v1' to='romeo@example.net/orchard'>"
        "<query xmlns='jabber:iq:version'><name>N/A</name><version>0.0</version>"
        "<os>N/A</os></query></iq>");

    c.setClientName("Tovi");
    c.setClientVersion("2.1");
    // An empty name that was set explicitly is sent as an empty os element; N/A does not come
    // back.
    c.setOSName("");
    // Without "from" and "id" it is still answered.
    QVERIFY(s.inject("<iq type='get'><query xmlns='jabber:iq:version'/></iq>"));
    EXPECT_SENT(s,
        "<iq type='result'><query xmlns='jabber:iq:version'><name>Tovi</name>"
        "<version>2.1</version><os></os></query></iq>");
    QVERIFY(s.sent.isEmpty());
}

void tst_JT_ServInfo::disco_data()
{
    QTest::addColumn<QString>("capsNode");
    QTest::addColumn<QString>("capsVersion");
    QTest::addColumn<bool>("identity");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("answer");

    const QString node = "http://tovi.example/caps";
    const QString ident = "<identity category='client' type='phone' name='Tovi'/>";
    // The fallback replaces the whole identity. The name Tovi is lost along with the missing type,
    // even though disco() sets it.
    const QString pc = "<identity category='client' type='pc'/>";
    const QString own = "<feature var='jabber:iq:version'/><feature var='urn:xmpp:ping'/>";
    // Extensions in name order: "a-ext" before "voice".
    const QString exts = "<feature var='urn:a:1'/><feature var='urn:voice:1'/>"
                         "<feature var='urn:voice:2'/>";

    QTest::newRow("no node: everything")
        << node << "1.0" << true << QString() << infoResult("", ident + Fixed + own + exts);
    QTest::newRow("version node: no extensions")
        << node << "1.0" << true << node + "#1.0" << infoResult(node + "#1.0", ident + Fixed + own);
    // Only the identity and this extension's features are listed, without the fixed ones or the
    // client's own.
    QTest::newRow("extension node") << node << "1.0" << true << node + "#voice"
                                    << infoResult(node + "#voice",
                                           ident
                                               + "<feature var='urn:voice:1'/>"
                                                 "<feature var='urn:voice:2'/>");
    QTest::newRow("unknown extension")
        << node << "1.0" << true << node + "#video" << notFound(node + "#video");
    QTest::newRow("extension name is case-sensitive")
        << node << "1.0" << true << node + "#Voice" << notFound(node + "#Voice");
    // The part after "#" equals the real version, yet the answer is not-found: the part before it
    // has to match too.
    QTest::newRow("other node") << node << "1.0" << true << "http://other.example/caps#1.0"
                                << notFound("http://other.example/caps#1.0");
    // With node and version both empty, the joined version node is just "#". It is answered like
    // any version node, so the extensions stay out.
    QTest::newRow("empty caps: node '#'")
        << QString() << QString() << true << "#" << infoResult("#", ident + Fixed + own);
    QTest::newRow("identity without type falls back")
        << node << "1.0" << false << QString() << infoResult("", pc + Fixed + own + exts);
}

void tst_JT_ServInfo::disco()
{
    QFETCH(QString, capsNode);
    QFETCH(QString, capsVersion);
    QFETCH(bool, identity);
    QFETCH(QString, node);
    QFETCH(QString, answer);

    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    new JT_ServInfo(c.rootTask());
    c.setCapsNode(capsNode);
    c.setCapsVersion(capsVersion);
    // The braces give category, name and type in that order, unlike the attributes in the expected
    // XML, where type comes before name.
    c.setIdentity(identity ? DiscoItem::Identity { "client", "Tovi", "phone" }
                           : DiscoItem::Identity { "client", "Tovi", "" });
    c.setFeatures(Features(QStringList { "jabber:iq:version", "urn:xmpp:ping" }));
    // voice is added before a-ext on purpose of the order check: an answer in insertion order
    // would not match the expected one.
    c.addExtension("voice", Features(QStringList { "urn:voice:1", "urn:voice:2" }));
    c.addExtension("a-ext", Features(QStringList { "urn:a:1" }));

    QVERIFY(s.inject(infoGet(node)));
    EXPECT_SENT(s, answer);
    QVERIFY(s.sent.isEmpty());
}

// Made-up extension names are answered with item-not-found every time and
// never enter the client's table.
void tst_JT_ServInfo::unknownExtensionGrowsNothing()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    new JT_ServInfo(c.rootTask());
    c.setCapsNode("n");
    c.setCapsVersion("1");
    // A lookup that inserts a missing key, as QMap's operator[] does, would pass the first round
    // and then find an empty extension in the second. Repeating the request exposes that.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(s.inject(infoGet("n#x")));
        EXPECT_SENT(s, notFound("n#x"));
    }
    QVERIFY(c.extensions().isEmpty());
    QVERIFY(s.inject(infoGet(QString())));
    // The answer without a node covers all extensions, so a trace of "x" would show here. The
    // roster-subsync feature is the client's initial one; the rows of disco() do not see it
    // because setFeatures() replaces it.
    EXPECT_SENT(s,
        infoResult("",
            "<identity category='client' type='pc'/>" + Fixed
                + "<feature var='http://www.tovi.im/protocol/roster-subsync'/>"));
}

// Each row misses in one respect: a set where only a get is answered, disco#items instead of
// disco#info, or an unrelated namespace.
void tst_JT_ServInfo::notTaken_data()
{
    QTest::addColumn<QString>("in");
    QTest::newRow("version set") << "<iq type='set' id='q' from='romeo@example.net/orchard'>"
                                    "<query xmlns='jabber:iq:version'/></iq>";
    QTest::newRow("disco items") << "<iq type='get' id='q' from='romeo@example.net/orchard'>"
                                    "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>";
    QTest::newRow("other namespace") << "<iq type='get' id='q' from='romeo@example.net/orchard'>"
                                        "<query xmlns='jabber:iq:last'/></iq>";
}

// Left to the client, which answers feature-not-implemented.
void tst_JT_ServInfo::notTaken()
{
    QFETCH(QString, in);
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_ServInfo(c.rootTask());
    QDomDocument tmp;
    // take() is called directly to see the task's own refusal, apart from the client's handling.
    // The stanza is parsed in a separate document, so it is imported into the client's before
    // being handed over.
    QVERIFY(!t->take(c.doc()->importNode(xmlcompare::parse(tmp, in, false), true).toElement()));
    QVERIFY(s.inject(in));
    const QDomElement e = s.takeSent();
    QCOMPARE(e.attribute("type"), QString("error"));
    // elementsByTagName() searches all descendants, so the condition is found inside the error
    // element.
    QVERIFY(!e.elementsByTagName("feature-not-implemented").isEmpty());
}

QTEST_GUILESS_MAIN(tst_JT_ServInfo)
#include "tst_jt_servinfo.moc"
