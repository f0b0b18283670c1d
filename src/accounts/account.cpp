// Account: construction, the process-wide settings that every account shares,
// the account's own settings and the relays of its client's events to the
// front-end API. The login itself is in account_login.cpp, the per-account
// services in account_services.cpp and account_provider.cpp.
#include "account.h"

#include <QDir>

#include "client.h"
#include "kpxapi.h"
#include "xmppns.h"

namespace {

// Settings that belong to the process and not to one login. They can be set before an account
// exists: a setter stores the value here and then pushes it to the accounts in the list, and the
// constructor applies the stored values to each new account.
struct ClassWide
{
    QList<Account *> accounts;
    QString clientName, clientVersion, osName, capsNode, capsVersion;
    QString timeZoneName;
    int timeZoneOffset = 0;
    QString cachesFolder;
    XMPP::Features features;
};

ClassWide &classWide()
{
    // Built on first use, so a static setter may be called before an account has been made.
    static ClassWide c;
    return c;
}

// The UUID comes from the interface: it names a folder only when it cannot
// climb out of the caches folder or split into several components.
bool isPlainPathComponent(const QString &s)
{
    // The dots are refused only as the whole name: ".." fails, while "a..b" passes.
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..")
        && !s.contains(QLatin1Char('/')) && !s.contains(QChar(0));
}

} // namespace

// The account has no QObject parent, so whoever creates it must delete it. The client comes first
// because the shared settings, the signal connections and the later steps work on it.
Account::Account(const QString &uuid)
    : QObject(nullptr)
    , uuid_(uuid)
{
    ClassWide &c = classWide();
    client_ = new XMPP::Client(nullptr);
    // While the shared list is empty, it is seeded from this client's own features plus three
    // namespaces. Later accounts find it filled and take it as it stands, with whatever
    // addCapsFeature has added.
    if (c.features.list().isEmpty()) {
        QStringList defaults = client_->features().list();
        defaults << QString::fromLatin1(XMPP::NS::Muc) << QString::fromLatin1(XMPP::NS::ToviAudible)
                 << QString::fromLatin1(XMPP::NS::Ping);
        c.features = XMPP::Features(defaults);
    }
    c.accounts.append(this);
    applyClientInfo(c.clientName, c.clientVersion, c.osName, c.capsNode, c.capsVersion);
    client_->setTimeZone(c.timeZoneName, c.timeZoneOffset);
    client_->setFeatures(c.features);
    wireClient();
    createServices();
    createFileServices();
    createProviderServices();
    applyCachesFolder(c.cachesFolder);
}

// The account leaves the shared list first, so a class-wide setter can no longer reach it while it
// is being taken apart. The login is torn down while the client still exists. deleteFileServices
// runs after the client is deleted, so it must not use client_.
Account::~Account()
{
    classWide().accounts.removeAll(this);
    teardownLogin();
    deleteServices();
    deleteProviderServices();
    delete client_;
    deleteFileServices();
}

// This is the live list, not a copy. Constructing or deleting an account changes it, so a loop
// that deletes accounts must run over a copy.
const QList<Account *> &Account::accounts()
{
    return classWide().accounts;
}

void Account::setClientInfo(const QString &clientName, const QString &clientVersion,
    const QString &osName, const QString &capsNode, const QString &capsVersion)
{
    ClassWide &c = classWide();
    c.clientName = clientName;
    c.clientVersion = clientVersion;
    c.osName = osName;
    c.capsNode = capsNode;
    c.capsVersion = capsVersion;
    for (Account *a : c.accounts)
        a->applyClientInfo(clientName, clientVersion, osName, capsNode, capsVersion);
}

void Account::setTimeZoneInfo(const QString &name, int offset)
{
    ClassWide &c = classWide();
    c.timeZoneName = name;
    c.timeZoneOffset = offset;
    for (Account *a : c.accounts)
        a->client_->setTimeZone(name, offset);
}

void Account::setCachesFolder(const QString &folder)
{
    ClassWide &c = classWide();
    c.cachesFolder = folder;
    for (Account *a : c.accounts)
        a->applyCachesFolder(folder);
}

// The list is copied out, extended and set back whole, then handed to the client of each account.
// A feature already present is not looked for here.
void Account::addCapsFeature(const QString &feature)
{
    ClassWide &c = classWide();
    QStringList list = c.features.list();
    list.append(feature);
    c.features.setList(list);
    for (Account *a : c.accounts)
        a->client_->setFeatures(c.features);
}

QString Account::cachesFolder()
{
    return classWide().cachesFolder;
}

XMPP::Features Account::capsFeatures()
{
    return classWide().features;
}

namespace {

// The one mapping between the bridge's status words, the status codes (the
// table's order) and the shows of an XMPP presence. "Online" and "Invisible"
// have no show; "Offline" has none either, being no presence at all.
struct StatusWord
{
    const char *word;
    const char *show;
};
// A status code is used directly as an index, so a row must sit at the position of its code, and
// the loops below count on Invisible being the last one.
const StatusWord StatusWords[] = { { "Offline", "" }, { "Online", "" }, { "Away", "away" },
    { "ExtendedAway", "xa" }, { "DoNotDisturb", "dnd" }, { "Invisible", "" } };

// Any other code counts as "DoNotDisturb".
const StatusWord &statusWord(int code)
{
    // This check also keeps the index inside the table.
    if (code < Account::Offline || code > Account::Invisible)
        code = Account::DoNotDisturb;
    return StatusWords[code];
}

} // namespace

// The match is exact and case-sensitive: "Away" is a status word, "away" is not. Since
// statusForShow turns an unknown word into DoNotDisturb, this is the way to tell the two cases
// apart.
bool Account::isStatusWord(const QString &word)
{
    for (const StatusWord &w : StatusWords)
        if (word == QLatin1String(w.word))
            return true;
    return false;
}

// Despite its name, this takes the bridge's word and not an XMPP show: "ExtendedAway" finds its
// code, while "xa", an empty string or another unknown word gives DoNotDisturb.
int Account::statusForShow(const QString &show)
{
    for (int code = Offline; code <= Invisible; ++code)
        if (show == QLatin1String(StatusWords[code].word))
            return code;
    return DoNotDisturb;
}

// Returns the bridge's word, not the XMPP show; a code outside the table gives "DoNotDisturb".
QString Account::showForStatus(int code)
{
    return QString::fromLatin1(statusWord(code).word);
}

XMPP::Status Account::presenceForStatus(int code, const QString &text)
{
    XMPP::Status s(QString::fromLatin1(statusWord(code).show), text, 0, true);
    // Invisible and Online both have an empty show, so only this flag tells them apart. It tests
    // the code as passed in: one outside the table gets the show "dnd" and is not invisible.
    s.setIsInvisible(code == Invisible);
    return s;
}

// The way back from a presence to the bridge's word. The invisible flag wins over the show; "xa"
// gives "ExtendedAway", and an empty or unknown show, such as "chat", gives "Online".
QString Account::wordForShow(const QString &show, bool invisible)
{
    if (invisible)
        return QStringLiteral("Invisible");
    // Rows without a show are skipped; otherwise an empty show would match the first row and come
    // back as "Offline".
    for (const StatusWord &w : StatusWords)
        if (*w.show && show == QLatin1String(w.show))
            return QString::fromLatin1(w.word);
    return QStringLiteral("Online");
}

QString Account::uuid() const
{
    return uuid_;
}

XMPP::Jid Account::jid() const
{
    return jid_;
}

QString Account::host() const
{
    return host_;
}

QString Account::resource() const
{
    return resource_;
}

bool Account::useSSL() const
{
    return useSSL_;
}

int Account::status() const
{
    return status_;
}

QString Account::statusMessage() const
{
    return statusMessage_;
}

bool Account::isActive() const
{
    return active;
}

bool Account::isOnline() const
{
    return online;
}

XMPP::Client *Account::client() const
{
    return client_;
}

QString Account::dataTransferProxy() const
{
    return dataTransferProxy_;
}

// Joins folder, prefix and UUID: "/c", "p-" and "u1" give "/c/p-u1". An empty result means there
// is no usable folder, because the caches folder is unset, relative or holds a null character, or
// the UUID is no plain name; callers must check for it before building a path. Nothing is created
// on disk, and the prefix is used unchecked.
QString Account::cacheDir(const QString &prefix) const
{
    const QString folder = classWide().cachesFolder;
    if (folder.isEmpty() || QDir::isRelativePath(folder) || folder.contains(QChar(0))
        || !isPlainPathComponent(uuid_))
        return QString();
    return folder + QLatin1Char('/') + prefix + uuid_;
}

// Like the setters below, this only stores the value; the client is not told here.
void Account::setJid(const XMPP::Jid &jid)
{
    jid_ = jid;
}

void Account::setHost(const QString &host)
{
    host_ = host;
}

void Account::setPassword(const QString &password)
{
    // The parameter hides the member of the same name, so "this->" is needed.
    this->password = password;
}

void Account::setResource(const QString &resource)
{
    resource_ = resource;
}

void Account::setUseSSL(bool useSSL)
{
    useSSL_ = useSSL;
}

void Account::sendXml(const QString &xml)
{
    client_->send(xml);
}

// Runs for one account from the constructor and for all of them from setClientInfo, so both paths
// give the client the same set of values.
void Account::applyClientInfo(const QString &clientName, const QString &clientVersion,
    const QString &osName, const QString &capsNode, const QString &capsVersion)
{
    client_->setClientName(clientName);
    client_->setClientVersion(clientVersion);
    client_->setOSName(osName);
    client_->setCapsNode(capsNode);
    client_->setCapsVersion(capsVersion);
    // The service discovery identity repeats the client name, so it has to be rebuilt whenever
    // that name changes.
    XMPP::DiscoItem::Identity id;
    id.category = QStringLiteral("client");
    id.type = QStringLiteral("pc");
    id.name = clientName;
    client_->setIdentity(id);
}

// Compares bare addresses, so any resource of a transport matches: "icq.example.com/x" is found
// under "icq.example.com".
bool Account::isTransport(const XMPP::Jid &j) const
{
    return transports.contains(j.bare());
}

// Called once, from the constructor. A second call would connect the signals again and deliver
// each event twice.
void Account::wireClient()
{
    XMPP::Client *c = client_;
    connect(c, &XMPP::Client::activated, this, &Account::client_activated);
    connect(c, &XMPP::Client::rosterRequestFinished, this, &Account::client_rosterRequestFinished);
    connect(c, &XMPP::Client::rosterItemAdded, this, &Account::client_rosterItemAdded);
    // A new item goes to both slots. Qt runs them in the order of connection, so the front end
    // hears of the item as added first and then gets it as updated.
    connect(c, &XMPP::Client::rosterItemAdded, this, &Account::client_rosterItemUpdated);
    connect(c, &XMPP::Client::rosterItemUpdated, this, &Account::client_rosterItemUpdated);
    connect(c, &XMPP::Client::rosterItemRemoved, this, &Account::client_rosterItemRemoved);
    connect(c, &XMPP::Client::resourceAvailable, this, &Account::client_resourceAvailable);
    connect(c, &XMPP::Client::resourceUnavailable, this, &Account::client_resourceUnavailable);
    connect(c, &XMPP::Client::presenceError, this, &Account::client_presenceError);
    connect(c, &XMPP::Client::messageReceived, this, &Account::client_messageReceived);
    connect(c, &XMPP::Client::subscription, this, &Account::client_subscription);
    connect(c, &XMPP::Client::xmlIncoming, this, &Account::client_xmlIncoming);
    connect(c, &XMPP::Client::xmlOutgoing, this, &Account::client_xmlOutgoing);
    connect(c, &XMPP::Client::groupChatJoined, this, &Account::client_groupChatJoined);
    connect(c, &XMPP::Client::groupChatLeft, this, &Account::client_groupChatLeft);
    connect(c, &XMPP::Client::groupChatPresence, this, &Account::client_groupChatPresence);
    connect(c, &XMPP::Client::groupChatError, this, &Account::client_groupChatError);
}

void Account::client_rosterItemAdded(const XMPP::RosterItem &item)
{
    // With None or From the account does not receive the transport's presence, so it asks for a
    // subscription, at the bare address. With To or Both it already does, and nothing is sent.
    const int sub = item.subscription().type();
    if (isTransport(item.jid())
        && (sub == XMPP::Subscription::None || sub == XMPP::Subscription::From))
        client_->sendSubscription(XMPP::Jid(item.jid().bare()), QStringLiteral("subscribe"));
    // Here and in the relays below, an event that comes while theApi is null is not passed on; the
    // account's own handling of transports does not depend on it.
    if (theApi)
        theApi->client_rosterItemAdded(this, item);
}

void Account::client_rosterItemUpdated(const XMPP::RosterItem &item)
{
    if (theApi)
        theApi->client_rosterItemUpdated(this, item);
}

void Account::client_rosterItemRemoved(const XMPP::RosterItem &item)
{
    if (theApi)
        theApi->client_rosterItemRemoved(this, item);
}

void Account::client_resourceAvailable(const XMPP::Jid &j, const XMPP::Resource &r)
{
    if (theApi)
        theApi->client_resourceAvailable(this, j, r);
    if (isTransport(j))
        transportPresenceChanged(j.bare(), true);
}

// The front end hears of each resource that leaves, but a transport counts as gone only with its
// last one. A transport missing from the roster changes nothing.
void Account::client_resourceUnavailable(const XMPP::Jid &j, const XMPP::Resource &r)
{
    if (theApi)
        theApi->client_resourceUnavailable(this, j, r);
    if (!isTransport(j))
        return;
    const XMPP::LiveRoster &roster = client_->roster();
    const auto it = roster.find(XMPP::Jid(j.bare()), false);
    if (it == roster.end())
        return;
    const XMPP::ResourceList &resources = it->resourceList();
    // The list may be empty or still hold the resource that is leaving; both mean that none
    // remains. With "a" and "b" listed, losing "a" returns here because the count is 2; when "b"
    // alone is listed and leaves, the names match and the transport goes offline. The count is
    // tested first, so priority() is only asked on a list of one entry.
    if (!resources.isEmpty()
        && (resources.count() != 1 || resources.priority()->name() != r.name()))
        return;
    transportPresenceChanged(j.bare(), false);
}

// Presence errors end here and are not relayed to the front end.
void Account::client_presenceError(const XMPP::Jid &, int, const QString &) { }

void Account::client_messageReceived(const XMPP::Message &m)
{
    if (theApi)
        theApi->client_messageReceived(this, m);
}

// Requests from contacts go to the front end to be decided there. Those from transports never
// reach it: "subscribe" is granted at once, and other types are dropped.
void Account::client_subscription(
    const XMPP::Jid &j, const QString &type, const QString &nick, const QString &reason)
{
    if (!isTransport(j)) {
        if (theApi)
            theApi->client_subscription(this, j, type, nick, reason);
        return;
    }
    if (type == QLatin1String("subscribe"))
        client_->sendSubscription(j, QStringLiteral("subscribed"));
}

void Account::client_groupChatJoined(const XMPP::Jid &j)
{
    if (theApi)
        theApi->client_groupChatJoined(this, j);
}

void Account::client_groupChatLeft(const XMPP::Jid &j)
{
    if (theApi)
        theApi->client_groupChatLeft(this, j);
}

void Account::client_groupChatPresence(const XMPP::Jid &j, const XMPP::Status &s)
{
    if (theApi)
        theApi->client_groupChatPresence(this, j, s);
}

void Account::client_groupChatError(const XMPP::Jid &j, int code, const QString &text)
{
    if (theApi)
        theApi->client_groupChatError(this, j, code, text);
}
