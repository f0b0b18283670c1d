// Keys are used from the end of the chain backwards, so each key sent is the
// SHA-1 of the next one and the server can tie the requests together. The seed
// comes from the system's cryptographic random source. Written bytes stay in
// the write buffer until the reply to the request that carried them arrives.
#include "httppoll.h"
#include "httpconnect_p.h"

#include "bsocket.h"
#include "trace.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

namespace {

// Makes a continuous byte stream out of separate HTTP POSTs, one at a time. HttpPoll puts the
// connection id, a key and all pending bytes into a request body and hands it to HttpProxyPost,
// which opens a socket, sends the request and collects the reply until the server closes.
// http_result() then stores the new id, drops the bytes that were carried, delivers the reply body
// and either sends again at once or leaves the next poll to the timer. Signal receivers may delete
// the stream, so a QPointer is checked after an emit wherever more work follows.
enum { KeyChainSize = 64 };

} // namespace

//----------------------------------------------------------------------------
// HttpPoll
//----------------------------------------------------------------------------
class HttpPoll::Private
{
public:
    HttpProxyPost http;
    QString host;
    int port = 0;
    QString user, pass;
    QString url;
    bool use_proxy = false;
    // Copy of the bytes in the request under way; its size tells http_result() how many to drop
    // from the write buffer.
    QByteArray out;
    // 0 is idle, 1 is waiting for the first reply, 2 is open with an id from the server.
    int state = 0;
    bool closing = false;
    QString ident;
    QTimer t;
    QString key[KeyChainSize];
    // Number of unused keys; the next one sent is key[key_n - 1].
    int key_n = 0;
    int polltime = 30;
};

HttpPoll::HttpPoll(QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    // Single shot, because http_result() starts it anew: the interval runs from a reply, not from
    // the request before it.
    d->t.setSingleShot(true);
    connect(&d->t, &QTimer::timeout, this, &HttpPoll::do_sync);
    connect(&d->http, &HttpProxyPost::result, this, &HttpPoll::http_result);
    connect(&d->http, &HttpProxyPost::error, this, &HttpPoll::http_error);
    reset(true);
}

HttpPoll::~HttpPoll()
{
    reset(true);
}

void HttpPoll::reset(bool clear)
{
    if (d->http.isBusy())
        d->http.abort();
    // Without clear the read buffer is kept, so data received before a close can still be read.
    if (clear)
        clearReadBuffer();
    clearWriteBuffer();
    d->out.clear();
    d->state = 0;
    d->closing = false;
    d->t.stop();
}

// The credentials reach the POST object only in connectToHost(), so a change made later waits for
// the next connect.
void HttpPoll::setAuth(const QString &user, const QString &pass)
{
    d->user = user;
    d->pass = pass;
}

void HttpPoll::connectToUrl(const QString &url)
{
    connectToHost(QString(), 0, url);
}

void HttpPoll::connectToHost(const QString &proxyHost, int proxyPort, const QString &url)
{
    reset(true);

    if (!proxyHost.isEmpty()) {
        d->host = proxyHost;
        d->port = proxyPort;
        d->url = url;
        d->use_proxy = true;
    } else {
        const QUrl u(url);
        d->host = u.host();
        d->port = u.port(80);
        QString path = u.path(QUrl::FullyEncoded);
        if (path.isEmpty())
            path = "/";
        if (u.hasQuery())
            path += '?' + u.query(QUrl::FullyEncoded);
        d->url = path;
        d->use_proxy = false;
    }

    newKeyChain();
    bool last;
    const QString key = takeKey(&last);

    trace(QString::asprintf("HttpPoll: Connecting to %s:%d [%s]", qPrintable(d->host), d->port,
              qPrintable(d->url))
        + "\n");
    QPointer<HttpPoll> self(this);
    emit syncStarted();
    if (!self)
        return;
    d->state = 1;
    d->http.setProxyAuth(d->user, d->pass);
    d->http.sendPost(d->host, d->port, d->url, buildRequestBody("0", key, QString(), QByteArray()),
        d->use_proxy);
}

// The first comma ends the text fields and the block follows as raw bytes. Ident "7", key "k", new
// key "n" and block "abc" give "7;k;n,abc"; without a new key it is "7;k,abc".
QByteArray HttpPoll::buildRequestBody(
    const QString &ident, const QString &key, const QString &newKey, const QByteArray &block)
{
    QString str = ident;
    if (!key.isEmpty())
        str += ';' + key;
    if (!newKey.isEmpty())
        str += ';' + newKey;
    str += ',';
    QByteArray a = str.toLatin1();
    a += block;
    return a;
}

int HttpPoll::pollIntervalSeconds() const
{
    return d->polltime;
}

// A timer already running keeps its old interval; the new one applies from the next reply.
void HttpPoll::setPollInterval(int seconds)
{
    d->polltime = seconds;
}

bool HttpPoll::isOpen() const
{
    return d->state == 2;
}

void HttpPoll::close()
{
    // With bytes still unacknowledged, close() only sets the flag, and http_result() finishes the
    // job once the buffer is empty. Otherwise the stream resets at once and delayedCloseFinished()
    // is not emitted.
    if (d->state == 0 || d->closing)
        return;
    if (bytesToWrite() == 0)
        reset();
    else
        d->closing = true;
}

int HttpPoll::tryWrite()
{
    // While a request is under way the new bytes just wait in the buffer; http_result() finds them
    // there and sends them.
    if (!d->http.isBusy())
        do_sync();
    return 0;
}

void HttpPoll::do_sync()
{
    // The timer, tryWrite() and http_result() all lead here. sendPost() resets whatever is
    // running, so going on would lose the reply being waited for.
    if (d->http.isBusy())
        return;
    d->t.stop();

    // Passing false leaves the bytes in the write buffer. An empty result is still sent, as a
    // plain poll.
    d->out = takeWrite(0, false);

    bool last;
    const QString key = takeKey(&last);
    QString newkey;
    // The old chain's final key introduces the first key of the next. With 64 keys, connecting
    // uses key[63] and the following syncs key[62] down to key[0], so the 63rd sync carries both.
    if (last) {
        newKeyChain();
        newkey = takeKey(&last);
    }

    QPointer<HttpPoll> self(this);
    emit syncStarted();
    if (!self)
        return;
    d->http.sendPost(
        d->host, d->port, d->url, buildRequestBody(d->ident, key, newkey, d->out), d->use_proxy);
}

void HttpPoll::http_result()
{
    // Taken first: a receiver below may start the next request, which clears them.
    const QString cookie = d->http.replyHeader("Set-Cookie");
    const QByteArray block = d->http.replyBody();

    QPointer<HttpPoll> self(this);
    emit syncFinished();
    if (!self)
        return;

    // "ID=abc:1; path=/" yields "abc:1". A missing header gives an empty string and ends up in the
    // same error as a cookie without an id.
    int n = cookie.indexOf("ID=");
    if (n == -1) {
        reset();
        emit error(ErrOther);
        return;
    }
    n += 3;
    const int n2 = cookie.indexOf(';', n);
    const QString id = n2 != -1 ? cookie.mid(n, n2 - n) : cookie.mid(n);

    // An id ending in ":0" ends the session. Only "0:0" on an open stream counts as a normal
    // close; the state must be tested before reset() sets it to 0.
    if (id.endsWith(":0")) {
        if (id == "0:0" && d->state == 2) {
            reset();
            emit connectionClosed();
        } else {
            reset();
            emit error(ErrOther);
        }
        return;
    }

    d->ident = id;
    bool justNowConnected = false;
    if (d->state == 1) {
        d->state = 2;
        justNowConnected = true;
    }

    // Armed before the signals below, so that a receiver which closes or writes can stop it again
    // through reset() or do_sync().
    if (bytesToWrite() > 0 || !d->closing)
        d->t.start(d->polltime * 1000);

    // The first request carried an empty block, so it has no bytes to acknowledge.
    if (justNowConnected) {
        emit connected();
        if (!self)
            return;
    } else if (!d->out.isEmpty()) {
        // Only what was sent is dropped. With 10 bytes sent and 5 written meanwhile, 10 are
        // reported and the other 5 go out below.
        const int x = d->out.size();
        takeWrite(x);
        d->out.clear();
        emit bytesWritten(x);
        if (!self)
            return;
    }

    if (!block.isEmpty()) {
        appendRead(block);
        emit readyRead();
        if (!self)
            return;
    }

    // Pending data does not wait for the timer. If a receiver above has already started a request,
    // do_sync() returns at once.
    if (bytesToWrite() > 0) {
        do_sync();
    } else if (d->closing) {
        reset();
        emit delayedCloseFinished();
    }
}

// The two classes number their errors differently, so the codes are translated one by one. The
// reset comes first: receivers find the stream idle, and unacknowledged bytes are discarded.
void HttpPoll::http_error(int x)
{
    reset();
    switch (x) {
    case HttpProxyPost::ErrConnectionRefused:
        emit error(ErrConnectionRefused);
        break;
    case HttpProxyPost::ErrHostNotFound:
        emit error(ErrHostNotFound);
        break;
    case HttpProxyPost::ErrSocket:
        emit error(ErrOther);
        break;
    case HttpProxyPost::ErrProxyConnect:
        emit error(ErrProxyConnect);
        break;
    case HttpProxyPost::ErrProxyNeg:
        emit error(ErrProxyNeg);
        break;
    case HttpProxyPost::ErrProxyAuth:
        emit error(ErrProxyAuth);
        break;
    }
}

QString HttpPoll::chainKey(int n, const QString &seed)
{
    QString str = seed;
    for (int i = 0; i < n; ++i)
        str = QString::fromLatin1(
            QCryptographicHash::hash(str.toLatin1(), QCryptographicHash::Sha1).toBase64());
    return str;
}

void HttpPoll::newKeyChain()
{
    trace("HttpPoll: reset key!\n");
    QString seed;
    seed.reserve(64);
    // Values stay within 0 to 255, so toLatin1() in chainKey() loses nothing.
    for (int i = 0; i < 64; ++i)
        seed += QChar(int(QRandomGenerator::system()->bounded(256)));
    // Each key is the hash of the one before it: build the chain in one pass.
    QString k = seed;
    for (int i = 0; i < KeyChainSize; ++i) {
        k = chainKey(1, k);
        // key[i] equals chainKey(i + 1, seed), so the seed itself is never sent.
        d->key[i] = k;
    }
    d->key_n = KeyChainSize;
}

// Sets *last when it returns key[0]; the caller must then announce a new chain in the same
// request.
QString HttpPoll::takeKey(bool *last)
{
    *last = false;
    if (d->key_n == 0)
        newKeyChain();
    --d->key_n;
    if (d->key_n == 0)
        *last = true;
    return d->key[d->key_n];
}

//----------------------------------------------------------------------------
// HttpProxyPost
//----------------------------------------------------------------------------
class HttpProxyPost::Private
{
public:
    BSocket sock { nullptr };
    // recvBuf first gathers the header, then the body; body is filled only when the server closes.
    QByteArray postdata, recvBuf, body;
    QString url;
    QString user, pass;
    bool inHeader = false;
    QStringList headerLines;
    int headerSize = 0;
    bool asProxy = false;
    QString host;
};

HttpProxyPost::HttpProxyPost(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
    connect(&d->sock, &BSocket::connected, this, &HttpProxyPost::sock_connected);
    connect(&d->sock, &ByteStream::connectionClosed, this, &HttpProxyPost::sock_connectionClosed);
    connect(&d->sock, &ByteStream::readyRead, this, &HttpProxyPost::sock_readyRead);
    connect(&d->sock, &ByteStream::error, this, &HttpProxyPost::sock_error);
    reset(true);
}

HttpProxyPost::~HttpProxyPost()
{
    reset(true);
}

void HttpProxyPost::reset(bool clear)
{
    if (d->sock.state() != 0)
        d->sock.close();
    d->recvBuf.clear();
    if (clear)
        d->body.clear();
}

// Emitting comes last because a receiver may start another request or delete this object; callers
// return straight after.
void HttpProxyPost::fail(int code)
{
    reset(true);
    emit error(code);
}

void HttpProxyPost::setProxyAuth(const QString &user, const QString &pass)
{
    d->user = user;
    d->pass = pass;
}

bool HttpProxyPost::isBusy() const
{
    return d->sock.state() != 0;
}

void HttpProxyPost::abort()
{
    reset();
}

// Only stores the request and opens the socket; sock_connected() builds and writes it. A request
// still running is dropped.
void HttpProxyPost::sendPost(
    const QString &host, int port, const QString &url, const QByteArray &data, bool asProxy)
{
    reset(true);
    d->host = host;
    d->url = url;
    d->postdata = data;
    d->asProxy = asProxy;
    d->inHeader = false;
    trace(QString::asprintf("HttpProxyPost: Connecting to %s:%d", qPrintable(host), port) + "\n");
    d->sock.connectToHost(d->host, quint16(port));
}

QByteArray HttpProxyPost::replyBody() const
{
    return d->body;
}

QString HttpProxyPost::replyHeader(const QString &name) const
{
    return HttpHeader::value(d->headerLines, name);
}

void HttpProxyPost::sock_connected()
{
    trace("HttpProxyPost: Connected\n");
    d->inHeader = true;
    d->headerLines.clear();
    d->headerSize = 0;

    // Neither the request target nor a host may carry a space or a line break
    // into the request.
    const QString urlHost = d->asProxy ? QUrl(d->url).host() : d->host;
    if (!HttpHeader::isSafeToken(d->url) || !HttpHeader::isSafeToken(urlHost)) {
        fail(ErrProxyNeg);
        return;
    }

    QString s = "POST " + d->url + " HTTP/1.0\r\n";
    if (d->asProxy) {
        if (!d->user.isEmpty()) {
            const QByteArray cred = (d->user + ':' + d->pass).toUtf8();
            s += "Proxy-Authorization: Basic " + QString::fromLatin1(cred.toBase64()) + "\r\n";
        }
        s += "Pragma: no-cache\r\n";
    }
    // Behind a proxy d->host is the proxy, so the web server's name is taken from the URL.
    s += "Host: " + HttpHeader::hostField(urlHost) + "\r\n";
    s += "Content-Type: application/x-www-form-urlencoded\r\n";
    s += "Content-Length: " + QString::number(d->postdata.size()) + "\r\n";
    s += "\r\n";

    // One write: a header and body sent apart stall on Nagle and delayed ACKs.
    d->sock.write(s.toUtf8() + d->postdata);
}

void HttpProxyPost::sock_connectionClosed()
{
    // BSocket keeps what arrived with the close for a last read.
    const QByteArray rest = d->sock.read();
    // On false, processData() has already emitted error(), and result() must not follow.
    if (!rest.isEmpty() && !processData(rest))
        return;
    if (d->inHeader) {
        // A reply cut short before its header ended is no reply.
        trace("HttpProxyPost: invalid header!\n");
        fail(ErrProxyNeg);
        return;
    }
    // Copied before reset() empties recvBuf; reset() without clear keeps the body for replyBody().
    d->body = d->recvBuf;
    reset();
    emit result();
}

void HttpProxyPost::sock_readyRead()
{
    processData(d->sock.read());
}

bool HttpProxyPost::processData(const QByteArray &block)
{
    d->recvBuf += block;
    // The body is kept whole until the server closes: bounded.
    if (!d->inHeader && d->recvBuf.size() > MaxBodyBytes) {
        trace("HttpProxyPost: reply body too large\n");
        fail(ErrProxyNeg);
        return false;
    }
    if (!d->inHeader)
        return true;

    int code = 0;
    const int r = HttpHeader::readReply(
        &d->recvBuf, &d->headerLines, &d->headerSize, "HttpProxyPost", &code);
    if (r == HttpHeader::ReplyIncomplete)
        return true;
    if (r != HttpHeader::ReplyTooLarge)
        d->inHeader = false;
    if (r != HttpHeader::ReplyComplete) {
        fail(ErrProxyNeg);
        return false;
    }

    // The nested call goes one level deep: inHeader is now false, so it merely applies the size
    // limit to the bytes left after the header.
    if (code == 200) {
        trace("HttpProxyPost: << Success >>\n");
        // what came with the header is body already
        return processData(QByteArray());
    }

    QString errStr;
    const int err = HttpHeader::refusal<HttpProxyPost>(code, &errStr);
    trace(QString::asprintf("HttpProxyPost: << Error >> [%s]\n", qPrintable(errStr)));
    fail(err);
    return false;
}

void HttpProxyPost::sock_error(int x)
{
    trace(QString::asprintf("HttpProxyPost: socket error: %d\n", x));
    reset(true);
    // A failed connect is reported as ErrProxyConnect in direct mode too; ErrConnectionRefused and
    // ErrHostNotFound come from HTTP statuses 503 and 404.
    if (x == BSocket::ErrRefused || x == BSocket::ErrHostNotFound)
        emit error(ErrProxyConnect);
    else
        emit error(ErrProxyNeg);
}
