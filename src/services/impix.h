// Impix: the picture an icon or an animation frame holds. It stays a QImage:
// the back end runs without a GUI application, so no QPixmap is ever made, and
// "pixmap" in the icon classes' names means this picture.
#ifndef IMPIX_H
#define IMPIX_H

#include <QByteArray>
#include <QImage>

class Impix
{
public:
    Impix() = default;
    Impix(const QImage &image); // NOLINT: a picture converts to its holder
    const QImage &image() const { return image_; }
    const QImage &pixmap() const { return image_; }
    void setImage(const QImage &image);
    bool loadFromData(const QByteArray &data);
    bool isNull() const { return image_.isNull(); }
    void unload();

private:
    QImage image_;
};

#endif
