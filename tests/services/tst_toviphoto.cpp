// The provider photo requests as sent, their error answers, and the
// responder's answer to a request without a sender and to an image photo.
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_toviphoto.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";

} // namespace

class tst_ToviPhoto : public QObject
{
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void errorAnswerFailsSilently_data();
    void errorAnswerFailsSilently();
    void answerWithoutSender();
    void imagePhotoSentAsPng();
};

void tst_ToviPhoto::requests_data()
{
    // requests() branches on this number: 0 calls get(), 1 calls getOwn(), and 2 falls into the
    // last branch, setOwn().
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected"); // ID stands for the task's id
    QTest::newRow("ask a contact")
        << 0
        << "<iq type='get' to='romeo@example.net/orchard' id='ID'><query "
           "xmlns='tovi:photo'/></iq>";
    QTest::newRow("read the own photo")
        << 1
        << "<iq type='get' id='ID'><query xmlns='jabber:iq:private'><x "
           "xmlns='tovi:photo'/></query></iq>";
    // The four bytes 00 01 02 03 that requests() stores are AAECAw== in base64: 00 01 02 gives
    // AAEC and the lone 03 gives Aw==. The newline before the text is part of what is expected.
    QTest::newRow("store the own photo")
        << 2
        << "<iq type='set' id='ID'><query xmlns='jabber:iq:private'><x "
           "xmlns='tovi:photo'><binary>\nAAECAw==</binary></x></query></iq>";
}

void tst_ToviPhoto::requests()
{
    QFETCH(int, mode);
    QFETCH(QString, expected);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *t = new JT_ToviPhoto(c.rootTask());
    if (mode == 0)
        t->get(Jid("romeo@example.net/orchard"));
    else if (mode == 1)
        t->getOwn();
    else
        t->setOwn(QByteArray("\x00\x01\x02\x03", 4));
    t->go(true);
    QVERIFY(!s.sent.isEmpty());
    // The id has to be read first, because EXPECT_SENT takes the element off s.sent. The task
    // chooses the id, so it is put into the expected text in place of ID, matched together with
    // its quotes.
    const QString id = s.sent.value(0).attribute("id");
    QVERIFY(!id.isEmpty());
    EXPECT_SENT(s, expected.replace("'ID'", "'" + id + "'"));
    // Storing succeeds on the server's empty result.
    QSignalSpy done(t, &Task::finished);
    // The contact's answer breaks the base64 with a newline, so the photo comes out right only if
    // white space is skipped in decoding. For the own photo an empty result counts as success with
    // an empty photo.
    QVERIFY(s.inject(mode == 0 ? "<iq type='result' from='romeo@example.net/orchard' id='" + id
                + "'><query xmlns='tovi:photo'><binary>AAEC\nAw==</binary></query></iq>"
                               : "<iq type='result' id='" + id + "'/>"));
    QCOMPARE(done.count(), 1);
    QVERIFY(t->success());
    QCOMPARE(t->photo(), mode == 0 ? QByteArray("\x00\x01\x02\x03", 4) : QByteArray());
}

void tst_ToviPhoto::errorAnswerFailsSilently_data()
{
    QTest::addColumn<bool>("own");
    QTest::newRow("contact") << false;
    QTest::newRow("own") << true;
}

// The error is not read: code 0, no text, no photo.
void tst_ToviPhoto::errorAnswerFailsSilently()
{
    QFETCH(bool, own);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *t = new JT_ToviPhoto(c.rootTask());
    if (own)
        t->getOwn();
    else
        t->get(Jid("romeo@example.net/orchard"));
    t->go(true);
    const QString id = s.takeSent().attribute("id");
    QSignalSpy done(t, &Task::finished);
    // The sender has to suit the request: the own-photo request has no recipient and is answered
    // by the server, the other one by the full JID that was asked.
    const QString from = own ? QString("example.com") : QString("romeo@example.net/orchard");
    // The error carries a photo, a code and a text, so the checks below fail if the task takes
    // over any of them.
    QVERIFY(s.inject("<iq type='error' from='" + from + "' id='" + id
        + "'><query xmlns='tovi:photo'><binary>AAEC</binary></query><error type='cancel' "
          "code='503'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
          "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>gone</text></error></iq>"));
    QCOMPARE(done.count(), 1);
    QVERIFY(!t->success());
    QCOMPARE(t->statusCode(), 0);
    QCOMPARE(t->statusString(), QString());
    QVERIFY(t->photo().isEmpty());
    QVERIFY(s.sent.isEmpty());
}

// A request from the own server has no sender: the answer carries no empty
// address, which servers drop, but goes to the server.
void tst_ToviPhoto::answerWithoutSender()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    // The responder is not started with go(). As a child of the root task it is offered what comes
    // in, and its photo has to be set before the request arrives.
    auto *push = new JT_PushToviPhoto(c.rootTask());
    push->setPhoto(QByteArray("\x00\x01\x02\x03", 4));
    QVERIFY(s.inject("<iq type='get' id='p1'><query xmlns='tovi:photo'/></iq>"));
    EXPECT_SENT(s,
        "<iq type='result' id='p1'><query xmlns='tovi:photo'><binary>\nAAECAw==</binary>"
        "</query></iq>");
    // EXPECT_SENT took the one answer, so an empty list proves that no second one went out.
    QVERIFY(s.sent.isEmpty());
}

void tst_ToviPhoto::imagePhotoSentAsPng()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *push = new JT_PushToviPhoto(c.rootTask());
    // Unequal sides and three different colour values make a swapped axis or channel show up after
    // the round trip.
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(qRgba(10, 20, 30, 255));
    push->setPhoto(image);
    QVERIFY(push->photo().startsWith("\x89PNG"));
    QVERIFY(s.inject("<iq type='get' from='romeo@example.net/orchard' id='p2'><query "
                     "xmlns='tovi:photo'/></iq>"));
    const QDomElement answer = s.takeSent();
    // fromBase64() skips characters outside its alphabet, such as a newline before the text.
    const QByteArray png = QByteArray::fromBase64(
        answer.firstChildElement("query").firstChildElement("binary").text().toLatin1());
    QCOMPARE(png, push->photo());
    QBuffer buffer;
    // setData() works only while the buffer is closed; the reader then opens it itself.
    buffer.setData(png);
    QImageReader reader(&buffer, "PNG");
    const QImage back = reader.read();
    QCOMPARE(back.size(), QSize(3, 2));
    QCOMPARE(back.pixel(1, 1), qRgba(10, 20, 30, 255));
}

QTEST_GUILESS_MAIN(tst_ToviPhoto)
#include "tst_toviphoto.moc"
