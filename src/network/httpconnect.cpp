// The CONNECT request is written once the proxy accepts the TCP connection;
// its bytes are kept out of bytesWritten(). The target host is checked before
// it goes into the request line, and the reply header is capped.
#include "httpconnect.h"
#include "httpconnect_p.h"

#include "bsocket.h"
#include "trace.h"

#include <QHostAddress>
#include <QPointer>

namespace HttpHeader {

// Moves the complete lines from buf to lines and may be called again as more bytes arrive, since
// consumed carries the total across calls. "HTTP/1.0 200 OK", CRLF, CRLF yields one line, consumed
// = 17 + 2 = 19 and Complete.
int takeLines(QByteArray *buf, QStringList *lines, int *consumed)
{
    for (;;) {
        const int n = buf->indexOf("\r\n");
        if (n < 0)
            break;
        *consumed += n + 2;
        if (*consumed > MaxHeaderSize)
            return TooLarge;
        const QString line = QString::fromUtf8(buf->constData(), n);
        buf->remove(0, n + 2);
        // The blank line ends the header and is not stored. Bytes behind it stay in buf, as they
        // already belong to the body or the tunnel.
        if (line.isEmpty())
            return Complete;
        lines->append(line);
    }
    // The unfinished tail counts too, or a peer that never sends a line break could grow the
    // buffer without limit.
    if (*consumed + buf->size() > MaxHeaderSize)
        return TooLarge;
    return Incomplete;
}

// Needs two spaces: "HTTP/1.0 200 OK" has them at 8 and 12, so the code is the 3 characters from
// 9. A code that is not a number becomes 0. On false the outputs are left untouched.
bool parseStatusLine(const QString &line, QString *proto, int *code, QString *msg)
{
    const int n = line.indexOf(' ');
    if (n < 0)
        return false;
    const int n2 = line.indexOf(' ', n + 1);
    if (n2 < 0)
        return false;
    *proto = line.left(n);
    *code = line.mid(n + 1, n2 - n - 1).toInt();
    *msg = line.mid(n2 + 1);
    return true;
}

QString value(const QStringList &lines, const QString &name)
{
    for (int i = 1; i < lines.size(); ++i) {
        const QString &l = lines[i];
        const int n = l.indexOf(':');
        if (n < 0 || l.leftRef(n).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        int at = n + 1;
        while (at < l.size() && (l[at] == ' ' || l[at] == '\t'))
            ++at;
        return l.mid(at);
    }
    return QString();
}

bool isSafeToken(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control
            || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

// Keeps credentials and cookies out of the trace: "Set-Cookie: id=1" becomes "Set-Cookie:". Other
// lines pass unchanged.
QString traceForm(const QString &line)
{
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return line;
    const QString name = line.left(colon).trimmed();
    for (const char *secret : { "Set-Cookie", "Cookie", "Authorization", "Proxy-Authorization" }) {
        if (name.compare(QLatin1String(secret), Qt::CaseInsensitive) == 0)
            return line.left(colon + 1);
    }
    return line;
}

int readReply(QByteArray *buf, QStringList *lines, int *consumed, const char *who, int *code)
{
    const int r = takeLines(buf, lines, consumed);
    if (r == Incomplete)
        return ReplyIncomplete;
    if (r == TooLarge) {
        trace(QString::asprintf("%s: invalid header!\n", who));
        return ReplyTooLarge;
    }
    QString proto, msg;
    // A reply that opens with a blank line is complete but has no lines, so first() must not be
    // reached.
    if (lines->isEmpty() || !parseStatusLine(lines->first(), &proto, code, &msg)) {
        trace(QString::asprintf("%s: invalid header!\n", who));
        return BadStatusLine;
    }
    trace(QString::asprintf("%s: header proto=[%s] code=[%d] msg=[%s]\n", who, qPrintable(proto),
        *code, qPrintable(msg)));
    for (int i = 1; i < lines->size(); ++i)
        trace(QString::asprintf("%s: * [%s]\n", who, qPrintable(traceForm(lines->at(i)))));
    return ReplyComplete;
}

QString hostField(const QString &host)
{
    // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port 443
    // becomes "[::1]:443". IPv4 addresses, names and hosts already in brackets stay as they are.
    QHostAddress a;
    if (!host.startsWith('[') && a.setAddress(host)
        && a.protocol() == QAbstractSocket::IPv6Protocol)
        return '[' + host + ']';
    return host;
}

QString authority(const QString &host, int port)
{
    return hostField(host) + ':' + QString::number(port);
}

} // namespace HttpHeader

class HttpConnect::Private
{
public:
    BSocket sock { nullptr };
    QString host;
    int port = 0;
    QString user, pass;
    QString real_host;
    int real_port = 0;
    // Bytes received before the tunnel is open; the base read buffer only gets tunnel data.
    QByteArray recvBuf;
    bool inHeader = false;
    QStringList headerLines;
    int headerSize = 0;
    // Bytes of the CONNECT request not yet reported as written.
    int toWrite = 0;
    // True while the tunnel is open; isOpen(), write() and bytesToWrite() depend on it.
    bool active = false;
};

HttpConnect::HttpConnect(QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    connect(&d->sock, &BSocket::connected, this, &HttpConnect::sock_connected);
    connect(&d->sock, &ByteStream::connectionClosed, this, &HttpConnect::sock_connectionClosed);
    connect(
        &d->sock, &ByteStream::delayedCloseFinished, this, &HttpConnect::sock_delayedCloseFinished);
    connect(&d->sock, &ByteStream::readyRead, this, &HttpConnect::sock_readyRead);
    connect(&d->sock, &ByteStream::bytesWritten, this, &HttpConnect::sock_bytesWritten);
    connect(&d->sock, &ByteStream::error, this, &HttpConnect::sock_error);
    reset(true);
}

HttpConnect::~HttpConnect()
{
    reset(true);
}

// Without clear, tunnel data already received stays readable after the connection has ended.
void HttpConnect::reset(bool clear)
{
    if (d->sock.state() != 0)
        d->sock.close();
    if (clear) {
        clearReadBuffer();
        d->recvBuf.clear();
    }
    d->active = false;
}

// Resets before emitting, so a receiver that reconnects from the error signal does not have its
// new attempt torn down.
void HttpConnect::fail(int code)
{
    reset(true);
    emit error(code);
}

void HttpConnect::setAuth(const QString &user, const QString &pass)
{
    d->user = user;
    d->pass = pass;
}

void HttpConnect::connectToHost(
    const QString &proxyHost, int proxyPort, const QString &host, int port)
{
    reset(true);
    d->host = proxyHost;
    d->port = proxyPort;
    d->real_host = host;
    d->real_port = port;
    trace(QString::asprintf("HttpConnect: Connecting to %s:%d", qPrintable(proxyHost), proxyPort)
        + "\n");
    d->sock.connectToHost(d->host, quint16(d->port));
}

bool HttpConnect::isOpen() const
{
    return d->active;
}

void HttpConnect::close()
{
    d->sock.close();
    // With bytes still unsent, the tunnel stays active until sock_delayedCloseFinished() resets it
    // and reports the end.
    if (d->sock.bytesToWrite() == 0)
        reset();
}

void HttpConnect::write(const QByteArray &data)
{
    if (d->active)
        d->sock.write(data);
}

QByteArray HttpConnect::read(int bytes)
{
    return ByteStream::read(bytes);
}

int HttpConnect::bytesAvailable() const
{
    return ByteStream::bytesAvailable();
}

int HttpConnect::bytesToWrite() const
{
    // Before the tunnel opens, the pending bytes are the CONNECT request, which is not the user's
    // data.
    return d->active ? d->sock.bytesToWrite() : 0;
}

void HttpConnect::sock_connected()
{
    trace("HttpConnect: Connected\n");
    d->inHeader = true;
    // reset() leaves the header state alone, so lines and size from an earlier attempt are dropped
    // here.
    d->headerLines.clear();
    d->headerSize = 0;

    // A target with a space or a line break would rewrite the request.
    if (!HttpHeader::isSafeToken(d->real_host)) {
        fail(ErrProxyNeg);
        return;
    }

    QString s = "CONNECT " + HttpHeader::authority(d->real_host, d->real_port) + " HTTP/1.0\r\n";
    if (!d->user.isEmpty()) {
        // Basic credentials are "user:pass" in Base64, so "a" and "b" give "YTpi". Without a user
        // name the field is left out.
        const QByteArray cred = (d->user + ':' + d->pass).toUtf8();
        s += "Proxy-Authorization: Basic " + QString::fromLatin1(cred.toBase64()) + "\r\n";
    }
    s += "Pragma: no-cache\r\n";
    s += "\r\n";

    const QByteArray block = s.toUtf8();
    d->toWrite = block.size();
    d->sock.write(block);
}

void HttpConnect::sock_connectionClosed()
{
    if (d->active) {
        // The BSocket has moved its last bytes to its own read buffer by now. They are fetched
        // before the signal, so the receiver can still read them.
        appendRead(d->sock.read());
        reset();
        emit connectionClosed();
    } else {
        fail(ErrProxyNeg);
    }
}

void HttpConnect::sock_delayedCloseFinished()
{
    if (d->active) {
        reset();
        emit delayedCloseFinished();
    }
}

void HttpConnect::sock_error(int x)
{
    if (d->active) {
        reset();
        emit error(ErrOther);
        return;
    }
    // Before the tunnel opens, a refused connection or a failed lookup means the proxy itself was
    // not reached; any other error counts as a failed negotiation.
    reset(true);
    if (x == BSocket::ErrRefused || x == BSocket::ErrHostNotFound)
        emit error(ErrProxyConnect);
    else
        emit error(ErrProxyNeg);
}

void HttpConnect::sock_bytesWritten(int x)
{
    // Takes the request's share off first: with 60 bytes of it left and 100 reported, 40 are
    // passed on.
    if (d->toWrite > 0) {
        const int size = qMin(x, d->toWrite);
        d->toWrite -= size;
        x -= size;
    }
    if (d->active && x > 0)
        emit bytesWritten(x);
}

void HttpConnect::sock_readyRead()
{
    const QByteArray block = d->sock.read();

    if (d->active) {
        appendRead(block);
        emit readyRead();
        return;
    }

    // The reply may arrive in pieces, so they are collected until the blank line is found.
    d->recvBuf += block;
    if (!d->inHeader)
        return;

    int code = 0;
    const int r
        = HttpHeader::readReply(&d->recvBuf, &d->headerLines, &d->headerSize, "HttpConnect", &code);
    if (r == HttpHeader::ReplyIncomplete)
        return;
    if (r != HttpHeader::ReplyTooLarge)
        d->inHeader = false;
    if (r != HttpHeader::ReplyComplete) {
        fail(ErrProxyNeg);
        return;
    }

    if (code == 200) {
        trace("HttpConnect: << Success >>\n");
        // Set before connected(), since write() drops data while inactive and a receiver may write
        // straight from that signal.
        d->active = true;
        // The receiver may delete this object during connected(), after which d must not be
        // touched.
        QPointer<HttpConnect> self(this);
        emit connected();
        if (!self)
            return;
        // Bytes that came in right behind the reply header are the first tunnel data. They are
        // announced after connected(), so the user sees the signals in order.
        if (!d->recvBuf.isEmpty()) {
            appendRead(d->recvBuf);
            d->recvBuf.clear();
            emit readyRead();
        }
        return;
    }

    QString errStr;
    // Only 200 opens the tunnel; any other code, even another 2xx one, is mapped to an error here.
    const int err = HttpHeader::refusal<HttpConnect>(code, &errStr);
    trace(QString::asprintf("HttpConnect: << Error >> [%s]\n", qPrintable(errStr)));
    fail(err);
}
