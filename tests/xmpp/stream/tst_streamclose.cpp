// What arrived before the server's close reaches the reader, and the stream
// error read from it is the error reported, however the close and the last
// bytes fall into reads: a relay in front of the server sends the tail of a
// 5,000-item roster, the server's stream error and its close in one burst,
// to several sessions at once, over TLS and without. The servers: Prosody
// kicking a session or stopped, and the scripted server with and without a
// stream error and a TLS close_notify.
#include <QFile>
#include <QTcpSocket>
#include <QtCrypto>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "streamlogin.h"
#include "testbed.h"
#include "waitoutcome.h"

namespace {

const int RosterSize = 5000;
const int Repeats = 5;
const int Parallel = 3; // sessions of each kind whose ends interleave

// One command to a relay of the test bed ("hold", "pass", "held"), answered
// "ok" (with the counts for "held") once it applies.
QByteArray relayCommand(const testbed::Peer &relay, const char *word)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(relay.port("control_port")));
    if (!s.waitForConnected(5000))
        return QByteArray();
    s.write(QByteArray(word) + '\n');
    QByteArray answer;
    while (!answer.contains('\n') && s.waitForReadyRead(5000))
        answer += s.readAll();
    return answer.trimmed();
}

bool relay(const testbed::Peer &r, const char *word)
{
    return relayCommand(r, word) == "ok";
}

// Until every connection through the relays has something kept back: the
// server is sending its answers.
bool relaysHolding(const QList<const testbed::Peer *> &relays)
{
    return waitUntil(
        [&] {
            for (const testbed::Peer *r : relays) {
                const QList<QByteArray> counts = relayCommand(*r, "held").split(' ').mid(1);
                if (counts.isEmpty())
                    return false;
                for (const QByteArray &n : counts)
                    if (n.toLongLong() == 0)
                        return false;
            }
            return true;
        },
        15000);
}

int rosterItems(const Stanza &s)
{
    const QDomElement q = s.element().firstChildElement(QStringLiteral("query"));
    int n = 0;
    for (QDomElement i = q.firstChildElement(QStringLiteral("item")); !i.isNull();
         i = i.nextSiblingElement(QStringLiteral("item")))
        ++n;
    return n;
}

void askRoster(StreamLogin &l, const QString &id)
{
    Stanza iq = l.cs->createStanza(Stanza::IQ, Jid(), QStringLiteral("get"), id);
    iq.appendChild(iq.createElement(QStringLiteral("jabber:iq:roster"), QStringLiteral("query")));
    l.cs->write(iq);
}

// The roster answer came whole, and after it the one end of the stream
// ("error2" with the condition, or "closed"), and nothing else.
void checkRosterThenEnd(StreamLogin &l, const QString &id, const QString &end, int condition = -1)
{
    const QList<QString> tail = l.events.mid(l.events.indexOf(QStringLiteral("authenticated")) + 1);
    QVERIFY2(!tail.isEmpty() && tail.last() == end, qPrintable(tail.join(' ')));
    QCOMPARE(int(tail.count(QStringLiteral("error2")) + tail.count(QStringLiteral("closed"))), 1);
    if (condition != -1)
        QCOMPARE(l.cs->errorCondition(), condition);
    bool found = false;
    for (const Stanza &s : l.received) {
        if (s.id() == id) {
            found = true;
            QCOMPARE(rosterItems(s), RosterSize);
        }
    }
    QVERIFY2(found, "the roster answer never reached the reader");
}

using Logins = std::vector<std::unique_ptr<StreamLogin>>;

bool ended(const StreamLogin &l)
{
    return l.errorCode != -1 || l.closed;
}

bool waitAll(const Logins &ls, bool (*cond)(const StreamLogin &), int ms = 15000)
{
    return waitUntil(
        [&] { return std::all_of(ls.begin(), ls.end(), [&](const auto &l) { return cond(*l); }); },
        ms);
}

// Sessions of each kind, logged in, half over TLS from the first byte.
void logIn(Logins &ls, int count, const testbed::Peer &tlsRelay, const testbed::Peer &plainRelay,
    const QString &user, const QString &password, const QString &tlsDomain,
    const QString &plainDomain, const QCA::CertificateCollection &trusted = {})
{
    for (int i = 0; i < 2 * count; ++i) {
        const bool tls = i % 2 == 0;
        ls.emplace_back(new StreamLogin(quint16((tls ? tlsRelay : plainRelay).port()), tls, tls,
            user, password, tls ? tlsDomain : plainDomain));
        if (tls && !trusted.certificates().isEmpty())
            ls.back()->tls->setTrustedCertificates(trusted);
        ls.back()->start(QStringLiteral("s%1").arg(i));
    }
    QVERIFY(waitAll(ls, [](const StreamLogin &l) { return l.finished(); }));
    QVERIFY(waitAll(
        ls, [](const StreamLogin &l) { return l.authed; }, 0));
}

void checkAll(Logins &ls, const QString &id, const QString &end, int condition)
{
    for (size_t i = 0; i < ls.size(); ++i) {
        checkRosterThenEnd(*ls[i], id, end, condition);
        if (QTest::currentTestFailed()) {
            qWarning("failed in session %d (%s)", int(i), i % 2 == 0 ? "tls" : "plain");
            return;
        }
    }
}

} // namespace

class tst_StreamClose : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void scriptedBurst_data();
    void scriptedBurst();
    void kickedBehindBacklog_data();
    void kickedBehindBacklog();

    void shutdownBehindBacklog(); // last: stops Prosody

private:
    testbed::Peer prosody;
    testbed::Peer tlsRelay; // to 5223, TLS from the first byte
    testbed::Peer plainRelay; // to 5222, no TLS at all
    testbed::Peer fake;
    testbed::Peer tlsFake;
    testbed::Peer fakeRelay; // to fake
    testbed::Peer tlsFakeRelay; // to tlsFake
    QCA::Initializer *qca = nullptr;
};

void tst_StreamClose::initTestCase()
{
    qca = new QCA::Initializer;
    if (!testbed::inNetns())
        return;
    prosody.info = testbed::run({ "prosody", "--trust", "--user", "rita:rita-secret", "--roster",
        QStringLiteral("rita:%1").arg(RosterSize) });
    QVERIFY2(prosody.ok(), "prosody did not start");
    tlsRelay.info = testbed::run({ "relay", "--to", "127.0.0.1:5223" });
    QVERIFY2(tlsRelay.ok(), "relay did not start");
    plainRelay.info = testbed::run({ "relay", "--to", "127.0.0.1:5222" });
    QVERIFY2(plainRelay.ok(), "relay did not start");
    fake.info = testbed::run({ "fakeserver" });
    QVERIFY2(fake.ok(), "fake server did not start");
    tlsFake.info = testbed::run({ "tlsfake", "--listen", "127.0.0.7:5223:scripts" });
    QVERIFY2(tlsFake.ok(), "tls fake server did not start");
    fakeRelay.info
        = testbed::run({ "relay", "--to", QStringLiteral("127.0.0.1:%1").arg(fake.port()) });
    QVERIFY2(fakeRelay.ok(), "relay did not start");
    tlsFakeRelay.info = testbed::run({ "relay", "--to", "127.0.0.7:5223" });
    QVERIFY2(tlsFakeRelay.ok(), "relay did not start");
    preferSasl("simplesasl");
}

void tst_StreamClose::cleanupTestCase()
{
    for (testbed::Peer *p :
        { &tlsFakeRelay, &fakeRelay, &tlsFake, &fake, &plainRelay, &tlsRelay, &prosody }) {
        testbed::stop(p->info);
        p->info = QJsonObject();
    }
    delete qca;
}

void tst_StreamClose::scriptedBurst_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("runs");
    QTest::newRow("roster, shutdown, close_notify, end") << "roster-shutdown"
                                                         << "error2" << 2;
    // No end of the stream and no close_notify: only the engine's silence
    // says that the roster is out (SettleMs each time).
    QTest::newRow("roster, end") << "roster-cut"
                                 << "closed" << 1;
}

// The scripted server's tail and end reach several sessions, over TLS and
// without, at the same time, each in one burst through a relay: the bursts
// and ends interleave in one event loop.
void tst_StreamClose::scriptedBurst()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(QString, script);
    QFETCH(QString, end);
    QFETCH(int, runs);
    QCA::CertificateCollection trusted;
    QFile ca(tlsFake.str("ca"));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    trusted.addCertificate(QCA::Certificate::fromPEM(QString::fromLatin1(ca.readAll())));
    for (int run = 0; run < runs; ++run) {
        QVERIFY(relay(tlsFakeRelay, "pass") && relay(fakeRelay, "pass"));
        Logins ls;
        logIn(ls, Parallel, tlsFakeRelay, fakeRelay, "alice", fake.str("password"),
            script + ".fake.test", script, trusted);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(relay(tlsFakeRelay, "hold") && relay(fakeRelay, "hold"));
        const QString id = QStringLiteral("s%1").arg(run);
        for (auto &l : ls)
            askRoster(*l, id);
        QVERIFY(waitAll(ls, ended));
        QTest::qWait(20); // anything late would show here
        checkAll(
            ls, id, end, end == QLatin1String("error2") ? int(ClientStream::SystemShutdown) : -1);
        if (QTest::currentTestFailed())
            return;
    }
}

void tst_StreamClose::kickedBehindBacklog_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("direct tls") << true;
    QTest::newRow("plain") << false;
}

// A second login with the same resource makes Prosody end the first session
// with a conflict right behind the roster it is still sending.
void tst_StreamClose::kickedBehindBacklog()
{
    TESTBED_REQUIRE_NETNS();
    QFETCH(bool, tls);
    const testbed::Peer &via = tls ? tlsRelay : plainRelay;
    for (int run = 0; run < Repeats; ++run) {
        QVERIFY(relay(via, "pass"));
        StreamLogin l(quint16(via.port()), tls, tls, "rita", "rita-secret");
        l.start(QStringLiteral("twin"));
        QVERIFY(waitUntil([&] { return l.finished(); }, 15000));
        QVERIFY(l.authed);
        QVERIFY(relay(via, "hold"));
        askRoster(l, QStringLiteral("r%1").arg(run));

        StreamLogin twin(5222, true, false, "rita", "rita-secret");
        twin.start(QStringLiteral("twin"));
        QVERIFY(waitUntil([&] { return twin.finished() && ended(l); }, 15000));
        QTest::qWait(20); // anything late would show here
        QVERIFY(twin.authed);
        checkRosterThenEnd(l, QStringLiteral("r%1").arg(run), "error2", ClientStream::Conflict);
        if (QTest::currentTestFailed()) {
            qWarning("failed in run %d", run);
            return;
        }
        twin.cs->close();
        QVERIFY(waitUntil([&] { return twin.delayedClosed || twin.closed; }, 5000));
    }
}

// The case as found: Prosody stopped while a roster is on its way sends the
// rest of it, <system-shutdown/>, close_notify and its end within a
// millisecond.
void tst_StreamClose::shutdownBehindBacklog()
{
    TESTBED_REQUIRE_NETNS();
    QVERIFY(relay(tlsRelay, "pass") && relay(plainRelay, "pass"));
    Logins ls;
    logIn(ls, 1, tlsRelay, plainRelay, "rita", "rita-secret", "localhost", "localhost");
    QVERIFY(!QTest::currentTestFailed());
    QVERIFY(relay(tlsRelay, "hold") && relay(plainRelay, "hold"));
    for (auto &l : ls)
        askRoster(*l, QStringLiteral("last"));
    QVERIFY(relaysHolding({ &tlsRelay, &plainRelay }));
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    QVERIFY(waitAll(ls, ended));
    QTest::qWait(20);
    checkAll(ls, QStringLiteral("last"), "error2", ClientStream::SystemShutdown);
}

QTEST_GUILESS_MAIN(tst_StreamClose)
#include "tst_streamclose.moc"
