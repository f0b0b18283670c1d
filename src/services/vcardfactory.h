// VCardFactory: the vCards of one account. Contacts' cards are fetched on
// request, kept in a small memory cache and written to one file per contact in
// the account's vCards folder, from which later runs read them back; the own
// card is fetched after each login and published on request.
//
// The JID file-name helpers live here too: only the cache uses them.
#ifndef VCARDFACTORY_H
#define VCARDFACTORY_H

#include <QMap>
#include <QObject>
#include <QStringList>

#include "jid.h"
#include "vcard.h"

namespace XMPP {
class Client;
class JT_VCard;
class Task;
} // namespace XMPP

using XMPP::Jid;

// The file-name form of a JID: "@" becomes "_at_", "." and letters and digits
// of any script stay, every other character is escaped with "%"; callers
// lower-case it. The reverse takes an "_at_" for the at sign only from index 3
// on, so a name whose node is shorter than three characters keeps it.
QString jidToFileName(const QString &);
QString jidFromFileName(const QString &);
// Small conversions of the same unit.
XMPP::Jid jidFromString(const QString &);
QString jidToString(const XMPP::Jid &, bool withResource = true);
QString firstNonEmpty(const QString &, const QString &);

class VCardFactory : public QObject
{
    Q_OBJECT
public:
    explicit VCardFactory(XMPP::Client *client);
    ~VCardFactory() override;

    static VCardFactory *instance();

    void setClient(XMPP::Client *client);
    void setVCardsDir(const QString &dir);
    QString vcardsDir() const { return vcardsDir_; }
    // The card's file, or empty when the card is kept in memory only.
    QString fileName(const Jid &jid) const;

    XMPP::JT_VCard *getVCard(const QString &jid, XMPP::Task *parent, QObject *receiver,
        const char *slot, bool cacheVCard);
    const XMPP::VCard *vcard(const Jid &jid);
    void storeVCard(const Jid &jid, const XMPP::VCard &card);

    XMPP::VCard selfVCard();
    bool isSelfVCardKnown() const;
    void reloadSelfVCard();
    void setSelfVCard(const XMPP::VCard &card);

signals:
    void vcardChanged(const Jid &);
    void selfVCardChanged();

protected slots:
    void clientActivated();
    void selfVCardTaskFinished();

private slots:
    void taskFinished();

private:
    void requestSelfVCard();
    void cacheVCard(const QString &bareJid, XMPP::VCard *card);
    void writeFile(const QString &bareJid, const XMPP::VCard &card);

    QString vcardsDir_;
    XMPP::VCard ownVCard;
    bool ownVCardPending = false;
    bool ownVCardKnown = false;
    XMPP::Client *client = nullptr;
    int dictSize = 5;
    QStringList vcardList;
    QMap<QString, XMPP::VCard *> vcardDict;
};

#endif
