// Plays the back end's side of the platform interface against the stand-in
// library in-process: one whole life of the library, as the process has it.
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vantrel.h"

namespace {

// What the callbacks record for the test to read. They run on the library's threads while the test
// waits on its own, so they write under the mutex and signal the condition variable after each
// change.
struct Host
{
    std::mutex mutex;
    std::condition_variable cv;
    // Null until onReady() has run, which is also how the test knows that the library is ready.
    void *context = nullptr;
    std::thread::id readyThread;
    struct Call
    {
        QString method;
        QByteArray bytes;
        // The thread the call arrived on, compared later with the user interface thread and
        // between the two senders.
        std::thread::id thread;
    };
    QList<Call> calls;

    // The condition is evaluated with the mutex held, so it may read the record freely but must
    // not lock the mutex itself. After ten seconds without success the result is false, so a stuck
    // library fails the test instead of hanging it.
    bool waitFor(const std::function<bool()> &done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), done);
    }
} host;

// The context is kept because the later calls into the library have to hand it back.
void onReady(void *context)
{
    std::lock_guard<std::mutex> lock(host.mutex);
    host.context = context;
    host.readyThread = std::this_thread::get_id();
    host.cv.notify_all();
}

// The call is recorded before the answer is chosen, so the refused "nope" still takes a place in
// the list. Zero refuses and nonzero accepts.
int onInvoke(const void *, const char *method, const KpxBlob *args)
{
    std::lock_guard<std::mutex> lock(host.mutex);
    // The byte array copies the argument data, so the record does not depend on the blob after the
    // callback returns.
    host.calls.append({ QString::fromLatin1(method), QByteArray(args->data, args->size),
        std::this_thread::get_id() });
    host.cv.notify_all();
    return qstrcmp(method, "nope") != 0;
}

// Fills the second place in the callback table and accepts whatever it is given, leaving no
// record.
int onCheck(const void *, const char *, const KpxBlob *)
{
    return 1;
}

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// The blob only points into the byte array. That is enough for the length of this call, as the
// caller's array outlives it.
int callCheck(void *context, const char *method, const QByteArray &bytes)
{
    KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
    return tarnwell_platform_checkMethod(context, method, &blob);
}

} // namespace

// The order of the two tests matters. QtTest runs slots as declared, and wholeLife() expects the
// three calls made by needsMainThreadFromEnvironment() at the head of the event log. Run alone,
// wholeLife() would not find them.
class tst_Standin : public QObject
{
    Q_OBJECT
private slots:
    void needsMainThreadFromEnvironment();
    void wholeLife();
};

// Unset and "0" both answer 0, and "1" answers 1. The variable is read at each call, since the
// answer follows it within one process.
void tst_Standin::needsMainThreadFromEnvironment()
{
    qunsetenv("TOVI_UI_NEEDS_MAIN_THREAD");
    QCOMPARE(mac_platform_needs_main_thread(), 0);
    qputenv("TOVI_UI_NEEDS_MAIN_THREAD", "0");
    QCOMPARE(mac_platform_needs_main_thread(), 0);
    qputenv("TOVI_UI_NEEDS_MAIN_THREAD", "1");
    QCOMPARE(mac_platform_needs_main_thread(), 1);
    qunsetenv("TOVI_UI_NEEDS_MAIN_THREAD");
}

// Writes a request script, starts the library on a second thread, exchanges calls with it from
// this one, and stops it. Only then are both sides examined: what the callbacks recorded and what
// the library wrote to its event file.
void tst_Standin::wholeLife()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString in = dir.filePath("requests"), out = dir.filePath("events");
    QFile requests(in);
    QVERIFY(requests.open(QIODevice::WriteOnly));
    QByteArray script = R"({"call":"rosterGroupAdd","args":[["name","Work"],["pos",-1]]}
this is not JSON
{"call":"nope","args":[["password","hunter2"]]}
# a comment
{"call":"raw","raw":"0000000e73657175656e6365000000000000"}
)";
    // Two sender threads, interleaved: each must keep its own order.
    for (int i = 0; i < 50; ++i)
        script += QString(R"({"call":"seq","thread":"%1","args":[["i",%2]]})"
                          "\n")
                      .arg(i % 2 ? "a" : "b")
                      .arg(i)
                      .toUtf8();
    requests.write(script);
    requests.close();

    // These arrays own the text that argv points into, so they are named variables that last until
    // the thread has been joined.
    QByteArray inArg = ("--ui-in=" + in).toUtf8(), outArg = ("--ui-out=" + out).toUtf8();
    QByteArray refuse = "--ui-refuse=foo_ret", log = "--ui-log-checks", other = "--appmain-alt";
    char prog[] = "tovi-backend";
    // Six arguments and a closing null pointer, as a process gets them. The count passed to
    // mac_platform_start() leaves out the null.
    char *argv[]
        = { prog, other.data(), inArg.data(), outArg.data(), refuse.data(), log.data(), nullptr };

    // The three calls belong on one thread. Starting keeps this thread busy until the stop further
    // down, which is why deinit comes after stop in the expected life.
    std::thread ui([&] {
        mac_platform_init();
        mac_platform_start(6, argv, onReady);
        mac_platform_deinit();
    });
    // Taken now, because a joined thread no longer has an id to compare with.
    const std::thread::id uiId = ui.get_id();
    QVERIFY(host.waitFor([] { return host.context != nullptr; }));
    QVERIFY(host.readyThread == uiId);

    // The table is a local value: the library must have copied it.
    KpxCallbacks table { onInvoke, onCheck };
    tarnwell_platform_init(host.context, &table);
    // If the library had kept the pointer, its next callback would go through null.
    table = KpxCallbacks { nullptr, nullptr };

    const QByteArray empty = hex("0000000e73657175656e6365000000000000");
    QCOMPARE(callCheck(host.context, "systemQuit_ret", empty), 1);
    // The same bytes as the call before, so the answer differs only by the name given in
    // --ui-refuse.
    QCOMPARE(callCheck(host.context, "foo_ret", empty), 0);
    // An int written in 4 bytes although its value fits in 2. The reply is still accepted, and the
    // oddity turns up later as an error event.
    const QByteArray wide
        = hex("0000001e73657175656e63650000000000010000000c696e74007265740000000002");
    KpxBlob blob { int32_t(wide.size()), wide.constData() };
    QCOMPARE(tarnwell_platform_invokeMethod(host.context, "rosterGroupAdd_ret", &blob), 1);

    // The script does not ask for systemQuit: the library sends it by itself after the scripted
    // requests. Seeing it last means that the calls checked below have all been recorded.
    QVERIFY(host.waitFor(
        [] { return !host.calls.isEmpty() && host.calls.last().method == "systemQuit"; }));
    // Stopping from this thread lets mac_platform_start() return on the other one, so the join can
    // finish.
    mac_platform_stop();
    ui.join();

    // What the back end was handed.
    QList<Host::Call> calls = host.calls;
    QCOMPARE(calls.first().method, QString("rosterGroupAdd"));
    // The ffff at the end is the value -1, written in two bytes.
    QCOMPARE(calls.first().bytes.toHex(),
        QByteArray("0000003073657175656e6365000000000002"
                   "00000010737472696e67006e616d6500576f726b0000000a696e7400706f7300ffff"));
    QVERIFY(calls.first().thread == uiId);
    // Index 1 is the refused "nope", so the raw call comes third.
    QCOMPARE(calls[2].bytes, empty); // raw bytes as they are
    QCOMPARE(calls.last().bytes, empty);
    QMap<QString, QList<int>> perSender;
    QMap<QString, std::thread::id> senderThread;
    for (const auto &c : calls) {
        if (c.method != "seq")
            continue;
        // The last two bytes hold the number sent: for i = 49 they are 0031. Its parity gives the
        // sender back, odd for "a" and even for "b", 25 calls each.
        int i = int(c.bytes.right(2).toHex().toInt(nullptr, 16));
        QString sender = i % 2 ? "a" : "b";
        perSender[sender].append(i);
        QVERIFY(c.thread != uiId);
        // From the second call on, a sender must still be on the thread it used first.
        if (senderThread.contains(sender))
            QVERIFY(senderThread[sender] == c.thread);
        senderThread[sender] = c.thread;
    }
    QCOMPARE(perSender["a"].size(), 25);
    QCOMPARE(perSender["b"].size(), 25);
    // Only the order within each sender is required. How the two interleave is left open.
    QVERIFY(std::is_sorted(perSender["a"].begin(), perSender["a"].end()));
    QVERIFY(std::is_sorted(perSender["b"].begin(), perSender["b"].end()));
    QVERIFY(senderThread["a"] != senderThread["b"]);

    // What the stand-in wrote.
    QFile events(out);
    QVERIFY(events.open(QIODevice::ReadOnly));
    const QByteArray text = events.readAll();
    QVERIFY(!text.contains("hunter2"));
    QStringList life, sent, errors;
    QList<QJsonObject> all;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError pe;
        QJsonObject e = QJsonDocument::fromJson(line, &pe).object();
        QVERIFY2(pe.error == QJsonParseError::NoError, line.constData());
        all.append(e);
        const QString kind = e["kind"].toString();
        // The test's own thread appears as "main" and the one started above as "other".
        if (kind == "life")
            life << e["fn"].toString() + "@" + e["thread"].toString();
        else if (kind == "sent" && e["method"] != "seq")
            sent << e["method"].toString() + (e["accepted"].toBool() ? "+" : "-")
                    + QString::number(e["line"].toInt());
        else if (kind == "error")
            errors << QString::number(e["line"].toInt()) + ":" + e["what"].toString();
    }
    QCOMPARE(life,
        QStringList({ "mac_platform_needs_main_thread@main", "mac_platform_needs_main_thread@main",
            "mac_platform_needs_main_thread@main", "mac_platform_init@other",
            "mac_platform_start@other", "ready@other", "tarnwell_platform_init@main",
            "mac_platform_stop@main", "mac_platform_deinit@other" }));
    QCOMPARE(sent, QStringList({ "rosterGroupAdd+1", "nope-3", "raw+5", "systemQuit+0" }));
    errors.sort(); // the invoke ran on this thread, beside the loop
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors[0], QString("0:ret: int of 4 bytes fits in 2"));
    QVERIFY(errors[1].startsWith("2:not valid JSON"));

    // Gives the first event that matches, or an empty object when there is none.
    auto find = [&](const char *kind, const char *method) {
        for (const QJsonObject &e : all)
            if (e["kind"] == kind && e["method"] == method)
                return e;
        return QJsonObject();
    };
    // The default is the opposite of the expected answer, here and on the next line, so an event
    // that is not there fails the comparison instead of passing it.
    QCOMPARE(find("check", "foo_ret")["answer"].toBool(true), false);
    QCOMPARE(find("check", "systemQuit_ret")["answer"].toBool(false), true);
    QCOMPARE(find("check", "systemQuit_ret")["args"].toArray().size(), 0);
    const QJsonObject reply = find("reply", "rosterGroupAdd_ret");
    QCOMPARE(reply["thread"].toString(), QString("main"));
    // The wide int is reported as a raw record with its bytes, not as a plain number. The keys
    // stand in alphabetical order because QJsonObject sorts them.
    QCOMPARE(QJsonDocument(reply["args"].toArray()).toJson(QJsonDocument::Compact),
        QByteArray(
            R"([["ret",{"record":{"hex":"0000000c696e74007265740000000002","name":"ret","type":"int"}}]])"));
}

QTEST_GUILESS_MAIN(tst_Standin)
#include "tst_standin.moc"
