// Iconset and its registry. A set owns its icons; copying shared data copies
// every icon as a sharing copy, so the copy costs little until an icon changes.
#include "iconset.h"

#include <QCoreApplication>
#include <QPointer>

struct Iconset::Private
{
    QString name = QStringLiteral("Unnamed");
    QString version, description, creation, homeUrl, fileName;
    QStringList authors;
    QHash<QString, ZebIcon *> dict;
    QList<ZebIcon *> list;
    QHash<QString, QString> info;

    Private() = default;
    Private(const Private &o)
        : name(o.name)
        , version(o.version)
        , description(o.description)
        , creation(o.creation)
        , homeUrl(o.homeUrl)
        , fileName(o.fileName)
        , authors(o.authors)
        , info(o.info)
    {
        for (const ZebIcon *icon : o.list)
            append(icon->name(), *icon);
    }
    Private &operator=(const Private &) = delete;
    ~Private() { qDeleteAll(list); }

    void remove(const QString &iconName)
    {
        if (ZebIcon *old = dict.take(iconName)) {
            list.removeAll(old);
            delete old;
        }
    }
    void append(const QString &iconName, const ZebIcon &icon)
    {
        remove(iconName);
        auto *shared = new ZebIcon(icon);
        dict.insert(iconName, shared);
        list.append(shared);
    }
};

Iconset::Iconset()
    : d(std::make_shared<Private>())
{
}

Iconset::Iconset(const Iconset &other)
    : d(other.d)
{
}

Iconset &Iconset::operator=(const Iconset &other)
{
    d = other.d;
    return *this;
}

Iconset::~Iconset()
{
    IconsetFactory::unregisterIconset(this);
}

void Iconset::detach()
{
    if (d.use_count() > 1)
        d = std::make_shared<Private>(*d);
}

void Iconset::setIcon(const QString &name, const ZebIcon &icon)
{
    detach();
    d->append(name, icon);
}

void Iconset::removeIcon(const QString &name)
{
    detach();
    d->remove(name);
}

void Iconset::clear()
{
    detach();
    qDeleteAll(d->list);
    d->list.clear();
    d->dict.clear();
}

void Iconset::addIconset(const Iconset &other)
{
    const std::shared_ptr<Private> keep = other.d; // other may be *this
    detach();
    for (const ZebIcon *icon : keep->list)
        d->append(keep->dict.key(const_cast<ZebIcon *>(icon)), *icon);
}

void Iconset::setInformation(const Iconset &other)
{
    const std::shared_ptr<Private> keep = other.d;
    detach();
    d->name = keep->name;
    d->version = keep->version;
    d->description = keep->description;
    d->creation = keep->creation;
    d->homeUrl = keep->homeUrl;
    d->authors = keep->authors;
    d->info = keep->info;
}

const ZebIcon *Iconset::icon(const QString &name) const
{
    return d->dict.value(name);
}

QList<const ZebIcon *> Iconset::icons() const
{
    QList<const ZebIcon *> out;
    for (const ZebIcon *icon : qAsConst(d->list))
        out += icon;
    return out;
}

int Iconset::count() const
{
    return d->list.count();
}

QString Iconset::name() const
{
    return d->name;
}

QString Iconset::version() const
{
    return d->version;
}

QString Iconset::description() const
{
    return d->description;
}

QString Iconset::creation() const
{
    return d->creation;
}

QString Iconset::homeUrl() const
{
    return d->homeUrl;
}

QString Iconset::fileName() const
{
    return d->fileName;
}

QStringList Iconset::authors() const
{
    return d->authors;
}

QHash<QString, QString> Iconset::info() const
{
    return d->info;
}

void Iconset::setName(const QString &name)
{
    detach();
    d->name = name;
}

namespace {

// The registry's data: a child of the application object, so it goes with it.
class IconsetFactoryPrivate : public QObject
{
public:
    using QObject::QObject;
    QList<const Iconset *> sets;
};

IconsetFactoryPrivate *registry(bool create)
{
    static QPointer<IconsetFactoryPrivate> p;
    if (!p && create)
        p = new IconsetFactoryPrivate(QCoreApplication::instance());
    return p;
}

} // namespace

void IconsetFactory::registerIconset(const Iconset *set)
{
    IconsetFactoryPrivate *p = registry(true);
    if (!p->sets.contains(set))
        p->sets.append(set);
}

void IconsetFactory::unregisterIconset(const Iconset *set)
{
    if (IconsetFactoryPrivate *p = registry(false))
        p->sets.removeAll(set);
}

const ZebIcon *IconsetFactory::icon(const QString &name)
{
    if (IconsetFactoryPrivate *p = registry(false)) {
        for (const Iconset *set : qAsConst(p->sets)) {
            if (const ZebIcon *icon = set->icon(name))
                return icon;
        }
    }
    qDebug("WARNING: IconsetFactory::icon(\"%s\"): icon not found", qPrintable(name));
    return nullptr;
}

ZebIcon IconsetFactory::iconCopy(const QString &name)
{
    const ZebIcon *found = icon(name);
    return found ? ZebIcon(*found) : ZebIcon();
}

QImage IconsetFactory::iconImage(const QString &name)
{
    const ZebIcon *found = icon(name);
    return found ? found->image() : QImage();
}

QStringList IconsetFactory::icons()
{
    QStringList names;
    if (IconsetFactoryPrivate *p = registry(false)) {
        for (const Iconset *set : qAsConst(p->sets)) {
            for (const ZebIcon *icon : set->icons())
                names += icon->name();
        }
    }
    return names;
}

QList<const Iconset *> IconsetFactory::iconsets()
{
    IconsetFactoryPrivate *p = registry(false);
    return p ? p->sets : QList<const Iconset *>();
}
