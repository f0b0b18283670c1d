// Stream-initiation file transfer through a real client over the scripted
// stream: the checks of incoming offers and their 400 answers, the reading of
// the peer's answer to an offer (range and method), the shapes of acceptance
// and refusal, and which incoming bytestream a waiting transfer takes.
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "filetransfer.h"
#include "s5bmanager.h"
#include "xmlcompare.h"

using namespace XMPP;

namespace {

// Both addresses are full JIDs. Peer's resource matters: later tests send the same bare address
// with another resource and expect it to count as a stranger.
const char *Own = "juliet@example.com/balcony";
const char *Peer = "romeo@example.net/orchard";
const QString Si = QStringLiteral("http://jabber.org/protocol/si");
const QString Ft = QStringLiteral("http://jabber.org/protocol/si/profile/file-transfer");
const QString Fn = QStringLiteral("http://jabber.org/protocol/feature-neg");
const QString Bs = QStringLiteral("http://jabber.org/protocol/bytestreams");
const QString Stanzas = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

// Builds a complete offer from Peer to Own. The file and methods arguments go in as raw XML, so a
// row can leave the file out or offer another method. The defaults describe an offer whose method
// choice is acceptable, so a row that changes one argument tests that argument alone.
QString offer(const QString &id, const QString &sid, const QString &file,
    const QString &methods = QStringLiteral("<option><value>%1</value></option>").arg(Bs),
    const QString &fieldType = QStringLiteral("list-single"))
{
    // All ten values go in through one arg() call, which fills the markers in a single pass, so a
    // percent sign inside an inserted value is not taken for a marker. Qt reads %10 as marker ten,
    // not as %1 followed by a zero.
    return QStringLiteral("<iq type='set' id='%1' from='%2' to='%3'><si xmlns='%4' id='%5' "
                          "profile='%6'>%7<feature xmlns='%8'><x xmlns='jabber:x:data' "
                          "type='form'><field var='stream-method' type='%9'>%10</field></x>"
                          "</feature></si></iq>")
        .arg(id, QString::fromLatin1(Peer), QString::fromLatin1(Own), Si, sid, Ft, file, Fn,
            fieldType, methods);
}

// The attributes are pasted into the tag unchecked, which lets a row omit the name or give a size
// that is no number. The children hold the optional desc and range elements.
QString file(const QString &attrs, const QString &children = QString())
{
    return QStringLiteral("<file xmlns='%1' %2>%3</file>").arg(Ft, attrs, children);
}

// The answer expected for a refused offer. It is always addressed to Peer, and cond is used as an
// element name, so it must be a defined stanza condition such as bad-request. The id must repeat
// that of the offer being refused.
QString errorAnswer(
    const QString &id, int code, const QString &type, const QString &cond, const QString &text)
{
    return QStringLiteral("<iq type='error' id='%1' to='%2'><error code='%3' type='%4'>"
                          "<%5 xmlns='%6'/>%7</error></iq>")
        .arg(id, QString::fromLatin1(Peer), QString::number(code), type, cond, Stanzas, text);
}

} // namespace

// Each test function, and each data row, runs between its own init() and cleanup(), so no offer,
// stream id or sent stanza carries over from one row to the next.
class TestFileTransfer : public QObject
{
    Q_OBJECT

    FakeStream *s = nullptr;
    // Valid only between init() and cleanup(), like the stream above. The tests reach the transfer
    // manager through it.
    Client *c = nullptr;

    // Delivers an offer with the fixed request id o1 and takes the resulting transfer out of the
    // manager, returning null if the offer was refused. The caller must delete the transfer.
    // Answers the client sends later for this offer carry the id o1.
    FileTransfer *incoming(const QString &sid = QStringLiteral("sid1"), int size = 100)
    {
        s->inject(offer("o1", sid, file(QStringLiteral("name='a.txt' size='%1'").arg(size))));
        return c->fileTransferManager()->takeIncomingTransfer();
    }

private slots:
    void init()
    {
        s = new FakeStream;
        c = new Client;
        // Switched on before the stream is attached, so that the client is ready for offers when
        // the first stanza is injected.
        c->setFileTransferEnabled(true);
        s->attach(c, Jid(Own));
    }
    void cleanup()
    {
        // The client is deleted first, so it never outlives the stream it was attached to.
        delete c;
        delete s;
        c = nullptr;
        s = nullptr;
    }

    // An empty answer marks an offer that must get through; only then are name, size and range
    // compared. In the refusal rows those three columns are fillers, because the test returns
    // before reading them.
    void incomingOffers_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("answer"); // empty: none
        QTest::addColumn<QString>("name"); // empty: no transfer
        QTest::addColumn<qlonglong>("size");
        QTest::addColumn<bool>("range");

        // Only the part after the last slash survives, so a/b/c.txt becomes c.txt. The size
        // 12345678901 is above 4294967295 and would not survive being kept in 32 bits.
        QTest::newRow("folders dropped, range and desc") << offer(
            "o1", "s1", file("name='a/b/c.txt' size='12345678901'", "<desc>hi</desc><range/>"))
                                                         << QString() << "c.txt"
                                                         << qlonglong(12345678901) << true;
        // Nothing is left after the last slash, yet the offer passes with an empty file name. The
        // next row is refused because there the name is empty as sent, before any folder is
        // dropped.
        QTest::newRow("name ending in a slash") << offer("o1", "s1", file("name='dir/' size='1'"))
                                                << QString() << "" << qlonglong(1) << false;
        QTest::newRow("empty name")
            << offer("o2", "s1", file("name='' size='1'"))
            << errorAnswer("o2", 400, "modify", "bad-request", "Bad file name") << QString()
            << qlonglong(0) << false;
        QTest::newRow("no name") << offer("o3", "s1", file("size='1'"))
                                 << errorAnswer("o3", 400, "modify", "bad-request", "Bad file name")
                                 << QString() << qlonglong(0) << false;
        QTest::newRow("negative size")
            << offer("o4", "s1", file("name='a' size='-5'"))
            << errorAnswer("o4", 400, "modify", "bad-request", "Bad file size") << QString()
            << qlonglong(0) << false;
        // A number followed by other characters is refused as a whole; it is not read as 12.
        QTest::newRow("size not a number")
            << offer("o5", "s1", file("name='a' size='12x'"))
            << errorAnswer("o5", 400, "modify", "bad-request", "Bad file size") << QString()
            << qlonglong(0) << false;
        // The file is fine here. The offer fails because its only option is not the bytestreams
        // method.
        QTest::newRow("no bytestreams offered")
            << offer("o6", "s1", file("name='a' size='1'"),
                   "<option><value>http://jabber.org/protocol/ibb</value></option>")
            << errorAnswer("o6", 400, "modify", "bad-request", "No valid stream types") << QString()
            << qlonglong(0) << false;
        // The right method is among the options, but the field type is wrong, and that alone gives
        // the same answer as having no usable method.
        QTest::newRow("field not list-single")
            << offer("o7", "s1", file("name='a' size='1'"),
                   QStringLiteral("<option><value>%1</value></option>").arg(Bs), "list-multi")
            << errorAnswer("o7", 400, "modify", "bad-request", "No valid stream types") << QString()
            << qlonglong(0) << false;
    }
    void incomingOffers()
    {
        QFETCH(QString, request);
        QFETCH(QString, answer);
        QFETCH(QString, name);
        QFETCH(qlonglong, size);
        QFETCH(bool, range);
        // The spy must exist before the offer is injected, since the signal is counted straight
        // afterwards without running the event loop.
        QSignalSpy ready(c->fileTransferManager(), &FileTransferManager::incomingReady);
        QVERIFY(s->inject(request));
        if (!answer.isEmpty())
            EXPECT_SENT(*s, answer);
        // EXPECT_SENT has taken the refusal off the list, so this proves that nothing else was
        // sent. For a good offer it proves that the client stays silent until the transfer is
        // accepted or closed.
        QVERIFY(s->sent.isEmpty());
        FileTransfer *ft = c->fileTransferManager()->takeIncomingTransfer();
        // An offer yields either an error answer or a transfer with one incomingReady signal,
        // never both. A refused offer must leave nothing to take.
        QCOMPARE(ft != nullptr, answer.isEmpty());
        QCOMPARE(ready.count(), answer.isEmpty() ? 1 : 0);
        if (!ft)
            return;
        QCOMPARE(ft->fileName(), name);
        QCOMPARE(ft->fileSize(), size);
        QCOMPARE(ft->rangeSupported(), range);
        QCOMPARE(ft->peer().full(), QString::fromLatin1(Peer));
        delete ft;
    }

    // Without a file element there is neither an answer nor a signal, in contrast to a bad name or
    // size, which are answered with 400.
    void offerWithoutFileIsIgnored()
    {
        QSignalSpy ready(c->fileTransferManager(), &FileTransferManager::incomingReady);
        QVERIFY(s->inject(offer("o1", "s1", QString())));
        QVERIFY(s->sent.isEmpty());
        QCOMPARE(ready.count(), 0);
    }

    void sidInUseWhileAnOfferWaits()
    {
        // The helper has already taken this transfer out of the manager, so the id "dup" is held
        // by the undecided transfer itself and not by a place in the queue.
        FileTransfer *first = incoming("dup");
        QVERIFY(first);
        s->inject(offer("o2", "dup", file("name='b' size='1'")));
        // The refusal carries o2, the id of the second request. The first offer stays undecided
        // and gets its own answer when it is closed below.
        EXPECT_SENT(*s, errorAnswer("o2", 400, "modify", "bad-request", "SID in use"));
        QVERIFY(!c->fileTransferManager()->takeIncomingTransfer());
        first->close();
        delete first;
        // Closing declined the waiting offer.
        EXPECT_SENT(*s, errorAnswer("o1", 403, "auth", "forbidden", "Declined"));
    }

    // The offer is for 100 bytes. An offset of 0 means from the start and a length of 0 means up
    // to the end. The fileChild column holds the range the answer must contain: values of 0 are
    // left out, and with both at 0 there is no file element at all.
    void acceptAndDecline_data()
    {
        QTest::addColumn<qlonglong>("offset");
        QTest::addColumn<qlonglong>("length");
        QTest::addColumn<QString>("fileChild");
        QTest::addColumn<qlonglong>("carried");
        QTest::newRow("whole file") << qlonglong(0) << qlonglong(0) << QString() << qlonglong(100);
        QTest::newRow("first 50 bytes")
            << qlonglong(0) << qlonglong(50)
            << QStringLiteral("<file xmlns='%1'><range length='50'/></file>").arg(Ft)
            << qlonglong(50);
        // From offset 10 with no length, 100 - 10 = 90 bytes remain to be carried.
        QTest::newRow("from 10 on")
            << qlonglong(10) << qlonglong(0)
            << QStringLiteral("<file xmlns='%1'><range offset='10'/></file>").arg(Ft)
            << qlonglong(90);
    }
    void acceptAndDecline()
    {
        QFETCH(qlonglong, offset);
        QFETCH(qlonglong, length);
        QFETCH(QString, fileChild);
        QFETCH(qlonglong, carried);
        FileTransfer *ft = incoming();
        QVERIFY(ft);
        ft->accept(offset, length);
        // accept() sends its answer at once. It names the single chosen method in a form of type
        // submit, under the id of the offer.
        EXPECT_SENT(*s,
            QStringLiteral("<iq type='result' id='o1' to='%1'><si xmlns='%2'>%3<feature "
                           "xmlns='%4'><x xmlns='jabber:x:data' type='submit'><field "
                           "var='stream-method'><value>%5</value></field></x></feature></si></iq>")
                .arg(QString::fromLatin1(Peer), Si, fileChild, Fn, Bs));
        // length() gives the number of bytes to be moved, not the argument of accept(): for
        // accept(10, 0) it is 90, not 0.
        QCOMPARE(ft->length(), carried);
        QCOMPARE(ft->offset(), offset);
        // Accepted: closing declines nothing.
        ft->close();
        QVERIFY(s->sent.isEmpty());
        delete ft;
    }

    // The id of the request is known only after sendFile(), so the answers carry the placeholder
    // id='ID', which the test replaces before injecting them. In rows with an error code, offset
    // and length are fillers and are not compared.
    void offerAnswers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("error"); // -1: accepted
        QTest::addColumn<qlonglong>("offset");
        QTest::addColumn<qlonglong>("length");
        // A valid choice of the offered method. The range rows all include it, so when one of them
        // fails, the range is the reason.
        const QString submit
            = QStringLiteral("<feature xmlns='%1'><x xmlns='jabber:x:data' type='submit'><field "
                             "var='stream-method'><value>%2</value></field></x></feature>")
                  .arg(Fn, Bs);
        // The three helpers nest: range() puts a file element before the method choice and hands
        // it to si(), which wraps it for result(). A row can enter at the level it wants to break.
        auto result = [&](const QString &inner) {
            return QStringLiteral("<iq type='result' id='ID' from='%1'>%2</iq>")
                .arg(QString::fromLatin1(Peer), inner);
        };
        auto si = [&](const QString &inner) {
            return result(QStringLiteral("<si xmlns='%1'>%2</si>").arg(Si, inner));
        };
        auto range = [&](const QString &attrs) {
            return si(
                QStringLiteral("<file xmlns='%1'><range %2/></file>").arg(Ft, attrs) + submit);
        };
        // With no range in the answer the peer gets everything: offset 0 and all 100 bytes.
        QTest::newRow("whole file") << si(submit) << -1 << qlonglong(0) << qlonglong(100);
        // An offset without a length runs to the end of the file, 100 - 10 = 90 bytes.
        QTest::newRow("offset 10") << range("offset='10'") << -1 << qlonglong(10) << qlonglong(90);
        QTest::newRow("offset 10, length 20")
            << range("offset='10' length='20'") << -1 << qlonglong(10) << qlonglong(20);
        QTest::newRow("declined, 403")
            << QStringLiteral(
                   "<iq type='error' id='ID' from='%1'><error code='403'>no</error></iq>")
                   .arg(QString::fromLatin1(Peer))
            << int(FileTransfer::ErrReject) << qlonglong(0) << qlonglong(0);
        // There is no numeric code here. The forbidden condition by itself must count as a
        // refusal, just as code 403 does in the row above.
        QTest::newRow("declined by condition only")
            << QStringLiteral("<iq type='error' id='ID' from='%1'><error type='auth'><forbidden "
                              "xmlns='%2'/></error></iq>")
                   .arg(QString::fromLatin1(Peer), Stanzas)
            << int(FileTransfer::ErrReject) << qlonglong(0) << qlonglong(0);
        // An error with a code other than 403 is reported as a failed negotiation, not as a
        // refusal by the peer.
        QTest::newRow("error 406") << QStringLiteral(
            "<iq type='error' id='ID' from='%1'><error code='406'>no</error></iq>")
                                          .arg(QString::fromLatin1(Peer))
                                   << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
        QTest::newRow("no si") << result(QString()) << int(FileTransfer::ErrNeg) << qlonglong(0)
                               << qlonglong(0);
        // The element name and its content are right. Only the namespace differs, and that makes
        // it the same as having no si at all.
        QTest::newRow("si in another namespace")
            << result(QStringLiteral("<si xmlns='urn:x'>%1</si>").arg(submit))
            << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
        // The file has 100 bytes, so 101 is the first offset in this table that lies beyond its
        // end.
        QTest::newRow("offset past the end")
            << range("offset='101'") << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
        // Each value is in range alone, but 10 + 91 = 101 goes one byte past the end. The sum has
        // to be checked, not just the length.
        QTest::newRow("length past the end")
            << range("offset='10' length='91'") << int(FileTransfer::ErrNeg) << qlonglong(0)
            << qlonglong(0);
        QTest::newRow("negative offset")
            << range("offset='-1'") << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
        // Text that is no number must not be read as 0, which would turn a broken answer into
        // acceptance of the whole file.
        QTest::newRow("offset not a number")
            << range("offset='x'") << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
        // The offer lists bytestreams only, so choosing any other method is an error even though
        // the answer is otherwise well formed.
        QTest::newRow("another method")
            << si(QStringLiteral("<feature xmlns='%1'><x xmlns='jabber:x:data' type='submit'>"
                                 "<field var='stream-method'><value>%2</value></field></x>"
                                 "</feature>")
                       .arg(Fn, "http://jabber.org/protocol/ibb"))
            << int(FileTransfer::ErrNeg) << qlonglong(0) << qlonglong(0);
    }
    void offerAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(int, error);
        QFETCH(qlonglong, offset);
        QFETCH(qlonglong, length);
        FileTransfer *ft = c->fileTransferManager()->createTransfer();
        QSignalSpy accepted(ft, &FileTransfer::accepted);
        QSignalSpy failed(ft, &FileTransfer::error);
        ft->sendFile(Jid(Peer), "a.txt", 100, "d");
        // sendFile() has sent the request by the time it returns, so it can be taken here without
        // waiting.
        const QDomElement iq = s->takeSent();
        const QString id = iq.attribute("id");
        const QString sid = iq.firstChildElement("si").attribute("id");
        // The stream id differs from run to run, so only its form is checked: the prefix and 16
        // lowercase hex digits. The actual value is then put into the expected request.
        QVERIFY(QRegularExpression("^s5b_[0-9a-f]{16}$").match(sid).hasMatch());
        // The offer always carries an empty range element, which tells the peer that it may ask
        // for a part of the file. %5 appears twice because the profile and the namespace of the
        // file element are the same string.
        const QString expected = QStringLiteral(
            "<iq xmlns='jabber:client' type='set' to='%1' id='%2'><si xmlns='%3' id='%4' "
            "profile='%5'>"
            "<file xmlns='%5' name='a.txt' size='100'><desc>d</desc><range/></file>"
            "<feature xmlns='%6'><x xmlns='jabber:x:data' type='form'><field "
            "var='stream-method' type='list-single'><option><value>%7</value>"
            "</option></field></x></feature></si></iq>")
                                     .arg(QString::fromLatin1(Peer), id, Si, sid, Ft, Fn, Bs);
        QString why;
        QVERIFY2(xmlcompare::equalToText(iq, expected, &why), qPrintable(why));
        QVERIFY(s->inject(QString(answer).replace("id='ID'", QStringLiteral("id='%1'").arg(id))));
        if (error < 0) {
            QCOMPARE(accepted.count(), 1);
            QCOMPARE(failed.count(), 0);
            QCOMPARE(ft->offset(), offset);
            QCOMPARE(ft->length(), length);
            // The connection exists as soon as the answer is accepted and uses the stream id from
            // the offer, which ties the bytestream to this transfer.
            QVERIFY(ft->bsConnection());
            QCOMPARE(ft->bsConnection()->sid(), sid);
        } else {
            QCOMPARE(accepted.count(), 0);
            QCOMPARE(failed.count(), 1);
            QCOMPARE(failed.at(0).at(0).toInt(), error);
            // A failed transfer reports state 0; one still waiting for its answer reports 1, as
            // the next test checks.
            QCOMPARE(ft->state(), 0);
        }
        delete ft;
    }

    // The request id is right and the code would mean a refusal, but the sender has another
    // resource. The transfer must neither fail nor leave its waiting state.
    void answerFromAnotherResourceIsNotOurs()
    {
        FileTransfer *ft = c->fileTransferManager()->createTransfer();
        QSignalSpy failed(ft, &FileTransfer::error);
        ft->sendFile(Jid(Peer), "a.txt", 100, QString());
        const QString id = s->takeSent().attribute("id");
        s->inject(QStringLiteral("<iq type='error' id='%1' from='romeo@example.net/other'><error "
                                 "code='403'/></iq>")
                      .arg(id));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(ft->state(), 1);
        delete ft;
    }

    // An incoming bytestream goes only to the accepted transfer of the same
    // peer, resource included, and stream id; any other is refused.
    void incomingBytestreamRouting_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("sid");
        QTest::addColumn<bool>("attached");
        QTest::newRow("same peer and sid") << QString::fromLatin1(Peer) << "sid1" << true;
        QTest::newRow("another resource") << "romeo@example.net/other"
                                          << "sid1" << false;
        QTest::newRow("another sid") << QString::fromLatin1(Peer) << "sid2" << false;
    }
    void incomingBytestreamRouting()
    {
        QFETCH(QString, from);
        QFETCH(QString, sid);
        QFETCH(bool, attached);
        FileTransfer *ft = incoming();
        ft->accept();
        // Removes the acceptance from the list, so that whatever is found there later is the
        // answer to the bytestream request.
        s->takeSent();
        QSignalSpy accepted(ft, &FileTransfer::accepted);
        // The routing is checked directly after this call, without waiting for a connection to the
        // streamhost, so the sender and the sid alone decide whether the transfer takes the
        // stream.
        s->inject(QStringLiteral("<iq type='set' id='b1' from='%1'><query xmlns='%2' sid='%3' "
                                 "mode='tcp'><streamhost jid='%1' host='127.0.0.1' port='9'/>"
                                 "</query></iq>")
                      .arg(from, Bs, sid));
        QCOMPARE(accepted.count(), attached ? 1 : 0);
        QCOMPARE(ft->bsConnection() != nullptr, attached);
        if (!attached) {
            // The refusal may arrive only once the event loop runs, hence the retrying check
            // before the answer is taken.
            QTRY_VERIFY(!s->sent.isEmpty());
            const QDomElement e = s->takeSent();
            QCOMPARE(e.attribute("type"), QStringLiteral("error"));
            QCOMPARE(e.attribute("id"), QStringLiteral("b1"));
            QCOMPARE(e.firstChildElement("error").attribute("code"), QStringLiteral("406"));
        }
        delete ft;
    }
};

// A core application is enough, as no window is shown. The moc include must follow the class,
// because a Q_OBJECT class declared in a .cpp file gets its generated code that way.
QTEST_GUILESS_MAIN(TestFileTransfer)
#include "tst_filetransfer.moc"
