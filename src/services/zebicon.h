// ZebIcon: a named icon with a still picture or an animation, texts, a sound
// and activation (playing its animation, asking for its sound). Copies share
// their data, and with it the signals: a change through one copy's shared data
// reaches every icon that shares it; a setter first makes the icon's own copy.
// Pictures are QImage (impix.h): where a pixmap or a QIcon would be, the
// picture stands in. IconSharedObject, where activated icons ask for their
// sounds, lives here too.
#ifndef ZEBICON_H
#define ZEBICON_H

#include <QHash>
#include <QImage>
#include <QObject>
#include <QRegularExpression>
#include <memory>

#include "anim.h"
#include "impix.h"

class QThread;
class ZebIconPrivate;

// The thread that new icons, icon data and animations move to when it is set
// and not the constructing thread. Null unless set.
QThread *iconThread();
void setIconThread(QThread *thread);

class ZebIcon : public QObject
{
    Q_OBJECT
public:
    ZebIcon();
    ZebIcon(const ZebIcon &);
    ZebIcon &operator=(const ZebIcon &);
    ~ZebIcon() override;

    virtual bool isAnimated() const;
    virtual QImage pixmap() const;
    virtual QImage image() const;
    virtual QImage icon() const;
    virtual const Impix &impix() const;
    virtual const Impix &frameImpix() const;
    virtual int frameNumber() const;
    virtual QString name() const;
    virtual ZebIcon *copy() const;

    QString text(const QString &lang = QString()) const;
    QHash<QString, QString> texts() const;
    QString sound() const;
    QRegularExpression regExp() const;
    const Anim *anim() const;
    int activatedCount() const;

    void setName(const QString &);
    void setRegExp(const QRegularExpression &);
    void setText(const QString &text, const QString &lang = QString());
    void setSound(const QString &);
    void setImpix(const Impix &, bool doDetach = true);
    void setAnim(const Anim &, bool doDetach = true);
    void removeAnim(bool doDetach = true);
    bool loadFromData(const QByteArray &data, bool isAnimation = false);
    void dropFirstFrame();
    void detach();
    bool isShared() const;

signals:
    void pixmapChanged();
    void iconModified();

public slots:
    virtual void activated(bool playSound);
    void activated();
    virtual void stop();

private:
    void attach(std::shared_ptr<ZebIconPrivate> data);
    std::shared_ptr<ZebIconPrivate> d;
};

// Where icons ask for their sounds to be played: one object of the process, a
// child of the application object, made on first need. Sounds of packed icon
// sets are unpacked below unpackPath(), which is empty (no unpacking) unless
// set.
class IconSharedObject : public QObject
{
    Q_OBJECT
public:
    static IconSharedObject *instance();
    QString unpackPath() const { return unpackPath_; }
    void setUnpackPath(const QString &path) { unpackPath_ = path; }

signals:
    void playSound(const QString &file);

private:
    explicit IconSharedObject(QObject *parent)
        : QObject(parent)
    {
    }
    QString unpackPath_;
};

#endif
