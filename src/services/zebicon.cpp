// ZebIcon and Impix. An icon's data are shared by its copies and copied before
// a change, so changing one copy never changes another.
#include "zebicon.h"

#include "avatar.h"

Impix::Impix(const QImage &image)
    : image_(image)
{
}

void Impix::setImage(const QImage &image)
{
    unload();
    image_ = image;
}

bool Impix::loadFromData(const QByteArray &data)
{
    const QImage image = decodePicture(data);
    if (image.isNull())
        return false;
    setImage(image);
    return true;
}

void Impix::unload()
{
    image_ = QImage();
}

ZebIcon::ZebIcon()
    : d(std::make_shared<Private>())
{
}

ZebIcon::ZebIcon(const ZebIcon &other)
    : QObject()
    , d(other.d)
{
}

ZebIcon &ZebIcon::operator=(const ZebIcon &other)
{
    d = other.d;
    return *this;
}

ZebIcon::~ZebIcon() = default;

QImage ZebIcon::image() const
{
    return d->impix.image();
}

const Impix &ZebIcon::impix() const
{
    return d->impix;
}

QString ZebIcon::name() const
{
    return d->name;
}

ZebIcon *ZebIcon::copy() const
{
    auto *icon = new ZebIcon;
    *icon->d = *d;
    return icon;
}

QString ZebIcon::text(const QString &lang) const
{
    return d->text.value(lang);
}

QString ZebIcon::sound() const
{
    return d->sound;
}

QRegularExpression ZebIcon::regExp() const
{
    return d->regExp;
}

bool ZebIcon::isShared() const
{
    return d.use_count() > 1;
}

void ZebIcon::detach()
{
    if (isShared())
        d = std::make_shared<Private>(*d);
}

void ZebIcon::setName(const QString &name)
{
    detach();
    d->name = name;
}

void ZebIcon::setRegExp(const QRegularExpression &re)
{
    detach();
    d->regExp = re;
}

void ZebIcon::setText(const QString &text, const QString &lang)
{
    detach();
    d->text.insert(lang, text);
}

void ZebIcon::setSound(const QString &sound)
{
    detach();
    d->sound = sound;
}

void ZebIcon::setImpix(const Impix &impix, bool doDetach)
{
    if (doDetach)
        detach();
    d->impix = impix;
    emit pixmapChanged();
    emit iconModified();
}

bool ZebIcon::loadFromData(const QByteArray &data)
{
    detach();
    if (!d->impix.loadFromData(data))
        return false;
    emit pixmapChanged();
    emit iconModified();
    return true;
}
