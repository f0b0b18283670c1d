// The store is rewritten whole after every new registration, at quit and at
// destruction. It goes through QSaveFile, so a crash or a full disk mid-write
// leaves the previous file in place; a file that does not parse or is not ours
// loads nothing and the next save replaces it.
#include "capsregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QTextStream>

namespace {

QPointer<CapsRegistry> theInstance;

bool usableStorePath(const QString &name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return slash > 0 && QDir::isAbsolutePath(name.left(slash));
}

} // namespace

CapsRegistry::CapsInfo::CapsInfo()
    : lastSeen_(QDateTime::currentDateTime())
{
}

QDomElement CapsRegistry::CapsInfo::toXml(QDomDocument *doc) const
{
    QDomElement info = doc->createElement(QStringLiteral("info"));
    info.setAttribute(QStringLiteral("last-seen"), lastSeen_.toString(Qt::ISODate));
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
            lastSeen_ = dt;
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
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &CapsRegistry::save);
}

CapsRegistry::~CapsRegistry()
{
    save();
}

void CapsRegistry::loadFromFile(const QString &fileName)
{
    file_ = usableStorePath(fileName) ? fileName : QString();
    if (file_.isEmpty())
        return;
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly))
        return; // the first run has no file
    QDomDocument doc;
    if (!doc.setContent(&f))
        return;
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("capabilities")) {
        qWarning("caps: Invalid capabilities element");
        return;
    }
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement e = n.toElement();
        if (e.isNull()) {
            qWarning("capsregistry: Null element");
        } else if (e.tagName() == QLatin1String("info")) {
            CapsInfo info;
            info.fromXml(e);
            entries_.insert(
                CapsSpec(e.attribute(QStringLiteral("node")), e.attribute(QStringLiteral("ver")),
                    e.attribute(QStringLiteral("ext"))),
                info);
        } else {
            qWarning("capsregistry: Unknown element");
        }
    }
}

void CapsRegistry::save()
{
    if (file_.isEmpty())
        return;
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
    QSaveFile f(file_);
    if (!f.open(QIODevice::WriteOnly)) {
        qWarning("caps: Unable to open caps file");
        return;
    }
    QTextStream ts(&f);
    ts.setCodec("UTF-8");
    doc.save(ts, 1);
    ts.flush();
    if (!f.commit())
        qWarning("caps: Unable to open caps file");
}

void CapsRegistry::registerCaps(const CapsSpec &spec, const XMPP::DiscoItem::Identities &identities,
    const QStringList &features)
{
    if (entries_.contains(spec))
        return;
    CapsInfo info;
    info.setIdentities(identities);
    info.setFeatures(XMPP::Features(features));
    entries_.insert(spec, info);
    save();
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
