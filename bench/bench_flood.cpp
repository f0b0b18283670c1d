// Flood: a slixmpp peer sends 10,000 chat messages through a local Prosody to
// our client stream; reports the time from the request to the last stanza
// read, and this process's CPU time per message beside it (Prosody's single
// thread bounds the wall rate). Run inside tests/testbed/netns-run.sh.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtCrypto>

#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "benchutil.h"
#include "clientstream.h"
#include "connector.h"
#include "qcatlshandler.h"
#include "simplesasl.h"
#include "testbed.h"

using XMPP::ClientStream;
using XMPP::Jid;
using XMPP::Stanza;

namespace {

// CPU time of the whole process, with its threads, in seconds. One reading tells little; main()
// subtracts two.
double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCA::Initializer qca;
    bench::findSourceTree();
    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    if (!testbed::inNetns()) {
        std::fprintf(stderr, "run inside tests/testbed/netns-run.sh\n");
        return 77;
    }
    testbed::Peer prosody(
        { "prosody", "--trust", "--user", "alice:alice-secret", "--user", "bob:bob-secret" });
    if (!prosody.ok())
        return 1;
    testbed::Peer bob({ "peer", "--jid", "bob@localhost", "--password", "bob-secret", "--ca",
        prosody.str("ca"), "--flood", QString::number(count), "--resource", "flood" });
    if (!bob.ok())
        return 1;

    // QCA prefers the provider with the lowest priority number, so 0 puts this one first for SASL.
    QCA::insertProvider(new XMPP::QCASimpleSASL, 0);
    QCA::setProviderPriority("simplesasl", 0);
    XMPP::AdvancedConnector conn;
    conn.setOptHostPort("127.0.0.1", 5222);
    QCA::TLS *tls = new QCA::TLS;
    tls->setTrustedCertificates(QCA::systemStore());
    auto *handler = new XMPP::QCATLSHandler(tls);
    QObject::connect(handler, &XMPP::QCATLSHandler::tlsHandshaken, handler,
        &XMPP::QCATLSHandler::continueAfterHandshake);
    auto *cs = new ClientStream(&conn, handler);
    cs->setAllowPlain(ClientStream::AllowPlain);
    QObject::connect(cs, &ClientStream::warning, cs, &ClientStream::continueAfterWarning);
    // The flags say which values the stream wants. It waits for continueAfterParams(), so that
    // call is made whatever the flags are.
    QObject::connect(cs, &ClientStream::needAuthParams, cs, [cs](bool u, bool p, bool) {
        if (u)
            cs->setUsername("alice");
        if (p)
            cs->setPassword("alice-secret");
        cs->continueAfterParams();
    });

    int got = 0;
    bool done = false, failed = false;
    QElapsedTimer wall;
    double cpu0 = 0;
    qint64 lastMs = 0;
    // The body "flood" asks bob to begin. Both clocks start just before the write, so connecting,
    // TLS and login stay out of the figures.
    QObject::connect(cs, &ClientStream::authenticated, cs, [&] {
        Stanza m = cs->createStanza(Stanza::Message, Jid(bob.str("jid")), "chat");
        m.appendChild(m.createTextElement("jabber:client", "body", "flood"));
        cpu0 = cpuSeconds();
        wall.start();
        cs->write(m);
    });
    QObject::connect(cs, &XMPP::Stream::readyRead, cs, [&] {
        // One readyRead may stand for several stanzas, so the queue is emptied each time.
        while (cs->stanzaAvailable()) {
            const Stanza s = cs->read();
            if (s.kind() != Stanza::Message)
                continue;
            const QString body = s.element().firstChildElement("body").text();
            // The end marker also begins with "flood ", so it is tested first. Otherwise it would
            // be counted as a message and the run would last until the timeout.
            if (body == QLatin1String("flood done")) {
                lastMs = wall.elapsed();
                done = true;
                app.quit();
            } else if (body.startsWith(QLatin1String("flood "))) {
                ++got;
            }
        }
    });
    QObject::connect(cs, &XMPP::Stream::error, cs, [&](int e) {
        std::fprintf(stderr, "stream error %d\n", e);
        failed = true;
        app.quit();
    });
    QTimer::singleShot(120000, &app, [&] {
        failed = true;
        app.quit();
    });

    // The stream's own trace lines would dominate the figure: keep them out of
    // the terminal, but still write them (they are part of the cost).
    std::fflush(stdout);
    // The duplicate keeps the original output open while freopen() points stdout at /dev/null;
    // dup2() below puts it back.
    FILE *saved = fdopen(dup(1), "w");
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    cs->connectToServer(Jid("alice@localhost/bench"));
    app.exec();
    // Read before the clean-up, so that is not charged to the messages. Without a login cpu0 is
    // still 0, but then the run fails before this is printed.
    const double cpu = cpuSeconds() - cpu0;
    // Trace lines still in the buffer must go to /dev/null before descriptor 1 is restored, or
    // they would appear in the report.
    std::fflush(stdout);
    dup2(fileno(saved), 1);

    // The stream goes first, as its handler was built on tls.
    delete cs;
    delete tls;
    if (failed || !done || got != count) {
        std::printf("flood: FAILED (%d of %d messages)\n", got, count);
        return 1;
    }
    // With 10,000 messages in 500 ms and 0.4 s of CPU this prints 20000 msg/s and 40.0 us/message.
    // A time of 0 ms counts as 1 to avoid dividing by zero.
    std::printf("flood: %d messages, last stanza read after %lld ms (%.0f msg/s); "
                "client CPU %.1f us/message\n",
        count, lastMs, count * 1000.0 / double(lastMs ? lastMs : 1), cpu * 1e6 / count);
    return 0;
}
