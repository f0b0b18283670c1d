// The front-end API object: what the interface may ask of the back end, and
// the notifications it gets back. The bridge reads the catalogue from this
// class's meta-object, so slots are declared, not registered.
#include "kpxapi.h"

#include <QVariant>

#include "kpxapi_p.h"

KpxApi *theApi = nullptr;

namespace {
// Group ids are process-wide and never reused.
int nextGroupId = 0;
} // namespace

KpxApi::KpxApi()
    : QObject(nullptr)
    , d(std::make_unique<Private>(this))
{
    // The built-in groups take the first two ids, "General" first.
    for (const auto &[name, type] : { std::pair<const char *, const char *>("General", "NoGroup"),
             std::pair<const char *, const char *>("Not In List", "NotInList") }) {
        Group *g = new Group;
        g->id = nextGroupId++;
        g->name = QString::fromLatin1(name);
        g->type = QString::fromLatin1(type);
        d->groups.append(g);
        d->groupsById.insert(g->id, g);
    }
    // Notifications carrying these are posted as queued invocations by name.
    qRegisterMetaType<qlonglong>("qlonglong");
    qRegisterMetaType<QVariantList>("QVariantList");
    qRegisterMetaType<QVariantMap>("QVariantMap");
}

KpxApi::~KpxApi() = default;

void KpxApi::systemQuit()
{
    emit call_quit();
}
