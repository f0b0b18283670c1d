// The two-step unregistration: the form is fetched for its key, then the
// removal goes out, and the task ends with the removal's outcome.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_register.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

} // namespace

// Each row plays one conversation against a real Client on a FakeStream: a first reply for the
// form request, the removal that must then go out, and a second reply that settles success and
// code. The ids are only known at run time, so unregister() reads them off the sent stanzas and
// puts them in place of {} in the row's templates.
class tst_JT_Register : public QObject
{
    Q_OBJECT
private slots:
    void unregister_data();
    void unregister();
};

void tst_JT_Register::unregister_data()
{
    QTest::addColumn<QString>("formReply"); // {} is the id
    QTest::addColumn<QString>("removal");
    QTest::addColumn<QString>("removalReply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");

    const QString formWithKey = "<iq type='result' id='{}' from='icq.example.com'>"
                                "<query xmlns='jabber:iq:register'><key>K42</key><username/>"
                                "</query></iq>";
    const QString keyed = "<iq type='set' to='icq.example.com' id='{}'>"
                          "<query xmlns='jabber:iq:register'><key>K42</key><remove/></query></iq>";
    const QString bare = "<iq type='set' to='icq.example.com' id='{}'>"
                         "<query xmlns='jabber:iq:register'><remove/></query></iq>";
    const QString ok = "<iq type='result' id='{}' from='icq.example.com'/>";
    // No numeric code is in this stanza, so the 403 expected below has to come from the forbidden
    // condition.
    const QString refused = "<iq type='error' id='{}' from='icq.example.com'><error type='auth'>"
                            "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";

    QTest::newRow("removed with the key") << formWithKey << keyed << ok << true << 0;
    // The removal's refusal is the outcome, not the form's success.
    QTest::newRow("removal refused") << formWithKey << keyed << refused << false << 403;
    // A failed form fetch does not stop the removal. It goes out without a key element, and its
    // success leaves code 0, with nothing kept of the item-not-found error.
    QTest::newRow("form refused, removal without key")
        << QString(refused).replace("forbidden", "item-not-found") << bare << ok << true << 0;
}

void tst_JT_Register::unregister()
{
    QFETCH(QString, formReply);
    QFETCH(QString, removal);
    QFETCH(QString, removalReply);
    QFETCH(bool, ok);
    QFETCH(int, code);

    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    // The client's own listeners stay.
    const QList<Task *> builtIn = c.rootTask()->findChildren<Task *>();
    // The task deletes itself after finishing because of go(true) below. QPointer turns null then,
    // where a plain pointer would dangle.
    QPointer<JT_UnRegister> t = new JT_UnRegister(c.rootTask());
    t->setTarget(Jid("icq.example.com"));
    QSignalSpy finished(t.data(), &Task::finished);
    t->go(true);

    QDomElement get = s.takeSent();
    QCOMPARE(get.attribute("type"), QString("get"));
    QCOMPARE(get.attribute("to"), QString("icq.example.com"));
    const QString formId = get.attribute("id");
    QVERIFY(s.inject(QString(formReply).replace("{}", formId)));
    QCOMPARE(finished.count(), 0);

    // first() on an empty list is invalid, so a missing removal has to end the test here.
    QVERIFY(!s.sent.isEmpty());
    // This only peeks: the stanza stays queued for EXPECT_SENT, which needs its id first.
    const QString delId = s.sent.first().attribute("id");
    QVERIFY(delId != formId); // a fresh task for the removal
    EXPECT_SENT(s, QString(removal).replace("{}", delId));

    // A late copy of the form's reply is no answer to the removal.
    QVERIFY(s.inject("<iq type='result' id='" + formId + "' from='icq.example.com'/>"));
    QCOMPARE(finished.count(), 0);

    QVERIFY(s.inject(QString(removalReply).replace("{}", delId)));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(t->success(), ok);
    QCOMPARE(t->statusCode(), code);
    // Deletion may wait for the event loop, which QTRY_VERIFY keeps running until the pointer is
    // null or the time is up.
    QTRY_VERIFY(t.isNull());
    // findChildren also searches nested children, so a leftover form or removal task would show up
    // here.
    QCOMPARE(c.rootTask()->findChildren<Task *>(), builtIn);
}

QTEST_GUILESS_MAIN(tst_JT_Register)
#include "tst_jt_register.moc"
