// The back end's side of the interface boundary: the context handle that every
// call to the interface carries, and the sending of notifications and replies.
#include "bridge.h"

#include <atomic>

#include "kpxobject.h"

namespace {
std::atomic<void *> storedContext { nullptr };
}

void *interfaceContext()
{
    return storedContext.load();
}

void setInterfaceContext(void *context)
{
    storedContext.store(context);
}

void notifyFrontEnd(const char *method, const KpxArgumentList &args)
{
    notifyFrontEnd(method, args.toByteArray());
}

void notifyFrontEnd(const char *method, const QByteArray &record)
{
    const KpxBlob blob { int32_t(record.size()), record.constData() };
    tarnwell_platform_invokeMethod(interfaceContext(), method, &blob);
}
