// CapsRegistry: the process-wide store of what each flattened capabilities
// caps triple means (identities and features of its disco#info answer), shared by the
// CapsManager of every account and kept in "CapabilitiesStore.xml".
#ifndef CAPSREGISTRY_H
#define CAPSREGISTRY_H

#include <QDateTime>
#include <QDomElement>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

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
        void setLastSeen(const QDateTime &t) { lastSeen_ = t.toUTC(); }
        void setFeatures(const XMPP::Features &f) { features_ = f; }
        void setIdentities(const XMPP::DiscoItem::Identities &i) { identities_ = i; }
        QDomElement toXml(QDomDocument *) const;
        void fromXml(const QDomElement &);

    private:
        XMPP::Features features_;
        XMPP::DiscoItem::Identities identities_;
        QDateTime lastSeen_;
    };

    // What one disco#info answer may leave in the registry: real answers hold
    // one to three identities and tens to a few hundred features.
    static constexpr int MaxIdentities = 32;
    static constexpr int MaxFeatures = 512;
    static constexpr int MaxAnswerChars = 32 * 1024;
    // The store: the least recently seen caps triples go first.
    static constexpr int MaxEntries = 1000;
    static constexpr qint64 MaxStoreBytes = 4 * 1024 * 1024;
    // Registrations are written together, at most once per this delay.
    static constexpr int SaveDelayMs = 5000;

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

    // An announcement of a known caps triple refreshes its last-seen stamp.
    void markSeen(const CapsSpec &);
    // Caps triples that some resource announces now are evicted last.
    void hold(const CapsSpec &);
    void release(const CapsSpec &);
    // One disco#info query per caps triple across all accounts: false when
    // one is out already.
    bool beginQuery(const CapsSpec &);
    void endQuery(const CapsSpec &);

public slots:
    // Writes the store now.
    void save();
    // Writes the store if it changed since it was last written.
    void flush();

signals:
    void registered(const CapsSpec &);

private:
    void insert(const CapsSpec &, const CapsInfo &);
    void evictTo(int maxEntries, qint64 maxBytes);
    QByteArray storeText() const;

    QMap<CapsSpec, CapsInfo> entries_;
    QString file_;
    qint64 bytes_ = 0; // about what entries_ takes in the file
    bool dirty_ = false;
    QTimer saveTimer_;
    QHash<CapsSpec, int> held_;
    QSet<CapsSpec> querying_;
};

#endif
