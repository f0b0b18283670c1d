// XMPP::Client: the XMPP client object of one account. It reads every stanza
// from its stream, offers it to its task tree, answers requests that nobody
// takes, sends its tasks' stanzas and keeps the live state of the account.
#ifndef XMPP_CLIENT_H
#define XMPP_CLIENT_H

#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <memory>

#include "discoitem.h"
#include "jid.h"
#include "liveroster.h"
#include "message.h"
#include "resource.h"
#include "rosteritem.h"
#include "status.h"
#include "xmppfeatures.h"

namespace XMPP {

class ClientStream;
class FileTransferManager;
class IBBManager;
class S5BManager;
class Stanza;
class Stream;
class Task;

class Client : public QObject
{
    Q_OBJECT
public:
    class GroupChat
    {
    public:
        enum { Connecting, Connected, Closing };
        Jid j;
        int status = Connecting;
        QString password;
    };

    explicit Client(QObject *parent = nullptr);
    ~Client() override;

    bool isActive() const;
    void connectToServer(ClientStream *s, const Jid &j, bool auth = true);
    // Attaches a stream that its owner connects itself; connectToServer ends here too.
    void attachStream(Stream *s, const Jid &j);
    void start(
        const QString &host, const QString &user, const QString &pass, const QString &resource);
    void close(bool fast = false);

    Stream *stream();
    const LiveRoster &roster() const;
    // Empties every contact's live resources, for the end of the login that
    // announced them; the items themselves stay.
    void clearRosterResources();
    const ResourceList &resourceList() const;

    void send(const QDomElement &);
    void send(const QString &);
    // A stanza already in namespaced form (of this client's stream), sent
    // without the round trip through the attribute form.
    void sendStanza(const Stanza &);
    // The namespaced form of a received element the client is handing to its
    // tasks: made from the stream's own element for a message, so its readers
    // skip the round trip back from the attribute form; otherwise (and for any
    // other element) makeNamespacedCopy() of it.
    QDomElement namespacedForm(const QDomElement &x) const;

    QString host() const;
    QString user() const;
    QString pass() const;
    QString resource() const;
    Jid jid() const;

    void rosterRequest();
    void sendMessage(const Message &);
    void sendSubscription(const Jid &, const QString &, const QString &nick = QString(),
        const QString &statusText = QString());
    void setPresence(const Status &);

    void debug(const QString &);
    // Whether debug() reaches anyone: the texts of the busy paths are made
    // only then.
    bool debugWanted() const;
    QString genUniqueId();
    Task *rootTask();
    QDomDocument *doc();

    QString OSName() const;
    QString timeZone() const;
    int timeZoneOffset() const;
    QString clientName() const;
    QString clientVersion() const;
    QString capsNode() const;
    QString capsVersion() const;
    QString capsExt() const;

    void setOSName(const QString &);
    void setTimeZone(const QString &, int);
    void setClientName(const QString &);
    void setClientVersion(const QString &);
    void setCapsNode(const QString &);
    void setCapsVersion(const QString &);

    void setIdentity(const DiscoItem::Identity &);
    DiscoItem::Identity identity() const;

    void setFeatures(const Features &f);
    const Features &features() const;

    void addExtension(const QString &ext, const Features &f);
    void removeExtension(const QString &ext);
    const Features &extension(const QString &ext) const;
    QStringList extensions() const;

    S5BManager *s5bManager() const;
    IBBManager *ibbManager() const;
    FileTransferManager *fileTransferManager() const;
    void setFileTransferEnabled(bool b);

    bool groupChatJoin(const QString &host, const QString &room, const QString &nick,
        const QString &password = QString(), int maxchars = -1, int maxstanzas = -1,
        int seconds = -1, const Status & = Status());
    void groupChatSetStatus(const QString &host, const QString &room, const Status &);
    void groupChatChangeNick(
        const QString &host, const QString &room, const QString &nick, const Status &);
    void groupChatLeave(const QString &host, const QString &room);
    QString groupChatPassword(const QString &host, const QString &room) const;
    const QList<GroupChat> &groupChats() const;

    void addRosterSubsyncDomain(const QString &);
    void clearRosterSubsyncDomains();

signals:
    void activated();
    void disconnected();
    void rosterRequestFinished(bool, int, const QString &);
    void rosterItemAdded(const RosterItem &);
    void rosterItemUpdated(const RosterItem &);
    void rosterItemRemoved(const RosterItem &);
    void resourceAvailable(const Jid &, const Resource &);
    void resourceUnavailable(const Jid &, const Resource &);
    void presenceError(const Jid &, int, const QString &);
    void subscription(const Jid &, const QString &, const QString &, const QString &);
    void messageReceived(const Message &);
    void debugText(const QString &);
    void xmlIncoming(const QString &);
    void xmlOutgoing(const QString &);
    void groupChatJoined(const Jid &);
    void groupChatLeft(const Jid &);
    void groupChatPresence(const Jid &, const Status &);
    void groupChatError(const Jid &, int, const QString &);
    void incomingJidLink();

private slots:
    void streamError(int);
    void streamReadyRead();
    void streamIncomingXml(const QString &);
    void streamOutgoingXml(const QString &);

    void slotRosterRequestFinished();
    void ppSubscription(const Jid &, const QString &, const QString &, const QString &);
    void ppPresence(const Jid &, const Status &);
    void ppRosterSubsync(const Jid &jid, const QString &nick, const Roster &roster);
    void pmMessage(const Message &);
    void prRoster(const Roster &);

    void s5b_incomingReady();
    void ibb_incomingReady();

private:
    void streamAuthenticated();
    void cleanup();
    void distribute(const QDomElement &);
    void importRoster(const Roster &);
    void importRosterItem(const RosterItem &);
    void updateSelfPresence(const Jid &, const Status &);
    void updatePresence(LiveRosterItem *, const Jid &, const Status &);
    void setIdentityFrom(const Jid &);
    void sendPresence(const Jid &to, const Status &);

    class ClientPrivate;
    std::unique_ptr<ClientPrivate> d;
};

} // namespace XMPP

#endif
