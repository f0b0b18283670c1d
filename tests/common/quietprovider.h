// QCA's OpenSSL provider prints a debug line for every signature scheme it
// does not know, and one for an unexpected version reply; they would bury a
// test's or a benchmark's own output. quietprovider::install() drops those
// lines and hands every other message on to the handler it replaces.
#ifndef QUIETPROVIDER_H
#define QUIETPROVIDER_H

#include <QString>
#include <QtGlobal>

namespace quietprovider {

inline QtMessageHandler &previous()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtDebugMsg
        && (msg.startsWith(QLatin1String("Unknown signature value"))
            || msg == QLatin1String("unexpected version response")))
        return;
    if (previous())
        previous()(type, ctx, msg);
}

inline void install()
{
    previous() = qInstallMessageHandler(handler);
}

} // namespace quietprovider

#endif
