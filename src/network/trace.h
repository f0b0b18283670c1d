// The one way a diagnostic line reaches standard output, for every layer.
#ifndef TRACE_H
#define TRACE_H

#include <QByteArray>
#include <QString>

// Writes one line (a line feed is added unless the text ends in one); it
// reaches standard output before the calling thread's event loop next waits,
// at once on a thread without one. The text is written as given: whatever it
// quotes from outside must have had its secrets blanked first.
void trace(const QString &text);
// The same for text already in UTF-8, and for fixed texts without a string
// made for each line.
void trace(const QByteArray &text);
void trace(const char *text);
// A line formatted as printf() does it; the format ends it with its line feed.
void tracef(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
