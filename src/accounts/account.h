// Account: one configured XMPP account of the user, addressed by the UUID
// that the interface chose. It owns its client for life and, during a login,
// the connector, the TLS objects and the client stream.
#ifndef ACCOUNT_H
#define ACCOUNT_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "jid.h"
#include "message.h"
#include "resource.h"
#include "rosteritem.h"
#include "status.h"
#include "xmppfeatures.h"

class AvatarFactory;
class CapsManager;
class ChatRoomsBrowser;
class MetacontactsDirectory;
class QTimer;
class ServerItemsInfo;
class ToviAgents;
class ToviSMSCreditManager;
class ToviRemoteOptionsMgr;
class TransportRegistrationManager;
class VCardFactory;
class JT_PushXmppPing;
class JT_PushToviAudible;

namespace QCA {
class TLS;
}

namespace XMPP {
class AdvancedConnector;
class Client;
class S5BServer;
class ClientStream;
class QCATLSHandler;
} // namespace XMPP

class Account : public QObject
{
    Q_OBJECT
public:
    // Status codes of a login; the words are those of the bridge.
    enum StatusCode { Offline, Online, Away, ExtendedAway, DoNotDisturb, Invisible };

    explicit Account(const QString &uuid);
    ~Account() override;

    // Process-wide settings: stored for accounts created later and applied to
    // every existing account in creation order.
    static const QList<Account *> &accounts();
    static void setClientInfo(const QString &clientName, const QString &clientVersion,
        const QString &osName, const QString &capsNode, const QString &capsVersion);
    static void setTimeZoneInfo(const QString &name, int offset);
    static void setCachesFolder(const QString &folder);
    static void addCapsFeature(const QString &feature);
    static QString cachesFolder();
    static XMPP::Features capsFeatures();

    // Status words of the bridge: to a code (any other word counts as
    // "DoNotDisturb") and back, to the presence that goes out for a code, and
    // from a presence's show (an invisible presence is "Invisible", a show
    // without a word "Online").
    static bool isStatusWord(const QString &word);
    static int statusForShow(const QString &show);
    static QString showForStatus(int code);
    static XMPP::Status presenceForStatus(int code, const QString &text);
    static QString wordForShow(const QString &show, bool invisible);
    // The error name of a failed login and, through ret_error_nr, its number.
    static const char *stream_error_name_from_error_codes(
        int error_kind, int *ret_error_nr, XMPP::ClientStream *cs, XMPP::AdvancedConnector *conn);

    QString uuid() const;
    XMPP::Jid jid() const;
    QString host() const;
    QString resource() const;
    bool useSSL() const;
    int status() const;
    QString statusMessage() const;
    bool isActive() const;
    bool isOnline() const;
    XMPP::Client *client() const;
    CapsManager *capsManager() const;
    MetacontactsDirectory *metacontactsDirectory() const;
    QString dataTransferProxy() const;
    // The provider's SMS service as the server items announced it; invalid
    // until then, kept across logins.
    XMPP::Jid smsService() const;
    // The folder for this account's caches, empty when they stay in memory
    // (no usable caches folder, or a UUID that is not one plain path component).
    QString cacheDir(const QString &prefix) const;

    void setJid(const XMPP::Jid &jid);
    void setHost(const QString &host);
    void setPassword(const QString &password);
    void setResource(const QString &resource);
    void setUseSSL(bool useSSL);

    // Login, presence change and logout.
    void setStatus(const QString &show, const QString &statusText, bool saveToServer,
        bool alsoSaveStatusMessage);
    void applyStatus(
        int code, const QString &statusText, bool saveToServer, bool alsoSaveStatusMessage);
    void sendXml(const QString &xml);
    void applyClientInfo(const QString &clientName, const QString &clientVersion,
        const QString &osName, const QString &capsNode, const QString &capsVersion);
    void applyCachesFolder(const QString &folder);

    // Ends a login at once without telling anybody, as a logout's clean-up
    // does: a stream that is up closes (its end tag, then TLS) on its own,
    // for at most two seconds, even after the account is gone. For an
    // account that is about to be deleted.
    void teardownLogin();

    void fetchChatRoomsListOnHost(const QString &host);
    void fetchChatRoomInfo(const QString &roomJid);
    void registerTransport(const QString &jid, const QString &user, const QString &password);
    void unregisterTransport(const QString &jid);

private slots:
    void cleanup();
    void tls_handshaken();
    void cs_connected();
    void cs_securityLayerActivated(int);
    void cs_needAuthParams(bool need_user, bool need_pass, bool need_realm);
    void cs_authenticated();
    void sessionStart_finished();
    void sessionStarted();
    void cs_connectionClosed();
    void cs_delayedCloseFinished();
    void cs_warning(int);
    void cs_error(int);
    void metacontactsDirectory_finishedUpdateFromServer(bool success);
    void metacontactsDirectory_finishedSaveToServer(bool success, const QList<QString> &savedJIDs);
    void metacontactsDirectory_metacontactInfoForJIDDidChange(
        const QString &jid, const QString &tag, int order);
    void toviAgents_toviAgentsUpdated(const QVariantMap &agents);
    void serverItemsInfo_serverItemsUpdated(const QVariantList &items);
    void serverItemsInfo_serverItemInfoUpdated(const QString &item, const QString &name,
        const QVariantList &identities, const QVariantList &features);
    void finishConnectAndGetRoster();
    void client_activated();
    void client_rosterRequestFinished(bool success, int code, const QString &text);
    void client_rosterItemAdded(const XMPP::RosterItem &);
    void client_rosterItemUpdated(const XMPP::RosterItem &);
    void client_rosterItemRemoved(const XMPP::RosterItem &);
    void client_resourceAvailable(const XMPP::Jid &, const XMPP::Resource &);
    void client_resourceUnavailable(const XMPP::Jid &, const XMPP::Resource &);
    void client_presenceError(const XMPP::Jid &, int, const QString &);
    void client_messageReceived(const XMPP::Message &);
    void client_subscription(
        const XMPP::Jid &, const QString &type, const QString &nick, const QString &reason);
    void client_xmlIncoming(const QString &);
    void client_xmlOutgoing(const QString &);
    void client_groupChatJoined(const XMPP::Jid &);
    void client_groupChatLeft(const XMPP::Jid &);
    void client_groupChatPresence(const XMPP::Jid &, const XMPP::Status &);
    void client_groupChatError(const XMPP::Jid &, int, const QString &);
    void capsManager_capsChanged(const XMPP::Jid &);
    void audible_received(const XMPP::Jid &from, const QString &audibleResourceName);
    void fileTransferMgr_incomingFileTransfer();
    // The provider's queries, gateways and saved status, in account_provider.cpp.
    void toviLiveUpdateFinished();
    void toviChatOrderFinished();
    void serverVarsFinished();
    void toviDebugFinished();
    void transportRegistrationStatusChanged(bool newStatus, const QString &registeredUsername);
    void transportUnRegistrationFinished();
    void remoteOptionsManager_updated();

    // Contact information, avatars and the SMS credit (account_info.cpp).
public:
    VCardFactory *vCardFactory() const;
    AvatarFactory *avatarFactory() const;
    ToviSMSCreditManager *smsCreditManager() const;

private slots:
    void avatarFactory_selfAvatarHashValuesChanged();
    void avatarFactory_avatarChanged(const XMPP::Jid &);
    void avatarFactory_selfAvatarChanged(const QByteArray &);
    void smsCreditManager_updated(const QVariantMap &);
    void vCardFactory_selfVCardChanged();

private:
    void createInfoServices();
    void deleteInfoServices();
    void applyInfoCaches();
    void addPhotoHashes(XMPP::Status &s) const;
    void smsServiceAnnounced(const XMPP::Jid &item);
    VCardFactory *vCardFactory_ = nullptr;
    AvatarFactory *avatarFactory_ = nullptr;
    ToviSMSCreditManager *smsCreditManager_ = nullptr;

private:
    void login(int code, const QString &statusText);
    void logout();
    void failLogin(const QString &errorName, int kind, int number, bool report);
    void scheduleCleanup();
    void closeConnection();
    bool fromStream() const;
    void deleteLoginObjects(bool notify = true);
    bool isTransport(const XMPP::Jid &j) const;
    void wireClient();

    // The account's share of its services, in account_services.cpp.
    void createServices();
    void deleteServices();
    void deleteLoginServices(bool notify);
    void decoratePresence(XMPP::Status &s) const;
    void saveStatusToServer(const QString &show, const QString &text, bool withText);
    void saveServiceCaches();
    void setStreamHosts(const QString &localAddress);
    void rosterFetched();
    void addTransport(const QString &jid);
    void transportPresenceChanged(const QString &jid, bool loggedIn);
    // File transfer and the bytestream server, in account_files.cpp.
    void createFileServices();
    void deleteFileServices();
    void deleteTransports(bool notify);
    void createProviderServices();
    void deleteProviderServices();
    void startProviderQueries(const QString &item, const QVariantList &features);

    bool active = false;
    bool online = false;
    XMPP::Client *client_ = nullptr;
    XMPP::AdvancedConnector *connector = nullptr;
    QCA::TLS *tls = nullptr;
    XMPP::QCATLSHandler *tlsHandler = nullptr;
    XMPP::ClientStream *stream = nullptr;
    QString dataTransferProxy_;
    XMPP::S5BServer *s5bServer = nullptr;
    QString uuid_;
    XMPP::Jid jid_;
    QString host_;
    QString password;
    QString resource_;
    bool useSSL_ = false;
    int status_ = Offline;
    QString statusMessage_;
    ServerItemsInfo *serverItemsInfo = nullptr;
    ToviAgents *toviAgents = nullptr;
    ChatRoomsBrowser *chatRoomsBrowser = nullptr;
    QTimer *finishConnectTimer = nullptr;
    JT_PushXmppPing *pushPing = nullptr;
    MetacontactsDirectory *metacontactsDirectory_ = nullptr;
    CapsManager *capsManager_ = nullptr;
    JT_PushToviAudible *pushAudible = nullptr;
    ToviRemoteOptionsMgr *remoteOptionsManager = nullptr;
    QMap<QString, TransportRegistrationManager *> transports;
    // Whether the current login has told the interface that it ended.
    bool endReported = false;
    // The session request of the current login; another one's answer is stale.
    QPointer<QObject> sessionTask;
    // Counts logins, so a deferred clean-up ends only the login it was meant for.
    int loginSerial = 0;
};

#endif
