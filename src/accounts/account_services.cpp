// The account's services: for the account's life the metacontacts directory,
// the capabilities manager and the ping answer; for each login the server
// items, the chat-room browser and the provider's agents, whose description
// cuts the start-up wait short. The provider's queries, the gateways and the
// saved status are in account_provider.cpp.
//
// The relays call the API's handlers directly, inside the service's signal, so
// what those handlers post keeps the order of the events.
#include "account.h"

#include <QDir>
#include <QTimer>

#include "account_p.h"
#include "capsmanager.h"
#include "capsregistry.h"
#include "chatroomsbrowser.h"
#include "client.h"
#include "jt_pushxmppping.h"
#include "jt_toviaudible.h"
#include "metacontactsdirectory.h"
#include "serveritemsinfo.h"
#include "toviagents.h"
#include "xmppns.h"

using accountdetail::post;

void Account::createServices()
{
    // The directory reads the stored list itself once the client is active.
    metacontactsDirectory_ = new MetacontactsDirectory(client_);
    connect(metacontactsDirectory_, &MetacontactsDirectory::finishedUpdateFromServer, this,
        &Account::metacontactsDirectory_finishedUpdateFromServer);
    connect(metacontactsDirectory_, &MetacontactsDirectory::finishedSaveToServer, this,
        &Account::metacontactsDirectory_finishedSaveToServer);
    connect(metacontactsDirectory_, &MetacontactsDirectory::metacontactInfoForJIDDidChange, this,
        &Account::metacontactsDirectory_metacontactInfoForJIDDidChange);

    capsManager_ = new CapsManager(client_);
    capsManager_->setEnabled(true);
    connect(capsManager_, &CapsManager::capsChanged, this, &Account::capsManager_capsChanged);
    createInfoServices();

    pushPing = new JT_PushXmppPing(client_->rootTask());
    pushAudible = new JT_PushToviAudible(client_->rootTask());
    connect(pushAudible, &JT_PushToviAudible::audibleReceived, this, &Account::audible_received);
}

void Account::audible_received(const XMPP::Jid &from, const QString &audibleResourceName)
{
    if (theApi)
        theApi->audible_received(this, from, audibleResourceName);
}

// Before the client: their requests in flight are its tasks.
void Account::deleteServices()
{
    deleteInfoServices();
    delete metacontactsDirectory_;
    metacontactsDirectory_ = nullptr;
    delete capsManager_;
    capsManager_ = nullptr;
}

CapsManager *Account::capsManager() const
{
    return capsManager_;
}

MetacontactsDirectory *Account::metacontactsDirectory() const
{
    return metacontactsDirectory_;
}

// One store serves every account, so it is read when its path changes, not
// again for each account that is created. Without an absolute caches folder
// the capabilities stay in memory: nothing is written at the root of the file
// system or below the working folder.
void Account::applyCachesFolder(const QString &folder)
{
    QString store;
    if (!folder.isEmpty() && QDir::isAbsolutePath(folder) && !folder.contains(QChar(0)))
        store = folder + QLatin1String("/CapabilitiesStore.xml");
    CapsRegistry *registry = CapsRegistry::instance();
    if (store != registry->fileName())
        registry->loadFromFile(store);
    applyInfoCaches();
}

void Account::deleteLoginServices(bool notify)
{
    delete chatRoomsBrowser;
    chatRoomsBrowser = nullptr;
    deleteTransports(notify);
    // The store is written a few seconds after a registration; what this
    // login learnt goes out at its end.
    CapsRegistry::instance()->flush();
}

void Account::decoratePresence(XMPP::Status &s) const
{
    if (capsManager_->isEnabled()) {
        s.setCapsNode(client_->capsNode());
        s.setCapsVersion(client_->capsVersion());
        s.setCapsExt(client_->capsExt());
    }
    addPhotoHashes(s);
}

// Groups that the fetch left without contacts go before the account goes online.
void Account::rosterFetched()
{
    if (theApi)
        theApi->removeEmptyGroups();
}

void Account::fetchChatRoomsListOnHost(const QString &host)
{
    if (chatRoomsBrowser)
        chatRoomsBrowser->fetchChatRoomsListOnHost(host);
}

void Account::fetchChatRoomInfo(const QString &roomJid)
{
    if (chatRoomsBrowser)
        chatRoomsBrowser->fetchChatRoomInfo(roomJid);
}

void Account::metacontactsDirectory_finishedUpdateFromServer(bool) { }

void Account::metacontactsDirectory_finishedSaveToServer(
    bool success, const QList<QString> &savedJIDs)
{
    if (theApi)
        theApi->metacontactsDirectory_finishedSaveToServer(this, success, savedJIDs);
}

void Account::metacontactsDirectory_metacontactInfoForJIDDidChange(
    const QString &jid, const QString &tag, int order)
{
    if (theApi)
        theApi->metacontactsDirectory_metacontactInfoForJIDDidChange(this, jid, tag, order);
}

void Account::capsManager_capsChanged(const XMPP::Jid &j)
{
    if (theApi)
        theApi->capsManager_capsChanged(this, j);
}

void Account::toviAgents_toviAgentsUpdated(const QVariantMap &agents)
{
    for (auto it = agents.constBegin(); it != agents.constEnd(); ++it)
        if (it.value().toMap().contains(QStringLiteral("transport")))
            addTransport(it.key());
    if (finishConnectTimer && finishConnectTimer->isActive()) {
        finishConnectTimer->stop();
        finishConnectAndGetRoster();
    }
    post(&KpxApi::notify_toviAgentsUpdated, uuid_, agents);
}

void Account::serverItemsInfo_serverItemsUpdated(const QVariantList &items)
{
    post(&KpxApi::notify_serverItemsUpdated, uuid_, items);
}

void Account::serverItemsInfo_serverItemInfoUpdated(const QString &item, const QString &name,
    const QVariantList &identities, const QVariantList &features)
{
    if (features.contains(QString::fromLatin1(XMPP::NS::Bytestreams)))
        dataTransferProxy_ = item;
    if (features.contains(QString::fromLatin1(XMPP::NS::ToviSms)))
        smsServiceAnnounced(XMPP::Jid(item));
    // One browser per login, however many items announce a conference service.
    if (features.contains(QString::fromLatin1(XMPP::NS::Muc)) && !chatRoomsBrowser) {
        chatRoomsBrowser = new ChatRoomsBrowser(client_->rootTask());
        if (theApi) {
            connect(chatRoomsBrowser, &ChatRoomsBrowser::chatRoomsListReceived, theApi,
                &KpxApi::notify_chatRoomsListReceived);
            connect(chatRoomsBrowser, &ChatRoomsBrowser::chatRoomInfoReceived, theApi,
                &KpxApi::notify_chatRoomInfoReceived);
        }
    }
    startProviderQueries(item, features);
    post(&KpxApi::notify_serverItemInfoUpdated, uuid_, item, name, identities, features);
}
