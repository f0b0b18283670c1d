#include "trace.h"

#include <cstdio>

void trace(const QString &text)
{
    QByteArray out = text.toUtf8();
    if (!out.endsWith('\n'))
        out += '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
}
