// Iconset, its loader and its registry. A set owns its icons; copying shared
// data copies every icon as a sharing copy, so the copy costs little until an
// icon changes.
//
// The loader reads what a stranger may have packed: every file name in
// icondef.xml is checked before it is looked up, nothing outside the folder or
// the pack is read, reads are bounded (iconsetzip.h), a DOCTYPE (and with it
// every entity and external reference) is refused, and pictures are decoded
// within the avatars' bounds.
#include "iconset.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QFileInfo>
#include <QPointer>
#include <QXmlStreamReader>

#include "avatar.h"
#include "cachefile.h"
#include "iconsetzip.h"

namespace {

using namespace IconsetLimits;

const char *const GraphicOrder[]
    = { "image/png", "image/gif", "image/x-xpm", "image/bmp", "image/jpeg", "image/svg+xml" };
const char *const SoundOrder[] = { "audio/x-wav", "audio/x-ogg", "audio/x-mp3", "audio/x-midi" };

// Where a set's files come from: its folder or its pack.
class IconsetSource
{
public:
    explicit IconsetSource(const QString &path)
    {
        const QFileInfo fi(path);
        if (fi.isDir()) {
            // Links inside the folder may stay; none may lead out of it.
            folder_ = fi.canonicalFilePath();
            absFolder_ = fi.absoluteFilePath();
        } else if (fi.suffix() == QLatin1String("jisp") || fi.suffix() == QLatin1String("zip")) {
            zip_ = std::make_unique<UnZip>(path);
            // A pack that does not open leaves both zip_ and folder_ unset, so later reads return
            // nothing and load() fails.
            if (!zip_->open())
                zip_.reset();
            prefix_ = fi.completeBaseName() + QLatin1Char('/');
            packPath_ = fi.absoluteFilePath();
        }
    }

    // The file's bytes, empty when it cannot be read.
    QByteArray read(const QString &file)
    {
        QByteArray data;
        if (!isSafeMemberName(file))
            return data;
        if (zip_) {
            // A pack holds its set in a folder named after it, or at its top.
            if (!zip_->readFile(prefix_ + file, &data))
                zip_->readFile(file, &data);
            return data;
        }
        const QString path = inFolder(file);
        if (path.isEmpty() || readFromFolder_ >= MaxTotalBytes)
            return data;
        // The cap is the smaller of the per-file limit and what earlier reads left of the total.
        CacheFile::read(path, qMin<qint64>(MaxFileBytes, MaxTotalBytes - readFromFolder_), &data);
        readFromFolder_ += data.size();
        return data;
    }

    // The sound file to play: one in the folder, or a pack's member unpacked
    // below the unpack folder when one is set. Empty when there is none.
    QString sound(const QString &file)
    {
        if (!isSafeMemberName(file))
            return QString();
        if (!zip_) {
            const QString path = inFolder(file);
            if (path.isEmpty() || !CacheFile::isRegularFile(path))
                return QString();
            return absFolder_ + QLatin1Char('/') + file;
        }
        const QString unpack = IconSharedObject::instance()->unpackPath();
        if (unpack.isEmpty())
            return QString();
        const QFileInfo fi(file);
        // Directories are dropped and the name is put together again: "snd/a.b.wav" gives "a" and
        // "b.wav", so the file is written as "a.b.wav".
        const QString target = fi.baseName() + QLatin1Char('.') + fi.completeSuffix();
        if (!isPlainFileName(target) || !isSafeMemberName(target))
            return QString();
        const QByteArray data = read(file);
        if (data.isEmpty())
            return QString();
        // The folder is named by the hash of the pack's absolute path, so equally named sounds of
        // two packs do not overwrite each other.
        const QString folder = unpack + QLatin1Char('/')
            + QString::fromLatin1(
                QCryptographicHash::hash(packPath_.toUtf8(), QCryptographicHash::Sha1).toHex());
        const QString path = folder + QLatin1Char('/') + target;
        if (!CacheFile::ensureFolder(folder) || !CacheFile::write(path, data))
            return QString();
        return path;
    }

private:
    // The file's real path when it lies below the folder, else empty.
    QString inFolder(const QString &file) const
    {
        if (folder_.isEmpty())
            return QString();
        // canonicalFilePath() resolves links and is empty for a missing file. The slash in the
        // comparison matters: without it "/sets/a" would also accept a link to "/sets/ab/x.png".
        const QString real = QFileInfo(folder_ + QLatin1Char('/') + file).canonicalFilePath();
        if (real.isEmpty() || !real.startsWith(folder_ + QLatin1Char('/')))
            return QString();
        return real;
    }

    QString folder_, absFolder_;
    qint64 readFromFolder_ = 0;
    std::unique_ptr<UnZip> zip_;
    QString prefix_, packPath_;
};

// Well-formed and without a DOCTYPE: the DOM would expand the entities one
// declares, and a few lines of them make gigabytes.
bool isPlainXml(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    // atEnd() also turns true on a parse error, so malformed or cut-off input leaves the loop and
    // is refused by hasError().
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::DTD)
            return false;
    }
    return !reader.hasError();
}

// A value that goes into HTML, inside or outside a quoted attribute.
QString htmlEscaped(const QString &text)
{
    // toHtmlEscaped() leaves the single quote alone, but authorText puts its href values in single
    // quotes. It is replaced last, or the & of "&#39;" would be escaped again.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString authorText(const QDomElement &author)
{
    static const struct
    {
        const char *attribute;
        const char *format;
    } links[] = {
        { "email", "Email: <a href='mailto:%1'>%2</a>" },
        { "jid", "JID: <a href='jabber:%1'>%2</a>" },
        { "www", "WWW: <a href='%1'>%2</a>" },
    };
    QString text = htmlEscaped(author.text());
    for (const auto &link : links) {
        const QString name = QLatin1String(link.attribute);
        if (!author.hasAttribute(name))
            continue;
        const QString value = htmlEscaped(author.attribute(name));
        // The two-argument arg() fills both places in one pass, so a "%2" inside the value stays
        // as it is.
        text += QLatin1String("<br>&nbsp;&nbsp;") + QLatin1String(link.format).arg(value, value);
    }
    return text;
}

// The name of the next icon that names none, counted over the process.
QString nextIconName()
{
    static int counter = 0;
    return QString::asprintf("icon_%04d", counter++);
}

} // namespace

// The data that copies of a set share. dict finds an icon by name, list keeps the order and owns
// the icons; both hold the same pointers, so they must change together.
struct Iconset::Private
{
    QString name = QStringLiteral("Unnamed");
    QString version, description, creation, homeUrl, fileName;
    QStringList authors;
    QHash<QString, ZebIcon *> dict;
    QList<ZebIcon *> list;
    QHash<QString, QString> info;

    Private() = default;
    // The icon containers are left out of the initializers: copied pointers would be deleted by
    // both sets. The body makes new ZebIcon objects in list order instead.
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
        // A name stands for one icon: the old one is deleted, and its replacement goes to the end
        // of the list, not to the old place.
        remove(iconName);
        auto *shared = new ZebIcon(icon);
        dict.insert(iconName, shared);
        list.append(shared);
    }

    void loadMeta(const QDomElement &meta);
    bool loadIcon(const QDomElement &icon, IconsetSource *source);
};

// A repeated single field overwrites the earlier one, while authors add up, also over several
// loads into one set. Authors are stored as ready HTML, the other fields as raw text.
void Iconset::Private::loadMeta(const QDomElement &meta)
{
    for (QDomElement e = meta.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        if (tag == QLatin1String("name"))
            name = e.text();
        else if (tag == QLatin1String("version"))
            version = e.text();
        else if (tag == QLatin1String("description"))
            description = e.text();
        else if (tag == QLatin1String("creation"))
            creation = e.text();
        else if (tag == QLatin1String("home"))
            homeUrl = e.text();
        else if (tag == QLatin1String("author"))
            authors += authorText(e);
    }
}

// Collects the children first and picks afterwards, since the choice goes by the type tables and
// not by document order. Returns false and adds nothing when no picture loads; a missing sound is
// no failure.
bool Iconset::Private::loadIcon(const QDomElement &element, IconsetSource *source)
{
    // Taken before the children are read, so the counter moves on even for an icon that names
    // itself, and generated names can skip numbers.
    QString iconName = nextIconName();
    QList<QPair<QString, QString>> texts; // language, text
    QHash<QString, QString> graphics, sounds; // by type
    QString kind; // "animation", "image" or neither
    for (QDomElement e = element.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        const QString mime = e.attribute(QStringLiteral("mime"));
        if (tag == QLatin1String("text")) {
            texts += qMakePair(e.attribute(QStringLiteral("xml:lang")), e.text());
        } else if (tag == QLatin1String("graphic")) {
            graphics.insert(mime, e.text());
        } else if (tag == QLatin1String("sound")) {
            sounds.insert(mime, e.text());
        } else if (tag == QLatin1String("object")) {
            (mime.startsWith(QLatin1String("audio/")) ? sounds : graphics).insert(mime, e.text());
        } else if (tag == QLatin1String("x")) {
            const QString ns = e.attribute(QStringLiteral("xmlns"));
            if (ns == QLatin1String("name"))
                iconName = e.text();
            else if (ns == QLatin1String("type"))
                kind = e.text();
        }
    }

    ZebIcon icon;
    icon.setName(iconName);
    QStringList patterns;
    for (const auto &t : qAsConst(texts)) {
        icon.setText(t.second, t.first);
        // Escaped so that a text such as ":)" matches as written; its lone parenthesis would
        // otherwise make the whole expression invalid.
        patterns += QRegularExpression::escape(t.second);
    }
    if (!patterns.isEmpty())
        icon.setRegExp(QRegularExpression(patterns.join(QLatin1Char('|'))));

    bool loaded = false;
    // Goes from the most preferred type down: when the PNG cannot be read or decoded, the GIF gets
    // its turn.
    for (const char *type : GraphicOrder) {
        const QString mime = QLatin1String(type);
        const auto it = graphics.constFind(mime);
        if (it == graphics.constEnd())
            continue;
        // A stated kind decides; without one only a GIF is animated. A PNG marked "animation" is
        // thus loaded as one, and a GIF marked "image" is not.
        const bool animation = kind == QLatin1String("animation")
            || (kind != QLatin1String("image") && mime == QLatin1String("image/gif"));
        const QByteArray data = source->read(it.value());
        if (!data.isEmpty() && icon.loadFromData(data, animation)) {
            loaded = true;
            break;
        }
        qDebug("Iconset::load(): Couldn't load %s graphic for the %s icon for the %s iconset",
            qPrintable(it.value()), qPrintable(iconName), qPrintable(name));
    }
    if (!loaded)
        return false;
    for (const char *type : SoundOrder) {
        const auto it = sounds.constFind(QLatin1String(type));
        if (it == sounds.constEnd())
            continue;
        const QString file = source->sound(it.value());
        if (!file.isEmpty()) {
            icon.setSound(file);
            break;
        }
    }
    append(iconName, icon);
    return true;
}

Iconset::Iconset()
    : d(std::make_shared<Private>())
{
    IconsetFactory::registerIconset(this);
}

// A copy shares the data but does not register itself, so IconsetFactory does not search it.
Iconset::Iconset(const Iconset &other)
    : d(other.d)
{
}

Iconset &Iconset::operator=(const Iconset &other)
{
    d = other.d;
    return *this;
}

// The registry would otherwise keep a dangling pointer. For a set that never registered, the call
// changes nothing.
Iconset::~Iconset()
{
    IconsetFactory::unregisterIconset(this);
}

// Must come before a change to d. When the data has another holder, the set moves to its own deep
// copy, so icon pointers handed out earlier belong to the data left behind.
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
    // For the same set, keep raises the use count to two, so detach() makes a copy and the loop
    // walks a list that append() does not touch.
    const std::shared_ptr<Private> keep = other.d; // other may be *this
    detach();
    for (const ZebIcon *icon : keep->list)
        d->append(keep->dict.key(const_cast<ZebIcon *>(icon)), *icon);
}

// Takes over the descriptive fields, but neither the icons nor fileName, which records where this
// set itself was loaded from.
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

// Null for an unknown name. The set's data owns the icon, so the pointer is good only until that
// icon is replaced or removed or the data is released.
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

// Adds to what the set holds: icons of the same name are replaced, others stay. An icon that fails
// makes the result false, but the loop goes on and those that loaded remain.
bool Iconset::load(const QString &dir)
{
    // One source serves the whole load, so the definition, pictures and sounds draw on the same
    // total byte budget.
    IconsetSource source(dir);
    const QByteArray data = source.read(QStringLiteral("icondef.xml"));
    if (data.isEmpty())
        return false;
    QDomDocument doc;
    if (!isPlainXml(data) || !doc.setContent(data)) {
        qWarning("Iconset::load(): Failed to load iconset: icondef.xml is invalid XML");
        return false;
    }
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("icondef"))
        return false;

    detach();
    bool success = true;
    int icons = 0;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        if (tag == QLatin1String("meta")) {
            d->loadMeta(e);
        } else if (tag == QLatin1String("x")) {
            d->info.insert(e.attribute(QStringLiteral("xmlns")), e.text());
        } else if (tag == QLatin1String("icon")) {
            // Counts icon elements, including those that fail to load; the first one past MaxIcons
            // ends the loop and fails the load.
            if (++icons > MaxIcons) {
                success = false;
                break;
            }
            if (!d->loadIcon(e, &source))
                success = false;
        }
    }
    if (success)
        d->fileName = dir;
    return success;
}

namespace {

// The registry's data: a child of the application object, so it goes with it.
class IconsetFactoryPrivate : public QObject
{
public:
    using QObject::QObject;
    QList<const Iconset *> sets;
    std::unique_ptr<QImage> emptyPixmap; // made on first request
};

IconsetFactoryPrivate *registry(bool create)
{
    // The QPointer turns null when the application object deletes its child, so a set destroyed
    // later finds no registry to leave. Callers that only look pass false and create nothing.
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
        // The set registered first wins, so a later one cannot override an icon of the same name.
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

const QImage &IconsetFactory::iconPixmap(const QString &name)
{
    if (const ZebIcon *found = icon(name))
        return found->impix().image();
    // The caller gets a reference, so the empty picture has to outlive this call; the registry
    // keeps one for all misses.
    IconsetFactoryPrivate *p = registry(true);
    if (!p->emptyPixmap)
        p->emptyPixmap = std::make_unique<QImage>();
    return *p->emptyPixmap;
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

// The list is a copy, but its pointers are not owned: a set destroyed later leaves the registry's
// list, not the caller's.
QList<const Iconset *> IconsetFactory::iconsets()
{
    IconsetFactoryPrivate *p = registry(false);
    return p ? p->sets : QList<const Iconset *>();
}
