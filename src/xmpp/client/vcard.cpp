// vCard codec. Reading is tolerant (case-insensitive names, trimmed texts,
// a few alternative element names); writing uses upper-case names, leaves
// empty fields out and folds Base64 data into 75-character lines.
// Base64 read from the wire is stripped of all XML white space before it is
// decoded, and data that still does not decode counts as none.
#include "vcard.h"

#include <QBuffer>
#include <QImageReader>
#include <QtDebug>

#include "xmppns.h"

namespace XMPP {

// Holds the whole state of one card. A new member also has to be added to operator=, isEmpty(),
// toXml() and fromXml(), since each of them names the members one by one and would otherwise
// silently leave it out.
class VCard::Private
{
public:
    Private() = default;
    // The member initializers run first, so `agent` is already null when operator= deletes the old
    // one.
    Private(const Private &other) { *this = other; }
    Private &operator=(const Private &other);
    ~Private() { delete agent; }

    QString version;
    QString fullName;
    QString familyName, givenName, middleName, prefixName, suffixName;
    QString nickname;
    QByteArray photo;
    QString photoURI;
    // Kept as free text; only birthdayDate() interprets it.
    QString bday;
    AddressList addressList;
    LabelList labelList;
    PhoneList phoneList;
    EmailList emailList;
    QString jid;
    QString mailer;
    QString timezone;
    Geo geo;
    QString title;
    QString role;
    QByteArray logo;
    QString logoURI;
    // Owned. A pointer, because a VCard held by value would construct a Private inside every
    // Private without end.
    VCard *agent = nullptr;
    QString agentURI;
    Org org;
    QStringList categories;
    QString note;
    QString prodId;
    QString rev;
    QString sortString;
    QByteArray sound;
    QString soundURI, soundPhonetic;
    QString uid;
    QString url;
    QString desc;
    // An int like the setter's parameter, which isn't range-checked, so values outside
    // PrivacyClass can occur.
    int privacyClass = pcNone;
    QByteArray key;

    bool isEmpty() const;
};

// Deep copy: the Qt values are simply assigned, but the agent is cloned through VCard's copy
// constructor, which comes back here for each level of nesting.
VCard::Private &VCard::Private::operator=(const Private &o)
{
    if (this == &o)
        return *this;
    version = o.version;
    fullName = o.fullName;
    familyName = o.familyName;
    givenName = o.givenName;
    middleName = o.middleName;
    prefixName = o.prefixName;
    suffixName = o.suffixName;
    nickname = o.nickname;
    photo = o.photo;
    photoURI = o.photoURI;
    bday = o.bday;
    addressList = o.addressList;
    labelList = o.labelList;
    phoneList = o.phoneList;
    emailList = o.emailList;
    jid = o.jid;
    mailer = o.mailer;
    timezone = o.timezone;
    geo = o.geo;
    title = o.title;
    role = o.role;
    logo = o.logo;
    logoURI = o.logoURI;
    agentURI = o.agentURI;
    org = o.org;
    categories = o.categories;
    note = o.note;
    prodId = o.prodId;
    rev = o.rev;
    sortString = o.sortString;
    sound = o.sound;
    soundURI = o.soundURI;
    soundPhonetic = o.soundPhonetic;
    uid = o.uid;
    url = o.url;
    desc = o.desc;
    privacyClass = o.privacyClass;
    key = o.key;
    // Last: `o` may belong to the agent being replaced.
    VCard *const a = o.agent ? new VCard(*o.agent) : nullptr;
    delete agent;
    agent = a;
    return *this;
}

// Lists count by their number of entries, so a single Address without any text already makes the
// card non-empty. An agent that is itself empty counts as no agent, and that check recurses
// through nested agents.
bool VCard::Private::isEmpty() const
{
    return version.isEmpty() && fullName.isEmpty() && familyName.isEmpty() && givenName.isEmpty()
        && middleName.isEmpty() && prefixName.isEmpty() && suffixName.isEmpty()
        && nickname.isEmpty() && photo.isEmpty() && photoURI.isEmpty() && bday.isEmpty()
        && addressList.isEmpty() && labelList.isEmpty() && phoneList.isEmpty()
        && emailList.isEmpty() && jid.isEmpty() && mailer.isEmpty() && timezone.isEmpty()
        && geo.lat.isEmpty() && geo.lon.isEmpty() && title.isEmpty() && role.isEmpty()
        && logo.isEmpty() && logoURI.isEmpty() && (!agent || agent->isEmpty()) && agentURI.isEmpty()
        && org.name.isEmpty() && org.unit.isEmpty() && categories.isEmpty() && note.isEmpty()
        && prodId.isEmpty() && rev.isEmpty() && sortString.isEmpty() && sound.isEmpty()
        && soundURI.isEmpty() && soundPhonetic.isEmpty() && uid.isEmpty() && url.isEmpty()
        && desc.isEmpty() && privacyClass == pcNone && key.isEmpty();
}

VCard::VCard()
    : d(new Private)
{
}
// Starts from an empty Private because operator= deletes the target's `d`, which must therefore be
// a valid pointer.
VCard::VCard(const VCard &from)
    : d(new Private)
{
    *this = from;
}
// Copy first: `from` may be this card's own agent, which the old state owns.
VCard &VCard::operator=(const VCard &from)
{
    if (this != &from) {
        Private *copy = new Private(*from.d);
        // References returned by the getters, and the pointer from agent(), lead into the old
        // Private and dangle from here on.
        delete d;
        d = copy;
    }
    return *this;
}
VCard::~VCard()
{
    delete d;
}

// ---- writing ---------------------------------------------------------------

namespace {

// The text becomes a DOM text node, so characters such as & are escaped when the document is
// serialized. Callers pass raw text.
QDomElement textTag(QDomDocument *doc, const QString &name, const QString &text)
{
    QDomElement e = doc->createElement(name);
    e.appendChild(doc->createTextNode(text));
    return e;
}

// Used where the mere presence of an element carries the meaning, as with the flags and the
// privacy class.
QDomElement emptyTag(QDomDocument *doc, const QString &name)
{
    return doc->createElement(name);
}

// Puts a line break before each run of 75 characters, the first included, so the result starts
// with a newline unless `s` is empty. Example: 136 characters become a break, 75 characters, a
// break and 61 characters, 138 in all.
QString foldString(const QString &s)
{
    QString out;
    for (int i = 0; i < s.length(); ++i) {
        if (i % 75 == 0)
            out += '\n';
        out += s[i];
    }
    return out;
}

// 100 bytes give 136 Base64 characters before folding. The added breaks are not part of the Base64
// alphabet, which is why decodeBinary() must remove them ahead of its strict decode.
QString encodeBinary(const QByteArray &data)
{
    return foldString(QString::fromLatin1(data.toBase64()));
}

// Strict decode after removing XML white space; anything else is no data.
QByteArray decodeBinary(const QString &text)
{
    QByteArray in = text.toLatin1();
    QByteArray clean;
    clean.reserve(in.size());
    for (char c : qAsConst(in)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean += c;
    }
    // Without the abort option Qt skips invalid characters and would return bytes even for damaged
    // input.
    const auto r = QByteArray::fromBase64Encoding(clean, QByteArray::AbortOnBase64DecodingErrors);
    // An absent BINVAL reaches this function as empty text and decodes to an empty array, so
    // fromXml() gets the same result for absent and broken data.
    if (!r)
        return QByteArray();
    return *r;
}

// Appends one empty element per true flag, in list order. A false flag leaves no element, which
// hasSub() later reads back as false.
void addFlags(QDomDocument *doc, QDomElement &e, const QList<QPair<bool, const char *>> &flags)
{
    for (const auto &f : flags) {
        if (f.first)
            e.appendChild(emptyTag(doc, f.second));
    }
}

} // namespace

// The elements are created by `doc`, but the result is returned unattached, so the caller has to
// insert it. A nested agent comes from a recursive call on the same document and carries the same
// root attributes. Where a value has several possible forms, just one is written, so a card with
// both data and a URI doesn't survive a round trip unchanged.
QDomElement VCard::toXml(QDomDocument *doc) const
{
    QDomElement v = doc->createElement("vCard");
    // These attributes are constant and independent of version() and prodId(), which go out as
    // VERSION and PRODID child elements. fromXml() doesn't look at attributes.
    v.setAttribute("version", "2.0");
    v.setAttribute("prodid", "-//Tamwick//NONSGML dUro v1.0//EN");
    // Set as an ordinary attribute, because createElement() makes elements without a namespace.
    v.setAttribute("xmlns", NS::VCard);

    if (!d->version.isEmpty())
        v.appendChild(textTag(doc, "VERSION", d->version));
    if (!d->fullName.isEmpty())
        v.appendChild(textTag(doc, "FN", d->fullName));

    // One filled part is enough to write N. An N without parts would make fromXml() blank all five
    // names, so it is left out when nothing is set.
    if (!d->familyName.isEmpty() || !d->givenName.isEmpty() || !d->middleName.isEmpty()
        || !d->prefixName.isEmpty() || !d->suffixName.isEmpty()) {
        QDomElement w = doc->createElement("N");
        if (!d->familyName.isEmpty())
            w.appendChild(textTag(doc, "FAMILY", d->familyName));
        if (!d->givenName.isEmpty())
            w.appendChild(textTag(doc, "GIVEN", d->givenName));
        if (!d->middleName.isEmpty())
            w.appendChild(textTag(doc, "MIDDLE", d->middleName));
        if (!d->prefixName.isEmpty())
            w.appendChild(textTag(doc, "PREFIX", d->prefixName));
        if (!d->suffixName.isEmpty())
            w.appendChild(textTag(doc, "SUFFIX", d->suffixName));
        v.appendChild(w);
    }

    if (!d->nickname.isEmpty())
        v.appendChild(textTag(doc, "NICKNAME", d->nickname));

    // Shared by PHOTO and LOGO. Embedded data wins over the URI: with both set, TYPE and BINVAL
    // are written and the URI is not.
    auto picture = [&](const char *tag, const QByteArray &data, const QString &uri) {
        if (data.isEmpty() && uri.isEmpty())
            return;
        QDomElement w = doc->createElement(tag);
        if (!data.isEmpty()) {
            // Derived from the bytes on each write. fromXml() ignores TYPE, so a received type is
            // not carried over.
            w.appendChild(textTag(doc, "TYPE", image2type(data)));
            w.appendChild(textTag(doc, "BINVAL", encodeBinary(data)));
        } else {
            w.appendChild(textTag(doc, "EXTVAL", uri));
        }
        v.appendChild(w);
    };
    picture("PHOTO", d->photo, d->photoURI);

    if (!d->bday.isEmpty())
        v.appendChild(textTag(doc, "BDAY", d->bday));

    // An entry is written even if it has no flag and no text, here and in the three loops that
    // follow, so the number of entries survives a round trip.
    for (const Address &a : qAsConst(d->addressList)) {
        QDomElement w = doc->createElement("ADR");
        addFlags(doc, w,
            { { a.home, "HOME" }, { a.work, "WORK" }, { a.postal, "POSTAL" },
                { a.parcel, "PARCEL" }, { a.dom, "DOM" }, { a.intl, "INTL" }, { a.pref, "PREF" } });
        // Pointers to the members save copying the strings. They stay valid because `a` refers
        // into the list, which doesn't change during the loop.
        const QList<QPair<const QString *, const char *>> parts { { &a.pobox, "POBOX" },
            { &a.extaddr, "EXTADR" }, { &a.street, "STREET" }, { &a.locality, "LOCALITY" },
            { &a.region, "REGION" }, { &a.pcode, "PCODE" }, { &a.country, "CTRY" } };
        for (const auto &p : parts) {
            if (!p.first->isEmpty())
                w.appendChild(textTag(doc, p.second, *p.first));
        }
        v.appendChild(w);
    }

    for (const Label &l : qAsConst(d->labelList)) {
        QDomElement w = doc->createElement("LABEL");
        addFlags(doc, w,
            { { l.home, "HOME" }, { l.work, "WORK" }, { l.postal, "POSTAL" },
                { l.parcel, "PARCEL" }, { l.dom, "DOM" }, { l.intl, "INTL" }, { l.pref, "PREF" } });
        // Blank lines are written too, which keeps the later lines in position; childTexts()
        // returns them as empty strings.
        for (const QString &line : l.lines)
            w.appendChild(textTag(doc, "LINE", line));
        v.appendChild(w);
    }

    for (const Phone &p : qAsConst(d->phoneList)) {
        QDomElement w = doc->createElement("TEL");
        addFlags(doc, w,
            { { p.home, "HOME" }, { p.work, "WORK" }, { p.voice, "VOICE" }, { p.fax, "FAX" },
                { p.pager, "PAGER" }, { p.msg, "MSG" }, { p.cell, "CELL" }, { p.video, "VIDEO" },
                { p.bbs, "BBS" }, { p.modem, "MODEM" }, { p.isdn, "ISDN" }, { p.pcs, "PCS" },
                { p.pref, "PREF" } });
        if (!p.number.isEmpty())
            w.appendChild(textTag(doc, "NUMBER", p.number));
        v.appendChild(w);
    }

    for (const Email &e : qAsConst(d->emailList)) {
        QDomElement w = doc->createElement("EMAIL");
        addFlags(doc, w,
            { { e.home, "HOME" }, { e.work, "WORK" }, { e.internet, "INTERNET" },
                { e.x400, "X400" } });
        if (!e.userid.isEmpty())
            w.appendChild(textTag(doc, "USERID", e.userid));
        v.appendChild(w);
    }

    if (!d->jid.isEmpty())
        v.appendChild(textTag(doc, "JABBERID", d->jid));
    if (!d->mailer.isEmpty())
        v.appendChild(textTag(doc, "MAILER", d->mailer));
    if (!d->timezone.isEmpty())
        v.appendChild(textTag(doc, "TZ", d->timezone));

    // The two values are tested separately, so a position with just one of them is written as it
    // stands.
    if (!d->geo.lat.isEmpty() || !d->geo.lon.isEmpty()) {
        QDomElement w = doc->createElement("GEO");
        if (!d->geo.lat.isEmpty())
            w.appendChild(textTag(doc, "LAT", d->geo.lat));
        if (!d->geo.lon.isEmpty())
            w.appendChild(textTag(doc, "LON", d->geo.lon));
        v.appendChild(w);
    }

    if (!d->title.isEmpty())
        v.appendChild(textTag(doc, "TITLE", d->title));
    if (!d->role.isEmpty())
        v.appendChild(textTag(doc, "ROLE", d->role));

    picture("LOGO", d->logo, d->logoURI);

    // An empty agent card counts as none. Otherwise it would take the place of a usable agentURI
    // and produce a vCard element without content.
    const bool hasAgent = d->agent && !d->agent->isEmpty();
    if (!d->agentURI.isEmpty() || hasAgent) {
        QDomElement w = doc->createElement("AGENT");
        // The card has priority: if a URI is set as well, it is not written.
        if (hasAgent)
            w.appendChild(d->agent->toXml(doc));
        else
            w.appendChild(textTag(doc, "EXTVAL", d->agentURI));
        v.appendChild(w);
    }

    // Units are enough to write ORG, even without a name.
    if (!d->org.name.isEmpty() || !d->org.unit.isEmpty()) {
        QDomElement w = doc->createElement("ORG");
        if (!d->org.name.isEmpty())
            w.appendChild(textTag(doc, "ORGNAME", d->org.name));
        for (const QString &u : qAsConst(d->org.unit))
            w.appendChild(textTag(doc, "ORGUNIT", u));
        v.appendChild(w);
    }

    if (!d->categories.isEmpty()) {
        QDomElement w = doc->createElement("CATEGORIES");
        for (const QString &c : qAsConst(d->categories))
            w.appendChild(textTag(doc, "KEYWORD", c));
        v.appendChild(w);
    }

    if (!d->note.isEmpty())
        v.appendChild(textTag(doc, "NOTE", d->note));
    if (!d->prodId.isEmpty())
        v.appendChild(textTag(doc, "PRODID", d->prodId));
    if (!d->rev.isEmpty())
        v.appendChild(textTag(doc, "REV", d->rev));
    if (!d->sortString.isEmpty())
        v.appendChild(textTag(doc, "SORT-STRING", d->sortString));

    // Writes one form only, in the order data, URI, phonetic text. With data and a phonetic text
    // both set, only BINVAL goes out.
    if (!d->sound.isEmpty() || !d->soundURI.isEmpty() || !d->soundPhonetic.isEmpty()) {
        QDomElement w = doc->createElement("SOUND");
        if (!d->sound.isEmpty())
            w.appendChild(textTag(doc, "BINVAL", encodeBinary(d->sound)));
        else if (!d->soundURI.isEmpty())
            w.appendChild(textTag(doc, "EXTVAL", d->soundURI));
        else
            w.appendChild(textTag(doc, "PHONETIC", d->soundPhonetic));
        v.appendChild(w);
    }

    if (!d->uid.isEmpty())
        v.appendChild(textTag(doc, "UID", d->uid));
    if (!d->url.isEmpty())
        v.appendChild(textTag(doc, "URL", d->url));
    if (!d->desc.isEmpty())
        v.appendChild(textTag(doc, "DESC", d->desc));

    // pcNone is expressed by leaving the element out. A number outside the enum matches no branch
    // and gives an empty CLASS, which fromXml() reads without changing the stored class.
    if (d->privacyClass != pcNone) {
        QDomElement w = doc->createElement("CLASS");
        if (d->privacyClass == pcPublic)
            w.appendChild(emptyTag(doc, "PUBLIC"));
        else if (d->privacyClass == pcPrivate)
            w.appendChild(emptyTag(doc, "PRIVATE"));
        else if (d->privacyClass == pcConfidential)
            w.appendChild(emptyTag(doc, "CONFIDENTIAL"));
        v.appendChild(w);
    }

    if (!d->key.isEmpty()) {
        QDomElement w = doc->createElement("KEY");
        w.appendChild(textTag(doc, "TYPE", "text/plain"));
        w.appendChild(textTag(doc, "CRED", QString::fromUtf8(d->key.constData())));
        v.appendChild(w);
    }

    return v;
}

// ---- reading ---------------------------------------------------------------

namespace {

// Searches the direct children only and returns the first match in document order. Text nodes and
// comments turn into null elements in toElement() and are passed over. A null result means there
// is no such child; a null `e` has no children and so gives the same result.
QDomElement subTag(const QDomElement &e, const QString &name)
{
    const QString want = name.toUpper();
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement c = n.toElement();
        if (!c.isNull() && c.tagName().toUpper() == want)
            return c;
    }
    return QDomElement();
}

// Presence alone decides and the content is not looked at, so a HOME element containing the word
// "false" still sets the flag.
bool hasSub(const QDomElement &e, const QString &name)
{
    return !subTag(e, name).isNull();
}

// A missing child and one holding nothing but white space both come out empty; hasSub() tells them
// apart.
QString subText(const QDomElement &e, const QString &name)
{
    QDomElement c = subTag(e, name);
    if (c.isNull())
        return QString();
    return c.text().trimmed();
}

// Returns one entry per matching child in document order, empty texts included, where subTag()
// would stop at the first.
QStringList childTexts(const QDomElement &e, const QString &name)
{
    QStringList out;
    const QString want = name.toUpper();
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement c = n.toElement();
        if (!c.isNull() && c.tagName().toUpper() == want)
            out += c.text().trimmed();
    }
    return out;
}

} // namespace

// The element passed in is the outermost card, so the count of agent levels starts at 0.
bool VCard::fromXml(const QDomElement &q)
{
    return fromXml(q, 0);
}

// Merges into the card instead of resetting it. Fields without an element keep their values and
// single texts are overwritten, so the last duplicate wins, while addresses, labels, phones,
// e-mails, categories and org units are appended. Reading the same element twice therefore doubles
// those lists; use a fresh VCard for a plain load. Unknown children are skipped, and only a wrong
// root name, which includes a null element, returns false.
bool VCard::fromXml(const QDomElement &q, int depth)
{
    if (q.tagName().toUpper() != "VCARD")
        return false;

    for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement i = n.toElement();
        // White space between the elements arrives as text nodes, comments as comment nodes;
        // neither holds a field.
        if (i.isNull())
            continue;
        const QString tag = i.tagName().toUpper();
        // text() joins the text of all descendants. That suits the plain fields; the structured
        // ones below read their children instead, and only EMAIL may fall back to this value.
        const QString text = i.text().trimmed();

        if (tag == "VERSION")
            d->version = text;
        else if (tag == "FN")
            d->fullName = text;
        else if (tag == "NICKNAME")
            d->nickname = text;
        else if (tag == "BDAY")
            d->bday = text;
        else if (tag == "JABBERID")
            d->jid = text;
        else if (tag == "MAILER")
            d->mailer = text;
        else if (tag == "TZ")
            d->timezone = text;
        else if (tag == "TITLE")
            d->title = text;
        else if (tag == "ROLE")
            d->role = text;
        else if (tag == "NOTE")
            d->note = text;
        else if (tag == "PRODID")
            d->prodId = text;
        else if (tag == "REV")
            d->rev = text;
        else if (tag == "SORT-STRING")
            d->sortString = text;
        else if (tag == "UID")
            d->uid = text;
        else if (tag == "URL")
            d->url = text;
        else if (tag == "DESC")
            d->desc = text;
        else if (tag == "N") {
            // All five parts are assigned for each N, so a part missing from it is cleared.
            d->familyName = subText(i, "FAMILY");
            d->givenName = subText(i, "GIVEN");
            d->middleName = subText(i, "MIDDLE");
            d->prefixName = subText(i, "PREFIX");
            d->suffixName = subText(i, "SUFFIX");
        } else if (tag == "PHOTO") {
            // Data that doesn't decode leaves the photo empty, but the URI is still taken. A
            // second PHOTO replaces both.
            d->photo = decodeBinary(subText(i, "BINVAL"));
            d->photoURI = subText(i, "EXTVAL");
        } else if (tag == "LOGO") {
            d->logo = decodeBinary(subText(i, "BINVAL"));
            d->logoURI = subText(i, "EXTVAL");
        } else if (tag == "SOUND") {
            // Keeps all three forms if they are present, although toXml() will write just one of
            // them.
            d->sound = decodeBinary(subText(i, "BINVAL"));
            d->soundURI = subText(i, "EXTVAL");
            d->soundPhonetic = subText(i, "PHONETIC");
        } else if (tag == "ADR") {
            Address a;
            a.home = hasSub(i, "HOME");
            a.work = hasSub(i, "WORK");
            a.postal = hasSub(i, "POSTAL");
            a.parcel = hasSub(i, "PARCEL");
            a.dom = hasSub(i, "DOM");
            a.intl = hasSub(i, "INTL");
            a.pref = hasSub(i, "PREF");
            a.pobox = subText(i, "POBOX");
            a.extaddr = subText(i, "EXTADR");
            a.street = subText(i, "STREET");
            a.locality = subText(i, "LOCALITY");
            a.region = subText(i, "REGION");
            a.pcode = subText(i, "PCODE");
            a.country = subText(i, "CTRY");
            // CTRY is preferred, and COUNTRY counts only if CTRY is missing or blank; EXTADR and
            // EXTADD work the same way below. toXml() writes the first name of each pair, so a
            // card read with COUNTRY goes out with CTRY.
            if (a.country.isEmpty() && hasSub(i, "COUNTRY"))
                a.country = subText(i, "COUNTRY");
            if (a.extaddr.isEmpty() && hasSub(i, "EXTADD"))
                a.extaddr = subText(i, "EXTADD");
            d->addressList += a;
        } else if (tag == "LABEL") {
            Label l;
            l.home = hasSub(i, "HOME");
            l.work = hasSub(i, "WORK");
            l.postal = hasSub(i, "POSTAL");
            l.parcel = hasSub(i, "PARCEL");
            l.dom = hasSub(i, "DOM");
            l.intl = hasSub(i, "INTL");
            l.pref = hasSub(i, "PREF");
            // One list entry per LINE, which toXml() turns back into one LINE each.
            l.lines = childTexts(i, "LINE");
            d->labelList += l;
        } else if (tag == "TEL") {
            Phone p;
            p.home = hasSub(i, "HOME");
            p.work = hasSub(i, "WORK");
            p.voice = hasSub(i, "VOICE");
            p.fax = hasSub(i, "FAX");
            p.pager = hasSub(i, "PAGER");
            p.msg = hasSub(i, "MSG");
            p.cell = hasSub(i, "CELL");
            p.video = hasSub(i, "VIDEO");
            p.bbs = hasSub(i, "BBS");
            p.modem = hasSub(i, "MODEM");
            p.isdn = hasSub(i, "ISDN");
            p.pcs = hasSub(i, "PCS");
            p.pref = hasSub(i, "PREF");
            p.number = subText(i, "NUMBER");
            // VOICE can be a bare flag or hold the number itself. A TEL without NUMBER but with
            // "555 0100" inside VOICE ends up with voice set to true and that text as its number.
            if (p.number.isEmpty() && hasSub(i, "VOICE"))
                p.number = subText(i, "VOICE");
            d->phoneList += p;
        } else if (tag == "EMAIL") {
            Email m;
            m.home = hasSub(i, "HOME");
            m.work = hasSub(i, "WORK");
            m.internet = hasSub(i, "INTERNET");
            m.x400 = hasSub(i, "X400");
            m.userid = subText(i, "USERID");
            // Accepts an address written directly into EMAIL. Flag elements are normally empty and
            // so add nothing to `text`.
            if (m.userid.isEmpty() && !text.isEmpty())
                m.userid = text;
            d->emailList += m;
        } else if (tag == "GEO") {
            d->geo.lat = subText(i, "LAT");
            d->geo.lon = subText(i, "LON");
        } else if (tag == "AGENT") {
            // Only a nested vCard replaces the agent. Without one an earlier agent stays, whereas
            // agentURI is assigned in either case and becomes empty if EXTVAL is missing.
            QDomElement inner = subTag(i, "VCARD");
            // Bounds the recursion, since the input decides how deep agents are nested. The outer
            // card has depth 0 and its agent is read at depth 1; at depth 8 the test fails. Eight
            // nested agents are thus read, and a ninth is dropped while the call still returns
            // true.
            if (!inner.isNull() && depth < MaxAgentDepth) {
                // Parsed into a fresh card, because fromXml() merges: reading straight into an
                // existing agent would mix its old values and lists with the new ones.
                VCard a;
                if (a.fromXml(inner, depth + 1))
                    setAgent(a);
            }
            d->agentURI = subText(i, "EXTVAL");
        } else if (tag == "ORG") {
            d->org.name = subText(i, "ORGNAME");
            // Appended, while the name above is replaced. Two ORG elements leave the second name
            // together with the units of both.
            d->org.unit += childTexts(i, "ORGUNIT");
        } else if (tag == "CATEGORIES") {
            d->categories += childTexts(i, "KEYWORD");
        } else if (tag == "CLASS") {
            // The first match in this order wins. If none of the three is present, the class stays
            // as it was.
            if (hasSub(i, "PUBLIC"))
                d->privacyClass = pcPublic;
            else if (hasSub(i, "PRIVATE"))
                d->privacyClass = pcPrivate;
            else if (hasSub(i, "CONFIDENTIAL"))
                d->privacyClass = pcConfidential;
        } else if (tag == "KEY") {
            // CRED is the name toXml() writes and is tried first. Without either child the present
            // key is kept.
            QDomElement k = subTag(i, "CRED");
            if (k.isNull())
                k = subTag(i, "BINVAL");
            if (!k.isNull())
                d->key = k.text().toUtf8();
        }
    }
    return true;
}

bool VCard::isEmpty() const
{
    return d->isEmpty();
}

// Determines the type from the content by asking Qt's image readers, so the result depends on the
// image formats available at run time. The names are compared in upper case, since Qt usually
// reports them in lower case, such as "png".
QString VCard::image2type(const QByteArray &ba)
{
    QBuffer buf;
    // Has to come before open(): setData() does nothing on a buffer that is already open.
    buf.setData(ba);
    buf.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&buf);

    // Compared before the conversion to upper case, after which this mixed-case name could no
    // longer match.
    if (format == "ZebPNG")
        return "image/png";
    const QByteArray up = format.toUpper();
    if (up == "PNG")
        return "image/png";
    if (up == "MNG")
        return "video/x-mng";
    if (up == "GIF")
        return "image/gif";
    if (up == "BMP")
        return "image/bmp";
    if (up == "XPM")
        return "image/x-xpm";
    if (up == "SVG")
        return "image/svg+xml";
    if (up == "JPEG")
        return "image/jpeg";

    // imageFormat() returns an empty result if no reader recognizes the data. That is only logged;
    // the caller still gets a type, so toXml() writes a TYPE for any data.
    qWarning("WARNING! VCard::image2type: unknown format = '%s'",
        format.isNull() ? "UNKNOWN" : format.constData());
    return "image/unknown";
}

// ---- accessors -------------------------------------------------------------

#define VCARD_TEXT(getter, setter, member)                                                         \
    const QString &VCard::getter() const                                                           \
    {                                                                                              \
        return d->member;                                                                          \
    }                                                                                              \
    void VCard::setter(const QString &s)                                                           \
    {                                                                                              \
        d->member = s;                                                                             \
    }

// Each getter returns a reference into Private. It stays valid through later setter calls and then
// shows the new value, but not beyond an assignment to the card or its destruction. Copy the
// string if it has to live longer.
VCARD_TEXT(version, setVersion, version)
VCARD_TEXT(fullName, setFullName, fullName)
VCARD_TEXT(familyName, setFamilyName, familyName)
VCARD_TEXT(givenName, setGivenName, givenName)
VCARD_TEXT(middleName, setMiddleName, middleName)
VCARD_TEXT(prefixName, setPrefixName, prefixName)
VCARD_TEXT(suffixName, setSuffixName, suffixName)
VCARD_TEXT(nickname, setNickname, nickname)
VCARD_TEXT(photoURI, setPhotoURI, photoURI)
VCARD_TEXT(birthday, setBirthday, bday)
VCARD_TEXT(jid, setJid, jid)
VCARD_TEXT(mailer, setMailer, mailer)
VCARD_TEXT(timezone, setTimezone, timezone)
VCARD_TEXT(title, setTitle, title)
VCARD_TEXT(role, setRole, role)
VCARD_TEXT(logoURI, setLogoURI, logoURI)
VCARD_TEXT(agentURI, setAgentURI, agentURI)
VCARD_TEXT(note, setNote, note)
VCARD_TEXT(prodId, setProdId, prodId)
VCARD_TEXT(rev, setRev, rev)
VCARD_TEXT(sortString, setSortString, sortString)
VCARD_TEXT(soundURI, setSoundURI, soundURI)
VCARD_TEXT(soundPhonetic, setSoundPhonetic, soundPhonetic)
VCARD_TEXT(uid, setUid, uid)
VCARD_TEXT(url, setUrl, url)
VCARD_TEXT(desc, setDesc, desc)
#undef VCARD_TEXT

const QByteArray &VCard::photo() const
{
    return d->photo;
}
void VCard::setPhoto(const QByteArray &b)
{
    // A photoURI set earlier is kept, but toXml() doesn't write it as long as the data isn't
    // empty.
    d->photo = b;
}
const QByteArray &VCard::logo() const
{
    return d->logo;
}
void VCard::setLogo(const QByteArray &b)
{
    d->logo = b;
}
const QByteArray &VCard::sound() const
{
    return d->sound;
}
void VCard::setSound(const QByteArray &b)
{
    d->sound = b;
}
const QByteArray &VCard::key() const
{
    return d->key;
}
void VCard::setKey(const QByteArray &b)
{
    d->key = b;
}

// Understands Qt's text layout, such as "Sat May 17 1980". Text in another layout gives an invalid
// QDate, while birthday() still returns it as stored.
QDate VCard::birthdayDate() const
{
    return QDate::fromString(d->bday, Qt::TextDate);
}
void VCard::setBirthdayDate(const QDate &date)
{
    // An invalid date converts to an empty string, which clears the birthday and keeps BDAY out of
    // the written card.
    d->bday = date.toString(Qt::TextDate);
}

const VCard::AddressList &VCard::addresses() const
{
    return d->addressList;
}
void VCard::setAddresses(const AddressList &a)
{
    // Replaces the whole list. To add one entry, copy addresses(), append to the copy and set it
    // again; the other lists work alike.
    d->addressList = a;
}
const VCard::LabelList &VCard::labels() const
{
    return d->labelList;
}
void VCard::setLabels(const LabelList &l)
{
    d->labelList = l;
}
const VCard::PhoneList &VCard::phones() const
{
    return d->phoneList;
}
void VCard::setPhones(const PhoneList &p)
{
    d->phoneList = p;
}
const VCard::EmailList &VCard::emails() const
{
    return d->emailList;
}
void VCard::setEmails(const EmailList &e)
{
    d->emailList = e;
}
const VCard::Geo &VCard::geo() const
{
    return d->geo;
}
void VCard::setGeo(const Geo &g)
{
    d->geo = g;
}
const VCard::Org &VCard::org() const
{
    return d->org;
}
void VCard::setOrg(const Org &o)
{
    d->org = o;
}
const QStringList &VCard::categories() const
{
    return d->categories;
}
void VCard::setCategories(const QStringList &c)
{
    d->categories = c;
}
int VCard::privacyClass() const
{
    return d->privacyClass;
}
void VCard::setPrivacyClass(int c)
{
    d->privacyClass = c;
}

// Null until an agent has been set or read. It can also point to an empty card, which toXml()
// treats as no agent, so callers may need isEmpty() as well.
const VCard *VCard::agent() const
{
    return d->agent;
}
// Stores a deep copy. An existing agent object is assigned in place, so a pointer obtained from
// agent() stays valid and shows the new card. `v` may be this card, its agent or a card nested in
// that agent, because VCard::operator= copies before it deletes. Passing an empty card makes the
// agent count as none.
void VCard::setAgent(const VCard &v)
{
    if (!d->agent)
        d->agent = new VCard;
    *d->agent = v;
}

} // namespace XMPP
