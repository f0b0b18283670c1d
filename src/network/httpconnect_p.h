// Reading HTTP reply headers and writing request targets, shared by
// HttpConnect and HttpProxyPost, and what a refusal means. Headers are capped, names compared
// without regard to case, and nothing with control characters goes into a request.
#ifndef HTTPCONNECT_P_H
#define HTTPCONNECT_P_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace HttpHeader {

enum { MaxHeaderSize = 64 * 1024 };
enum ReadResult { TooLarge = -1, Incomplete = 0, Complete = 1 };

// Moves complete CRLF-ended lines from the front of buf to lines (without the
// empty line that ends the header). *consumed counts the header bytes taken so
// far, across calls. TooLarge once the header passes MaxHeaderSize.
int takeLines(QByteArray *buf, QStringList *lines, int *consumed);

// "HTTP/1.0 200 Connection established": split at the first two spaces.
bool parseStatusLine(const QString &line, QString *proto, int *code, QString *msg);

// The value of the first header line named `name` (any case), leading
// whitespace removed; empty when there is none. lines[0] is the status line.
QString value(const QStringList &lines, const QString &name);

// False for text with a space or a control character: it would split the
// request line or start a header of its own.
bool isSafeToken(const QString &text);

// A header line as a trace shows it: the value of a header that carries a
// session id (the polling stream's cookie) or credentials is left out.
QString traceForm(const QString &line);

// Takes the reply header from buf and traces it, each line behind `who`
// ("HttpConnect"); *code is the status once Complete. A header too large or
// one without a status line is traced as invalid.
enum ReplyResult { ReplyTooLarge = -2, BadStatusLine = -1, ReplyIncomplete = 0, ReplyComplete = 1 };
int readReply(QByteArray *buf, QStringList *lines, int *consumed, const char *who, int *code);

// A status other than 200 as one of C's error codes, and its text.
template <class C> int refusal(int code, QString *text)
{
    const char *const ctx = "HttpHeader";
    if (code == 407) {
        *text = QCoreApplication::translate(ctx, "Authentication failed");
        return C::ErrProxyAuth;
    }
    if (code == 404) {
        *text = QCoreApplication::translate(ctx, "Host not found");
        return C::ErrHostNotFound;
    }
    if (code == 403) {
        *text = QCoreApplication::translate(ctx, "Access denied");
        return C::ErrProxyNeg;
    }
    if (code == 503) {
        *text = QCoreApplication::translate(ctx, "Connection refused");
        return C::ErrConnectionRefused;
    }
    *text = QCoreApplication::translate(ctx, "Invalid reply");
    return C::ErrProxyNeg;
}

// host:port for a request line, an IPv6 literal in brackets.
QString authority(const QString &host, int port);
// host for a Host header, an IPv6 literal in brackets.
QString hostField(const QString &host);

} // namespace HttpHeader

#endif
