// Pictures are decoded within the avatars' bounds (decodePicture): an icon's
// bytes come from a contact or an icon-set file just as an avatar's do.
#include "impix.h"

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
