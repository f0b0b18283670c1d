/*
 * Tests the bridge between the interface library and the back end, with the library replaced by a
 * fake that records each call. A request enters through invokeCallback on any thread, is checked
 * against the slots of theApi and queued, and doCalls later runs it on the back-end thread and
 * sends the reply to the fake. Most tests put a TestApi in theApi and read its log; the others use
 * the object App made. The fixture builds a new App for each test, and a test that deletes it
 * early must leave a new one for cleanup.
 */
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>
#include <atomic>
#include <unistd.h>

#include "altthread.h"
#include "app.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "platform.h"
#include "stdoutcapture.h"

// Only pointers to it are passed here, so no definition is needed.
class Account;

// An API object with slots of every shape the bridge must tell apart, laid
// out as the real one: a signal, handler slots, the request slots from
// systemQuit on, the notification slots. App dispatches to whatever theApi
// points at, so tests swap this one in.
class TestApi : public KpxApi
{
    Q_OBJECT
public:
    // Each slot adds one entry when it runs, so the log shows which calls ran, with what arguments
    // and in what order.
    QStringList log;

signals:
    void testSignal(int n);

public slots:
    void handler_event(const Account *account, int n)
    {
        Q_UNUSED(account);
        log << QString("handler %1").arg(n);
    }
    // A handler that takes no account: its place makes it a handler.
    void handler_plain(int n) { log << QString("handler_plain %1").arg(n); }
    // The position of this slot is part of the test: requests begin here, and a slot declared
    // above it is refused.
    void systemQuit() { log << "systemQuit"; }
    int count(int n)
    {
        log << QString("count %1").arg(n);
        // Differs from the argument, so a reply of 5 to a call with 4 proves that the result was
        // sent and not an echo.
        return n + 1;
    }
    bool flag(bool on)
    {
        log << QString("flag %1").arg(on);
        return !on;
    }
    QString text(const QString &s)
    {
        log << "text " + s;
        return s;
    }
    // A null string is answered differently from an empty one: the reply goes out without a "ret"
    // argument.
    QString nullText()
    {
        log << "nullText";
        return QString();
    }
    QByteArray bytes(const QByteArray &b)
    {
        log << "bytes";
        return b + b;
    }
    QVariantList list(const QVariantList &l)
    {
        log << "list";
        return l + l;
    }
    QVariantMap map(const QVariantMap &m)
    {
        log << "map";
        QVariantMap r = m;
        // The added key shows that the reply carries the slot's own result: a map with k comes
        // back with k and x.
        r.insert("x", 1);
        return r;
    }
    void noResult(int n) { log << QString("noResult %1").arg(n); }
    // The order of the two overloads matters. The bridge looks at the first form only, so a call
    // with a single int is refused although the second form would fit it.
    void remove(int id, bool server) { log << QString("remove %1 %2").arg(id).arg(server); }
    void remove(int id) { log << QString("remove %1").arg(id); }
    void wide(qlonglong v) { log << QString("wide %1").arg(v); }
    // Adding the arguments up shows that all nine arrived: 1 to 9 give 45.
    void many(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9)
    {
        log << QString("many %1").arg(a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9);
    }
    // The bridge cannot send a double back. The slot still runs and is answered, but without a
    // value.
    double unsupported()
    {
        log << "unsupported";
        return 1.5;
    }
    // Logs sender and sequence number, so the tests can check the order within each thread.
    void record(int thread, int seq) { log << QString("%1 %2").arg(thread).arg(seq); }
    // The first slot with the notify_ prefix ends the range of requests, which is why late() below
    // it is refused.
    void notify_thing(int thing_id, const QString &text)
    {
        log << QString("notify %1 %2").arg(thing_id).arg(text);
    }
    // Beyond the first notification slot nothing is a request.
    void late(int n) { log << QString("late %1").arg(n); }
};

namespace {

// Encodes the arguments and sends them as the library would. The result is 1 when the call was
// queued, which does not mean that it has run, and 0 when it was refused. The blob borrows the
// bytes, which live until the call returns.
int invokeWith(const char *method, const KpxArgumentList &args)
{
    const QByteArray bytes = args.toByteArray();
    const KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
    return invokeCallback(nullptr, method, &blob);
}

// Names the values a0, a1 and so on. Slots are matched by the type and position of the arguments,
// so these names need not agree with the slot's parameters.
KpxArgumentList argList(std::initializer_list<QVariant> values)
{
    KpxArgumentList args;
    int i = 0;
    for (const QVariant &v : values)
        args << KpxArgument(QString("a%1").arg(i++), v);
    return args;
}

// Writes each argument as name:type=value, for example "ret:int=5". A map shows its keys, joined
// by a bar. A list has no string form, so only its type can be compared.
QString describe(const KpxArgumentList &args)
{
    QStringList parts;
    for (const KpxArgument &a : args)
        parts << QString("%1:%2=%3")
                     .arg(a.name, QString::fromLatin1(a.value.typeName()),
                         a.value.userType() == QMetaType::QVariantMap
                             ? QStringList(a.value.toMap().keys()).join('|')
                             : a.value.toString());
    return parts.join(", ");
}

// The interface thread of main() with the back end on this (the test's main)
// thread, without runBackEnd: the test owns the core application.
class InterfaceThread
{
public:
    InterfaceThread()
        : thread(&platform, 1, argv, &shared, &condition)
    {
        // The mutex is held before the thread starts and released only inside wait(), so the
        // thread's signal cannot come before this side is waiting for it. When wait() returns,
        // this thread holds the mutex again.
        shared.lock();
        thread.setRunsBackEnd(false);
        thread.start();
        condition.wait(&shared);
    }
    ~InterfaceThread()
    {
        platform.quit();
        thread.stop();
    }

private:
    // The order of these members matters. The platform takes the mutex and the condition, and the
    // thread takes the platform, so each is built after what it uses and destroyed before it. The
    // name is a writable array because argv is not const.
    char arg0[8] = "tovi";
    char *argv[2] = { arg0, nullptr };
    QMutex shared;
    QWaitCondition condition;
    Platform platform { &shared, &condition };
    AltThread thread;
};

} // namespace

class tst_App : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void dispatch_data();
    void dispatch();
    void returnTypes_data();
    void returnTypes();
    void startupQuestions();
    void startupQuestionsStopAtRefusal();
    void startWithInterface_data();
    void startWithInterface();
    void startWithoutInterface();
    void bridgeCannotReachSignalOfRealApi();
    void concurrentSenders();
    void queueBoundAndBatches();
    void queueByteBound();
    void burstFromOneThreadAccepted();
    void quitUnderFloodEndsLoop();
    void quitWithCallsQueuedAndLateCallbacks();

private:
    App *app = nullptr;
    // Belongs to App and is not deleted here. It has to be read again whenever a test makes a new
    // App.
    KpxApi *realApi = nullptr;
    TestApi *api = nullptr;
};

void tst_App::init()
{
    FakeUi::reset();
    // App must exist before theApi is saved and replaced, because the pointer saved is the one its
    // construction leaves behind.
    app = new App;
    realApi = theApi;
    api = new TestApi;
    theApi = api;
}

void tst_App::cleanup()
{
    // App is destroyed with its own object back in theApi. Deleting a null app or api does
    // nothing, so a test may clear them earlier.
    theApi = realApi;
    delete app;
    delete api;
    app = nullptr;
    api = nullptr;
}

void tst_App::dispatch_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<KpxArgumentList>("args");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("reply"); // "" for no reply
    QTest::addColumn<QString>("replyArgs");
    QTest::addColumn<bool>("trace");

    const QStringList none;
    QTest::newRow("int result") << QByteArray("count") << argList({ 4 }) << true
                                << QStringList { "count 4" } << "count_ret"
                                << "ret:int=5" << false;
    QTest::newRow("bool result") << QByteArray("flag") << argList({ true }) << true
                                 << QStringList { "flag 1" } << "flag_ret"
                                 << "ret:bool=false" << false;
    QTest::newRow("string result") << QByteArray("text") << argList({ QString("hi") }) << true
                                   << QStringList { "text hi" } << "text_ret"
                                   << "ret:QString=hi" << false;
    QTest::newRow("empty string is answered") << QByteArray("text") << argList({ QString("") })
                                              << true << QStringList { "text " } << "text_ret"
                                              << "ret:QString=" << false;
    QTest::newRow("null string answered without ret")
        << QByteArray("nullText") << argList({}) << true << QStringList { "nullText" }
        << "nullText_ret"
        << "" << false;
    QTest::newRow("bytearray result") << QByteArray("bytes") << argList({ QByteArray("ab") })
                                      << true << QStringList { "bytes" } << "bytes_ret"
                                      << "ret:QByteArray=abab" << false;
    // The expected text ends after the equals sign because a list does not convert to a string;
    // this row checks the type alone.
    QTest::newRow("list result") << QByteArray("list") << argList({ QVariantList { 1 } }) << true
                                 << QStringList { "list" } << "list_ret"
                                 << "ret:QVariantList=" << false;
    QTest::newRow("map result") << QByteArray("map") << argList({ QVariantMap { { "k", 2 } } })
                                << true << QStringList { "map" } << "map_ret"
                                << "ret:QVariantMap=k|x" << false;
    QTest::newRow("other result type answered without ret")
        << QByteArray("unsupported") << argList({}) << true << QStringList { "unsupported" }
        << "unsupported_ret"
        << "" << false;
    QTest::newRow("void slot not answered")
        << QByteArray("noResult") << argList({ 3 }) << true << QStringList { "noResult 3" } << ""
        << "" << false;
    QTest::newRow("overload: first form with int and bool")
        << QByteArray("remove") << argList({ 7, true }) << true << QStringList { "remove 7 1" }
        << ""
        << "" << false;
    QTest::newRow("overload: one int refused (first form decides)")
        << QByteArray("remove") << argList({ 7 }) << false << none << ""
        << "" << false;
    QTest::newRow("type mismatch")
        << QByteArray("count") << argList({ QString("4") }) << false << none << ""
        << "" << false;
    // 1 << 40 is 1099511627776, too large for 32 bits, so the value arrives as an 8-byte integer
    // and no longer matches an int parameter.
    QTest::newRow("8-byte int refused for int")
        << QByteArray("count") << argList({ qlonglong(1) << 40 }) << false << none << ""
        << "" << false;
    QTest::newRow("8-byte int for qlonglong")
        << QByteArray("wide") << argList({ qlonglong(1) << 40 }) << true
        << QStringList { "wide 1099511627776" } << ""
        << "" << false;
    QTest::newRow("small int refused for qlonglong (it arrives as int)")
        << QByteArray("wide") << argList({ qlonglong(5) }) << false << none << ""
        << "" << false;
    QTest::newRow("too few arguments") << QByteArray("count") << argList({}) << false << none << ""
                                       << "" << false;
    QTest::newRow("invalid argument value")
        << QByteArray("count") << argList({ QVariant() }) << false << none << ""
        << "" << false;
    // The check looks only at the parameters the slot has, so an extra argument passes it. The
    // failure comes later, when the call is run, and leaves a trace line but no log entry.
    QTest::newRow("extra argument: invocation fails")
        << QByteArray("count") << argList({ 1, 2 }) << true << none << ""
        << "" << true;
    // Qt stops reading at an argument without a type name; the call must not run.
    QTest::newRow("extra argument without value: invocation fails")
        << QByteArray("count") << argList({ 1, QVariant() }) << true << none << ""
        << "" << true;
    QTest::newRow("value after an extra argument without value: invocation fails")
        << QByteArray("count") << argList({ 1, QVariant(), 2 }) << true << none << ""
        << "" << true;
    QTest::newRow("argument without value to a slot without parameters")
        << QByteArray("systemQuit") << argList({ QVariant() }) << true << none << ""
        << "" << true;
    QTest::newRow("nine arguments") << QByteArray("many") << argList({ 1, 2, 3, 4, 5, 6, 7, 8, 9 })
                                    << true << QStringList { "many 45" } << ""
                                    << "" << false;
    // Qt invokes a method with at most ten arguments. Eleven must end in a trace line, without
    // reading or writing past that limit.
    QTest::newRow("eleven arguments: trace, no crash")
        << QByteArray("many") << argList({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }) << true << none
        << ""
        << "" << true;
    QTest::newRow("unknown method") << QByteArray("nothing") << argList({}) << false << none << ""
                                    << "" << false;
    QTest::newRow("name matched exactly")
        << QByteArray("Count") << argList({ 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("signature is not a name")
        << QByteArray("count(int)") << argList({ 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("signal refused")
        << QByteArray("testSignal") << argList({ 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("handler slot refused")
        << QByteArray("handler_event") << argList({ 0, 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("handler slot without account refused (by its place)")
        << QByteArray("handler_plain") << argList({ 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("systemQuit is the first request")
        << QByteArray("systemQuit") << argList({}) << true << QStringList { "systemQuit" } << ""
        << "" << false;
    QTest::newRow("slot after the first notification refused")
        << QByteArray("late") << argList({ 1 }) << false << none << ""
        << "" << false;
    QTest::newRow("notification slot refused")
        << QByteArray("notify_thing") << argList({ 1, QString("x") }) << false << none << ""
        << "" << false;
    // deleteLater is a slot of QObject. Only slots the API class declares itself may be called, or
    // the interface could delete the API object.
    QTest::newRow("inherited method is not own")
        << QByteArray("deleteLater") << argList({}) << false << none << ""
        << "" << false;
}

void tst_App::dispatch()
{
    QFETCH(QByteArray, method);
    QFETCH(KpxArgumentList, args);
    QFETCH(bool, accepted);
    QFETCH(QStringList, log);
    QFETCH(QString, reply);
    QFETCH(QString, replyArgs);
    QFETCH(bool, trace);

    const QByteArray bytes = args.toByteArray();
    const KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
    // The direct check, the check callback and the invoke callback must give the same answer. Only
    // the last one queues the call, so it runs once below.
    QCOMPARE(checkCall(api, method.constData(), KpxArgumentList::fromByteArray(bytes)), accepted);
    QCOMPARE(checkCallback(nullptr, method.constData(), &blob), accepted ? 1 : 0);
    QCOMPARE(invokeCallback(nullptr, method.constData(), &blob), accepted ? 1 : 0);

    // Has to be set before the queue is run, because replies carry this handle.
    setInterfaceContext(FakeUi::handle());
    StdoutCapture out;
    // Called directly instead of through the event loop, so the log and the replies are complete
    // on the next line.
    app->doCalls();
    const QByteArray printed = out.text();

    QCOMPARE(api->log, log);
    const QList<FakeUi::Message> sent = FakeUi::invocations();
    if (reply.isEmpty()) {
        QCOMPARE(sent.size(), 0);
    } else {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].method, reply);
        QCOMPARE(sent[0].context, FakeUi::handle());
        QVERIFY(sent[0].onMainThread); // replies leave on the back-end thread
        QCOMPARE(describe(KpxArgumentList::fromByteArray(sent[0].args)), replyArgs);
    }
    // Only the trace line counts; Qt's own warning of a failed invocation may precede it.
    QByteArray traced;
    for (const QByteArray &line : printed.split('\n'))
        if (line.startsWith("app:"))
            traced += line + '\n';
    QCOMPARE(traced,
        trace ? QByteArray("app: error invoking method: [" + method + "]\n") : QByteArray());
}

void tst_App::returnTypes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("void is empty, not \"void\"") << QByteArray("noResult") << QByteArray("");
    QTest::newRow("int") << QByteArray("count") << QByteArray("int");
    QTest::newRow("map") << QByteArray("map") << QByteArray("QVariantMap");
    QTest::newRow("double") << QByteArray("unsupported") << QByteArray("double");
    QTest::newRow("signal") << QByteArray("testSignal") << QByteArray("");
    QTest::newRow("unknown is null") << QByteArray("nothing") << QByteArray();
}

void tst_App::returnTypes()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, type);
    const QByteArray got = returnTypeOf(api, method.constData());
    QCOMPARE(got, type);
    // QByteArray compares null and empty as equal, so the line above cannot tell an unknown method
    // from a void one. This one can.
    QCOMPARE(got.isNull(), type.isNull());
}

void tst_App::startupQuestions()
{
    // The questions follow the order in which the slots are declared. Each asks for the slot's
    // reply, with a sample of its result as "ret"; a notify_ slot is asked under its own name,
    // with a sample of each parameter.
    QVERIFY(checkFrontEndMethods(api));
    QStringList asked;
    for (const FakeUi::Message &m : FakeUi::checks())
        asked << m.method + " [" + describe(KpxArgumentList::fromByteArray(m.args)) + "]";
    // The signal is missing because only slots are asked about, and remove_ret is there twice,
    // once for each overload. Handlers and late() are asked about too, although calls to them are
    // refused.
    const QStringList expected {
        "handler_event_ret []",
        "handler_plain_ret []",
        "systemQuit_ret []",
        "count_ret [ret:int=0]",
        "flag_ret [ret:bool=false]",
        "text_ret [ret:QString=]",
        "nullText_ret [ret:QString=]",
        "bytes_ret [ret:QByteArray=]",
        "list_ret [ret:QVariantList=]",
        "map_ret [ret:QVariantMap=]",
        "noResult_ret []",
        "remove_ret []",
        "remove_ret []",
        "wide_ret []",
        "many_ret []",
        "unsupported_ret [:=]", // a double has no record type
        "record_ret []",
        "notify_thing [thing_id:int=0, text:QString=]",
        "late_ret []",
    };
    QCOMPARE(asked, expected);
    // The prototype of an int result is the 2-byte zero.
    QCOMPARE(FakeUi::checks()[3].args.toHex(),
        QByteArray("0000001c73657175656e6365000000000001"
                   "0000000a696e7400726574000000"));
}

void tst_App::startupQuestionsStopAtRefusal()
{
    FakeUi::config().refuse = "map_ret";
    QVERIFY(!checkFrontEndMethods(api));
    // map_ret is the tenth question, so ten records mean that the asking stopped right at the
    // refusal.
    QCOMPARE(FakeUi::checks().size(), 10);
    QCOMPARE(FakeUi::checks().last().method, QString("map_ret"));
}

void tst_App::startWithInterface_data()
{
    QTest::addColumn<QString>("refuse");
    QTest::addColumn<bool>("quits");
    QTest::newRow("accepted") << QString() << false;
    QTest::newRow("refused") << QString("systemQuit_ret") << true;
}

// The real API object, behind an interface loop on its own thread.
void tst_App::startWithInterface()
{
    QFETCH(QString, refuse);
    QFETCH(bool, quits);
    theApi = realApi;
    FakeUi::config().refuse = refuse;
    {
        // The block ends the interface thread before the recorded calls are compared. By then stop
        // and deinit have both been recorded.
        InterfaceThread ui;
        // start() emits quit before it returns, so the spy must be there first and needs no event
        // loop.
        QSignalSpy quit(app, &App::quit);
        app->start();
        QCOMPARE(quit.count(), quits ? 1 : 0);
        QCOMPARE(interfaceContext(), FakeUi::handle());
        // One question per slot of the real table, up to a refusal.
        QStringList expected;
        const QMetaObject *mo = realApi->metaObject();
        // Starting at methodOffset() leaves out what QObject declares, so the expected list is
        // built from the API's own slots in table order.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() != QMetaMethod::Slot)
                continue;
            const QString name = QString::fromLatin1(m.name());
            expected << (name.startsWith("notify_") ? name : name + "_ret");
            if (expected.last() == refuse)
                break;
        }
        QStringList asked;
        for (const FakeUi::Message &m : FakeUi::checks()) {
            asked << m.method;
            QCOMPARE(m.context, FakeUi::handle());
            if (m.method == "systemQuit_ret")
                QCOMPARE(m.args, KpxArgumentList().toByteArray());
        }
        QCOMPARE(asked, expected);
        // The check of the arguments in the loop above runs only if the question was asked. This
        // line makes sure that it was, unless the start was refused.
        QVERIFY(quits || asked.contains("systemQuit_ret"));
        QVERIFY(FakeUi::waitForCallbacks());
        QVERIFY(FakeUi::callbacks().invoke == &invokeCallback);
        QVERIFY(FakeUi::callbacks().check == &checkCallback);
        delete app; // stops the interface loop
        // cleanup needs an App, and realApi has to follow the new one because the old App is gone.
        app = new App;
        realApi = theApi;
    }
    const QStringList fns = FakeUi::lifeNames();
    // The exact comparison also shows that mac_platform_needs_main_thread is not asked on this
    // path.
    QCOMPARE(fns,
        (QStringList { "mac_platform_init", "mac_platform_start", "tarnwell_platform_init",
            "mac_platform_stop", "mac_platform_deinit" }));
    // The test's main thread plays the back end here, so the two calls that App makes are on the
    // main thread and the other three on the interface thread.
    for (const FakeUi::Life &l : FakeUi::life())
        QCOMPARE(l.onMainThread, l.fn == "tarnwell_platform_init" || l.fn == "mac_platform_stop");
}

void tst_App::startWithoutInterface()
{
    theApi = realApi;
    // The fake's loop now returns at once without calling ready(), so there is no handle. start()
    // must notice this and ask to quit instead of waiting for one.
    FakeUi::config().reportReady = false;
    {
        InterfaceThread ui;
        QSignalSpy quit(app, &App::quit);
        app->start();
        QCOMPARE(quit.count(), 1);
        QCOMPARE(interfaceContext(), nullptr);
        delete app;
        app = new App;
        realApi = theApi;
    }
    // Without a handle there is nothing to stop and nobody to give callbacks to, so those two
    // calls are missing, but deinit must still run.
    QCOMPARE(FakeUi::lifeNames(),
        (QStringList { "mac_platform_init", "mac_platform_start", "mac_platform_deinit" }));
    QVERIFY(FakeUi::checks().isEmpty());
}

void tst_App::bridgeCannotReachSignalOfRealApi()
{
    theApi = realApi;
    QSignalSpy quit(app, &App::quit);
    const QByteArray empty = KpxArgumentList().toByteArray();
    const KpxBlob blob { int32_t(empty.size()), empty.constData() };
    QCOMPARE(invokeCallback(nullptr, "call_quit", &blob), 0);
    QCOMPARE(invokeCallback(nullptr, "systemQuit", &blob), 1);
    // The call is only queued at first. QTRY_COMPARE runs the event loop, which lets the posted
    // drain carry it out.
    QTRY_COMPARE(quit.count(), 1);
    QVERIFY(FakeUi::invocations().isEmpty());
}

// Several library threads send at once: every call arrives, in each thread's order.
void tst_App::concurrentSenders()
{
    const int threads = 4, calls = 500;
    std::atomic<int> refused { 0 };
    QList<QThread *> senders;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop variable moves on, while refused is shared by all the
        // threads and outlives them.
        senders << QThread::create([t, &refused] {
            for (int i = 0; i < calls; ++i) {
                KpxArgumentList args;
                args << KpxArgument("thread", t) << KpxArgument("seq", i);
                const QByteArray bytes = args.toByteArray();
                const KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
                if (!invokeCallback(nullptr, "record", &blob))
                    ++refused;
            }
        });
        senders.last()->start();
    }
    // Handling events here runs the drains on this thread. The slots write the log on the same
    // thread that reads it, so it needs no lock.
    QTRY_COMPARE_WITH_TIMEOUT(api->log.size(), threads * calls, 20000);
    for (QThread *t : senders) {
        QVERIFY(t->wait(10000));
        delete t;
    }
    QCOMPARE(refused.load(), 0);
    // next[t] is the number expected next from thread t. The threads may mix freely: "2 0", "0 0",
    // "2 1" is fine, but "2 1" before "2 0" is not.
    QVector<int> next(threads, 0);
    for (const QString &entry : api->log) {
        const QStringList parts = entry.split(' ');
        const int t = parts[0].toInt();
        QCOMPARE(parts[1].toInt(), next[t]);
        ++next[t];
    }
}

// A full queue refuses calls, never the quit; doCalls runs one bounded batch
// and leaves the rest to a drain it posts for the next turn of the loop.
void tst_App::queueBoundAndBatches()
{
    int accepted = 0;
    // The limit goes one past the bound, so a queue that refused nothing would end the loop with
    // MaxQueuedCalls + 1 and fail the comparison.
    while (accepted <= App::MaxQueuedCalls && invokeWith("record", argList({ 0, accepted })))
        ++accepted;
    QCOMPARE(accepted, App::MaxQueuedCalls);
    QCOMPARE(invokeWith("count", argList({ 1 })), 0);
    // With an argument it is not the quit but a call like the others.
    QCOMPARE(invokeWith("systemQuit", argList({ 1 })), 0);
    QCOMPARE(invokeWith("systemQuit", argList({})), 1);
    // The second quit is accepted but adds no entry, as the total further down shows.
    QCOMPARE(invokeWith("systemQuit", argList({})), 1); // one quit waits already
    QVERIFY(api->log.isEmpty());

    // One posted drain at a time, one batch each: events posted while a drain
    // runs wait for the next pass.
    QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
    QCOMPARE(api->log.size(), App::DrainBatch);
    QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
    QCOMPARE(api->log.size(), 2 * App::DrainBatch);
    QCOMPARE(invokeWith("count", argList({ 1 })), 1); // room again

    // The two extra entries are one quit and the late count. A second quit in the queue would make
    // it three.
    QTRY_COMPARE(api->log.size(), App::MaxQueuedCalls + 2);
    for (int i = 0; i < App::MaxQueuedCalls; ++i)
        QCOMPARE(api->log[i], QString("0 %1").arg(i));
    // The quit does not overtake what was accepted before it: it runs after the last record and
    // before the count that was queued later.
    QCOMPARE(api->log.mid(App::MaxQueuedCalls), (QStringList { "systemQuit", "count 1" }));
}

void tst_App::queueByteBound()
{
    const KpxArgumentList mebibyte = argList({ QByteArray(1 << 20, 'x') });
    // The bound applies to the encoded call, which is a little larger than the 1048576 bytes of
    // data, so the size is taken from the encoding.
    const int each = mebibyte.toByteArray().size();
    int accepted = 0;
    while (accepted < 100 && invokeWith("bytes", mebibyte))
        ++accepted;
    // Integer division gives the number of whole calls that fit; the next one would pass the bound
    // and is refused.
    QCOMPARE(accepted, int(App::MaxQueuedBytes / each));
    QCOMPARE(invokeWith("systemQuit", argList({})), 1);
    QTRY_COMPARE(api->log.size(), accepted + 1);

    // One call larger than the bound still passes an empty queue, alone.
    const KpxArgumentList huge = argList({ QByteArray(int(App::MaxQueuedBytes) + 1, 'y') });
    // The queue has just been emptied. Without this exception a call above the bound could not be
    // sent at all, however long the sender waited.
    QCOMPARE(invokeWith("bytes", huge), 1);
    QCOMPARE(invokeWith("count", argList({ 1 })), 0);
    QCOMPARE(invokeWith("systemQuit", argList({})), 1);
    // Since the start: the accepted calls, the first quit, the large call and the second quit. The
    // refused count adds nothing.
    QTRY_COMPARE(api->log.size(), accepted + 3);
    QCOMPARE(api->log.mid(accepted + 1), (QStringList { "bytes", "systemQuit" }));
}

// An interface may send a burst of ten thousand ordinary requests before the
// back end has run one: none is refused. The old bound of 4096 calls lost
// most of a burst of chat messages.
void tst_App::burstFromOneThreadAccepted()
{
    const KpxArgumentList message = argList({ QString(1000, QLatin1Char('m')) });
    int accepted = 0;
    // Each accepted call adds 1. No event is handled inside the loop, so the whole burst has to
    // fit into the queue, within both the call bound and the byte bound.
    for (int i = 0; i < 10000; ++i)
        accepted += invokeWith("text", message);
    QCOMPARE(accepted, 10000);
    QVERIFY(api->log.isEmpty());
    QTRY_COMPARE(api->log.size(), 10000);
}

// Eight threads keep the queue full of calls that run (and fail) on the real
// API object; the quit sent among them still ends the event loop at once.
void tst_App::quitUnderFloodEndsLoop()
{
    // Set before the threads start, because their calls are checked against whatever theApi points
    // at.
    theApi = realApi;
    QEventLoop loop;
    connect(app, &App::quit, &loop, &QEventLoop::quit);
    std::atomic<bool> stop { false };
    std::atomic<long long> sent { 0 };
    QList<QThread *> senders;
    for (int t = 0; t < 8; ++t) {
        senders << QThread::create([&] {
            for (int i = 0; !stop; ++i) {
                // The extra argument makes this an ordinary call that the bounds may refuse and
                // that fails when it is run. It fills the queue without ending the loop.
                if (invokeWith("systemQuit", argList({ i })))
                    ++sent;
            }
        });
        senders.last()->start();
    }
    // A loop held by the drain runs no timer: the quit and the watchdog that
    // ends the flood come from threads of their own.
    std::atomic<int> quitAccepted { -1 };
    QThread *quitter = QThread::create([&] {
        // Gives the flood 300 ms to fill the queue before the quit is sent.
        QThread::msleep(300);
        quitAccepted = invokeWith("systemQuit", argList({}));
    });
    QThread *watchdog = QThread::create([&] {
        // 300 steps of 50 ms are 15 s, more than the 10 s allowed below. A loop that the quit
        // cannot end is therefore released in the end and fails the time check instead of hanging.
        for (int i = 0; i < 300 && !stop; ++i)
            QThread::msleep(50);
        stop = true;
    });
    QElapsedTimer elapsed;
    elapsed.start();
    quitter->start();
    watchdog->start();
    qint64 ms;
    bool joined = true;
    {
        StdoutCapture out; // the failed calls' traces
        loop.exec();
        ms = elapsed.elapsed();
        stop = true;
        for (QThread *t : senders + QList<QThread *> { quitter, watchdog }) {
            // wait() stands before joined so that it is called for every thread, even after one
            // has failed to end.
            joined = t->wait(10000) && joined;
            delete t;
        }
    }
    // The checks come after the joins because a failed one returns at once, and the threads use
    // this function's variables by reference.
    QVERIFY(joined);
    QCOMPARE(quitAccepted.load(), 1);
    QVERIFY2(ms < 10000, qPrintable(QString("%1 ms").arg(ms)));
    QVERIFY(sent > 0);
}

// Calls queued when the back end quits are dropped unanswered; callbacks that
// come while App is destroyed or after it has gone are refused and touch
// nothing freed (ASan watches).
void tst_App::quitWithCallsQueuedAndLateCallbacks()
{
    theApi = realApi;
    std::atomic<int> accepted { 0 };
    std::atomic<bool> refusedAfterAccept { false };
    QThread *sender = QThread::create([&] {
        const QByteArray empty = KpxArgumentList().toByteArray();
        const KpxBlob blob { int32_t(empty.size()), empty.constData() };
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            // A quit without arguments is not refused for lack of room. Once one has been
            // accepted, a later refusal can only come from App being destroyed.
            if (invokeCallback(nullptr, "systemQuit", &blob)) {
                ++accepted;
            } else if (accepted > 0) {
                refusedAfterAccept = true;
                break;
            }
            // The answer does not matter; the call is there so that checks also run while App is
            // going away.
            checkCallback(nullptr, "systemQuit", &blob);
            QThread::usleep(20);
        }
    });
    sender->start();
    QTRY_VERIFY(accepted > 50);
    delete app; // no event loop ran: everything queued is dropped
    // Cleared so that cleanup does not delete App a second time if a check below fails first.
    app = nullptr;
    realApi = nullptr;
    QVERIFY(sender->wait(10000));
    delete sender;
    QVERIFY(refusedAfterAccept);
    // No reply may come from calls that were dropped with App.
    QVERIFY(FakeUi::invocations().isEmpty());

    const QByteArray empty = KpxArgumentList().toByteArray();
    const KpxBlob blob { int32_t(empty.size()), empty.constData() };
    // With App gone, both callbacks must still return normally and answer 0.
    QCOMPARE(invokeCallback(nullptr, "systemQuit", &blob), 0);
    QCOMPARE(checkCallback(nullptr, "systemQuit", &blob), 0);
    QCoreApplication::processEvents(); // posted doCalls died with App

    // cleanup expects an App together with the API object that belongs to it.
    app = new App;
    realApi = theApi;
}

QTEST_GUILESS_MAIN(tst_App)
#include "tst_app.moc"
