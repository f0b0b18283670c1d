#include <QProcess>
#include <QtTest>

// Runs the real entry point over the fake interface (tovi-backend-fake) and
// reads back which thread ran each function of the interface library.
namespace {

// The monotonic clock in ms, the same in every process of the machine.
qint64 monotonicMs()
{
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

struct Run
{
    int exitCode = -1;
    QStringList life; // "fn thread", in call order
    QStringList checks; // "method answer"
    QStringList sent; // "method result"
    QString args; // argv handed to mac_platform_start
    QStringList other; // the fake's other lines, without "fakeui: "
    qint64 traces = 0; // lines "app: error invoking method: [...]"
    qint64 endedAt = 0; // monotonic clock, ms, when the process had ended
};

Run runBackEnd(const QStringList &args, const QMap<QString, QString> &env,
    const QString &argv0 = QString(), int timeoutMs = 20000)
{
    Run r;
    const QString exe = qEnvironmentVariable("TOVI_BIN_DIR") + "/tovi-backend-fake";
    // Standard output goes to a file: a flood of calls writes many traces.
    QTemporaryFile out;
    if (!out.open())
        return r;
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(out.fileName());
    if (argv0.isEmpty()) {
        p.start(exe, args);
    } else {
        // bash's exec -a sets argv[0] itself.
        p.start("/bin/bash", QStringList { "-c", "exec -a \"$0\" \"$@\"", argv0, exe } + args);
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.endedAt = monotonicMs();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    QFile file(out.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return r;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.startsWith("app: error invoking method: [")) {
            ++r.traces;
            continue;
        }
        const QString l = QString::fromUtf8(line).trimmed();
        if (l.startsWith("fakeui: life "))
            r.life << l.mid(13);
        else if (l.startsWith("fakeui: check "))
            r.checks << l.mid(14);
        else if (l.startsWith("fakeui: sent "))
            r.sent << l.mid(13);
        else if (l.startsWith("fakeui: args "))
            r.args = l.mid(13);
        else if (l.startsWith("fakeui: "))
            r.other << l.mid(8);
    }
    return r;
}

} // namespace

class tst_Platform : public QObject
{
    Q_OBJECT
private slots:
    void threadChoice_data();
    void threadChoice();
    void argv0IsNotAnOption();
    void interfaceNeverReady();
    void startupRefusal();
    void loopEndsOnItsOwn();
    void callQuitRefused();
    void quitUnderFlood();
};

void tst_Platform::threadChoice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("needsMain");
    QTest::addColumn<bool>("interfaceOnMain");
    QTest::addColumn<bool>("asked"); // mac_platform_needs_main_thread called

    QTest::newRow("no option, library wants main") << QStringList() << 1 << true << true;
    QTest::newRow("no option, library does not") << QStringList() << 0 << false << true;
    QTest::newRow("--appmain-alt") << QStringList { "--appmain-alt" } << 0 << true << false;
    QTest::newRow("--appmain-main overrides the library")
        << QStringList { "--appmain-main" } << 1 << false << true;
    QTest::newRow("--appmain-main before --appmain-alt")
        << QStringList { "x", "--appmain-main", "--appmain-alt" } << 1 << false << true;
    QTest::newRow("--appmain-alt before --appmain-main")
        << QStringList { "--appmain-alt", "--appmain-main" } << 0 << true << false;
    QTest::newRow("comparison is exact")
        << QStringList { "--APPMAIN-ALT", "--appmain-alt=1" } << 0 << false << true;
}

void tst_Platform::threadChoice()
{
    QFETCH(QStringList, args);
    QFETCH(int, needsMain);
    QFETCH(bool, interfaceOnMain);
    QFETCH(bool, asked);

    const Run r = runBackEnd(args,
        { { "FAKEUI_NEEDS_MAIN", QString::number(needsMain) }, { "FAKEUI_SEND", "systemQuit" } });
    QCOMPARE(r.exitCode, 0);
    const QString ui = interfaceOnMain ? "main" : "other";
    const QString be = interfaceOnMain ? "other" : "main";
    QStringList expected;
    if (asked)
        expected << "mac_platform_needs_main_thread main";
    expected << "mac_platform_init " + ui << "mac_platform_start " + ui
             << "tarnwell_platform_init " + be << "mac_platform_stop " + be
             << "mac_platform_deinit " + ui;
    QCOMPARE(r.life, expected);
    // One question per slot (tst_app checks the list): all accepted.
    QVERIFY(r.checks.contains("systemQuit_ret 1"));
    QCOMPARE(r.checks.filter(QRegularExpression(" 0$")), QStringList());
    QCOMPARE(r.sent, QStringList { "systemQuit 1" });
    // The options reach the library unchanged, after the program's name.
    QCOMPARE(r.args.section(' ', 1), args.join(' '));
}

void tst_Platform::argv0IsNotAnOption()
{
    const Run r = runBackEnd({}, { { "FAKEUI_SEND", "systemQuit" } }, "--appmain-alt");
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.life.contains("mac_platform_start other"));
    QCOMPARE(r.args, QString("--appmain-alt"));
}

void tst_Platform::interfaceNeverReady()
{
    const Run r = runBackEnd({}, { { "FAKEUI_NO_READY", "1" } });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.life,
        (QStringList { "mac_platform_needs_main_thread main", "mac_platform_init other",
            "mac_platform_start other", "mac_platform_deinit other" }));
    QVERIFY(r.checks.isEmpty());
}

void tst_Platform::startupRefusal()
{
    const Run r = runBackEnd({ "--appmain-alt" }, { { "FAKEUI_REFUSE", "systemQuit_ret" } });
    QCOMPARE(r.exitCode, 0);
    // The first refusal is the last question.
    QVERIFY(!r.checks.isEmpty());
    QCOMPARE(r.checks.last(), QString("systemQuit_ret 0"));
    QCOMPARE(r.checks.filter(QRegularExpression(" 0$")).size(), 1);
    QCOMPARE(r.life,
        (QStringList { "mac_platform_init main", "mac_platform_start main",
            "tarnwell_platform_init other", "mac_platform_stop other",
            "mac_platform_deinit main" }));
}

// The library's loop returns by itself: the back end runs on until systemQuit
// and then has no loop to stop.
void tst_Platform::loopEndsOnItsOwn()
{
    const Run r
        = runBackEnd({}, { { "FAKEUI_END_AFTER_READY", "1" }, { "FAKEUI_SEND", "systemQuit" } });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.sent, QStringList { "systemQuit 1" });
    QVERIFY(!r.life.contains("mac_platform_stop main"));
    QCOMPARE(r.life.last(), QString("mac_platform_deinit other"));
}

// The quit signal is not callable over the bridge; systemQuit after it still ends the run.
void tst_Platform::callQuitRefused()
{
    const Run r = runBackEnd({}, { { "FAKEUI_SEND", "call_quit,systemQuit" } });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.sent, (QStringList { "call_quit 0", "systemQuit 1" }));
}

// Eight library threads call without pause and keep calling after the quit:
// the queue stays bounded and the quit ends the process promptly. Unbounded,
// the quit waited behind millions of queued calls for about a minute.
void tst_Platform::quitUnderFlood()
{
    const Run r = runBackEnd({},
        { { "FAKEUI_FLOOD", "8" }, { "FAKEUI_FLOOD_MS", "1000" }, { "FAKEUI_SEND", "systemQuit" },
            { "QT_LOGGING_RULES", "default.warning=false" } }, // Qt's word on each failed call
        QString(), 60000);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.sent, QStringList { "systemQuit 1" });
    qint64 quitAt = -1;
    for (const QString &l : r.other) {
        if (l.startsWith("quit at "))
            quitAt = l.mid(8).toLongLong();
    }
    QVERIFY(quitAt > 0);
    const QString flood = r.other.filter("flood ").value(0);
    QVERIFY2(r.endedAt - quitAt < 10000,
        qPrintable(QString("ended %1 ms after the quit; %2").arg(r.endedAt - quitAt).arg(flood)));
    QVERIFY(r.traces > 0); // the flood's calls ran while it lasted
    QCOMPARE(r.life.last(), QString("mac_platform_deinit other"));
    qInfo("%s, %lld traces, ended %lld ms after the quit", qPrintable(flood), r.traces,
        r.endedAt - quitAt);
}

QTEST_GUILESS_MAIN(tst_Platform)
#include "tst_platform.moc"
