// The store is written through CacheFile: a FIFO, device or link at its name
// is never opened, a file over the size bound is not parsed, and a write
// replaces the name, so a crash or a full disk leaves the previous file. A
// file that is refused, does not parse or is not ours loads nothing and the
// next save replaces it. Registrations mark the store changed and a timer
// writes it at most once per SaveDelayMs; logout, quit and destruction write
// what is left.
//
// Every contact can make the registry grow (each new version is asked and
// stored), so an answer is trimmed and the store holds a bounded number of
// entries and bytes: the least recently seen caps triples go first, those
// that a resource announces now last.
#include "capsregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QPointer>
#include <QVector>

#include <algorithm>

#include "cachefile.h"

namespace {

QPointer<CapsRegistry> theInstance;

bool usableStorePath(const QString &name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return slash > 0 && QDir::isAbsolutePath(name.left(slash));
}

// The first identities and features that fit the bounds, in answer order.
void trimAnswer(XMPP::DiscoItem::Identities *ids, QStringList *features)
{
    int budget = CapsRegistry::MaxAnswerChars;
    int keep = 0;
    for (; keep < ids->size() && keep < CapsRegistry::MaxIdentities; ++keep) {
        const XMPP::DiscoItem::Identity &i = ids->at(keep);
        const int n = i.category.size() + i.name.size() + i.type.size();
        if (n > budget)
            break;
        budget -= n;
    }
    if (keep < ids->size())
        *ids = ids->mid(0, keep);
    keep = 0;
    for (; keep < features->size() && keep < CapsRegistry::MaxFeatures; ++keep) {
        const int n = features->at(keep).size();
        if (n > budget)
            break;
        budget -= n;
    }
    if (keep < features->size())
        *features = features->mid(0, keep);
}

// About the bytes an entry takes in the store; the save checks the real size.
qint64 entrySize(const CapsSpec &spec, const CapsRegistry::CapsInfo &info)
{
    qint64 n = 96 + spec.node().size() + spec.version().size() + spec.extensions().size();
    for (const XMPP::DiscoItem::Identity &i : info.identities())
        n += 48 + i.category.size() + i.name.size() + i.type.size();
    const QStringList features = info.features().list();
    for (const QString &f : features)
        n += 24 + f.size();
    return n;
}

} // namespace

// Kept in UTC, which compares cheaply; the store holds local time.
CapsRegistry::CapsInfo::CapsInfo()
    : lastSeen_(QDateTime::currentDateTimeUtc())
{
}

QDomElement CapsRegistry::CapsInfo::toXml(QDomDocument *doc) const
{
    QDomElement info = doc->createElement(QStringLiteral("info"));
    info.setAttribute(QStringLiteral("last-seen"), lastSeen_.toLocalTime().toString(Qt::ISODate));
    for (const XMPP::DiscoItem::Identity &id : identities_) {
        QDomElement e = doc->createElement(QStringLiteral("identity"));
        e.setAttribute(QStringLiteral("category"), id.category);
        e.setAttribute(QStringLiteral("name"), id.name);
        e.setAttribute(QStringLiteral("type"), id.type);
        info.appendChild(e);
    }
    const QStringList features = features_.list();
    for (const QString &f : features) {
        QDomElement e = doc->createElement(QStringLiteral("feature"));
        e.setAttribute(QStringLiteral("node"), f);
        info.appendChild(e);
    }
    return info;
}

void CapsRegistry::CapsInfo::fromXml(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("info")) {
        qWarning("caps: Invalid info element");
        return;
    }
    const QString seen = e.attribute(QStringLiteral("last-seen"));
    if (!seen.isEmpty()) {
        // A stamp without an offset is local time, as it was written.
        const QDateTime dt = QDateTime::fromString(seen, Qt::ISODate);
        if (dt.isValid())
            lastSeen_ = dt.toUTC();
        else
            qWarning("Invalid date in caps registry");
    }
    QStringList features;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement c = n.toElement();
        if (c.isNull()) {
            qWarning("caps: Null element");
        } else if (c.tagName() == QLatin1String("identity")) {
            identities_ += XMPP::DiscoItem::Identity { c.attribute(QStringLiteral("category")),
                c.attribute(QStringLiteral("name")), c.attribute(QStringLiteral("type")) };
        } else if (c.tagName() == QLatin1String("feature")) {
            features += c.attribute(QStringLiteral("node"));
        } else {
            qWarning("caps: Unknown element");
        }
    }
    features_.setList(features);
}

CapsRegistry *CapsRegistry::instance()
{
    if (!theInstance)
        theInstance = new CapsRegistry(QCoreApplication::instance());
    return theInstance;
}

CapsRegistry::CapsRegistry(QObject *parent)
    : QObject(parent)
{
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(SaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, &CapsRegistry::flush);
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &CapsRegistry::flush);
}

CapsRegistry::~CapsRegistry()
{
    flush();
}

void CapsRegistry::loadFromFile(const QString &fileName)
{
    flush(); // what the old file has not got yet goes there first
    file_ = usableStorePath(fileName) ? fileName : QString();
    if (file_.isEmpty())
        return;
    QByteArray data;
    switch (CacheFile::read(file_, MaxStoreBytes, &data)) {
    case CacheFile::Missing:
        return; // the first run has no file
    case CacheFile::Refused:
        dirty_ = true;
        return;
    case CacheFile::Read:
        break;
    }
    QDomDocument doc;
    if (!doc.setContent(data)) {
        dirty_ = true;
        return;
    }
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("capabilities")) {
        qWarning("caps: Invalid capabilities element");
        dirty_ = true;
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement e = n.toElement();
        if (e.isNull()) {
            qWarning("capsregistry: Null element");
        } else if (e.tagName() == QLatin1String("info")) {
            CapsInfo info;
            info.fromXml(e);
            XMPP::DiscoItem::Identities ids = info.identities();
            QStringList features = info.features().list();
            trimAnswer(&ids, &features);
            info.setIdentities(ids);
            info.setFeatures(XMPP::Features(features));
            // A stamp from the future would keep its entry for ever.
            if (info.lastSeen() > now)
                info.setLastSeen(now);
            insert(CapsSpec(e.attribute(QStringLiteral("node")), e.attribute(QStringLiteral("ver")),
                       e.attribute(QStringLiteral("ext"))),
                info);
        } else {
            qWarning("capsregistry: Unknown element");
        }
    }
    evictTo(MaxEntries, MaxStoreBytes);
}

QByteArray CapsRegistry::storeText() const
{
    QDomDocument doc;
    QDomElement root = doc.createElement(QStringLiteral("capabilities"));
    doc.appendChild(root);
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it) {
        QDomElement info = it.value().toXml(&doc);
        info.setAttribute(QStringLiteral("node"), it.key().node());
        info.setAttribute(QStringLiteral("ver"), it.key().version());
        info.setAttribute(QStringLiteral("ext"), it.key().extensions());
        root.appendChild(info);
    }
    return doc.toByteArray(1);
}

void CapsRegistry::save()
{
    if (file_.isEmpty())
        return;
    QByteArray text = storeText();
    // Escapes and UTF-8 can make the file larger than the estimate; a file over
    // the bound would not be read back.
    while (text.size() > MaxStoreBytes && !entries_.isEmpty()) {
        evictTo(entries_.size(),
            qMin(bytes_ - 1, qint64(double(bytes_) * MaxStoreBytes / text.size())));
        text = storeText();
    }
    if (!CacheFile::write(file_, text)) {
        qWarning("caps: Unable to open caps file");
        return;
    }
    dirty_ = false;
    saveTimer_.stop();
}

void CapsRegistry::flush()
{
    if (dirty_)
        save();
}

void CapsRegistry::insert(const CapsSpec &spec, const CapsInfo &info)
{
    const auto it = entries_.constFind(spec);
    if (it != entries_.constEnd())
        bytes_ -= entrySize(spec, it.value());
    entries_.insert(spec, info);
    bytes_ += entrySize(spec, info);
}

void CapsRegistry::evictTo(int maxEntries, qint64 maxBytes)
{
    if (entries_.size() <= maxEntries && bytes_ <= maxBytes)
        return;
    using Entry = QMap<CapsSpec, CapsInfo>::iterator;
    struct Candidate
    {
        bool held;
        qint64 seen;
        int rank; // key order among equal stamps
        Entry entry;
    };
    QVector<Candidate> heap;
    heap.reserve(entries_.size());
    int rank = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        heap.append({ held_.contains(it.key()), it->lastSeen().toMSecsSinceEpoch(), rank++, it });
    // A heap whose top is the next to go: usually one or two go, not all.
    const auto later = [](const Candidate &a, const Candidate &b) {
        if (a.held != b.held)
            return a.held;
        return a.seen != b.seen ? a.seen > b.seen : a.rank > b.rank;
    };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.isEmpty() && (entries_.size() > maxEntries || bytes_ > maxBytes)) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const Entry it = heap.last().entry;
        heap.removeLast();
        bytes_ -= entrySize(it.key(), it.value());
        entries_.erase(it);
    }
    dirty_ = true;
}

void CapsRegistry::registerCaps(const CapsSpec &spec, const XMPP::DiscoItem::Identities &identities,
    const QStringList &features)
{
    if (entries_.contains(spec))
        return;
    XMPP::DiscoItem::Identities ids = identities;
    QStringList kept = features;
    trimAnswer(&ids, &kept);
    CapsInfo info;
    info.setIdentities(ids);
    info.setFeatures(XMPP::Features(kept));
    insert(spec, info);
    evictTo(MaxEntries, MaxStoreBytes);
    dirty_ = true;
    if (!saveTimer_.isActive())
        saveTimer_.start();
    emit registered(spec);
}

bool CapsRegistry::isRegistered(const CapsSpec &spec) const
{
    return entries_.contains(spec);
}

XMPP::DiscoItem::Identities CapsRegistry::identities(const CapsSpec &spec) const
{
    const auto it = entries_.constFind(spec);
    return it == entries_.constEnd() ? XMPP::DiscoItem::Identities() : it->identities();
}

XMPP::Features CapsRegistry::features(const CapsSpec &spec) const
{
    const auto it = entries_.constFind(spec);
    return it == entries_.constEnd() ? XMPP::Features() : it->features();
}

void CapsRegistry::markSeen(const CapsSpec &spec)
{
    const auto it = entries_.find(spec);
    if (it == entries_.end())
        return;
    // Written with the next save; an announcement alone starts none.
    it->setLastSeen(QDateTime::currentDateTimeUtc());
    dirty_ = true;
}

void CapsRegistry::hold(const CapsSpec &spec)
{
    ++held_[spec];
}

void CapsRegistry::release(const CapsSpec &spec)
{
    const auto it = held_.find(spec);
    if (it != held_.end() && --it.value() <= 0)
        held_.erase(it);
}

bool CapsRegistry::beginQuery(const CapsSpec &spec)
{
    if (querying_.contains(spec))
        return false;
    querying_.insert(spec);
    return true;
}

void CapsRegistry::endQuery(const CapsSpec &spec)
{
    querying_.remove(spec);
}
