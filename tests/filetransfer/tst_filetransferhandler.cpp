// The per-transfer handler on a real client over the scripted stream: the
// name shown for an offered name, the progress scale, the direction checks,
// and what the handler sends when it offers or gives up. The bytes
// themselves move in the end-to-end tests against a real proxy and peer.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "client.h"
#include "fakestream.h"
#include "filetransfer.h"
#include "filetransferhandler.h"

using namespace XMPP;

namespace {
const char *Own = "juliet@example.com/balcony";
const char *Peer = "romeo@example.net/orchard";

// The request id o1 and the stream id s1 are fixed, so a client should have only one of these
// offers open at a time.
QString offer(const QString &name, qlonglong size)
{
    // The names under test contain <, > and double quotes, which must be escaped inside the
    // attribute. toHtmlEscaped() leaves the apostrophe alone, and the attribute is delimited by
    // apostrophes, so names passed in must not contain one.
    QString attr = name.toHtmlEscaped();
    return QStringLiteral(
        "<iq type='set' id='o1' from='%1'><si xmlns='http://jabber.org/protocol/si' id='s1' "
        "profile='http://jabber.org/protocol/si/profile/file-transfer'><file "
        "xmlns='http://jabber.org/protocol/si/profile/file-transfer' name='%2' size='%3'/>"
        "<feature xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
        "type='form'><field var='stream-method' type='list-single'><option><value>"
        "http://jabber.org/protocol/bytestreams</value></option></field></x></feature></si></iq>")
        .arg(QString::fromLatin1(Peer), attr, QString::number(size));
}
} // namespace

class TestFileTransferHandler : public QObject
{
    Q_OBJECT

    FakeStream *s = nullptr;
    Client *c = nullptr;

    // Wraps the incoming transfer in a handler, or returns null if the offer was refused. The
    // tests delete only the handler; the transfer goes with it.
    FileTransferHandler *incoming(const QString &name, qlonglong size)
    {
        s->inject(offer(name, size));
        FileTransfer *ft = c->fileTransferManager()->takeIncomingTransfer();
        return ft ? new FileTransferHandler(c->fileTransferManager(), ft, Jid()) : nullptr;
    }

private slots:
    void init()
    {
        s = new FakeStream;
        c = new Client;
        c->setFileTransferEnabled(true);
        s->attach(c, Jid(Own));
    }
    void cleanup()
    {
        // The client goes before the stream it is attached to.
        delete c;
        delete s;
        c = nullptr;
        s = nullptr;
    }

    // The rules behind the rows: everything up to the last slash is dropped, each reserved or
    // control character becomes one underscore, a name that is empty or only dots becomes
    // "unnamed", and the result is cut to 255 bytes of UTF-8.
    void shownName_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("shown");
        // A backslash does not separate folders here. It is replaced like the colon, so the part
        // before it stays.
        QTest::newRow("reserved characters") << "a\\b:c"
                                             << "a_b_c";
        QTest::newRow("only reserved") << "*?|<>\""
                                       << "______";
        // The folders go first, then the control character before the extension is replaced,
        // leaving a_.bin.
        QTest::newRow("folders and a control character") << "../x/a\x07.bin"
                                                         << "a_.bin";
        // Only the escape character and DEL are replaced. The printable rest of the terminal
        // sequence, [2J, stays in the name.
        QTest::newRow("escape and DEL") << "a\x1b[2J\x7f.txt"
                                        << "a_[2J_.txt";
        QTest::newRow("empty") << ""
                               << "unnamed";
        QTest::newRow("dot") << "."
                             << "unnamed";
        QTest::newRow("dot dot") << ".."
                                 << "unnamed";
        QTest::newRow("many dots") << "....."
                                   << "unnamed";
        QTest::newRow("hidden file stays") << ".profile"
                                           << ".profile";
        // The name is 296 + 4 = 300 bytes long. The cut comes out of the part before the
        // extension: 251 + 4 = 255.
        QTest::newRow("300 bytes keep the extension")
            << QString(296, 'n') + ".bin" << QString(251, 'n') + ".bin";
        // Each of these characters takes two bytes in UTF-8. With 4 bytes for .txt, 251 are left,
        // which hold 125 characters in 250 bytes. The result has 254 bytes; one more character
        // would make 256.
        QTest::newRow("two-byte characters are not split")
            << QString(200, QChar(0xe4)) + ".txt" << QString(125, QChar(0xe4)) + ".txt";
        // An extension longer than the limit cannot be kept whole, so the name is simply cut at
        // the end: 2 + 253 = 255 bytes.
        QTest::newRow("an overlong extension is no extension")
            << "a." + QString(300, 'x') << "a." + QString(253, 'x');
        QTest::newRow("exactly 255 bytes") << QString(255, 'k') << QString(255, 'k');
    }
    void shownName()
    {
        QFETCH(QString, offered);
        QFETCH(QString, shown);
        const QString got = FileTransferHandler::cleanFileName(offered);
        QCOMPARE(got, shown);
        // The limit is counted in encoded bytes, not in characters, so the size is taken after
        // conversion to UTF-8.
        QVERIFY(got.toUtf8().size() <= 255);
    }

    void incomingHandlerShowsTheCleanName()
    {
        FileTransferHandler *h = incoming("up/../a|b?.txt", 10);
        QVERIFY(h);
        QCOMPARE(h->fileName(), QStringLiteral("a_b_.txt"));
        QVERIFY(h->isReceiver());
        QCOMPARE(h->fileSize(), qlonglong(10));
        delete h;
    }

    // The expected values fit this rule: halve the size until its whole part is below 65536, then
    // round up. So 65537 is halved once to 32768.5 and gives 32769, and 4 GiB is divided by 2^17
    // and gives 32768.
    void progressScale_data()
    {
        QTest::addColumn<qlonglong>("size");
        QTest::addColumn<int>("steps");
        QTest::newRow("empty") << qlonglong(0) << 0;
        QTest::newRow("65535 bytes, one step each") << qlonglong(65535) << 65535;
        QTest::newRow("65536 bytes") << qlonglong(65536) << 32768;
        QTest::newRow("65537 bytes") << qlonglong(65537) << 32769;
        QTest::newRow("100000 bytes") << qlonglong(100000) << 50000;
        QTest::newRow("4 GiB") << (qlonglong(1) << 32) << 32768;
        // Divided by 2^30 this is just under 65536 and rounds up to it, so the scale can reach
        // 65536 itself.
        QTest::newRow("2^46 - 1") << ((qlonglong(1) << 46) - 1) << 65536;
    }
    void progressScale()
    {
        QFETCH(qlonglong, size);
        QFETCH(int, steps);
        FileTransferHandler *h = incoming("f", size);
        QVERIFY(h);
        QCOMPARE(h->totalSteps(), steps);
        delete h;
    }

    void directionChecks()
    {
        // accept() on an outgoing handler and startSending() on an incoming
        // one send nothing.
        FileTransferHandler out(c->fileTransferManager(), nullptr, Jid());
        out.accept("/tmp/x", "x", 0);
        QVERIFY(s->sent.isEmpty());
        QVERIFY(!out.isReceiver());

        FileTransferHandler *in = incoming("f", 5);
        QSignalSpy accepted(in, &FileTransferHandler::accepted);
        // The call must leave the handler untouched: no offer goes out and the path given here is
        // not stored.
        in->startSending(Jid(Peer), "/etc/hostname", QString(), Jid());
        QVERIFY(s->sent.isEmpty());
        QCOMPARE(in->filePath(), QString());
        delete in;
        // The pending offer is declined when its handler goes.
        const QDomElement e = s->takeSent();
        QCOMPARE(e.attribute("type"), QStringLiteral("error"));
        QCOMPARE(e.firstChildElement("error").attribute("code"), QStringLiteral("403"));
        QCOMPARE(e.firstChildElement("error").text(), QStringLiteral("Declined"));
        // The spy keeps its own record, so it can still be read after the handler has been
        // deleted.
        QCOMPARE(accepted.count(), 0);
    }

    // A file that cannot be found does not stop the offer. It goes out with the last part of the
    // path as its name and a size of 0, which also gives a progress scale of 0 steps.
    void offerOfAMissingFileHasSizeZero()
    {
        QTemporaryDir dir;
        FileTransferHandler h(c->fileTransferManager(), nullptr, Jid());
        h.startSending(Jid(Peer), dir.filePath("missing.bin"), "d", Jid());
        const QDomElement iq = s->takeSent();
        const QDomElement f = iq.firstChildElement("si").firstChildElement("file");
        QCOMPARE(f.attribute("name"), QStringLiteral("missing.bin"));
        QCOMPARE(f.attribute("size"), QStringLiteral("0"));
        QCOMPARE(h.fileName(), QStringLiteral("missing.bin"));
        QCOMPARE(h.totalSteps(), 0);
    }

    void declinedOfferReportsRejection()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath("a.bin"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1000, 'x'));
        // Closing flushes the buffered bytes to disk, so that startSending() finds a file of 1000
        // bytes.
        f.close();
        FileTransferHandler h(c->fileTransferManager(), nullptr, Jid());
        QSignalSpy err(&h, &FileTransferHandler::error);
        QSignalSpy accepted(&h, &FileTransferHandler::accepted);
        h.startSending(Jid(Peer), f.fileName(), QString(), Jid());
        QCOMPARE(h.fileSize(), qlonglong(1000));
        const QString id = s->takeSent().attribute("id");
        s->inject(QStringLiteral("<iq type='error' id='%1' from='%2'><error code='403'/></iq>")
                      .arg(id, QString::fromLatin1(Peer)));
        // Reported from the event loop, after the transfer has finished emitting.
        QCOMPARE(err.count(), 0);
        QTRY_COMPARE(err.count(), 1);
        // The signal carries three values: the kind of error, a number that is 0 for a refusal,
        // and a text.
        QCOMPARE(err.at(0).at(0).toInt(), int(FileTransferHandler::ErrorRejected));
        QCOMPARE(err.at(0).at(1).toInt(), 0);
        QCOMPARE(err.at(0).at(2).toString(), QStringLiteral("Rejected by peer"));
        QCOMPARE(accepted.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFileTransferHandler)
#include "tst_filetransferhandler.moc"
