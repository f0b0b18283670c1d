// The ping answer over the scripted stream: only pings to the account's own
// full JID are answered, with the request's "to" as the answer's "from".
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_pushxmppping.h"

using namespace XMPP;

class tst_JT_PushXmppPing : public QObject
{
    Q_OBJECT
private slots:
    void answered();
    void notTaken_data();
    void notTaken();
};

void tst_JT_PushXmppPing::answered()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    new JT_PushXmppPing(c.rootTask());
    // The "to" is written in another case: the answer echoes it as written.
    QVERIFY(s.inject("<iq type='get' from='example.com' id='p1' to='Juliet@Example.com/balcony'>"
                     "<ping xmlns='urn:xmpp:ping'/></iq>"));
    EXPECT_SENT(
        s, "<iq type='result' to='example.com' id='p1' from='Juliet@Example.com/balcony'/>");
    QVERIFY(s.sent.isEmpty());
}

void tst_JT_PushXmppPing::notTaken_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("bare JID") << "<iq type='get' from='example.com' id='p2' "
                                 "to='juliet@example.com'><ping xmlns='urn:xmpp:ping'/></iq>";
    QTest::newRow("other resource") << "<iq type='get' from='example.com' id='p3' "
                                       "to='juliet@example.com/tomb'><ping "
                                       "xmlns='urn:xmpp:ping'/></iq>";
    QTest::newRow("other namespace") << "<iq type='get' from='example.com' id='p4' "
                                        "to='juliet@example.com/balcony'><ping "
                                        "xmlns='urn:xmpp:other'/></iq>";
    QTest::newRow("type set") << "<iq type='set' from='example.com' id='p5' "
                                 "to='juliet@example.com/balcony'><ping "
                                 "xmlns='urn:xmpp:ping'/></iq>";
    QTest::newRow("no to") << "<iq type='get' from='example.com' id='p6'><ping "
                              "xmlns='urn:xmpp:ping'/></iq>";
}

// Pings the responder leaves go on to the client, which refuses them.
void tst_JT_PushXmppPing::notTaken()
{
    QFETCH(QString, xml);
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    new JT_PushXmppPing(c.rootTask());
    QVERIFY(s.inject(xml));
    const QDomElement out = s.takeSent();
    QVERIFY(out.isNull() || out.attribute("type") == "error");
}

QTEST_GUILESS_MAIN(tst_JT_PushXmppPing)
#include "tst_jt_pushxmppping.moc"
