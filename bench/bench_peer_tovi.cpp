// bench_peers.py's driver for this back end's XMPP::Client, logged in the way
// the account object does it (stream, session, start). The stream's trace
// lines still go to standard output, which is sent to /dev/null: writing them
// is part of the cost. See peerdriver.h for the protocol.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QtCrypto>

#include <cstdio>
#include <memory>

// Under callgrind each message job is dumped as a part of its own (no-ops
// otherwise): valgrind --tool=callgrind bench_peer_tovi ...
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Zeroing drops the cost gathered so far, such as start-up and login; the dump then writes what
// the job itself cost under its name.
#define JOB_START() CALLGRIND_ZERO_STATS
#define JOB_END(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define JOB_START()
#define JOB_END(name)
#endif

#include "client.h"
#include "clientstream.h"
#include "connector.h"
#include "jt_session.h"
#include "peerdriver.h"
#include "qcatlshandler.h"

using namespace XMPP;

namespace {

// One login: connector, TLS, stream and client, as the account builds them.
struct Session : public QObject
{
    // Members are destroyed in reverse order, so conn and tls, declared before cs, outlive the
    // stream that works through them.
    AdvancedConnector conn;
    std::unique_ptr<QCA::TLS> tls;
    QCATLSHandler *handler = nullptr;
    std::unique_ptr<ClientStream> cs;
    Client client;
    Jid jid;
    QString password;
    std::function<void()> onSession;
    std::function<void(const QString &)> onFailure;

    // Builds and wires everything but does not connect. That leaves the caller time to set
    // onSession and onFailure before login().
    Session(const bench::DriverArgs &a, const QCA::CertificateCollection &roots)
        : jid(a.jid)
        , password(a.password)
    {
        conn.setOptHostPort(a.host, a.port);
        tls.reset(new QCA::TLS);
        tls->setTrustedCertificates(roots);
        handler = new QCATLSHandler(tls.get());
        // The stream stays halted after the handshake until the handler is told to go on, so a
        // certificate that does not verify against the roots ends the login before a password is
        // sent.
        connect(handler, &QCATLSHandler::tlsHandshaken, this, [this] {
            if (tls->peerIdentityResult() == QCA::TLS::Valid)
                handler->continueAfterHandshake();
            else
                fail("certificate refused");
        });
        cs.reset(new ClientStream(&conn, handler));
        // Permits a plain password exchange once the connection is encrypted, but not before.
        cs->setAllowPlain(ClientStream::AllowPlainOverTLS);
        cs->setNoopTime(55000);
        // User name and password are handed over when asked for; the stream waits for
        // continueAfterParams() in either case.
        connect(cs.get(), &ClientStream::needAuthParams, this, [this](bool u, bool p, bool) {
            if (u)
                cs->setUsername(jid.node());
            if (p)
                cs->setPassword(password);
            cs->continueAfterParams();
        });
        connect(
            cs.get(), &ClientStream::warning, this, [this](int) { cs->continueAfterWarning(); });
        // Authentication is not yet the end of a login: a session is requested next, and after it
        // succeeds the client is started and onSession runs. Sending presence or messages belongs
        // after that point.
        connect(cs.get(), &ClientStream::authenticated, this, [this] {
            auto *s = new JT_Session(client.rootTask());
            connect(s, &Task::finished, this, [this, s] {
                if (!s->success()) {
                    fail("session refused");
                    return;
                }
                client.start(jid.domain(), jid.node(), password, jid.resource());
                if (onSession)
                    onSession();
            });
            s->go(true);
        });
        connect(cs.get(), &Stream::error, this, [this](int e) {
            fail(QString("stream error %1, condition %2 %3")
                     .arg(e)
                     .arg(cs->errorCondition())
                     .arg(cs->errorText()));
        });
    }
    // The client is closed while its stream still exists, then the stream goes while tls and conn
    // are still there.
    ~Session() override
    {
        client.close();
        cs.reset();
    }
    // Does nothing when no callback is set. The drivers' callback reports the reason and ends the
    // event loop with status 1.
    void fail(const QString &why)
    {
        if (onFailure)
            onFailure(why);
    }
    // The client gets a plain pointer; the stream remains owned by this session, which deletes it
    // in its destructor.
    void login() { client.connectToServer(cs.get(), jid, true); }
    void goOnline() { client.setPresence(Status(QString(), QString(), 0, true)); }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCA::Initializer qca;
    bench::Reports reports(true);
    bench::DriverArgs a;
    if (!a.parse(app.arguments())) {
        std::fprintf(stderr, "usage: see peerdriver.h\n");
        return 2;
    }
    // The account reads the trusted roots once and keeps them: so does this.
    QCA::CertificateCollection roots = QCA::systemStore();
    // Loaded before any clock starts and passed to each Session, so reading the system store does
    // not enter the login times.
    roots.addCertificate(QCA::Certificate::fromPEMFile(a.ca));

    auto failed = [&](const QString &why) {
        reports.line("error " + why.toUtf8());
        app.exit(1);
    };
    std::unique_ptr<Session> s;
    QElapsedTimer t;
    std::unique_ptr<bench::Commands> commands;
    // Runs the loop; what the handlers use lives in the branches below, so
    // each branch runs it before its state goes out of scope.
    auto exec = [&] {
        // Commands go before the session, so no command can use a null s. Both go while the job's
        // local variables, captured by reference in the callbacks, still exist.
        const int rc = app.exec();
        commands.reset();
        s.reset();
        return rc;
    };

    if (a.job == "messages") {
        const Jid peer(a.rest[0]);
        const int count = a.rest[1].toInt();
        int got = 0;
        s.reset(new Session(a, roots));
        s->onFailure = failed;
        s->onSession = [&] {
            s->goOnline();
            reports.line("ready");
        };
        QObject::connect(&s->client, &Client::messageReceived, [&](const Message &m) {
            const QString body = m.body();
            if (body == QLatin1String("flood done")) {
                // Dumped before the report line is written, so the part covers the work from the
                // request to the end marker.
                JOB_END("recv");
                reports.line("recv-done " + QByteArray::number(got));
            } else if (body.startsWith(QLatin1String("flood "))) {
                ++got;
            }
        });
        commands.reset(new bench::Commands([&](const QByteArray &cmd) {
            if (cmd == "recv") {
                JOB_START();
                got = 0;
                Message m(peer);
                m.setType("chat");
                m.setBody("flood");
                s->client.sendMessage(m);
            } else if (cmd == "send") {
                JOB_START();
                // One more turn than count: the last message is "send done", by which the peer
                // knows the series is complete.
                for (int i = 0; i <= count; ++i) {
                    Message m(peer);
                    m.setType("chat");
                    m.setBody(i < count ? QString("m %1").arg(i) : QString("send done"));
                    s->client.sendMessage(m);
                }
                reports.line("sent");
            } else if (cmd == "quit") {
                // The part is closed here and not after the loop, so work that the event loop does
                // for the messages after "sent" is counted too.
                JOB_END("send");
                app.quit();
            }
        }));
        s->login();
        return exec();
    } else if (a.job == "roster") {
        const int count = a.rest[0].toInt();
        const QString domain = a.rest[1];
        QSet<QString> online;
        // -1 stands for not yet reached. report() is called for both times and stays silent until
        // the second one is known.
        qint64 rosterMs = -1, presenceMs = -1;
        auto report = [&] {
            if (rosterMs < 0 || presenceMs < 0)
                return;
            reports.json({ { "roster_ms", double(rosterMs) }, { "presence_ms", double(presenceMs) },
                { "items", s->client.roster().count() } });
        };
        s.reset(new Session(a, roots));
        s->onFailure = failed;
        s->onSession = [&] {
            // Requested before going online, the usual order in XMPP: the initial presence is what
            // makes the server send the contacts' presences.
            s->client.rosterRequest();
            s->goOnline();
        };
        QObject::connect(
            &s->client, &Client::rosterRequestFinished, [&](bool ok, int, const QString &) {
                // Without this the run would wait for a roster time that never comes; instead it
                // ends with an error line and status 1.
                if (!ok) {
                    failed("roster request failed");
                    return;
                }
                rosterMs = t.elapsed();
                report();
            });
        QObject::connect(
            &s->client, &Client::resourceAvailable, [&](const Jid &j, const Resource &) {
                // Resources outside the contacts' domain, such as our own, do not count, and the
                // time is fixed once the last contact has appeared.
                if (j.domain() != domain || presenceMs >= 0)
                    return;
                // Bare addresses in a set: two resources of one contact add one entry, so the
                // count is of contacts.
                online.insert(j.bare());
                if (online.count() == count) {
                    presenceMs = t.elapsed();
                    report();
                }
            });
        commands.reset(new bench::Commands([&](const QByteArray &cmd) {
            if (cmd == "go") {
                t.start();
                s->login();
            } else if (cmd == "quit") {
                app.quit();
            }
        }));
        reports.line("ready");
        return exec();
    } else {
        const int runs = a.rest[0].toInt();
        QJsonArray times;
        // Runs the logins one after another. With 3 runs it starts a login at 0, 1 and 2 recorded
        // times, and reports at 3.
        std::function<void()> next = [&] {
            if (times.count() == runs) {
                s.reset();
                reports.json({ { "login_ms", times } });
                return;
            }
            // A fresh client for each login; the previous one is closed first.
            QTimer::singleShot(0, &app, [&] {
                s.reset(new Session(a, roots));
                s->onFailure = failed;
                s->onSession = [&] {
                    // Taken when the session is ready. Roster and presence are not requested in
                    // this job, so they add nothing to the time.
                    times.append(t.nsecsElapsed() / 1e6);
                    // Called from the event loop and not directly: after the last login next()
                    // deletes s, and with it the onSession function that would still be running.
                    QTimer::singleShot(0, &app, next);
                };
                // The session is built by now, so the time runs from the connection attempt.
                t.start();
                s->login();
            });
        };
        commands.reset(new bench::Commands([&](const QByteArray &cmd) {
            if (cmd == "go")
                next();
            else if (cmd == "quit")
                app.quit();
        }));
        reports.line("ready");
        return exec();
    }
}
