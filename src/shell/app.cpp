// The application object and the dispatch of the interface's calls.
//
// The callbacks run on the library's threads. They decode and check a call
// against the API's meta-object (constant data), then append it to the call
// queue and post doCalls() under the queue mutex. That mutex has static
// storage and is never destroyed, and App's destructor closes the queue under
// it before anything is freed, so a callback that comes late finds the queue
// closed and refuses the call instead of touching freed memory.
//
// Only request slots can be reached from the interface. They are told apart
// by their place in the slot table, from systemQuit up to the first
// notification slot: signals, the handler slots before systemQuit (whatever
// their parameters) and the notification slots are refused as if unknown. The
// start-up check still announces every slot.
//
// The queue is bounded in calls and in bytes; beyond the bound a call is
// refused, except the quit, which is never refused. doCalls runs a bounded
// batch and posts itself again for the rest, and only one drain is posted at a
// time: senders that keep the queue full cannot hold the event loop, and a
// quit takes effect once the calls ahead of it have run.
#include "app.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMetaMethod>
#include <QMutex>
#include <QTimer>
#include <QVector>
#include <QtCrypto>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "kpxapi.h"
#include "platform.h"
#include "trace.h"
#if defined(__SANITIZE_ADDRESS__)
#include "simplesasl.h"
#endif

namespace {

// A call has room for this many arguments.
constexpr int MaxCallArguments = 10;

struct QueuedCall
{
    KpxCall call;
    qint64 bytes; // size of the record it came in
    bool quit;
};

QBasicMutex queueMutex;
// Everything below is guarded by queueMutex.
std::deque<QueuedCall> *callQueue = nullptr; // null while no App is open
qint64 queuedBytes = 0;
int queuedQuits = 0;
bool drainPosted = false;
bool quitting = false; // the back end has quit: nothing more is run
// Set while the queue is at its bound; read without the lock, so that a flood
// of calls is refused before it is decoded.
std::atomic<bool> queueFull { false };
App *theApp = nullptr;

// The argument-less systemQuit; with arguments it is a call like any other.
bool isQuit(const char *method, const KpxArgumentList &args)
{
    return args.isEmpty() && std::strcmp(method, "systemQuit") == 0;
}

void postDrainLocked()
{
    if (drainPosted || !theApp)
        return;
    drainPosted = true;
    QMetaObject::invokeMethod(theApp, &App::doCalls, Qt::QueuedConnection);
}

KpxArgumentList decodeBlob(const KpxBlob *args)
{
    if (!args || !args->data || args->size <= 0)
        return KpxArgumentList::fromByteArray(QByteArray());
    return KpxArgumentList::fromByteArray(QByteArray::fromRawData(args->data, args->size));
}

// The meta-object of the open App's API object, or null.
const QMetaObject *openApiMetaObject()
{
    QMutexLocker l(&queueMutex);
    if (!callQueue || !theApi)
        return nullptr;
    return theApi->metaObject();
}

// What the bridge asks of an API object's meta-object, read once per class:
// the first own method of each name, which of them are request slots, and
// their parameter and result types. Read-only once made, so the callbacks
// share it between threads.
class MethodTable
{
public:
    struct Method
    {
        bool callable = false;
        QVector<int> parameterTypes;
        QByteArray returnType; // "" without a result
    };

    static const MethodTable &of(const QMetaObject *mo)
    {
        static QBasicMutex lock;
        static std::map<const QMetaObject *, std::unique_ptr<MethodTable>> tables;
        QMutexLocker l(&lock);
        std::unique_ptr<MethodTable> &t = tables[mo];
        if (!t)
            t.reset(new MethodTable(mo));
        return *t;
    }

    // The first own method of that name, or null.
    const Method *find(const char *name) const
    {
        const auto it
            = firstOfName.constFind(QByteArray::fromRawData(name, int(std::strlen(name))));
        return it == firstOfName.cend() ? nullptr : &methods[*it];
    }

private:
    explicit MethodTable(const QMetaObject *mo)
    {
        // The request slots are the own slots from systemQuit up to the first
        // notification slot.
        bool inRequests = false;
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            const QByteArray name = m.name();
            if (name == "systemQuit" && !firstOfName.contains(name))
                inRequests = true;
            else if (name.startsWith("notify_"))
                inRequests = false;
            Method method;
            method.callable = inRequests && m.methodType() == QMetaMethod::Slot;
            for (int p = 0; p < m.parameterCount(); ++p)
                method.parameterTypes << m.parameterType(p);
            // Qt 5 names the result of a method without one "void".
            method.returnType
                = m.returnType() == QMetaType::Void ? QByteArray("") : QByteArray(m.typeName());
            if (!firstOfName.contains(name))
                firstOfName.insert(name, methods.size());
            methods << method;
        }
    }

    QHash<QByteArray, int> firstOfName;
    QVector<Method> methods;
};

bool checkCallOn(const QMetaObject *mo, const char *method, const KpxArgumentList &args)
{
    const MethodTable::Method *m = MethodTable::of(mo).find(method);
    if (!m || !m->callable)
        return false;
    if (args.size() < m->parameterTypes.size())
        return false;
    for (int i = 0; i < m->parameterTypes.size(); ++i) {
        const int type = m->parameterTypes[i];
        if (type == QMetaType::UnknownType || type != args[i].value.userType())
            return false;
    }
    return true;
}

QByteArray returnTypeOn(const QMetaObject *mo, const char *method)
{
    const MethodTable::Method *m = MethodTable::of(mo).find(method);
    return m ? m->returnType : QByteArray();
}

// The method invokeMethod() would find for a call by its name and the type
// names of its values.
int methodBySignature(const QMetaObject *mo, const QByteArray &method, const KpxArgumentList &args)
{
    QByteArray signature;
    signature.reserve(method.size() + 16 * args.size() + 2);
    signature += method;
    signature += '(';
    for (int i = 0; i < args.size(); ++i) {
        if (i)
            signature += ',';
        signature += args[i].value.typeName();
    }
    signature += ')';
    return mo->indexOfMethod(signature.constData());
}

// None for a slot without a result; Other for a result the bridge does not
// carry, answered with an empty reply.
enum class Result { None, Other, Bool, Int, String, Bytes, List, Map };

Result resultOf(const QByteArray &type)
{
    static const struct
    {
        const char *name;
        Result result;
    } carried[] = { { "bool", Result::Bool }, { "int", Result::Int }, { "QString", Result::String },
        { "QByteArray", Result::Bytes }, { "QVariantList", Result::List },
        { "QVariantMap", Result::Map } };
    if (type.isEmpty())
        return Result::None;
    for (const auto &c : carried) {
        if (type == c.name)
            return c.result;
    }
    return Result::Other;
}

// What a call needs that depends only on its method and its values' types,
// found once: the slot, its result and the reply's name. At most one entry a
// method of the class is kept (the signature last found for that name), so a
// flood of odd calls cannot grow it; calls run on the back-end thread only.
struct Dispatch
{
    const QMetaObject *mo = nullptr;
    QVector<int> types;
    int index = -1;
    Result result = Result::None;
    QByteArray name; // Latin-1
    QByteArray reply; // name + "_ret"
};

bool sameTypes(const QVector<int> &types, const KpxArgumentList &args)
{
    if (types.size() != args.size())
        return false;
    for (int i = 0; i < args.size(); ++i) {
        if (types[i] != args[i].value.userType())
            return false;
    }
    return true;
}

const Dispatch *dispatchOf(const QMetaObject *mo, const KpxCall &call)
{
    static QHash<QString, Dispatch> known;
    const auto it = known.find(call.method);
    if (it != known.end() && it->mo == mo && sameTypes(it->types, call.args))
        return &*it;
    const QByteArray name = call.method.toLatin1();
    const int index = methodBySignature(mo, name, call.args);
    if (index < 0)
        return nullptr;
    Dispatch d;
    d.mo = mo;
    for (const KpxArgument &a : call.args)
        d.types << a.value.userType();
    d.index = index;
    d.result = resultOf(returnTypeOn(mo, name.constData()));
    d.name = name;
    d.reply = name + "_ret";
    return &(known[call.method] = d);
}

void traceFailedCall(const QByteArray &method)
{
    tracef("app: error invoking method: [%s]\n", method.constData());
}

// Runs one call on the API object and answers it when the slot has a result.
void dispatchCall(QObject *api, const KpxCall &call)
{
    if (call.args.size() > MaxCallArguments) {
        traceFailedCall(call.method.toLatin1());
        return;
    }
    QGenericArgument args[MaxCallArguments];
    for (int i = 0; i < call.args.size(); ++i) {
        // Qt stops reading at an argument without a type name: an extra
        // argument without a value would drop out and the call would run.
        const QVariant &value = call.args[i].value;
        if (!value.isValid()) {
            traceFailedCall(call.method.toLatin1());
            return;
        }
        args[i] = QGenericArgument(value.typeName(), value.constData());
    }

    const QMetaObject *mo = api->metaObject();
    const Dispatch *d = dispatchOf(mo, call);
    const Result resultType
        = d ? d->result : resultOf(returnTypeOn(mo, call.method.toLatin1().constData()));
    bool b = false;
    int n = 0;
    QString s;
    QByteArray bytes;
    QVariantList list;
    QVariantMap map;
    QGenericReturnArgument result;
    switch (resultType) {
    case Result::Bool:
        result = Q_RETURN_ARG(bool, b);
        break;
    case Result::Int:
        result = Q_RETURN_ARG(int, n);
        break;
    case Result::String:
        result = Q_RETURN_ARG(QString, s);
        break;
    case Result::Bytes:
        result = Q_RETURN_ARG(QByteArray, bytes);
        break;
    case Result::List:
        result = Q_RETURN_ARG(QVariantList, list);
        break;
    case Result::Map:
        result = Q_RETURN_ARG(QVariantMap, map);
        break;
    case Result::None:
    case Result::Other:
        break;
    }

    // No method of that signature: Qt's own lookup fails too, with its warning.
    const bool ok = d
        ? mo->method(d->index).invoke(api, Qt::DirectConnection, result, args[0], args[1], args[2],
            args[3], args[4], args[5], args[6], args[7], args[8], args[9])
        : QMetaObject::invokeMethod(api, call.method.toLatin1().constData(), Qt::DirectConnection,
            result, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
            args[9]);
    if (!ok) {
        traceFailedCall(d ? d->name : call.method.toLatin1());
        return;
    }
    if (resultType == Result::None)
        return;

    QVariant value;
    switch (resultType) {
    case Result::Bool:
        value = b;
        break;
    case Result::Int:
        value = n;
        break;
    case Result::String:
        value = s;
        break;
    case Result::Bytes:
        value = bytes;
        break;
    case Result::List:
        value = list;
        break;
    case Result::Map:
        value = map;
        break;
    case Result::None:
    case Result::Other:
        break;
    }
    KpxArgumentList reply;
    if (value.isValid() && !value.isNull())
        reply << KpxArgument(QStringLiteral("ret"), value);
    notifyFrontEnd(d ? d->reply.constData() : (call.method.toLatin1() + "_ret").constData(), reply);
}

} // namespace

App::App()
    : QObject(nullptr)
{
    auto *api = new KpxApi;
    connect(api, &KpxApi::call_quit, this, &App::bivo_quit);
    QMutexLocker l(&queueMutex);
    theApp = this;
    theApi = api;
    callQueue = new std::deque<QueuedCall>;
    queueFull = false;
    queuedBytes = 0;
    queuedQuits = 0;
    drainPosted = false;
    quitting = false;
}

App::~App()
{
    std::deque<QueuedCall> *queue;
    KpxApi *api;
    {
        QMutexLocker l(&queueMutex);
        queue = callQueue;
        callQueue = nullptr;
        api = theApi;
        theApi = nullptr;
        theApp = nullptr;
    }
    stopUserInterface();
    delete api;
    delete queue; // calls still queued are dropped unanswered
}

void App::start()
{
    void *context = startUserInterface();
    setInterfaceContext(context);
    if (context) {
        const KpxCallbacks callbacks { invokeCallback, checkCallback };
        tarnwell_platform_init(context, &callbacks);
        if (checkFrontEndMethods(theApi))
            return;
    }
    emit quit();
}

void App::bivo_quit()
{
    {
        QMutexLocker l(&queueMutex);
        quitting = true;
    }
    emit quit();
}

void App::doCalls()
{
    // The batch is taken under one lock, so senders that keep the queue full
    // do not make the drain wait for the mutex once per call.
    std::vector<KpxCall> batch;
    {
        QMutexLocker l(&queueMutex);
        drainPosted = false;
        if (!callQueue || quitting)
            return;
        while (!callQueue->empty() && int(batch.size()) < DrainBatch) {
            QueuedCall &first = callQueue->front();
            batch.push_back(std::move(first.call));
            queuedBytes -= first.bytes;
            if (first.quit)
                --queuedQuits;
            callQueue->pop_front();
        }
        queueFull = false;
        // Let the loop run (a quit, timers, sockets) before the rest.
        if (!callQueue->empty())
            postDrainLocked();
    }
    for (const KpxCall &call : batch) {
        if (quitting)
            return;
        doCall(call);
    }
}

void App::doCall(const KpxCall &call)
{
    if (theApi)
        dispatchCall(theApi, call);
}

int invokeCallback(const void *, const char *method, const KpxBlob *args)
{
    if (!method)
        return 0;
    if (queueFull.load(std::memory_order_relaxed) && std::strcmp(method, "systemQuit") != 0)
        return 0;
    const KpxArgumentList list = decodeBlob(args);
    const QMetaObject *mo = openApiMetaObject();
    if (!mo || !checkCallOn(mo, method, list))
        return 0;
    const qint64 bytes = args && args->data && args->size > 0 ? args->size : 0;
    const bool quit = isQuit(method, list);
    KpxCall call;
    call.method = QString::fromLatin1(method);
    call.args = list;
    QMutexLocker l(&queueMutex);
    if (!callQueue)
        return 0;
    const bool full = int(callQueue->size()) >= App::MaxQueuedCalls
        || (!callQueue->empty() && queuedBytes + bytes > App::MaxQueuedBytes);
    if (full) {
        queueFull = true;
        if (!quit)
            return 0;
        // A quit already waits: this one would change nothing.
        if (queuedQuits > 0)
            return 1;
    }
    callQueue->push_back({ std::move(call), bytes, quit });
    queuedBytes += bytes;
    if (quit)
        ++queuedQuits;
    postDrainLocked();
    return 1;
}

int checkCallback(const void *, const char *method, const KpxBlob *args)
{
    if (!method)
        return 0;
    const KpxArgumentList list = decodeBlob(args);
    const QMetaObject *mo = openApiMetaObject();
    return mo && checkCallOn(mo, method, list) ? 1 : 0;
}

bool checkCall(QObject *api, const char *method, const KpxArgumentList &args)
{
    return api && method && checkCallOn(api->metaObject(), method, args);
}

QByteArray returnTypeOf(QObject *api, const char *method)
{
    if (!api || !method)
        return QByteArray();
    return returnTypeOn(api->metaObject(), method);
}

bool checkFrontEndMethods(QObject *api)
{
    const QMetaObject *mo = api->metaObject();
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() != QMetaMethod::Slot || !m.methodSignature().contains('('))
            continue;
        QByteArray name = m.name();
        KpxArgumentList args;
        if (name.startsWith("notify_")) {
            const QList<QByteArray> names = m.parameterNames();
            for (int p = 0; p < m.parameterCount(); ++p)
                args << KpxArgument(
                    QString::fromLatin1(names.value(p)), QVariant(m.parameterType(p), nullptr));
        } else {
            name += "_ret";
            if (m.returnType() != QMetaType::Void)
                args << KpxArgument(QStringLiteral("ret"), QVariant(m.returnType(), nullptr));
        }
        const QByteArray bytes = args.toByteArray();
        const KpxBlob blob { int32_t(bytes.size()), bytes.constData() };
        if (!tarnwell_platform_checkMethod(interfaceContext(), name.constData(), &blob))
            return false;
    }
    return true;
}

int runBackEnd(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Reference-counted: a second init leaves the first one's settings.
    QCA::init(QCA::Practical, 64);
#if defined(__SANITIZE_ADDRESS__)
    // Debian's Cyrus SASL plugin is not clean under AddressSanitizer (new[]
    // freed with delete): a sanitizer build logs in through the built-in
    // provider, as the login tests do.
    QCA::insertProvider(new XMPP::QCASimpleSASL, 0);
    if (QCA::findProvider(QStringLiteral("qca-cyrus-sasl")))
        QCA::setProviderPriority(QStringLiteral("qca-cyrus-sasl"), 20);
#endif
    auto *application = new App;
    QObject::connect(application, &App::quit, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, application, &App::start);
    app.exec();
    delete application;
    return 0;
}
