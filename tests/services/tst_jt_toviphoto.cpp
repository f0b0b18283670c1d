// The provider photo tasks over the scripted stream: the photo text format,
// whose answers are taken, and the responder's answer.
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "jt_toviphoto.h"

using namespace XMPP;

namespace {

// Checks the photo tasks against a scripted stream, using generated bytes as the picture. The
// first test covers the line wrapping of the base64 text, which the answer test then uses to build
// its stanzas. That test asks either romeo or the own private storage and injects one answer from
// a given sender, which the task must take or ignore. The responder test sends the same request
// before and after a photo is set.
const char *Own = "juliet@example.com/balcony";

// The values step by 7 and wrap at 256, so byte 37 is 259 - 256 = 3 and the pattern repeats only
// after 256 bytes. Many values lie outside ASCII, and a size of 0 gives an empty array.
QByteArray bytes(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b += char(i * 7);
    return b;
}

} // namespace

class tst_JT_ToviPhoto : public QObject
{
    Q_OBJECT
private slots:
    void photoText_data();
    void photoText();
    void answersTakenFromWhereAsked_data();
    void answersTakenFromWhereAsked();
    void responder();
};

void tst_JT_ToviPhoto::photoText_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("lines"); // characters per line
    // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes make 34 groups, so
    // 136 characters, split as 75 + 61. 54 bytes make 72 characters and stay on one line.
    QTest::newRow("100 bytes") << 100 << QList<int> { 75, 61 };
    QTest::newRow("54 bytes") << 54 << QList<int> { 72 };
    QTest::newRow("empty") << 0 << QList<int> {};
}

void tst_JT_ToviPhoto::photoText()
{
    QFETCH(int, size);
    QFETCH(QList<int>, lines);
    const QString text = wrapBase64Lines(QString::fromLatin1(bytes(size).toBase64()));
    QList<int> got;
    // The text starts with a newline, so the first piece of the split is empty and is skipped.
    // Empty text splits into one empty piece, which leaves no lines at all.
    for (const QString &l : text.split('\n').mid(1))
        got += l.size();
    QCOMPARE(got, lines);
    QVERIFY(text.isEmpty() || text.startsWith('\n'));
    // Qt's default decoding skips characters outside the base64 alphabet, so the newlines do not
    // disturb the round trip.
    QCOMPARE(QByteArray::fromBase64(text.toLatin1()), bytes(size));
}

void tst_JT_ToviPhoto::answersTakenFromWhereAsked_data()
{
    QTest::addColumn<bool>("own"); // read the own stored photo, else ask romeo
    QTest::addColumn<QString>("from"); // empty: no sender
    QTest::addColumn<bool>("taken");
    QTest::newRow("contact: the asked resource") << false << "romeo@example.net/orchard" << true;
    QTest::newRow("contact: another resource") << false << "romeo@example.net/car" << false;
    QTest::newRow("contact: another user") << false << "mallory@example.net/orchard" << false;
    QTest::newRow("own: no sender") << true << "" << true;
    QTest::newRow("own: own bare JID") << true << "juliet@example.com" << true;
    QTest::newRow("own: a contact") << true << "romeo@example.net/orchard" << false;
}

void tst_JT_ToviPhoto::answersTakenFromWhereAsked()
{
    QFETCH(bool, own);
    QFETCH(QString, from);
    QFETCH(bool, taken);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *t = new JT_ToviPhoto(c.rootTask());
    bool done = false;
    connect(t, &Task::finished, this, [&] { done = true; });
    if (own)
        t->getOwn();
    else
        t->get(Jid("romeo@example.net/orchard"));
    t->go(true);
    const QDomElement req = s.takeSent();
    const QString id = req.attribute("id");
    // The own photo is read from the account's private storage, so the request names no recipient.
    if (own)
        QVERIFY(!req.hasAttribute("to"));
    const QByteArray photo = bytes(100);
    const QString text = wrapBase64Lines(QString::fromLatin1(photo.toBase64()));
    // The same binary element sits one level deeper for the own photo, inside an x element in the
    // private storage query.
    const QString body = own ? "<query xmlns='jabber:iq:private'><x xmlns='tovi:photo'><binary>"
            + text + "</binary></x></query>"
                             : "<query xmlns='tovi:photo'><binary>" + text + "</binary></query>";
    // An empty sender leaves the attribute out altogether, which is not the same as from=''.
    const QString sender = from.isEmpty() ? QString() : " from='" + from + "'";
    QVERIFY(s.inject("<iq type='result'" + sender + " id='" + id + "'>" + body + "</iq>"));
    QCOMPARE(done, taken);
    if (taken) {
        QCOMPARE(t->photo(), photo);
    } else {
        // An answer of another type with the right id is not taken either.
        QVERIFY(s.inject("<iq type='set'" + sender + " id='" + id + "'/>"));
        QVERIFY(!done);
        c.close(true); // fails it, so it goes
        // The handler writes to the local flag by reference, so the test waits for the signal
        // before that flag goes out of scope.
        QTRY_VERIFY(done);
    }
}

void tst_JT_ToviPhoto::responder()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    auto *push = new JT_PushToviPhoto(c.rootTask());
    const QString ask = "<iq type='get' from='romeo@example.net/orchard' to='juliet@example.com/"
                        "balcony' id='p1'><query xmlns='tovi:photo'/></iq>";
    QVERIFY(s.inject(ask));
    // With no photo set the responder still answers with a result, holding an empty binary
    // element, and not with an error.
    EXPECT_SENT(s,
        "<iq type='result' from='juliet@example.com/balcony' to='romeo@example.net/orchard' "
        "id='p1'><query xmlns='tovi:photo'><binary/></query></iq>");
    // The same responder must serve the new photo on the next request, without being created
    // again.
    push->setPhoto(bytes(54));
    QVERIFY(s.inject(ask));
    const QDomElement answer = s.takeSent();
    QCOMPARE(QByteArray::fromBase64(
                 answer.firstChildElement("query").firstChildElement("binary").text().toLatin1()),
        bytes(54));
    // A set is not a photo request.
    QVERIFY(s.inject("<iq type='set' from='romeo@example.net/orchard' id='p2'><query "
                     "xmlns='tovi:photo'/></iq>"));
    QCOMPARE(s.takeSent().attribute("type"), QString("error"));
}

QTEST_GUILESS_MAIN(tst_JT_ToviPhoto)
#include "tst_jt_toviphoto.moc"
