// The XML stream parser on a realistic synthetic stream (chat messages,
// presences with capabilities, a 500-item roster result, a vCard with a 64 KB
// photo), fed in reads of 64 B, 1460 B, 16 KB and whole, beside the same bytes
// tokenized by QXmlStreamReader alone as the floor (in the same reads). Then single reads of 1, 4
// and 16 MiB show whether the cost per byte stays flat (linear time), and
// hostile stanzas (attribute floods, a node bomb) how fast and how cheaply
// they fail.
#include <QFile>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <cstdio>

#include "benchutil.h"
#include "parser.h"

namespace {

const QByteArray head = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                        "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' "
                        "id='b1' version='1.0'>";

QByteArray chat(int i)
{
    return "<message from='friend" + QByteArray::number(i % 40)
        + "@example.com/phone' to='me@example.com/desk' "
          "type='chat' id='m"
        + QByteArray::number(i) + "'><body>Hello there, message number " + QByteArray::number(i)
        + " &amp; a bit of text \xc3\xa4\xc3\xb6 to make it realistic.</body>"
          "<active xmlns='http://jabber.org/protocol/chatstates'/></message>\n";
}

QByteArray presence(int i)
{
    return "<presence from='friend" + QByteArray::number(i % 40) + "@example.com/res"
        + QByteArray::number(i)
        + "'><show>away</show><status>Out for lunch</status><priority>5</priority>"
          "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
          "node='http://client.example/caps' "
          "ver='QgayPKawpkPSDYmwT/WM94uAlu0='/><x xmlns='vcard-temp:x:update'>"
          "<photo>01b87fcd030b72895ff8e88db57ec525450f000d</photo></x></presence>\n";
}

QByteArray roster()
{
    QByteArray r = "<iq type='result' id='roster_1'><query xmlns='jabber:iq:roster'>";
    for (int i = 0; i < 500; ++i)
        r += "<item jid='contact" + QByteArray::number(i) + "@example.org' name='Contact "
            + QByteArray::number(i)
            + "' subscription='both'><group>Friends</group><group>Work</group></item>";
    return r + "</query></iq>\n";
}

QByteArray vcard()
{
    QByteArray photo(64 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char &c : photo)
        c = char(gen.bounded(256));
    QByteArray b64 = photo.toBase64();
    QByteArray folded;
    for (int i = 0; i < b64.size(); i += 76)
        folded += b64.mid(i, 76) + '\n';
    return "<iq type='result' id='v1' from='friend1@example.com'><vCard "
           "xmlns='vcard-temp'><FN>Friend One</FN>"
           "<NICKNAME>f1</NICKNAME><PHOTO><TYPE>image/jpeg</TYPE><BINVAL>"
        + folded + "</BINVAL></PHOTO></vCard></iq>\n";
}

// One realistic session's worth of stanzas, and how many there are.
QByteArray body(int *stanzas)
{
    QByteArray s;
    int n = 0;
    s += roster();
    ++n;
    for (int i = 0; i < 200; ++i) {
        s += presence(i);
        ++n;
    }
    s += vcard();
    ++n;
    for (int i = 0; i < 2000; ++i) {
        s += chat(i);
        ++n;
        if (i % 10 == 0) {
            s += presence(i);
            ++n;
        }
    }
    *stanzas = n;
    return s;
}

int parse(const QByteArray &data, int chunk)
{
    XMPP::Parser p;
    int elements = 0;
    for (int i = 0; i < data.size(); i += chunk) {
        p.feed(data.mid(i, chunk));
        for (;;) {
            const XMPP::Parser::Event e = p.nextEvent();
            if (e.isNull())
                break;
            bench::require(e.kind() != XMPP::Parser::Event::ParseError, "no parse error");
            if (e.kind() == XMPP::Parser::Event::TopElement)
                ++elements;
        }
    }
    return elements;
}

int tokenize(const QByteArray &data, int chunk)
{
    QXmlStreamReader r;
    int elements = 0;
    for (int i = 0; i < data.size(); i += chunk) {
        r.addData(data.mid(i, chunk));
        while (!r.atEnd()) {
            const auto t = r.readNext();
            if (t == QXmlStreamReader::Invalid)
                break;
            if (t == QXmlStreamReader::EndElement && r.name() == QLatin1String("message"))
                ++elements;
        }
    }
    return elements;
}

// Peak resident set of the process (VmHWM), and its reset to the current one.
long peakKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace

int main()
{
    int stanzas = 0;
    const QByteArray data = head + body(&stanzas);
    const double mb = data.size() / 1e6;
    std::printf("stream: %.2f MB, %d stanzas\n", mb, stanzas);
    std::printf("%-8s %12s %14s %16s %8s   %s\n", "read", "parser MB/s", "stanzas/s", "floor MB/s",
        "ratio", "goal: within 3x of QXmlStreamReader");
    for (const int chunk : { 64, 1460, 16 * 1024, int(data.size()) }) {
        int got = 0;
        int floorCount = 0;
        // In turns, on this thread's CPU time: the ratio holds on a loaded machine.
        const auto [ours, floor] = bench::medianInTurns(
            [&] { got = parse(data, chunk); }, [&] { floorCount = tokenize(data, chunk); });
        bench::require(got == stanzas, "every stanza parsed");
        bench::require(floorCount == 2000, "floor saw every message");
        const double oursMb = mb / ours;
        const double floorMb = mb / floor;
        std::printf("%-8s %12.1f %14.0f %16.1f %7.1fx   %s\n",
            chunk == data.size() ? "whole" : qPrintable(QString::number(chunk)), oursMb,
            stanzas / ours, floorMb, floorMb / oursMb, floorMb <= 3 * oursMb ? "met" : "NOT met");
    }
    std::printf("(medians of 7 runs each, in turns, CPU time of the parsing thread)\n");

    // Linear time: one read of 1, 4 and 16 MiB each; the cost per byte must not grow.
    std::printf("\nsingle reads: cost per MiB\n");
    double first = 0;
    for (const int mib : { 1, 4, 16 }) {
        QByteArray big = head;
        int n = 0;
        for (int i = 0; big.size() < mib * 1024 * 1024; ++i, ++n)
            big += chat(i);
        const bench::Rate r = bench::measure(
            [&] { bench::require(parse(big, big.size()) == n, "all parsed"); }, 0.5, 1);
        const double msPerMib = r.seconds / r.iterations * 1000.0 / (big.size() / 1048576.0);
        if (mib == 1)
            first = msPerMib;
        std::printf("%3d MiB: %8.1f ms/MiB (%.2fx of 1 MiB)\n", mib, msPerMib, msPerMib / first);
        bench::require(msPerMib < first * 2.5, "cost per byte stays flat");
    }

    // Hostile stanzas end in a parse error, quickly and with little memory:
    // time to the error and the peak resident set beyond the input itself.
    std::printf("\nhostile input: time to the parse error, peak RSS growth\n");
    QByteArray atts;
    for (int i = 0; i < 40000; ++i)
        atts += " a" + QByteArray::number(i) + "=''";
    const struct
    {
        const char *name;
        QByteArray data;
    } hostile[] = {
        { "element with 20,000 attributes",
            head + "<m" + atts.left(atts.indexOf(" a20000")) + "/>" },
        { "header with 40,000 attributes",
            "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'" + atts + ">" },
        { "16 MB of 4,000,000 empty children",
            head + "<message>" + QByteArray("<a/>").repeated(4000000) + "</message>" },
    };
    for (const auto &h : hostile) {
        resetPeak();
        const long before = peakKb();
        bool failed = false;
        const bench::Rate r = bench::measure(
            [&] {
                XMPP::Parser p;
                p.feed(h.data);
                for (int i = 0; i < 3; ++i) {
                    const XMPP::Parser::Event e = p.nextEvent();
                    if (!e.isNull() && e.kind() == XMPP::Parser::Event::ParseError)
                        failed = true;
                }
            },
            0.2, 1);
        bench::require(failed, "parse error");
        std::printf("%-36s %8.1f ms %8ld KB\n", h.name, r.seconds / r.iterations * 1000.0,
            peakKb() - before);
    }
    return 0;
}
