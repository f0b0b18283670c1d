// bench_peers.py's driver for QXmpp, an independent client library measured
// beside ours: only its documented public API is used. See peerdriver.h for
// the protocol.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <QXmppClient.h>
#include <QXmppConfiguration.h>
#include <QXmppMessage.h>
#include <QXmppPresence.h>
#include <QXmppRosterManager.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "peerdriver.h"

namespace {

// Certificate errors end the login, so the test CA must already be in the default TLS
// configuration. Reconnecting is off so that a lost connection cannot slip a second login into a
// measurement.
QXmppConfiguration configuration(const bench::DriverArgs &a)
{
    QXmppConfiguration c;
    c.setJid(a.jid);
    c.setPassword(a.password);
    c.setHost(a.host);
    c.setPort(a.port);
    c.setStreamSecurityMode(QXmppConfiguration::TLSRequired);
    c.setIgnoreSslErrors(false);
    c.setAutoReconnectionEnabled(false);
    return c;
}

// Cuts at the first slash: "bob@localhost/flood" gives "bob@localhost". An address without a
// resource comes back unchanged.
QString bare(const QString &jid)
{
    const int slash = jid.indexOf('/');
    return slash < 0 ? jid : jid.left(slash);
}

// Without an '@' indexOf() gives -1, so mid(0) returns the whole bare address, which is then the
// domain itself.
QString domainOf(const QString &jid)
{
    const QString b = bare(jid);
    return b.mid(b.indexOf('@') + 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::Reports reports(false);
    bench::DriverArgs a;
    if (!a.parse(app.arguments())) {
        std::fprintf(stderr, "usage: see peerdriver.h\n");
        return 2;
    }
    // The test bed's CA beside the system's roots, for every TLS socket.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Sockets take the default configuration when they are created, so this has to come before the
    // first client.
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(a.ca));
    QSslConfiguration::setDefaultConfiguration(ssl);

    auto failed = [&](const QString &why) {
        reports.line("error " + why.toUtf8());
        app.exit(1);
    };
    std::unique_ptr<QXmppClient> client;
    // Handlers are tied to the client object and go with it, so a job connects its own again after
    // each call.
    auto newClient = [&] {
        client.reset(new QXmppClient);
        QObject::connect(client.get(), &QXmppClient::error,
            [&](QXmppClient::Error e) { failed(QString("client error %1").arg(int(e))); });
    };
    QElapsedTimer t;
    std::unique_ptr<bench::Commands> commands;
    // Runs the loop; what the handlers use lives in the branches below, so
    // each branch runs it before its state goes out of scope.
    auto exec = [&] {
        // Commands go first, so none can reach a client that is being taken down. The client may
        // already be null here: the login job drops it after its last run.
        const int rc = app.exec();
        commands.reset();
        if (client)
            client->disconnectFromServer();
        client.reset();
        return rc;
    };

    if (a.job == "messages") {
        const QString peer = a.rest[0];
        const int count = a.rest[1].toInt();
        int got = 0;
        newClient();
        QObject::connect(client.get(), &QXmppClient::connected, [&] { reports.line("ready"); });
        QObject::connect(client.get(), &QXmppClient::messageReceived, [&](const QXmppMessage &m) {
            const QString body = m.body();
            // Tested before the prefix, which the marker shares; otherwise it would be counted and
            // "recv-done" would not be sent.
            if (body == QLatin1String("flood done"))
                reports.line("recv-done " + QByteArray::number(got));
            else if (body.startsWith(QLatin1String("flood ")))
                ++got;
        });
        commands.reset(new bench::Commands([&](const QByteArray &cmd) {
            if (cmd == "recv") {
                got = 0;
                QXmppMessage m(QString(), peer, "flood");
                m.setType(QXmppMessage::Chat);
                client->sendPacket(m);
            } else if (cmd == "send") {
                // The loop runs count + 1 times: for a count of 3 it sends "m 0", "m 1", "m 2" and
                // then "send done", which tells the peer that the series is over. "sent" below
                // marks the end of these calls, not the arrival of the messages.
                for (int i = 0; i <= count; ++i) {
                    QXmppMessage m(
                        QString(), peer, i < count ? QString("m %1").arg(i) : QString("send done"));
                    m.setType(QXmppMessage::Chat);
                    client->sendPacket(m);
                }
                reports.line("sent");
            } else if (cmd == "quit") {
                app.quit();
            }
        }));
        client->connectToServer(configuration(a));
        return exec();
    } else if (a.job == "roster") {
        const int count = a.rest[0].toInt();
        const QString domain = a.rest[1];
        QSet<QString> online;
        // -1 means not yet seen, so that 0 ms remains a valid time.
        qint64 rosterMs = -1, presenceMs = -1;
        newClient();
        auto *roster = client->findExtension<QXmppRosterManager>();
        // Roster and presences may complete in either order; both handlers call this, and the
        // later one produces the line.
        auto report = [&] {
            if (rosterMs < 0 || presenceMs < 0)
                return;
            reports.json({ { "roster_ms", double(rosterMs) }, { "presence_ms", double(presenceMs) },
                { "items", roster->getRosterBareJids().count() } });
        };
        QObject::connect(roster, &QXmppRosterManager::rosterReceived, [&] {
            rosterMs = t.elapsed();
            report();
        });
        QObject::connect(client.get(), &QXmppClient::presenceReceived, [&](const QXmppPresence &p) {
            // Presences from other domains, such as that of our own account, must not count
            // towards the contacts. Once the time is set, later presences are ignored, so it is
            // not overwritten.
            if (presenceMs >= 0 || p.type() != QXmppPresence::Available
                || domainOf(p.from()) != domain)
                return;
            // A set of bare addresses counts a contact once, even if it has several resources or
            // repeats its presence.
            online.insert(bare(p.from()));
            if (online.count() == count) {
                presenceMs = t.elapsed();
                report();
            }
        });
        commands.reset(new bench::Commands([&](const QByteArray &cmd) {
            if (cmd == "go") {
                // The clock covers the whole login, from the connection attempt on; "ready" below
                // just says that the driver awaits "go".
                t.start();
                client->connectToServer(configuration(a));
            } else if (cmd == "quit") {
                app.quit();
            }
        }));
        reports.line("ready");
        return exec();
    } else {
        const int runs = a.rest[0].toInt();
        QJsonArray times;
        // Each login schedules the next through this function until times holds one entry per run.
        // The function and times are captured by reference, so both must outlive exec().
        std::function<void()> next = [&] {
            if (times.count() == runs) {
                client.reset();
                reports.json({ { "login_ms", times } });
                return;
            }
            // A fresh client for each login; the previous one is gone first.
            QTimer::singleShot(0, &app, [&] {
                newClient();
                QObject::connect(client.get(), &QXmppClient::connected, [&] {
                    // Fractions of a millisecond are kept: 12,345,678 ns becomes 12.345678.
                    times.append(t.nsecsElapsed() / 1e6);
                    // Put off to the event loop because next() may delete the client, which must
                    // not happen while that client is still emitting connected.
                    QTimer::singleShot(0, &app, [&] {
                        client->disconnectFromServer();
                        next();
                    });
                });
                // Started after the client is built, so its construction is not part of the login
                // time.
                t.start();
                client->connectToServer(configuration(a));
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
