// Contact information, avatars and SMS. A vCard request is a transaction:
// its id comes back at once and its outcome later, from the registry's
// transinfo_finished. Avatars come from each account's avatar factory and go
// to the interface as PNG.
#include <QBuffer>
#include <QCryptographicHash>
#include <QHash>
#include <QPair>
#include <QSet>
#include <memory>

#include "account.h"
#include "avatar.h"
#include "avatarfactory.h"
#include "client.h"
#include "jt_vcard.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "message.h"
#include "vcardfactory.h"

namespace {

QByteArray pngBytes(const QImage &picture)
{
    QByteArray out;
    if (picture.isNull())
        return out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        out.clear();
    return out;
}

bool isPng(const QByteArray &data)
{
    return data.startsWith(QByteArray::fromRawData("\x89PNG\r\n\x1a\n", 8));
}

bool has(const QVariantMap &info, const char *key)
{
    return info.contains(QLatin1String(key));
}

QString text(const QVariantMap &info, const char *key)
{
    return info.value(QLatin1String(key)).toString();
}

// The map's values over the card: only the fields the map names change, so
// the photo and everything else the map does not show stay as they were. A
// list field changes its first entry; a new entry gets the usual flags.
void applyInfo(XMPP::VCard &card, const QVariantMap &info)
{
    if (has(info, "fullname"))
        card.setFullName(text(info, "fullname"));
    if (has(info, "given"))
        card.setGivenName(text(info, "given"));
    if (has(info, "family"))
        card.setFamilyName(text(info, "family"));
    if (has(info, "nickname"))
        card.setNickname(text(info, "nickname"));
    if (has(info, "bday"))
        card.setBirthday(text(info, "bday"));
    if (has(info, "email")) {
        XMPP::VCard::EmailList emails = card.emails();
        if (emails.isEmpty()) {
            XMPP::VCard::Email e;
            e.internet = true;
            emails.append(e);
        }
        emails.first().userid = text(info, "email");
        card.setEmails(emails);
    }
    if (has(info, "url"))
        card.setUrl(text(info, "url"));
    if (has(info, "phone")) {
        XMPP::VCard::PhoneList phones = card.phones();
        if (phones.isEmpty()) {
            XMPP::VCard::Phone p;
            p.home = true;
            p.voice = true;
            phones.append(p);
        }
        phones.first().number = text(info, "phone");
        card.setPhones(phones);
    }
    static const char *const addressKeys[]
        = { "street1", "street2", "locality", "region", "postal", "country" };
    bool anyAddress = false;
    for (const char *k : addressKeys)
        anyAddress |= has(info, k);
    if (anyAddress) {
        XMPP::VCard::AddressList addresses = card.addresses();
        if (addresses.isEmpty()) {
            XMPP::VCard::Address a;
            a.home = true;
            addresses.append(a);
        }
        XMPP::VCard::Address &a = addresses.first();
        QString *fields[] = { &a.street, &a.extaddr, &a.locality, &a.region, &a.pcode, &a.country };
        for (int i = 0; i < 6; ++i) {
            if (has(info, addressKeys[i]))
                *fields[i] = text(info, addressKeys[i]);
        }
        card.setAddresses(addresses);
    }
    if (has(info, "orgname") || has(info, "orgunit")) {
        XMPP::VCard::Org org = card.org();
        if (has(info, "orgname"))
            org.name = text(info, "orgname");
        if (has(info, "orgunit")) {
            if (org.unit.isEmpty())
                org.unit.append(QString());
            org.unit.first() = text(info, "orgunit");
        }
        card.setOrg(org);
    }
    if (has(info, "title"))
        card.setTitle(text(info, "title"));
    if (has(info, "role"))
        card.setRole(text(info, "role"));
    if (has(info, "desc"))
        card.setDesc(text(info, "desc"));
}

int creditValue(const QVariantMap &values, const char *key)
{
    const auto it = values.constFind(QLatin1String(key));
    return it == values.constEnd() ? -1 : it->toString().toInt();
}

// The avatar changes being reported just now: the factory's lookup may report
// the same change again from inside, and the outer report covers it.
QSet<QPair<const Account *, QString>> &avatarsInReport()
{
    static QSet<QPair<const Account *, QString>> s;
    return s;
}

// The digest of the picture last sent for each entry (ids are never reused).
// One new picture reaches the factory's signal several times (the card
// stored, the cached picture, the choice): the interface hears of it once.
QHash<int, QByteArray> &lastAvatarSent()
{
    static QHash<int, QByteArray> h;
    return h;
}

} // namespace

// A task that goes without finishing (its client was deleted with its
// account) takes its transaction along, so no later task at the same address
// is mistaken for it.
static TransInfo *startTransaction(KpxApi::Private *d, XMPP::JT_VCard *task, ContactEntry *entry)
{
    auto *t = new TransInfo;
    t->id = KpxIds::nextTransInfo();
    t->entry = entry;
    t->task = task;
    QObject::connect(task, &XMPP::Task::finished, d, &KpxApi::Private::transinfo_finished);
    QObject::connect(task, &QObject::destroyed, d, [d, task] {
        for (auto it = d->transInfos.begin(); it != d->transInfos.end();) {
            if ((*it)->task == task) {
                delete *it;
                it = d->transInfos.erase(it);
            } else {
                ++it;
            }
        }
    });
    d->transInfos.append(t);
    return t;
}

void KpxApi::avatarFactory_avatarChanged(const Account *account, const Jid &jid)
{
    Account *a = d->knownAccount(account);
    if (!a || !a->avatarFactory())
        return;
    ContactEntry *entry = d->findEntry(a, jid, false);
    if (!entry)
        return;
    const QPair<const Account *, QString> key(a, jid.full());
    if (avatarsInReport().contains(key))
        return;
    avatarsInReport().insert(key);
    const QImage picture = a->avatarFactory()->getAvatar(jid);
    avatarsInReport().remove(key);
    // Looked up anew: the lookup reported again (skipped above) on its way.
    entry = d->findEntry(a, jid, false);
    if (!entry)
        return;
    const QByteArray data = pngBytes(picture);
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    const auto last = lastAvatarSent().constFind(entry->id);
    if (last != lastAvatarSent().constEnd() && *last == digest)
        return;
    lastAvatarSent().insert(entry->id, digest);
    post(&KpxApi::notify_avatarChanged, entry->id, QStringLiteral("PNG"), data);
}

// The own picture comes as the card holds it; other formats are turned into
// PNG, which the notification names.
void KpxApi::avatarFactory_selfAvatarChanged(const Account *account, const QByteArray &data)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    QByteArray bytes = data;
    if (!bytes.isEmpty() && !isPng(bytes)) {
        const QByteArray png = pngBytes(decodePicture(bytes));
        if (!png.isEmpty())
            bytes = png;
    }
    post(&KpxApi::notify_selfAvatarChanged, a->uuid(), QStringLiteral("PNG"), bytes);
}

void KpxApi::vCardFactory_selfVCardChanged(const Account *account, const VCard &myVCard)
{
    Account *a = d->knownAccount(account);
    if (a)
        post(&KpxApi::notify_selfVCardChanged, a->uuid(), vCardToInfoMap(myVCard));
}

void KpxApi::smsCreditManager_updated(const Account *account, const QVariantMap &values)
{
    Account *a = d->knownAccount(account);
    if (!a)
        return;
    post(&KpxApi::notify_smsCreditUpdated, a->uuid(), creditValue(values, "credit"),
        creditValue(values, "free"), creditValue(values, "monthsms"));
}

void KpxApi::avatarSet(int, const QString &, const QByteArray &) { }

void KpxApi::avatarPublish(const QString &, const QByteArray &data)
{
    const QList<Account *> accounts = d->accounts.values();
    for (Account *a : accounts) {
        if (a->avatarFactory())
            a->avatarFactory()->setSelfAvatar(data);
    }
}

int KpxApi::infoGet(int contact_id)
{
    Contact *c = d->findContact(contact_id);
    if (!c || c->entries.isEmpty())
        return -1;
    ContactEntry *entry = c->entries.constFirst();
    Account *a = d->knownAccount(entry->account);
    if (!a)
        return -1;
    auto *task = new XMPP::JT_VCard(a->client()->rootTask());
    TransInfo *t = startTransaction(d.get(), task, entry);
    task->get(Jid(entry->address));
    task->go(true);
    return t->id;
}

int KpxApi::infoPublish(const QString &accountUUID, const QVariantMap &info)
{
    Account *a = d->findAccount(accountUUID);
    if (!a)
        return -1;
    // Publishing the information keeps the photo, and with it the avatar.
    VCardFactory *factory = a->vCardFactory();
    XMPP::VCard card = factory->selfVCard();
    auto *task = new XMPP::JT_VCard(a->client()->rootTask());
    TransInfo *t = startTransaction(d.get(), task, nullptr);
    // The factory learns the card as the server now has it, so the next own
    // avatar or publication starts from it.
    connect(task, &XMPP::Task::finished, a, [a, task] {
        if (task->success())
            a->vCardFactory()->reloadSelfVCard();
    });
    if (a->client()->isActive() && !factory->isSelfVCardKnown()) {
        // The own card is on its way: published over it once it is here. A
        // disconnect meanwhile fails the task, which then goes unstarted.
        auto started = std::make_shared<bool>(false);
        connect(task, &XMPP::Task::finished, task, [task, started] {
            if (!*started)
                task->deleteLater();
        });
        connect(factory, &VCardFactory::selfVCardChanged, task, [factory, task, info, started] {
            if (*started || !task->client()->isActive())
                return;
            *started = true;
            XMPP::VCard own = factory->selfVCard();
            applyInfo(own, info);
            task->set(own);
            task->go(true);
        });
        return t->id;
    }
    applyInfo(card, info);
    task->set(card);
    task->go(true);
    return t->id;
}

void KpxApi::sendSMS(int entry_id, const QString &text)
{
    ContactEntry *entry = d->findEntry(entry_id);
    Account *a = entry ? d->knownAccount(entry->account) : nullptr;
    XMPP::Client *client = a ? a->client() : nullptr;
    if (!client || !client->isActive())
        return;
    XMPP::Message m { Jid(entry->address) };
    m.setType(QStringLiteral("chat"));
    m.setBody(text);
    client->sendMessage(m);
}
