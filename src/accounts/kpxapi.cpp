// The front-end API object: the process-wide settings and the accounts.
#include "kpxapi.h"

#include <QVariant>

#include "account.h"
#include "client.h"
#include "kpxapi_p.h"

KpxApi *theApi = nullptr;

KpxApi::KpxApi()
    : QObject(nullptr)
    , d(std::make_unique<Private>(this))
{
    // The built-in groups take the first two ids, "General" first.
    for (const auto &[name, type] : { std::pair<const char *, const char *>("General", "NoGroup"),
             std::pair<const char *, const char *>("Not In List", "NotInList") }) {
        Group *g = new Group;
        g->id = KpxIds::nextGroup();
        g->name = QString::fromLatin1(name);
        g->type = QString::fromLatin1(type);
        d->groups.append(g);
        d->groupsById.insert(g->id, g);
    }
    // Notifications carrying these are posted as queued invocations.
    qRegisterMetaType<qlonglong>("qlonglong");
    qRegisterMetaType<QVariantList>("QVariantList");
    qRegisterMetaType<QVariantMap>("QVariantMap");
}

// Accounts and records are not deleted and nobody is logged out: the process
// is ending.
KpxApi::~KpxApi() = default;

void KpxApi::systemQuit()
{
    emit call_quit();
}

void KpxApi::setClientInfo(const QString &client_name, const QString &client_version,
    const QString &os_name, const QString &caps_node, const QString &caps_version)
{
    Account::setClientInfo(client_name, client_version, os_name, caps_node, caps_version);
}

void KpxApi::setTimeZoneInfo(const QString &tz_name, int tz_offset)
{
    Account::setTimeZoneInfo(tz_name, tz_offset);
}

// Whether the folder can hold caches (absolute, one per account below it) is
// the account's to decide; an unusable one keeps every cache in memory.
void KpxApi::setCachesFolder(const QString &pathname)
{
    Account::setCachesFolder(pathname);
}

void KpxApi::addCapsFeature(const QString &feature)
{
    Account::addCapsFeature(feature);
}

void KpxApi::setAccount(const QString &uuid, const QString &jid, const QString &host,
    const QString &pass, const QString &resource, bool use_ssl)
{
    Account *a = d->findAccount(uuid);
    if (!a) {
        a = new Account(uuid);
        d->accounts.insert(uuid, a);
    }
    // A text that does not parse leaves an empty JID; the next login fails.
    a->setJid(XMPP::Jid(jid));
    a->setHost(host);
    a->setPassword(pass);
    a->setResource(resource);
    a->setUseSSL(use_ssl);
}

void KpxApi::removeAccount(const QString &uuid)
{
    Account *a = d->findAccount(uuid);
    if (!a)
        return;
    // No session may stay open at the server once the account is gone, so a
    // running login ends first, silently: the interface hears of the removal,
    // not of a logout.
    a->teardownLogin();
    removeAccountEntries(a);
    // Whatever the model still holds of the account goes without a word, so
    // nothing can reach the account through it.
    d->releaseAccount(a);
    delete a;
}

void KpxApi::setCustomDataTransferProxy(const QString &proxyJid)
{
    customDataTransferProxy = proxyJid;
}

void KpxApi::accountSendXml(const QString &accountUUID, const QString &xml)
{
    if (Account *a = d->findAccount(accountUUID))
        a->sendXml(xml);
}

void KpxApi::setStatus(const QString &accountUUID, const QString &show, const QString &status,
    bool saveToServer, bool alsoSaveStatusMessage)
{
    if (Account *a = d->findAccount(accountUUID))
        a->setStatus(show, status, saveToServer, alsoSaveStatusMessage);
}

void KpxApi::fetchChatRoomsListOnHost(const QString &accountUUID, const QString &host)
{
    if (Account *a = d->findAccount(accountUUID))
        a->fetchChatRoomsListOnHost(host);
}

void KpxApi::fetchChatRoomInfo(const QString &accountUUID, const QString &room_jid)
{
    if (Account *a = d->findAccount(accountUUID))
        a->fetchChatRoomInfo(room_jid);
}

void KpxApi::transportRegister(const QString &accountUUID, const QString &host,
    const QString &username, const QString &password)
{
    if (Account *a = d->findAccount(accountUUID))
        a->registerTransport(host, username, password);
}

void KpxApi::transportUnregister(const QString &accountUUID, const QString &host)
{
    if (Account *a = d->findAccount(accountUUID))
        a->unregisterTransport(host);
}

// A contact listed in several groups is visited once per group, so its
// entries are reported once per group, as the interface expects.
void KpxApi::accountCleanup(const Account *account)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    for (const Group *g : qAsConst(d->groups)) {
        for (const Contact *c : g->contacts) {
            for (const ContactEntry *e : c->entries) {
                if (e->account != a)
                    continue;
                post(&KpxApi::notify_presenceUpdated, e->id, QStringLiteral("Offline"), QString());
                post(&KpxApi::notify_rosterEntryResourceListChanged, e->id, QVariantList());
                forgetCaps(a, e);
            }
        }
    }
    // Nothing may report a resource of the login that has ended.
    a->client()->clearRosterResources();
}

bool KpxApi::isRosterContact(const Contact *contact)
{
    // A contact in no group is not part of the roster either.
    return contact && !contact->groups.isEmpty() && contact->groups.constFirst()
        && contact->groups.constFirst()->type != QLatin1String("NotInList");
}
