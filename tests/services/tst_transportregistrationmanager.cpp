// Gateway registration over the scripted stream: the requests, how each
// answer changes the state, answers from elsewhere, and the password kept
// out of every trace.
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "secretblanker.h"
#include "stdoutcapture.h"
#include "transportregistrationmanager.h"
#include "xmlcompare.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
const char *Gateway = "msn.example.com";

QString error(const QString &from, const QString &id)
{
    return "<iq type='error' from='" + from + "' id='" + id
        + "'><error type='cancel' code='503'><service-unavailable "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

// The from attribute is written even when from is empty, so checkAnswers() builds its answer
// without a sender by hand.
QString result(const QString &from, const QString &id, const QString &query = QString())
{
    return "<iq type='result' from='" + from + "' id='" + id + "'>" + query + "</iq>";
}

// A spy keeps counting through the whole test, so the tests either clear it or use later indexes.
// The arguments of a status entry are the flag and the user name.
struct Fixture
{
    FakeStream s;
    Client c;
    TransportRegistrationManager m { &c, Gateway };
    QSignalSpy status { &m, &TransportRegistrationManager::registrationStatusChanged };
    QSignalSpy registered { &m, &TransportRegistrationManager::registrationFinished };
    QSignalSpy unregistered { &m, &TransportRegistrationManager::unregistrationFinished };
    Fixture() { s.attach(&c, Jid(Own)); }
};

} // namespace

class tst_TransportRegistrationManager : public QObject
{
    Q_OBJECT
private slots:
    void checkRequest();
    void checkAnswers_data();
    void checkAnswers();
    void registerAndUnregister();
    void twoRegistrationsInFlight();
    void failuresAreSilent();
    void passwordKeptOutOfTraces();
};

void tst_TransportRegistrationManager::checkRequest()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // A resource in the gateway's JID is kept by transportJid() but left out of the request:
    // icq.example.com/registrar is asked as icq.example.com.
    TransportRegistrationManager m(&c, "icq.example.com/registrar");
    QCOMPARE(m.transportJid(), QString("icq.example.com/registrar"));
    QVERIFY(!m.isRegistered());
    QVERIFY(s.sent.isEmpty()); // the constructor sends nothing
    m.checkTransportRegistration();
    const QString id = s.sent.value(0).attribute("id");
    QVERIFY(!id.isEmpty());
    EXPECT_SENT(s,
        "<iq type='get' to='icq.example.com' id='" + id
            + "'><query xmlns='jabber:iq:register'/></iq>");
}

void tst_TransportRegistrationManager::checkAnswers_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("query");
    // This tells whether the answer may change anything. The flag and the user are the expected
    // signal arguments and are not looked at where it is false.
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QString>("user");

    const QString reg = "<query xmlns='jabber:iq:register'>";
    QTest::newRow("registered with user name")
        << Gateway << reg + "<registered/><username>u1</username></query>" << true << true << "u1";
    QTest::newRow("registered without user name")
        << Gateway << reg + "<registered/><password>x</password></query>" << true << true << "";
    // The flag hangs on the registered element alone, and the user name is passed on only together
    // with it.
    QTest::newRow("user name without registered")
        << Gateway << reg + "<username>u1</username></query>" << true << false << "";
    QTest::newRow("empty query") << Gateway << reg + "</query>" << true << false << "";
    // A result with nothing in it means not registered. It is not treated as a failure, which
    // would leave the flag as it was.
    QTest::newRow("no query") << Gateway << QString() << true << false << "";
    QTest::newRow("from a stranger")
        << "evil.example.net" << reg + "<registered/></query>" << false << false << "";
    // The request went to the gateway, so neither the own server nor an answer without a sender
    // may speak for it.
    QTest::newRow("from the server")
        << "example.com" << reg + "<registered/></query>" << false << false << "";
    QTest::newRow("without sender") << "" << reg + "<registered/></query>" << false << false << "";
}

void tst_TransportRegistrationManager::checkAnswers()
{
    QFETCH(QString, from);
    QFETCH(QString, query);
    QFETCH(bool, taken);
    QFETCH(bool, flag);
    QFETCH(QString, user);

    Fixture f;
    // Registered first, so that an answer that is not taken visibly leaves it.
    f.m.registerTransport("old", "pw");
    QVERIFY(f.s.inject(result(Gateway, f.s.takeSent().attribute("id"))));
    QVERIFY(f.m.isRegistered());
    // The registration above has already reported once; clearing makes the counts below those of
    // the check alone.
    f.status.clear();

    f.m.checkTransportRegistration();
    const QString id = f.s.takeSent().attribute("id");
    const QString answer = from.isEmpty() ? "<iq type='result' id='" + id + "'>" + query + "</iq>"
                                          : result(from, id, query);
    // inject() returns true for the rows that are not taken as well, so only the signal and the
    // flag tell whether the manager used the answer.
    QVERIFY(f.s.inject(answer));
    if (!taken) {
        QCOMPARE(f.status.count(), 0);
        QVERIFY(f.m.isRegistered());
        return;
    }
    QCOMPARE(f.status.count(), 1);
    QCOMPARE(f.status[0][0].toBool(), flag);
    QCOMPARE(f.status[0][1].toString(), user);
    QCOMPARE(f.m.isRegistered(), flag);

    // The same answer again is reported again.
    f.m.checkTransportRegistration();
    QVERIFY(f.s.inject(result(Gateway, f.s.takeSent().attribute("id"), query)));
    // The count goes from 1 to 2 though the state is the same, so a receiver has to expect
    // repeated reports.
    QCOMPARE(f.status.count(), 2);
}

void tst_TransportRegistrationManager::registerAndUnregister()
{
    Fixture f;
    f.m.registerTransport("romeo", "s3cret");
    QString id = f.s.sent.value(0).attribute("id");
    EXPECT_SENT(f.s,
        "<iq type='set' to='msn.example.com' id='" + id
            + "'><query xmlns='jabber:iq:register'><username>romeo</username>"
              "<password>s3cret</password></query></iq>");
    QVERIFY(f.s.inject(result(Gateway, id)));
    QCOMPARE(f.status.count(), 1);
    // The gateway's result is empty, so the romeo in the signal is the name given to
    // registerTransport(), kept until the answer came.
    QCOMPARE(f.status[0], (QVariantList { true, "romeo" }));
    QCOMPARE(f.registered.count(), 1);
    QVERIFY(f.m.isRegistered());

    f.m.unregisterTransport();
    id = f.s.sent.value(0).attribute("id");
    EXPECT_SENT(f.s,
        "<iq type='set' to='msn.example.com' id='" + id
            + "'><query xmlns='jabber:iq:register'><remove/></query></iq>");
    // The signals come in this order: the state, then the end of the removal.
    QStringList order;
    // Connected only now, so the list records the removal and not the registration before it.
    connect(&f.m, &TransportRegistrationManager::registrationStatusChanged, this,
        [&] { order << "status"; });
    connect(&f.m, &TransportRegistrationManager::unregistrationFinished, this,
        [&] { order << "unregistered"; });
    QVERIFY(f.s.inject(result(Gateway, id)));
    QCOMPARE(order, (QStringList { "status", "unregistered" }));
    // The spy still holds the registration's report at index 0, so the removal's is at index 1.
    QCOMPARE(f.status[1], (QVariantList { false, "" }));
    QVERIFY(!f.m.isRegistered());
    QCOMPARE(f.registered.count(), 1);
}

void tst_TransportRegistrationManager::twoRegistrationsInFlight()
{
    Fixture f;
    f.m.registerTransport("a", "pa");
    f.m.registerTransport("b", "pb");
    // takeSent() hands out the oldest element first, so the first id belongs to a.
    const QString idA = f.s.takeSent().attribute("id");
    const QString idB = f.s.takeSent().attribute("id");
    // A removal answered in between leaves the pending registrations alone.
    f.m.unregisterTransport();
    QVERIFY(f.s.inject(result(Gateway, f.s.takeSent().attribute("id"))));
    // b is answered before a. Each report has to name the user of its own request; a single name
    // remembered for the latest registration would report b both times.
    QVERIFY(f.s.inject(result(Gateway, idB)));
    QVERIFY(f.s.inject(result(Gateway, idA)));
    QCOMPARE(f.status.count(), 3);
    QCOMPARE(f.status[0], (QVariantList { false, "" }));
    QCOMPARE(f.status[1], (QVariantList { true, "b" }));
    QCOMPARE(f.status[2], (QVariantList { true, "a" }));
    QCOMPARE(f.registered.count(), 2);
}

void tst_TransportRegistrationManager::failuresAreSilent()
{
    Fixture f;
    f.m.registerTransport("romeo", "pw");
    // Starting out registered makes a flag that is wrongly cleared visible: the failures below
    // must all leave it set.
    QVERIFY(f.s.inject(result(Gateway, f.s.takeSent().attribute("id"))));
    f.status.clear();
    f.registered.clear();

    // An error for each kind of request, and a disconnect: no signal, the
    // flag stays, nothing is asked again.
    f.m.checkTransportRegistration();
    QVERIFY(f.s.inject(error(Gateway, f.s.takeSent().attribute("id"))));
    f.m.registerTransport("other", "pw2");
    QVERIFY(f.s.inject(error(Gateway, f.s.takeSent().attribute("id"))));
    f.m.unregisterTransport();
    QVERIFY(f.s.inject(error(Gateway, f.s.takeSent().attribute("id"))));
    f.m.checkTransportRegistration();
    f.m.registerTransport("third", "pw3");
    f.m.unregisterTransport();
    // Three requests are open when the stream breaks. Clearing the list afterwards lets the last
    // check show that none of them is sent again.
    QCOMPARE(f.s.sent.count(), 3);
    f.s.sent.clear();
    f.s.fail();
    // Work put off to the event loop has to run before the checks for absent signals, or they
    // would pass too early.
    QTest::qWait(20);

    QCOMPARE(f.status.count(), 0);
    QCOMPARE(f.registered.count(), 0);
    QCOMPARE(f.unregistered.count(), 0);
    QVERIFY(f.m.isRegistered());
    QVERIFY(f.s.sent.isEmpty());
}

void tst_TransportRegistrationManager::passwordKeptOutOfTraces()
{
    // The characters < and & are escaped in XML, so the password does not stand in the traffic as
    // typed. The checks therefore look for its plain ends, Pa55 and w0rd.
    const QString password = "Pa55-<&>-w0rd";
    QString sentText;
    QByteArray out;
    QStringList debug;
    {
        // The capture is built before the fixture, so what is printed from the client's
        // construction on is caught too.
        StdoutCapture capture;
        Fixture f;
        connect(&f.c, &Client::debugText, this, [&](const QString &t) { debug << t; });
        f.m.registerTransport("romeo", password);
        // The text has to be copied before takeSent() on the next line removes the element.
        sentText = xmlcompare::toText(f.s.sent.value(0));
        QVERIFY(f.s.inject(result(Gateway, f.s.takeSent().attribute("id"))));
        QCOMPARE(f.status.value(0), (QVariantList { true, "romeo" }));
        out = capture.text();
    }
    // Nothing written and no signal carries it.
    QVERIFY2(!out.contains("Pa55"), out.constData());
    QVERIFY(!debug.join('\n').contains("Pa55"));

    // The form sent is one that the traces blank, whole or cut anywhere.
    QVERIFY(sentText.contains("Pa55"));
    const QString blanked = SecretBlanker::blankXml(sentText);
    QVERIFY2(!blanked.contains("Pa55"), qPrintable(blanked));
    // The user name has to remain, or blanking the whole text would pass as well.
    QVERIFY(blanked.contains("romeo"));
    const QByteArray bytes = sentText.toUtf8();
    // The cut runs from 1 to one less than the size, so both pieces hold at least one byte.
    for (int cut = 1; cut < bytes.size(); ++cut) {
        // The blanker carries what it has seen from one piece to the next, so each cut needs a new
        // one, and the pieces must go in in order.
        SecretBlanker b;
        QByteArray pieces = b.traceForm(bytes.left(cut));
        pieces += b.traceForm(bytes.mid(cut));
        // Both ends are searched: a cut after Pa55- puts the rest of the password into the second
        // piece, where only w0rd would give it away.
        QVERIFY2(!pieces.contains("Pa55") && !pieces.contains("w0rd"),
            qPrintable(QString::number(cut) + " " + pieces));
    }
}

QTEST_GUILESS_MAIN(tst_TransportRegistrationManager)
#include "tst_transportregistrationmanager.moc"
