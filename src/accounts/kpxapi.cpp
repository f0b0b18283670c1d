// The front-end API object: the process-wide settings and the accounts.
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

void KpxApi::setClientInfo(
    const QString &, const QString &, const QString &, const QString &, const QString &)
{
}

void KpxApi::setTimeZoneInfo(const QString &, int) { }

void KpxApi::setCachesFolder(const QString &) { }

void KpxApi::addCapsFeature(const QString &) { }

void KpxApi::setAccount(
    const QString &, const QString &, const QString &, const QString &, const QString &, bool)
{
}

void KpxApi::removeAccount(const QString &) { }

void KpxApi::setCustomDataTransferProxy(const QString &) { }

void KpxApi::accountSendXml(const QString &, const QString &) { }

void KpxApi::setStatus(const QString &, const QString &, const QString &, bool, bool) { }

void KpxApi::fetchChatRoomsListOnHost(const QString &, const QString &) { }

void KpxApi::fetchChatRoomInfo(const QString &, const QString &) { }

void KpxApi::transportRegister(const QString &, const QString &, const QString &, const QString &)
{
}

void KpxApi::transportUnregister(const QString &, const QString &) { }

void KpxApi::accountCleanup(const Account *) { }

bool KpxApi::isRosterContact(const Contact *)
{
    return false;
}
