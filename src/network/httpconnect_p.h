// Reading HTTP reply headers and writing request targets, shared by
// HttpConnect and HttpProxyPost. Headers are capped, names compared without
// regard to case, and nothing with control characters goes into a request.
#ifndef HTTPCONNECT_P_H
#define HTTPCONNECT_P_H

#include <QByteArray>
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

// host:port for a request line, an IPv6 literal in brackets.
QString authority(const QString &host, int port);
// host for a Host header, an IPv6 literal in brackets.
QString hostField(const QString &host);

} // namespace HttpHeader

#endif
