// CapsRegistry: the process-wide store of what each flattened capabilities
// caps triple means (identities and features of its disco#info answer), shared by the
// CapsManager of every account and kept in "CapabilitiesStore.xml".
#ifndef CAPSREGISTRY_H
#define CAPSREGISTRY_H

#include <QDateTime>
#include <QDomElement>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "caps.h"
#include "discoitem.h"
#include "xmppfeatures.h"

class CapsRegistry : public QObject
{
    Q_OBJECT
public:
    class CapsInfo
    {
    public:
        CapsInfo();
        const XMPP::Features &features() const { return features_; }
        const XMPP::DiscoItem::Identities &identities() const { return identities_; }
        const QDateTime &lastSeen() const { return lastSeen_; }
        void setFeatures(const XMPP::Features &f) { features_ = f; }
        void setIdentities(const XMPP::DiscoItem::Identities &i) { identities_ = i; }
        QDomElement toXml(QDomDocument *) const;
        void fromXml(const QDomElement &);

    private:
        XMPP::Features features_;
        XMPP::DiscoItem::Identities identities_;
        QDateTime lastSeen_;
    };

    // The registry of the process, created on first use as a child of the
    // application object.
    static CapsRegistry *instance();

    explicit CapsRegistry(QObject *parent = nullptr);
    ~CapsRegistry() override;

    // A name that is not an absolute path inside a named folder keeps the
    // registry in memory only.
    void loadFromFile(const QString &fileName);
    QString fileName() const { return file_; }

    void registerCaps(
        const CapsSpec &, const XMPP::DiscoItem::Identities &, const QStringList &features);
    bool isRegistered(const CapsSpec &) const;
    XMPP::DiscoItem::Identities identities(const CapsSpec &) const;
    XMPP::Features features(const CapsSpec &) const;

public slots:
    void save();

signals:
    void registered(const CapsSpec &);

private:
    QMap<CapsSpec, CapsInfo> entries_;
    QString file_;
};

#endif
