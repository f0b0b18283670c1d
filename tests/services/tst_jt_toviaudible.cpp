// Audibles over the scripted stream: the request and its outcome, and the
// responder, which reports before it confirms.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_toviaudible.h"

using namespace XMPP;

// Exercises both ends of the tovi:audible exchange on a client wired to a scripted stream. The
// sending test compares the request stanza, then injects a stranger's answer and the real one
// while a spy watches the finished signal. The responder tests inject a request and check the
// reported sender and name as well as the confirmation, or inject stanzas that must bring neither.
// The data functions hold the stanzas and the expected outcome for the test that follows them.
class tst_JT_ToviAudible : public QObject
{
    Q_OBJECT
private slots:
    void sendAndAnswer_data();
    void sendAndAnswer();
    void received_data();
    void received();
    void notTaken_data();
    void notTaken();
};

void tst_JT_ToviAudible::sendAndAnswer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("resourceXml");
    QTest::addColumn<QString>("answerType");
    QTest::addColumn<bool>("success");
    QTest::newRow("bell, result") << "bell"
                                  << "<resource>bell</resource>"
                                  << "result" << true;
    // An empty name is still sent as a resource element, only without text, and an answer of type
    // error must leave success false.
    QTest::newRow("empty name, error") << ""
                                       << "<resource/>"
                                       << "error" << false;
}

void tst_JT_ToviAudible::sendAndAnswer()
{
    QFETCH(QString, name);
    QFETCH(QString, resourceXml);
    QFETCH(QString, answerType);
    QFETCH(bool, success);
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    auto *t = new JT_ToviAudible(c.rootTask());
    QSignalSpy finished(t, &Task::finished);
    t->send(Jid("romeo@example.net/orchard"), name);
    // False keeps the task from deleting itself when it finishes, so success() can be read after
    // the answer; the test deletes it at the end.
    t->go(false);
    const QString id = t->id();
    EXPECT_SENT(s,
        QString("<iq type='set' to='romeo@example.net/orchard' id='%1'>"
                "<query xmlns='tovi:audible'>%2</query></iq>")
            .arg(id, resourceXml));
    // Another sender with the same id is not the answer.
    QVERIFY(s.inject(QString("<iq type='result' from='mallory@example.net/x' id='%1'/>").arg(id)));
    // The id matches but the sender is not the JID asked, so the task must still be waiting.
    QCOMPARE(finished.count(), 0);
    // Both rows send the same body, error element included, so the type attribute alone has to
    // decide: with "result" the task succeeds in spite of the error child.
    QVERIFY(s.inject(QString("<iq type='%1' from='romeo@example.net/orchard' id='%2'>"
                             "<error type='cancel'><service-unavailable "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                         .arg(answerType, id)));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(t->success(), success);
    delete t;
}

void tst_JT_ToviAudible::received_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("answer");
    QTest::newRow("bell") << "<iq type='set' from='romeo@example.net/orchard' id='a1'>"
                             "<query xmlns='tovi:audible'><resource>bell</resource></query></iq>"
                          << "romeo@example.net/orchard"
                          << "bell"
                          << "<iq type='result' to='romeo@example.net/orchard' id='a1'>"
                             "<query xmlns='tovi:audible'/></iq>";
    // Without a resource element the reported name is empty, and without an id in the request the
    // answer must not carry an id attribute either.
    QTest::newRow("no resource, no id")
        << "<iq type='set' from='romeo@example.net/orchard'><query xmlns='tovi:audible'/></iq>"
        << "romeo@example.net/orchard"
        << ""
        << "<iq type='result' to='romeo@example.net/orchard'><query xmlns='tovi:audible'/></iq>";
}

void tst_JT_ToviAudible::received()
{
    QFETCH(QString, xml);
    QFETCH(QString, from);
    QFETCH(QString, name);
    QFETCH(QString, answer);
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    auto *push = new JT_PushToviAudible(c.rootTask());
    // A stanza count cannot be -1, so finding 0 here later proves two things: the handler ran, and
    // nothing had been sent at that moment.
    int sentWhenReported = -1;
    QString gotFrom, gotName;
    connect(push, &JT_PushToviAudible::audibleReceived, [&](const Jid &j, const QString &n) {
        sentWhenReported = s.sent.size();
        gotFrom = j.full();
        gotName = n;
    });
    QVERIFY(s.inject(xml));
    QCOMPARE(sentWhenReported, 0);
    QCOMPARE(gotFrom, from);
    QCOMPARE(gotName, name);
    EXPECT_SENT(s, answer);
    QVERIFY(s.sent.isEmpty());
}

void tst_JT_ToviAudible::notTaken_data()
{
    QTest::addColumn<QString>("xml");
    // The payload is the valid one from the received() rows; only the type differs, so this row
    // fails if the responder looks at the namespace alone.
    QTest::newRow("type get")
        << "<iq type='get' from='romeo@example.net/o' id='g1'>"
           "<query xmlns='tovi:audible'><resource>bell</resource></query></iq>";
    QTest::newRow("other namespace") << "<iq type='set' from='romeo@example.net/o' id='g2'>"
                                        "<query xmlns='tovi:other'/></iq>";
    // A message with the right query element is still no request, because the responder must ask
    // for an iq.
    QTest::newRow("message") << "<message from='romeo@example.net/o'>"
                                "<query xmlns='tovi:audible'/></message>";
}

void tst_JT_ToviAudible::notTaken()
{
    QFETCH(QString, xml);
    FakeStream s;
    Client c;
    s.attach(&c, Jid("juliet@example.com/balcony"));
    auto *push = new JT_PushToviAudible(c.rootTask());
    QSignalSpy received(push, &JT_PushToviAudible::audibleReceived);
    QVERIFY(s.inject(xml));
    QCOMPARE(received.count(), 0);
    // Whatever the client answers itself, it is no audible confirmation.
    for (const QDomElement &e : s.sent)
        QVERIFY(e.firstChildElement("query").attribute("xmlns") != "tovi:audible"
            || e.attribute("type") != "result");
}

QTEST_GUILESS_MAIN(tst_JT_ToviAudible)
#include "tst_jt_toviaudible.moc"
