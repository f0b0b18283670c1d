// ZebIcon: a named icon with a still picture, texts and a sound; copies share
// their data until one of them changes. Impix, the picture an icon holds,
// travels with it and lives here too. Pictures are QImage: the back end runs
// without a GUI application, so no QPixmap or QIcon is ever made.
#ifndef ZEBICON_H
#define ZEBICON_H

#include <QHash>
#include <QImage>
#include <QObject>
#include <QRegularExpression>
#include <memory>

class Impix
{
public:
    Impix() = default;
    Impix(const QImage &image); // NOLINT: a picture converts to its holder
    QImage image() const { return image_; }
    void setImage(const QImage &image);
    bool loadFromData(const QByteArray &data);
    bool isNull() const { return image_.isNull(); }
    void unload();

private:
    QImage image_;
};

class ZebIcon : public QObject
{
    Q_OBJECT
public:
    ZebIcon();
    ZebIcon(const ZebIcon &);
    ZebIcon &operator=(const ZebIcon &);
    ~ZebIcon() override;

    virtual QImage image() const;
    virtual const Impix &impix() const;
    virtual QString name() const;
    virtual ZebIcon *copy() const;

    QString text(const QString &lang = QString()) const;
    QString sound() const;
    QRegularExpression regExp() const;

    void setName(const QString &);
    void setRegExp(const QRegularExpression &);
    void setText(const QString &text, const QString &lang = QString());
    void setSound(const QString &);
    void setImpix(const Impix &, bool doDetach = true);
    bool loadFromData(const QByteArray &data);
    void detach();
    bool isShared() const;

signals:
    void pixmapChanged();
    void iconModified();

private:
    struct Private
    {
        QString name;
        QRegularExpression regExp;
        QHash<QString, QString> text;
        QString sound;
        Impix impix;
    };
    std::shared_ptr<Private> d;
};

#endif
