// The one way a diagnostic line reaches standard output, for every layer.
#ifndef TRACE_H
#define TRACE_H

#include <QString>

// Writes one line (a line feed is added unless the text ends in one) and
// flushes. The text is written as given: whatever it quotes from outside
// must have had its secrets blanked first.
void trace(const QString &text);
// The same for fixed texts (UTF-8), without a string made for each line.
void trace(const char *text);

#endif
