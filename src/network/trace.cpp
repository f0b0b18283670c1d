#include "trace.h"

#include <cstdio>
#include <cstring>

void trace(const QString &text)
{
    QByteArray out = text.toUtf8();
    if (!out.endsWith('\n'))
        out += '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
}

void trace(const char *text)
{
    const size_t n = std::strlen(text);
    std::fwrite(text, 1, n, stdout);
    if (n == 0 || text[n - 1] != '\n')
        std::fputc('\n', stdout);
    std::fflush(stdout);
}
