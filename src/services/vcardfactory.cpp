// VCardFactory: contacts' cards in memory (the six stored last) and on disk,
// one XML file per contact; the own card as last fetched or published.
//
// The disk cache is used only when the account gave a folder; with none the
// cards stay in memory. File names come from jidToFileName, so a JID is always
// one path component of its own.
#include "vcardfactory.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QPointer>

#include "cachefile.h"
#include "client.h"
#include "jt_vcard.h"

using namespace XMPP;

namespace {

// A card file is a few kilobytes plus its photo (at most 4 MB, 5.4 MB as
// Base64); anything larger is not ours.
const qint64 MaxCardFile = 8 * 1024 * 1024;
// A card has some dozens of elements; a file with more than this many is not
// one of ours and is not parsed.
const int MaxCardElements = 10000;
// The longest file name most file systems take, in bytes.
const int MaxFileName = 255;

bool isHex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// The code of the n hexadecimal digits at s[at], or -1 when they are not all there.
int hexAt(const QString &s, int at, int n)
{
    if (at + n > s.size())
        return -1;
    int v = 0;
    for (int i = at; i < at + n; ++i) {
        if (!isHex(s[i]))
            return -1;
        v = v * 16 + s.mid(i, 1).toInt(nullptr, 16);
    }
    return v;
}

} // namespace

// Characters up to U+00FF that are neither letters nor digits take "%" and two
// digits; above that "%u" and four digits, or "%w" and six outside the BMP, so
// two JIDs never share a name.
QString jidToFileName(const QString &s)
{
    QString out;
    const QVector<uint> cps = s.toUcs4();
    for (const uint cp : cps) {
        if (cp == '@')
            out += QLatin1String("_at_");
        else if (cp == '.')
            out += QLatin1Char('.');
        else if (QChar::isLetterOrNumber(cp))
            out += QString::fromUcs4(&cp, 1);
        else if (cp <= 0xFF)
            out += QLatin1Char('%') + QString::number(cp, 16).rightJustified(2, '0').toUpper();
        else if (cp <= 0xFFFF)
            out += QLatin1String("%u") + QString::number(cp, 16).rightJustified(4, '0').toUpper();
        else
            out += QLatin1String("%w") + QString::number(cp, 16).rightJustified(6, '0').toUpper();
    }
    return out;
}

// The reverse. The at sign is the rightmost "_at_" that starts at index 3 or
// later of the decoded text, of characters written as such: an underscore of
// the JID itself is always escaped, so JIDs with "_at_" in them read back.
QString jidFromFileName(const QString &s)
{
    QString out;
    QVector<bool> written; // per character of out: copied, not decoded
    auto copy = [&](QChar c) {
        out += c;
        written += true;
    };
    auto decoded = [&](const QString &text) {
        out += text;
        written.insert(written.size(), text.size(), false);
    };
    int i = 0;
    while (i < s.size()) {
        if (s[i] != QLatin1Char('%')) {
            copy(s[i++]);
            continue;
        }
        const QChar kind = s.size() > i + 1 ? s[i + 1].toLower() : QChar();
        int cp;
        if (kind == QLatin1Char('u') && (cp = hexAt(s, i + 2, 4)) >= 0) {
            decoded(QChar(cp));
            i += 6;
        } else if (kind == QLatin1Char('w') && (cp = hexAt(s, i + 2, 6)) >= 0) {
            const uint u = uint(cp);
            decoded(QString::fromUcs4(&u, 1));
            i += 8;
        } else if ((cp = hexAt(s, i + 1, 2)) >= 0) {
            decoded(QChar(cp));
            i += 3;
        } else if (i + 2 >= s.size()) {
            copy(s[i++]); // fewer than two characters follow: the "%" stays
        } else {
            ++i; // an invalid pair: the "%" goes, the characters stay
        }
    }
    const QLatin1String atSign("_at_");
    for (int at = out.lastIndexOf(atSign); at >= 3; at = out.lastIndexOf(atSign, at - 1)) {
        if (written[at] && written[at + 1] && written[at + 2] && written[at + 3]) {
            out.replace(at, 4, QLatin1Char('@'));
            break;
        }
    }
    return out;
}

Jid jidFromString(const QString &s)
{
    return Jid(s);
}

QString jidToString(const Jid &j, bool withResource)
{
    return withResource ? j.full() : j.bare();
}

QString firstNonEmpty(const QString &a, const QString &b)
{
    return a.isEmpty() ? b : a;
}

VCardFactory::VCardFactory(Client *c)
    : QObject(QCoreApplication::instance())
{
    setClient(c);
}

VCardFactory::~VCardFactory()
{
    qDeleteAll(vcardDict);
}

VCardFactory *VCardFactory::instance()
{
    static QPointer<VCardFactory> factory;
    if (!factory)
        factory = new VCardFactory(nullptr);
    return factory;
}

void VCardFactory::setClient(Client *c)
{
    client = c;
    if (client)
        connect(client, &Client::activated, this, &VCardFactory::clientActivated);
}

// The parents are the caches folder the interface named; the folder itself
// must be a folder of ours, not a link planted in its place, or the cards stay
// in memory.
void VCardFactory::setVCardsDir(const QString &dir)
{
    vcardsDir_ = CacheFile::usableFolder(dir);
}

QString VCardFactory::fileName(const Jid &jid) const
{
    if (vcardsDir_.isEmpty())
        return QString();
    const QString name = jidToFileName(jid.bare()).toLower() + QLatin1String(".xml");
    if (QFile::encodeName(name).size() > MaxFileName)
        return QString();
    return vcardsDir_ + QLatin1Char('/') + name;
}

JT_VCard *VCardFactory::getVCard(
    const QString &jid, Task *parent, QObject *receiver, const char *slot, bool cacheVCard)
{
    auto *task = new JT_VCard(parent);
    // Ours first: the receiver finds the card already stored.
    if (cacheVCard)
        connect(task, &Task::finished, this, &VCardFactory::taskFinished);
    if (receiver && slot)
        connect(task, SIGNAL(finished()), receiver, slot);
    task->get(Jid(jid));
    task->go(true);
    return task;
}

const VCard *VCardFactory::vcard(const Jid &jid)
{
    const QString key = jid.bare();
    if (VCard *card = vcardDict.value(key))
        return card;

    const QString path = fileName(Jid(key));
    if (path.isEmpty())
        return nullptr;
    // A FIFO, link or folder under the name is not read; the next fetch
    // replaces it.
    QByteArray data;
    if (CacheFile::read(path, MaxCardFile, &data) != CacheFile::Read)
        return nullptr;
    QDomDocument doc;
    if (data.count('<') > MaxCardElements || !doc.setContent(data, false)) {
        // Kept, it would hide the contact's card for good; the next fetch writes it anew.
        CacheFile::remove(path);
        return nullptr;
    }
    auto *card = new VCard;
    card->fromXml(doc.documentElement());
    cacheVCard(key, card);
    return card;
}

void VCardFactory::storeVCard(const Jid &jid, const VCard &card)
{
    cacheVCard(jid.bare(), new VCard(card));
    emit vcardChanged(jid);
}

void VCardFactory::cacheVCard(const QString &bareJid, VCard *card)
{
    if (vcardList.contains(bareJid)) {
        vcardList.removeAll(bareJid);
        delete vcardDict.take(bareJid);
    } else if (vcardList.count() > dictSize) {
        delete vcardDict.take(vcardList.takeLast());
    }
    vcardDict.insert(bareJid, card);
    vcardList.prepend(bareJid);
}

void VCardFactory::writeFile(const QString &bareJid, const VCard &card)
{
    const QString path = fileName(Jid(bareJid));
    if (path.isEmpty())
        return;
    if (!CacheFile::ensureFolder(vcardsDir_))
        return;
    QDomDocument doc;
    doc.appendChild(card.toXml(&doc));
    CacheFile::write(path, doc.toByteArray(4));
}

void VCardFactory::taskFinished()
{
    auto *task = qobject_cast<JT_VCard *>(sender());
    if (!task || !task->success())
        return;
    const Jid jid = task->jid();
    const QString key = jid.bare();
    auto *card = new VCard(task->vcard());
    cacheVCard(key, card);
    writeFile(key, *card);
    emit vcardChanged(jid);
}

XMPP::VCard VCardFactory::selfVCard()
{
    if (!ownVCardKnown && !ownVCardPending)
        requestSelfVCard();
    return ownVCard;
}

bool VCardFactory::isSelfVCardKnown() const
{
    return ownVCardKnown;
}

void VCardFactory::reloadSelfVCard()
{
    ownVCardKnown = false;
    ownVCardPending = false;
    ownVCard = VCard();
    requestSelfVCard();
}

void VCardFactory::requestSelfVCard()
{
    if (ownVCardPending || !client)
        return;
    ownVCardPending = true;
    auto *task = new JT_VCard(client->rootTask());
    connect(task, &Task::finished, this, &VCardFactory::selfVCardTaskFinished);
    task->getOwn();
    task->go(true);
}

void VCardFactory::setSelfVCard(const VCard &card)
{
    if (!client)
        return;
    ownVCardPending = true;
    auto *task = new JT_VCard(client->rootTask());
    connect(task, &Task::finished, this, &VCardFactory::selfVCardTaskFinished);
    task->set(card);
    task->go(true);
}

void VCardFactory::selfVCardTaskFinished()
{
    auto *task = qobject_cast<JT_VCard *>(sender());
    ownVCardPending = false;
    ownVCardKnown = true;
    ownVCard = task && task->success() ? task->vcard() : VCard();
    emit selfVCardChanged();
}

void VCardFactory::clientActivated()
{
    ownVCard = VCard();
}
