// Roster and presence at login: a local Prosody account with a roster of
// 5,000 contacts, each of them online (a component answers every presence
// probe). Reports the time from the start of the login to the last
// rosterItemAdded and to the last contact presence processed, and the peak
// memory, beside the same login by a slixmpp client on the same server in
// the same run. Run inside tests/testbed/netns-run.sh; the stream's trace
// goes to /dev/null.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "benchutil.h"
#include "liveaccount.h"
#include "quietprovider.h"
#include "testbed.h"

using namespace XMPP;

namespace {

long maxRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCA::Initializer qca;
    quietprovider::install();
    bench::findSourceTree();
    const int count = argc > 1 ? atoi(argv[1]) : 5000;
    if (!testbed::inNetns()) {
        std::fprintf(stderr, "run inside tests/testbed/netns-run.sh\n");
        return 77;
    }
    live::preferBuiltinSasl();
    testbed::Peer server({ "rosterbench", "--count", QString::number(count) });
    bench::require(server.ok(), "the server started");

    const long rssBefore = maxRssKb();
    live::Account alice("alice", "alice-secret", "bench", quint16(server.port()));
    QSet<QString> online;
    QElapsedTimer t;
    qint64 rosterMs = -1, presenceMs = -1;
    QObject::connect(&alice.client, &Client::rosterItemAdded, [&](const RosterItem &) {
        if (alice.added.count() == count) // the account recorded it first
            rosterMs = t.elapsed();
    });
    QObject::connect(
        &alice.client, &Client::resourceAvailable, [&](const Jid &j, const Resource &) {
            if (j.domain() != QLatin1String("contacts.localhost"))
                return;
            online.insert(j.bare());
            if (online.count() == count && presenceMs < 0)
                presenceMs = t.elapsed();
        });
    // The stream's trace lines go to standard output: keep them out of the
    // report, but still write them (they are part of the cost).
    std::fflush(stdout);
    const int report = dup(1);
    bench::require(report >= 0 && std::freopen("/dev/null", "w", stdout), "stdout to /dev/null");
    t.start();
    alice.login();
    const bool done = live::waitFor([&] { return presenceMs >= 0 && rosterMs >= 0; }, 120000);
    const long rssAfter = maxRssKb();
    if (!done)
        std::fprintf(stderr, "bench: %d roster items, %d contacts online after %lld ms\n",
            int(alice.added.count()), int(online.count()), t.elapsed());
    bench::require(done, "every roster item and every presence arrived");
    bench::require(alice.client.roster().count() == count, "the live roster holds every contact");
    bench::require(alice.client.roster().first().isAvailable(), "a contact is available");
    alice.client.close();
    std::fflush(stdout);
    dup2(report, 1);
    close(report);

    // The same login by slixmpp, on the same server, with the same roster.
    QProcess py;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", testbed::sourceDir() + "/tests/testbed");
    py.setProcessEnvironment(env);
    py.start("/usr/bin/python3",
        { "-m", "testbed", "rosterbench", "--slixmpp-login", "sam@localhost/bench", "sam-secret",
            QString::number(server.port()), server.str("ca"), QString::number(count) });
    bench::require(py.waitForFinished(180000), "slixmpp finished");
    const QByteArray out = py.readAllStandardOutput().trimmed();
    const QJsonObject sx = QJsonDocument::fromJson(out.mid(out.lastIndexOf('\n') + 1)).object();
    testbed::stop(QJsonObject { { "pid", server.info.value("component_pid") } });

    std::printf("roster of %d contacts, all online, local Prosody (login over STARTTLS)\n", count);
    std::printf("  this client: last rosterItemAdded %lld ms, last contact presence %lld ms, "
                "peak RSS %ld kB (%ld kB before the login)\n",
        rosterMs, presenceMs, rssAfter, rssBefore);
    if (sx.contains("presence_ms"))
        std::printf("  slixmpp:     roster received    %.0f ms, last contact presence %.0f ms, "
                    "peak RSS %lld kB\n",
            sx.value("roster_ms").toDouble(), sx.value("presence_ms").toDouble(),
            qint64(sx.value("maxrss_kb").toDouble()));
    else
        std::printf("  slixmpp: no result (%s)\n", out.constData());
    return 0;
}
