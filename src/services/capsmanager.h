// CapsManager: the capabilities announced by the resources of one account's
// contacts; asks for announcements the registry does not know yet.
#ifndef CAPSMANAGER_H
#define CAPSMANAGER_H

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "caps.h"
#include "jid.h"
#include "xmppfeatures.h"

namespace XMPP {
class Client;
class JT_DiscoInfo;
}
class CapsRegistry;

class CapsManager : public QObject
{
    Q_OBJECT
public:
    // Extension names taken from one caps element (real clients announce a
    // handful), and the disco#info queries out to one contact (bare JID) at a
    // time; what is over the second bound waits for an answer, up to
    // MaxWaitingPerContact caps triples.
    static constexpr int MaxExtensions = 16;
    static constexpr int MaxQueriesPerContact = 4;
    static constexpr int MaxWaitingPerContact = 32;
    // A contact that never answers would hold its places, and the caps triple
    // for every account, for the rest of the session.
    static constexpr int QueryTimeoutMs = 30000;

    explicit CapsManager(XMPP::Client *client);
    ~CapsManager() override;

    bool isEnabled() const;
    void setEnabled(bool);
    void setQueryTimeout(int ms) { queryTimeout_ = ms; }

    void updateCaps(
        const XMPP::Jid &jid, const QString &node, const QString &ver, const QString &ext);
    void removeCaps(const XMPP::Jid &jid);
    bool hasCaps(const XMPP::Jid &jid) const;
    XMPP::Features features(const XMPP::Jid &jid) const;
    QString capsVersion(const XMPP::Jid &jid) const;
    QString clientName(const XMPP::Jid &jid) const;

signals:
    void capsChanged(const XMPP::Jid &jid);

private slots:
    void discoFinished();
    void discoTimedOut(XMPP::JT_DiscoInfo *task);
    void capsRegistered(const CapsSpec &);

private:
    struct Query
    {
        CapsSpec asked; // the flattened caps triple
        QString contact; // the bare JID asked
    };

    void ask(const XMPP::Jid &jid, const CapsSpec &flat);
    void queryEnded(XMPP::JT_DiscoInfo *task, bool answered);
    void askWaiting(const QString &contact);
    void requestDiscoInfo(const XMPP::Jid &jid, const CapsSpec &flat);
    void unlist(const QString &full, const CapsSpec &recorded);
    QStringList listed(const CapsSpec &flat) const;

    XMPP::Client *client_;
    bool enabled_ = true;
    int queryTimeout_ = QueryTimeoutMs;
    QPointer<CapsRegistry> registry_;
    QMap<QString, CapsSpec> capsSpecs_;
    // For each flattened caps triple, its resources by order of arrival.
    QMap<CapsSpec, QHash<QString, quint64>> capsJids_;
    quint64 arrivals_ = 0;
    QHash<const XMPP::JT_DiscoInfo *, Query> pending_;
    QHash<QString, int> queriesOut_;
    QHash<QString, QList<CapsSpec>> waiting_;
};

#endif
