// A stand-in for the user-interface library, so the back end can be driven by a
// person or a script: requests come in as JSON lines, every reply, notification
// and platform call goes out as one JSON line (see "The stand-in's line format"
// in the README).
//
// One thing to know: the loop runs on the thread that calls mac_platform_start
// and multiplexes the request input with a wake-up pipe, so mac_platform_stop
// from another thread ends it even while no input arrives. Requests wait until
// tarnwell_platform_init has given us the back end's callbacks.
#include "json.h"
#include "recordcodec.h"
#include "requests.h"
#include "vantrel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace standin {
namespace {

const size_t MaxLine = 16 * 1024 * 1024;

// Asked once a thread: two system calls a line were a tenth of the process's
// time in a burst of notifications.
const char *threadName()
{
    thread_local const char *name = syscall(SYS_gettid) == getpid() ? "main" : "other";
    return name;
}

struct Request
{
    int line = 0;
    std::string method;
    std::string bytes;
};

class Sender;

struct State
{
    std::mutex outMutex;
    int outFd = 2;
    bool outputKnown = false;
    std::vector<std::string> early; // events written before the options were known
    // Lines of a burst wait here for one write (see emitLine).
    std::string outBuffer;
    std::string outSpare; // the writer's, while writing is set
    bool writing = false; // a thread writes outside the lock and takes what comes meanwhile
    bool flushPending = false; // the flusher thread has been asked to write
    bool flusherStarted = false;
    std::chrono::steady_clock::time_point lastWrite;
    std::condition_variable flushWanted;
    std::condition_variable writerDone; // writing has been cleared

    // Written once by the first mac_platform_start, before ready; read-only after.
    bool optionsRead = false;
    std::set<std::string> refused;
    bool logChecks = false;
    bool stay = false;

    std::mutex callbackMutex;
    KpxCallbacks callbacks {};
    std::atomic<bool> callbacksKnown { false };

    std::mutex loopMutex;
    bool stopRequested = false;
    int wakeRead = -1;
    int wakeWrite = -1;

    // Loop-thread only.
    int inFd = 0;
    bool eof = false;
    bool endHandled = false;
    bool sendersFinishing = false;
    bool skippingLongLine = false;
    int lineNo = 0;
    std::string inBuffer;
    std::deque<std::pair<int, std::string>> pending;
    std::map<std::string, std::unique_ptr<Sender>> senders;
};

// Never destroyed: callbacks may still arrive while the process exits.
State &state()
{
    static State *s = new State;
    return *s;
}

void *handle()
{
    return &state();
}

void writeAll(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// A line that comes within this time of the last write waits for the
// flusher thread, which writes the burst once the time is up.
constexpr std::chrono::milliseconds BurstWindow(1);

// Writes the buffer, and whatever other threads add while it is written, in
// one write each; called and returns with the lock held.
void writeOutLocked(std::unique_lock<std::mutex> &lock)
{
    State &st = state();
    st.writing = true;
    while (!st.outBuffer.empty()) {
        // The two buffers trade places and keep their room: a burst's lines
        // need no allocation, and none is freed on another thread.
        st.outBuffer.swap(st.outSpare);
        lock.unlock();
        writeAll(st.outFd, st.outSpare);
        st.outSpare.clear();
        lock.lock();
        st.lastWrite = std::chrono::steady_clock::now();
    }
    st.writing = false;
    st.writerDone.notify_all();
}

// While a burst lasts the flusher writes once a window without being woken;
// it waits to be woken only after a window in which nothing came.
void runFlusher()
{
    State &st = state();
    std::unique_lock<std::mutex> lock(st.outMutex);
    const auto sleepOutWindow = [&] {
        const auto due = st.lastWrite + BurstWindow;
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
    };
    for (;;) {
        st.flushWanted.wait(lock, [&st] { return st.flushPending; });
        while (st.flushPending) {
            sleepOutWindow();
            st.flushPending = false;
            if (!st.writing)
                writeOutLocked(lock);
            sleepOutWindow(); // what comes meanwhile sets flushPending again
        }
    }
}

// What is still buffered when the process ends.
void flushAtExit()
{
    State &st = state();
    std::unique_lock<std::mutex> lock(st.outMutex);
    // Not for ever: a writer stuck on a reader that stopped reading.
    if (st.writerDone.wait_for(lock, std::chrono::seconds(1), [&st] { return !st.writing; }))
        writeOutLocked(lock);
}

// Every line goes out at once, but in a burst (a line within BurstWindow of
// the last write) lines are gathered for one write: a write a line was a
// fifth of the process's time on a flood of messages. Lines keep their order.
void emitLine(std::string line, bool urgent = false)
{
    line += '\n';
    State &st = state();
    std::unique_lock<std::mutex> lock(st.outMutex);
    if (!st.outputKnown) {
        st.early.push_back(std::move(line));
        return;
    }
    st.outBuffer += line;
    if (urgent) {
        // Written when this returns, also while another thread writes.
        st.writerDone.wait(lock, [&st] { return !st.writing; });
        writeOutLocked(lock);
        return;
    }
    if (st.writing || st.flushPending)
        return;
    if (std::chrono::steady_clock::now() - st.lastWrite >= BurstWindow) {
        writeOutLocked(lock);
        return;
    }
    st.flushPending = true;
    if (!st.flusherStarted) {
        st.flusherStarted = true;
        std::atexit(flushAtExit);
        std::thread(runFlusher).detach();
    } else {
        // Costs nothing while the flusher sleeps out a window: it has no
        // waiter then and sees flushPending when it wakes.
        st.flushWanted.notify_one();
    }
}

void emit(const Json &event)
{
    emitLine(toJson(event));
}

Json event(const char *kind)
{
    Json e = Json::makeObject();
    e.insert("kind", Json::makeString(kind));
    return e;
}

void emitLife(const char *fn)
{
    Json e = event("life");
    e.insert("fn", Json::makeString(fn));
    e.insert("thread", Json::makeString(threadName()));
    emitLine(toJson(e), true);
}

void emitError(const std::string &what, int line = 0, const char *method = nullptr)
{
    Json e = event("error");
    if (line > 0)
        e.insert("line", Json::makeInt(line));
    if (method)
        e.insert("method", Json::makeString(method));
    e.insert("what", Json::makeString(what));
    emit(e);
}

void wake()
{
    State &st = state();
    if (st.wakeWrite >= 0) {
        char c = 0;
        while (::write(st.wakeWrite, &c, 1) < 0 && errno == EINTR) { }
    }
}

// Hands one request to the back end and reports the answer, never the arguments;
// a refusal says why, so that a person can mend the line.
void send(const Request &r, const std::string &sender)
{
    State &st = state();
    KpxCallbacks cb;
    {
        std::lock_guard<std::mutex> lock(st.callbackMutex);
        cb = st.callbacks;
    }
    KpxBlob blob { int32_t(r.bytes.size()), r.bytes.data() };
    int accepted = cb.invoke ? cb.invoke(handle(), r.method.c_str(), &blob) : 0;
    // Written as toJson() would write the event object, without building it.
    std::string line;
    line.reserve(64 + r.method.size() + sender.size());
    line += "{\"kind\":\"sent\",\"method\":";
    writeJsonString(r.method.data(), r.method.size(), line);
    line += accepted ? ",\"accepted\":true" : ",\"accepted\":false";
    if (!accepted) {
        const std::string reason = refusalReason(r.method, r.bytes);
        line += ",\"reason\":";
        writeJsonString(reason.data(), reason.size(), line);
    }
    if (r.line > 0) {
        line += ",\"line\":";
        line += std::to_string(r.line);
    }
    if (!sender.empty()) {
        line += ",\"sender\":";
        writeJsonString(sender.data(), sender.size(), line);
    }
    line += '}';
    emitLine(std::move(line));
}

// A named thread of the library that sends its requests in their order.
class Sender
{
public:
    explicit Sender(std::string name)
        : name(std::move(name))
        , thread([this] { run(); })
    {
    }
    ~Sender() { abandon(); }

    void push(Request r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(r));
        cv.notify_one();
    }
    // Send what is queued, then end.
    void finish()
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
        cv.notify_one();
    }
    bool done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    // Drop what is queued, end and wait.
    void abandon()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
            queue.clear();
            cv.notify_one();
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return abandoned || finishing || !queue.empty(); });
            if (abandoned || queue.empty())
                break;
            Request r = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            send(r, name);
            lock.lock();
        }
        ended = true;
        lock.unlock();
        wake();
    }

    const std::string name;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    bool finishing = false;
    bool abandoned = false;
    bool ended = false;
    std::thread thread; // last: starts once the rest is built
};

bool startsWith(const char *s, const char *prefix, const char **rest)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0)
        return false;
    *rest = s + n;
    return true;
}

// Reads the stand-in's options; every other argument belongs to someone else.
void readOptions(int argc, char **argv)
{
    State &st = state();
    std::string inPath = "-";
    std::string outSpec;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char *a = argv[i];
        const char *rest;
        if (startsWith(a, "--ui-in=", &rest))
            inPath = rest;
        else if (startsWith(a, "--ui-out=", &rest))
            outSpec = rest;
        else if (startsWith(a, "--ui-refuse=", &rest))
            st.refused.insert(rest);
        else if (std::strcmp(a, "--ui-log-checks") == 0)
            st.logChecks = true;
        else if (std::strcmp(a, "--ui-stay") == 0)
            st.stay = true;
    }

    std::string outProblem;
    int outFd = 2;
    const char *fdSpec;
    if (outSpec.empty()) {
    } else if (startsWith(outSpec.c_str(), "fd:", &fdSpec)) {
        char *end = nullptr;
        long n = std::strtol(fdSpec, &end, 10);
        if (*fdSpec && end && !*end && n >= 0 && n < 65536 && fcntl(int(n), F_GETFD) >= 0)
            outFd = int(n);
        else
            outProblem = "--ui-out names no open file descriptor; events go to standard error";
    } else {
        int fd = ::open(outSpec.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            outFd = fd;
        else
            outProblem = std::string("cannot open --ui-out: ") + std::strerror(errno)
                + "; events go to standard error";
    }
    // A pipe that holds a flood's events while the reader catches up: the
    // writer blocked on a full pipe is woken once a page frees. Best effort.
    fcntl(outFd, F_SETPIPE_SZ, 1 << 20);
    {
        std::lock_guard<std::mutex> lock(st.outMutex);
        st.outFd = outFd;
        st.outputKnown = true;
        for (const std::string &line : st.early)
            writeAll(st.outFd, line);
        st.early.clear();
    }
    if (!outProblem.empty())
        emitError(outProblem);

    if (inPath != "-") {
        st.inFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (st.inFd < 0) {
            emitError(std::string("cannot open --ui-in: ") + std::strerror(errno));
            st.eof = true;
        }
    }
    st.optionsRead = true;
}

bool validName(const std::string &s)
{
    return !s.empty() && s.find('\0') == std::string::npos;
}

// A request in the common shape (call, plain arguments, perhaps a thread, in
// any order), read without a tree of values; false for anything else.
bool readPlainRequest(const std::string &line, Request &r, std::string &thread, bool &threaded)
{
    const char *p = line.data();
    const char *end = p + line.size();
    const auto skipSpace = [&] {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    };
    const auto take = [&](char c) {
        skipSpace();
        if (p == end || *p != c)
            return false;
        ++p;
        return true;
    };
    bool hasCall = false, hasArgs = false;
    if (!take('{'))
        return false;
    do {
        std::string key;
        if (!readPlainText(p, end, key) || !take(':'))
            return false;
        if (key == "call" && !hasCall) {
            hasCall = readPlainText(p, end, r.method) && !r.method.empty();
            if (!hasCall)
                return false;
        } else if (key == "args" && !hasArgs) {
            hasArgs = encodePlainArguments(p, end, r.bytes);
            if (!hasArgs)
                return false;
        } else if (key == "thread" && !threaded) {
            threaded = readPlainText(p, end, thread) && !thread.empty();
            if (!threaded)
                return false;
        } else {
            return false;
        }
    } while (take(','));
    if (!take('}') || !hasCall)
        return false;
    skipSpace();
    if (p != end)
        return false;
    std::string error;
    return hasArgs || encodeArguments(Json(), r.bytes, error);
}

// Any other request, read through a Json value; false, with the error
// reported, for one that is not valid.
bool readRequest(const std::string &line, Request &r, std::string &thread, bool &threaded)
{
    Json req;
    std::string error;
    const int lineNo = r.line;
    if (!parseJson(line, req, error)) {
        emitError("not valid JSON: " + error, lineNo);
        return false;
    }
    if (req.type != Json::Object) {
        emitError("a request is a JSON object", lineNo);
        return false;
    }
    for (const auto &m : req.members) {
        if (m.first != "call" && m.first != "args" && m.first != "raw" && m.first != "thread") {
            emitError("unknown field in request", lineNo);
            return false;
        }
    }
    const Json *call = req.member("call");
    const Json *args = req.member("args");
    const Json *raw = req.member("raw");
    const Json *threadName = req.member("thread");
    if (!call || call->type != Json::String || !validName(call->text)) {
        emitError("\"call\" must name a method", lineNo);
        return false;
    }
    if (threadName && (threadName->type != Json::String || threadName->text.empty())) {
        emitError("\"thread\" must be a non-empty name", lineNo, call->text.c_str());
        return false;
    }
    r.method = call->text;
    if (raw) {
        if (args) {
            emitError("\"args\" and \"raw\" exclude each other", lineNo, call->text.c_str());
            return false;
        }
        if (raw->type != Json::String || !fromHex(raw->text, r.bytes)) {
            emitError("\"raw\" is not hex", lineNo, call->text.c_str());
            return false;
        }
    } else if (!encodeArguments(args ? *args : Json(), r.bytes, error)) {
        emitError(error, lineNo, call->text.c_str());
        return false;
    }
    threaded = threadName != nullptr;
    if (threaded)
        thread = threadName->text;
    return true;
}

void handleLine(int lineNo, std::string line)
{
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
        return;
    Request r;
    std::string thread;
    bool threaded = false;
    r.line = lineNo;
    if (!readPlainRequest(line, r, thread, threaded)) {
        r = Request();
        r.line = lineNo;
        thread.clear();
        threaded = false;
        if (!readRequest(line, r, thread, threaded))
            return;
    }
    if (threaded) {
        State &st = state();
        auto &sender = st.senders[thread];
        if (!sender)
            sender.reset(new Sender(thread));
        sender->push(std::move(r));
    } else {
        send(r, std::string());
    }
}

void takeInput(const char *data, size_t n)
{
    State &st = state();
    st.inBuffer.append(data, n);
    size_t start = 0;
    for (;;) {
        size_t nl = st.inBuffer.find('\n', start);
        if (nl == std::string::npos)
            break;
        ++st.lineNo;
        if (st.skippingLongLine)
            st.skippingLongLine = false;
        else
            st.pending.emplace_back(st.lineNo, st.inBuffer.substr(start, nl - start));
        start = nl + 1;
    }
    st.inBuffer.erase(0, start);
    if (st.inBuffer.size() > MaxLine) {
        if (!st.skippingLongLine)
            emitError("line too long", st.lineNo + 1);
        st.skippingLongLine = true;
        st.inBuffer.clear();
    }
}

void endOfInput()
{
    State &st = state();
    st.eof = true;
    if (!st.inBuffer.empty() && !st.skippingLongLine)
        st.pending.emplace_back(++st.lineNo, st.inBuffer);
    st.inBuffer.clear();
    if (st.inFd > 0)
        ::close(st.inFd);
    st.inFd = -1;
}

// At the end of input, once every sender thread has sent its share: systemQuit.
void maybeEnd()
{
    State &st = state();
    if (!st.eof || st.endHandled || !st.callbacksKnown || !st.pending.empty())
        return;
    if (!st.sendersFinishing) {
        for (auto &s : st.senders)
            s.second->finish();
        st.sendersFinishing = true;
    }
    for (auto &s : st.senders)
        if (!s.second->done())
            return;
    st.senders.clear();
    st.endHandled = true;
    if (!st.stay) {
        Request quit;
        quit.method = "systemQuit";
        std::string error;
        encodeArguments(Json(), quit.bytes, error);
        send(quit, std::string());
    }
}

void runLoop()
{
    State &st = state();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(st.loopMutex);
            if (st.stopRequested)
                break;
        }
        if (st.callbacksKnown) {
            while (!st.pending.empty()) {
                auto line = std::move(st.pending.front());
                st.pending.pop_front();
                handleLine(line.first, std::move(line.second));
            }
            maybeEnd();
        }
        pollfd fds[2];
        fds[0] = { st.wakeRead, POLLIN, 0 };
        nfds_t count = 1;
        if (!st.eof && st.inFd >= 0) {
            fds[1] = { st.inFd, POLLIN, 0 };
            count = 2;
        }
        int r = ::poll(fds, count, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            emitError(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            char buf[256];
            while (::read(st.wakeRead, buf, sizeof buf) > 0) { }
        }
        if (count == 2 && fds[1].revents) {
            char buf[65536];
            ssize_t n = ::read(st.inFd, buf, sizeof buf);
            if (n > 0)
                takeInput(buf, size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                endOfInput();
        }
    }
    st.senders.clear(); // drops what they still hold
}

} // namespace
} // namespace standin

using namespace standin;

extern "C" {

// The answer is ours to choose: TOVI_UI_NEEDS_MAIN_THREAD=1 plays a library whose
// loop must own the main thread.
int mac_platform_needs_main_thread(void)
{
    emitLife("mac_platform_needs_main_thread");
    const char *v = std::getenv("TOVI_UI_NEEDS_MAIN_THREAD");
    return v && *v && std::strcmp(v, "0") != 0 ? 1 : 0;
}

void mac_platform_init(void)
{
    emitLife("mac_platform_init");
    State &st = state();
    std::lock_guard<std::mutex> lock(st.loopMutex);
    if (st.wakeRead < 0) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            st.wakeRead = p[0];
            st.wakeWrite = p[1];
        }
    }
}

void mac_platform_start(int argc, char **argv, void (*ready)(void *context))
{
    State &st = state();
    if (!st.optionsRead)
        readOptions(argc, argv);
    emitLife("mac_platform_start");
    if (st.wakeRead < 0) {
        emitError("mac_platform_start before mac_platform_init");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(st.loopMutex);
        st.stopRequested = false;
    }
    emitLife("ready");
    if (ready)
        ready(handle());
    runLoop();
}

void mac_platform_stop(void)
{
    emitLife("mac_platform_stop");
    State &st = state();
    {
        std::lock_guard<std::mutex> lock(st.loopMutex);
        st.stopRequested = true;
    }
    wake();
}

void mac_platform_deinit(void)
{
    emitLife("mac_platform_deinit");
    State &st = state();
    std::lock_guard<std::mutex> lock(st.outMutex);
    if (!st.outputKnown) {
        st.outputKnown = true;
        for (const std::string &line : st.early)
            writeAll(st.outFd, line);
        st.early.clear();
    }
}

void tarnwell_platform_init(void *context, const KpxCallbacks *callbacks)
{
    emitLife("tarnwell_platform_init");
    if (context != handle())
        emitError("tarnwell_platform_init with a context the library did not hand out");
    if (!callbacks) {
        emitError("tarnwell_platform_init without callbacks");
        return;
    }
    State &st = state();
    {
        std::lock_guard<std::mutex> lock(st.callbackMutex);
        st.callbacks = *callbacks;
    }
    st.callbacksKnown = true;
    wake();
}

// Helpers with C++ types, so out of the C linkage of this block.
extern "C++" {
namespace {

// The start of an event line up to its "args" value, which follows at once:
// {"kind":K,"method":M,"args":
std::string eventStart(const char *kind, const char *method, const KpxBlob *args)
{
    std::string line;
    // Typical arguments need little more room in JSON than in records.
    line.reserve(
        96 + std::strlen(method) + (args && args->size > 0 ? size_t(args->size) * 5 / 4 : 0));
    line += "{\"kind\":";
    writeJsonString(kind, std::strlen(kind), line);
    line += ",\"method\":";
    writeJsonString(method, std::strlen(method), line);
    line += ",\"args\":";
    return line;
}

// Writes the arguments to the line; what breaks the format is reported first,
// one error event a problem.
void writeBlob(
    const char *fn, void *context, const char *method, const KpxBlob *args, std::string &line)
{
    if (context != handle())
        emitError(std::string(fn) + " with a context the library did not hand out", 0, method);
    std::vector<std::string> problems;
    if (!args || args->size < 0 || (args->size > 0 && !args->data)) {
        problems.push_back("record: no bytes");
        writeArguments("", 0, problems, line);
    } else {
        writeArguments(args->data, size_t(args->size), problems, line);
    }
    for (const std::string &p : problems)
        emitError(p, 0, method);
}

void endEvent(std::string &line, const char *key, bool value)
{
    line += ",\"";
    line += key;
    line += "\":";
    line += value ? "true" : "false";
}

void endEvent(std::string &line)
{
    line += ",\"thread\":";
    writeJsonString(threadName(), std::strlen(threadName()), line);
    line += '}';
}

} // namespace
} // extern "C++"

int tarnwell_platform_checkMethod(void *context, const char *method, const KpxBlob *args)
{
    const char *name = method ? method : "";
    std::string line = eventStart("check", name, args);
    writeBlob("tarnwell_platform_checkMethod", context, name, args, line);
    State &st = state();
    bool answer = st.refused.count(name) == 0;
    if (st.logChecks) {
        endEvent(line, "answer", answer);
        endEvent(line);
        emitLine(std::move(line));
    }
    return answer ? 1 : 0;
}

int tarnwell_platform_invokeMethod(void *context, const char *method, const KpxBlob *args)
{
    const char *name = method ? method : "";
    State &st = state();
    if (!st.callbacksKnown)
        emitError("tarnwell_platform_invokeMethod before tarnwell_platform_init", 0, name);
    size_t n = std::strlen(name);
    bool reply = n > 4 && std::strcmp(name + n - 4, "_ret") == 0;
    std::string line = eventStart(reply ? "reply" : "notify", name, args);
    writeBlob("tarnwell_platform_invokeMethod", context, name, args, line);
    endEvent(line);
    emitLine(std::move(line));
    return 1;
}

} // extern "C"
