// XMPP::VCard: a contact's card in the "vcard-temp" format (XEP-0054), with
// its element codec. The nested address, label, phone, e-mail, geo and org
// values travel only with the card and live here too.
#ifndef XMPP_VCARD_H
#define XMPP_VCARD_H

#include <QByteArray>
#include <QDate>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

namespace XMPP {

// A value type: a copy shares no agent and no later change with its source. The string, list and
// struct getters return references into the card's state, not copies.
class VCard
{
public:
    VCard();
    VCard(const VCard &);
    VCard &operator=(const VCard &);
    ~VCard();

    // The document must be non-null, as it creates every element of the result.
    QDomElement toXml(QDomDocument *) const;
    // True means that the root element was a vCard, not that its fields were complete or well
    // formed.
    bool fromXml(const QDomElement &);
    // Goes by content, not by which setters were called: a field set back to an empty value counts
    // as unset.
    bool isEmpty() const;

    const QString &version() const;
    void setVersion(const QString &);

    const QString &fullName() const;
    void setFullName(const QString &);

    const QString &familyName() const;
    void setFamilyName(const QString &);
    const QString &givenName() const;
    void setGivenName(const QString &);
    const QString &middleName() const;
    void setMiddleName(const QString &);
    const QString &prefixName() const;
    void setPrefixName(const QString &);
    const QString &suffixName() const;
    void setSuffixName(const QString &);

    const QString &nickname() const;
    void setNickname(const QString &);

    const QByteArray &photo() const;
    void setPhoto(const QByteArray &);
    const QString &photoURI() const;
    void setPhotoURI(const QString &);

    const QString &birthday() const;
    void setBirthday(const QString &);
    // A second view of the birthday() text, not a separate field, so either setter overwrites what
    // the other stored.
    QDate birthdayDate() const;
    void setBirthdayDate(const QDate &);

    // The flags are independent of one another; nothing stops home and work, or dom and intl, from
    // being true together.
    struct Address
    {
        bool home = false, work = false, postal = false, parcel = false, dom = false, intl = false,
             pref = false;
        QString pobox, extaddr, street, locality, region, pcode, country;
    };
    typedef QList<Address> AddressList;
    const AddressList &addresses() const;
    void setAddresses(const AddressList &);

    // An address as ready-made lines in display order, with the same flags as Address but no link
    // to any entry there.
    struct Label
    {
        bool home = false, work = false, postal = false, parcel = false, dom = false, intl = false,
             pref = false;
        QStringList lines;
    };
    typedef QList<Label> LabelList;
    const LabelList &labels() const;
    void setLabels(const LabelList &);

    // Several flags may be set for one number. The number is free text and is neither checked nor
    // normalized.
    struct Phone
    {
        bool home = false, work = false, voice = false, fax = false, pager = false, msg = false,
             cell = false, video = false, bbs = false, modem = false, isdn = false, pcs = false,
             pref = false;
        QString number;
    };
    typedef QList<Phone> PhoneList;
    const PhoneList &phones() const;
    void setPhones(const PhoneList &);

    // `userid` receives the address whether it came in a USERID child or as direct text of EMAIL.
    struct Email
    {
        bool home = false, work = false, internet = false, x400 = false;
        QString userid;
    };
    typedef QList<Email> EmailList;
    const EmailList &emails() const;
    void setEmails(const EmailList &);

    const QString &jid() const;
    void setJid(const QString &);
    const QString &mailer() const;
    void setMailer(const QString &);
    const QString &timezone() const;
    void setTimezone(const QString &);

    // Coordinates stay text, so no digits are lost to number conversion and no range is checked.
    struct Geo
    {
        QString lat;
        QString lon;
    };
    const Geo &geo() const;
    void setGeo(const Geo &);

    const QString &title() const;
    void setTitle(const QString &);
    const QString &role() const;
    void setRole(const QString &);

    const QByteArray &logo() const;
    void setLogo(const QByteArray &);
    const QString &logoURI() const;
    void setLogoURI(const QString &);

    // The card keeps ownership; callers must not delete the pointer.
    const VCard *agent() const;
    void setAgent(const VCard &);
    const QString &agentURI() const;
    void setAgentURI(const QString &);

    // `unit` keeps the order of the ORGUNIT elements and may be filled while `name` is empty.
    struct Org
    {
        QString name;
        QStringList unit;
    };
    const Org &org() const;
    void setOrg(const Org &);

    const QStringList &categories() const;
    void setCategories(const QStringList &);

    const QString &note() const;
    void setNote(const QString &);
    const QString &prodId() const;
    void setProdId(const QString &);
    const QString &rev() const;
    void setRev(const QString &);
    const QString &sortString() const;
    void setSortString(const QString &);

    const QByteArray &sound() const;
    void setSound(const QByteArray &);
    const QString &soundURI() const;
    void setSoundURI(const QString &);
    const QString &soundPhonetic() const;
    void setSoundPhonetic(const QString &);

    const QString &uid() const;
    void setUid(const QString &);
    const QString &url() const;
    void setUrl(const QString &);
    const QString &desc() const;
    void setDesc(const QString &);

    // pcNone is the state of a new card and means that no CLASS element is written.
    enum PrivacyClass { pcNone = 0, pcPublic = 1, pcPrivate, pcConfidential };
    int privacyClass() const;
    void setPrivacyClass(int);

    const QByteArray &key() const;
    void setKey(const QByteArray &);

    // Needs no card. Data that isn't recognized gives "image/unknown", not an empty string.
    static QString image2type(const QByteArray &ba);

    // Nested AGENT cards deeper than this are not read.
    static constexpr int MaxAgentDepth = 8;

private:
    // Does the actual reading; `depth` is the number of cards around this element. Private, so
    // that outside callers always start at 0 and get the full MaxAgentDepth.
    bool fromXml(const QDomElement &, int depth);

    // Each VCard owns one Private from construction to destruction, so the methods use `d` without
    // a null check.
    class Private;
    Private *d;
};

} // namespace XMPP

#endif
