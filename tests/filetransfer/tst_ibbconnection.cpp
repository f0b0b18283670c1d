// In-band bytestreams through a real client over the scripted stream: the
// shapes of requests, packets and answers, the one-packet-in-flight pacing,
// and the refusal of every incoming request.
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "ibbmanager.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
const char *Peer = "romeo@example.net/orchard";
// These two constants are whole xmlns attributes, not bare namespaces, so they are placed directly
// inside a tag.
const QString Ibb = QStringLiteral("xmlns='http://jabber.org/protocol/ibb'");
const QString Stanzas = QStringLiteral("xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'");

// The address defaults to Peer. It is a parameter because an error must go back to whoever sent
// the request, which in one test is another resource.
QString errorIq(const QString &id, int code, const QString &type, const QString &cond,
    const QString &text, const QString &to = QString::fromLatin1(Peer))
{
    return QStringLiteral("<iq type='error' id='%1' to='%2'><error code='%3' type='%4'><%5 %6/>%7"
                          "</error></iq>")
        .arg(id, to, QString::number(code), type, cond, Stanzas, text);
}

// Looks at the first sent stanza without removing it, so it must be called before EXPECT_SENT or
// takeSent(). It returns an empty string when nothing was sent, and the comparison that follows
// then fails instead of reading a missing element.
QString sentId(FakeStream &s)
{
    return s.sent.isEmpty() ? QString() : s.sent.first().attribute(QStringLiteral("id"));
}

// The expected form of an outgoing packet: the stream id, then the data in base64, then the close
// mark. Empty data leaves the data element out altogether, which is the form of a close with
// nothing left to send.
QString dataPacket(const QString &id, const QString &sid, const QByteArray &data, bool close)
{
    QString x = QStringLiteral("<iq type='set' id='%1' to='%2'><query %3><streamid>%4</streamid>")
                    .arg(id, QString::fromLatin1(Peer), Ibb, sid);
    if (!data.isEmpty())
        x += QStringLiteral("<data>") + QString::fromLatin1(data.toBase64())
            + QStringLiteral("</data>");
    if (close)
        x += QStringLiteral("<close/>");
    return x + QStringLiteral("</query></iq>");
}

// An empty result from the peer, which serves as the receipt for a packet. Another sender can be
// given to check that its answer is ignored.
QString resultFrom(const QString &id, const QString &from = QString::fromLatin1(Peer))
{
    return QStringLiteral("<iq type='result' id='%1' from='%2'/>").arg(id, from);
}

} // namespace

// Each test works on a fresh client and stream. The default setup keeps the client's own refusal
// of incoming requests in place; only acceptedIncomingStream() removes it.
class TestIBBConnection : public QObject
{
    Q_OBJECT

    FakeStream *s = nullptr;
    Client *c = nullptr;

    // An outgoing connection that the peer has accepted with stream id "s1".
    IBBConnection *openOutgoing()
    {
        // The manager becomes the parent. A test may delete the connection itself, but must do so
        // before the client goes.
        auto *conn = new IBBConnection(c->ibbManager());
        conn->connectToJid(Jid(Peer), QDomElement());
        // The id has to be read before takeSent() removes the request, since the answer must
        // repeat it. The stream id s1 is then assigned by the peer's answer; the requesting side
        // does not choose it.
        const QString id = sentId(*s);
        s->takeSent();
        s->inject(QStringLiteral("<iq type='result' id='%1' from='%2'><query %3>"
                                 "<streamid>s1</streamid></query></iq>")
                      .arg(id, QString::fromLatin1(Peer), Ibb));
        return conn;
    }

private slots:
    void init()
    {
        s = new FakeStream;
        c = new Client;
        s->attach(c, Jid(Own));
    }
    void cleanup()
    {
        // The client goes before its stream. After connectionsGoWithTheirManager() the pointer is
        // already null and this delete does nothing.
        delete c;
        delete s;
        c = nullptr;
        s = nullptr;
    }

    // Requests to open a stream are refused with 403, while data for a stream that does not exist
    // gets 404. Both the early form, built on query, and the current one, with open and data
    // elements, are covered.
    void incomingRequestsRefused_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("answer");
        // A query without a streamid asks for a new stream. The last row has the same element with
        // a streamid, which makes it data for an existing one.
        QTest::newRow("early request")
            << QStringLiteral("<iq type='set' id='r1' from='%1'><query %2><comment>hi</comment>"
                              "</query></iq>")
                   .arg(QString::fromLatin1(Peer), Ibb)
            << errorIq("r1", 403, "auth", "forbidden", "Rejected");
        QTest::newRow("current open")
            << QStringLiteral("<iq type='set' id='r2' from='%1'><open %2 sid='x' block-size='4096'"
                              " stanza='iq'/></iq>")
                   .arg(QString::fromLatin1(Peer), Ibb)
            << errorIq("r2", 403, "auth", "forbidden", "Rejected");
        QTest::newRow("current data")
            << QStringLiteral("<iq type='set' id='r3' from='%1'><data %2 sid='x' seq='0'>AAAA"
                              "</data></iq>")
                   .arg(QString::fromLatin1(Peer), Ibb)
            << errorIq("r3", 404, "cancel", "item-not-found", "No such stream");
        QTest::newRow("early data, unknown stream")
            << QStringLiteral("<iq type='set' id='r4' from='%1'><query %2><streamid>nope"
                              "</streamid><data>AAAA</data></query></iq>")
                   .arg(QString::fromLatin1(Peer), Ibb)
            << errorIq("r4", 404, "cancel", "item-not-found", "No such stream");
    }
    void incomingRequestsRefused()
    {
        QFETCH(QString, request);
        QFETCH(QString, answer);
        QVERIFY(s->inject(request));
        EXPECT_SENT(*s, answer);
        QVERIFY(s->sent.isEmpty());
        // The refused connection goes from the event loop, and no longer waits.
        QTest::qWait(0);
        QVERIFY(!c->ibbManager()->takeIncomingConnection());
    }

    void outgoingRequestAndRefusal()
    {
        IBBConnection conn(c->ibbManager());
        QSignalSpy err(&conn, &ByteStream::error);
        QSignalSpy up(&conn, &IBBConnection::connected);
        QDomDocument doc;
        // The comment element is handed to connectToJid() and must appear unchanged inside the
        // query of the request.
        QDomElement comment = doc.createElement("comment");
        comment.appendChild(doc.createTextNode("file"));
        conn.connectToJid(Jid(Peer), comment);
        // The state changes within the call, before any answer has come.
        QCOMPARE(conn.state(), int(IBBConnection::Requesting));
        const QString id = sentId(*s);
        EXPECT_SENT(*s,
            QStringLiteral("<iq type='set' id='%1' to='%2'><query %3><comment>file</comment>"
                           "</query></iq>")
                .arg(id, QString::fromLatin1(Peer), Ibb));

        // An answer from another resource or with another id is not ours.
        s->inject(resultFrom(id, "romeo@example.net/other"));
        s->inject(resultFrom("zz"));
        QCOMPARE(conn.state(), int(IBBConnection::Requesting));

        s->inject(QStringLiteral("<iq type='error' id='%1' from='%2'><error code='403'>No"
                                 "</error></iq>")
                      .arg(id, QString::fromLatin1(Peer)));
        // The refusal is reported while the answer is being handled. The connection returns to
        // Idle and never emits connected.
        QCOMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), int(IBBConnection::ErrRequest));
        QCOMPARE(up.count(), 0);
        QCOMPARE(conn.state(), int(IBBConnection::Idle));
    }

    void sendingPacesOnePacketAtATime()
    {
        IBBConnection *conn = openOutgoing();
        QVERIFY(conn->isOpen());
        QCOMPARE(conn->streamId(), QStringLiteral("s1"));
        QVERIFY(c->ibbManager()->findActiveConnection("s1", Jid(Peer)) == conn);
        QSignalSpy written(conn, &ByteStream::bytesWritten);
        QSignalSpy closed(conn, &ByteStream::delayedCloseFinished);

        // Successive bytes differ by 7 modulo 256. As 7 is odd, every byte value occurs within 256
        // bytes, so the encoding is tested with all of them, zero included.
        QByteArray data(10000, '\0');
        for (int n = 0; n < data.size(); ++n)
            data[n] = char(n * 7);
        conn->write(data);
        // 10000 bytes are split into packets of at most 4096: 4096 + 4096 + 1808.
        const int sizes[] = { 4096, 4096, 1808 };
        int at = 0;
        for (int i = 0; i < 3; ++i) {
            // The next packet may leave only when the event loop runs, so the test waits for it. A
            // size of exactly 1 also shows that the packets do not go out together.
            QTRY_COMPARE(s->sent.size(), 1);
            const QString id = sentId(*s);
            EXPECT_SENT(*s, dataPacket(id, "s1", data.mid(at, sizes[i]), false));
            at += sizes[i];
            // Nothing more goes out before the answer.
            QTest::qWait(5);
            QVERIFY(s->sent.isEmpty());
            // The answer to a packet does two things: it reports that packet's bytes as written,
            // and it lets the next one go.
            s->inject(resultFrom(id));
            QCOMPARE(written.count(), i + 1);
            QCOMPARE(written.last().at(0).toInt(), sizes[i]);
        }
        // After the third answer nothing is left to send, and no empty packet may follow.
        QTest::qWait(5);
        QVERIFY(s->sent.isEmpty());

        // A close with bytes unsent rides on the last packet.
        conn->write("0123456789");
        // With no packet in flight, write() sends at once, so the id can be read without waiting.
        const QString id = sentId(*s);
        EXPECT_SENT(*s, dataPacket(id, "s1", "0123456789", false));
        // The previous packet is still unanswered, so these bytes wait. close() then has to let
        // them go out first, while anything written after it is dropped.
        conn->write("abcdefghij");
        conn->close();
        conn->write("ignored after close");
        s->inject(resultFrom(id));
        QTRY_COMPARE(s->sent.size(), 1);
        const QString last = sentId(*s);
        EXPECT_SENT(*s, dataPacket(last, "s1", "abcdefghij", true));
        // The last packet has been sent but not answered, so the close is not finished yet.
        // delayedCloseFinished comes only with the peer's answer.
        QCOMPARE(closed.count(), 0);
        s->inject(resultFrom(last));
        QCOMPARE(closed.count(), 1);
        QVERIFY(!conn->isOpen());
        // Once the close is complete, the manager no longer lists the stream as active.
        QVERIFY(!c->ibbManager()->findActiveConnection("s1", Jid()));
        delete conn;
    }

    void closeWithNothingUnsentAndFailedPacket()
    {
        IBBConnection *conn = openOutgoing();
        conn->close();
        // With nothing waiting, the close mark goes out at once in a packet without data, and the
        // connection stops being open without waiting for the answer.
        EXPECT_SENT(*s, dataPacket(sentId(*s), "s1", QByteArray(), true));
        QVERIFY(!conn->isOpen());
        delete conn;

        // The peer assigns s1 a second time, which works because the earlier connection with that
        // id has been closed and deleted.
        conn = openOutgoing();
        QSignalSpy err(conn, &ByteStream::error);
        conn->write("x");
        const QString id = sentId(*s);
        s->takeSent();
        // An error answer needs no error element inside to count. A failed packet is reported as
        // ErrData, not ErrRequest, and ends the connection.
        s->inject(QStringLiteral("<iq type='error' id='%1' from='%2'/>")
                      .arg(id, QString::fromLatin1(Peer)));
        QCOMPARE(err.count(), 1);
        QCOMPARE(err.at(0).at(0).toInt(), int(IBBConnection::ErrData));
        QVERIFY(!conn->isOpen());
        delete conn;
    }

    void acceptedIncomingStream()
    {
        // Without the client's refusal the request waits to be taken.
        QObject::disconnect(c->ibbManager(), &IBBManager::incomingReady, c, nullptr);
        QSignalSpy ready(c->ibbManager(), &IBBManager::incomingReady);
        s->inject(QStringLiteral("<iq type='set' id='r1' from='%1'><query %2/></iq>")
                      .arg(QString::fromLatin1(Peer), Ibb));
        QCOMPARE(ready.count(), 1);
        QVERIFY(s->sent.isEmpty());
        IBBConnection *conn = c->ibbManager()->takeIncomingConnection();
        QVERIFY(conn);
        // The stream id already exists before acceptance. For an incoming stream our side makes it
        // up, and accept() tells it to the peer.
        QCOMPARE(conn->state(), int(IBBConnection::WaitingForAccept));
        const QString sid = conn->streamId();
        QVERIFY2(QRegularExpression("^ibb_[0-9a-f]{16}$").match(sid).hasMatch(), qPrintable(sid));

        // The answer is sent within the call, and the connection counts as open from then on.
        conn->accept();
        EXPECT_SENT(*s,
            QStringLiteral("<iq type='result' id='r1' to='%1'><query %2><streamid>%3</streamid>"
                           "</query></iq>")
                .arg(QString::fromLatin1(Peer), Ibb, sid));
        QVERIFY(conn->isOpen());

        // Data from another full JID than the peer names no stream.
        s->inject(QStringLiteral("<iq type='set' id='d0' from='romeo@example.net/other'><query %1>"
                                 "<streamid>%2</streamid><data>AAAA</data></query></iq>")
                      .arg(Ibb, sid));
        // The stream id is right, but the sender's resource is not. The error goes back to that
        // sender, and the stream stays open for the real peer.
        EXPECT_SENT(*s,
            errorIq("d0", 404, "cancel", "item-not-found", "No such stream",
                "romeo@example.net/other"));

        QByteArray got;
        QStringList order;
        // The lambdas hold got and order by reference. Deleting the connection at the end breaks
        // these links while both variables still exist.
        connect(conn, &ByteStream::readyRead, this, [&] {
            order += "read";
            got += conn->read();
        });
        connect(conn, &ByteStream::connectionClosed, this, [&] { order += "closed"; });
        // A packet without data still reports.
        s->inject(QStringLiteral("<iq type='set' id='d1' from='%1'><query %2><streamid>%3"
                                 "</streamid></query></iq>")
                      .arg(QString::fromLatin1(Peer), Ibb, sid));
        EXPECT_SENT(*s, QStringLiteral("<iq type='result' id='d1' to='%1'/>").arg(Peer));
        // The data is base64 for "hello", and the same packet closes the stream.
        s->inject(QStringLiteral("<iq type='set' id='d2' from='%1'><query %2><streamid>%3"
                                 "</streamid><data>aGVsbG8=</data><close/></query></iq>")
                      .arg(QString::fromLatin1(Peer), Ibb, sid));
        EXPECT_SENT(*s, QStringLiteral("<iq type='result' id='d2' to='%1'/>").arg(Peer));
        QCOMPARE(got, QByteArray("hello"));
        // The first read belongs to the packet without data. For the second packet the data must
        // be announced before the close, or a reader would lose the last bytes.
        QCOMPARE(order, QStringList({ "read", "read", "closed" }));
        QVERIFY(!conn->isOpen());
        delete conn;
    }

    void connectionsGoWithTheirManager()
    {
        // Still our children: the client's end takes them along safely.
        QPointer<IBBConnection> open = openOutgoing();
        QPointer<IBBConnection> requesting = new IBBConnection(c->ibbManager());
        requesting->connectToJid(Jid(Peer), QDomElement());
        delete c;
        // Cleared so that cleanup() does not delete the client a second time.
        c = nullptr;
        QVERIFY(open.isNull());
        QVERIFY(requesting.isNull());
    }

    void streamIdsDoNotRepeat()
    {
        // The set drops duplicates, so it reaches 200 entries only if no key came twice.
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString k = c->ibbManager()->genUniqueKey();
            QVERIFY(QRegularExpression("^ibb_[0-9a-f]{16}$").match(k).hasMatch());
            seen.insert(k);
        }
        QCOMPARE(seen.size(), 200);
    }
};

QTEST_GUILESS_MAIN(TestIBBConnection)
#include "tst_ibbconnection.moc"
