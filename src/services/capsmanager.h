// CapsManager: the capabilities announced by the resources of one account's
// contacts; asks for announcements the registry does not know yet.
#ifndef CAPSMANAGER_H
#define CAPSMANAGER_H

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "caps.h"
#include "jid.h"
#include "xmppfeatures.h"

namespace XMPP {
class Client;
class JT_DiscoInfo;
}

class CapsManager : public QObject
{
    Q_OBJECT
public:
    explicit CapsManager(XMPP::Client *client);
    ~CapsManager() override;

    bool isEnabled() const;
    void setEnabled(bool);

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
    void capsRegistered(const CapsSpec &);

private:
    void requestDiscoInfo(const XMPP::Jid &jid, const CapsSpec &flat);
    void unlist(const QString &full, const CapsSpec &recorded);

    XMPP::Client *client_;
    bool enabled_ = true;
    QMap<QString, CapsSpec> capsSpecs_;
    QMap<CapsSpec, QStringList> capsJids_;
    // The flattened caps triple each request in flight asked about.
    QHash<const XMPP::JT_DiscoInfo *, CapsSpec> pending_;
};

#endif
