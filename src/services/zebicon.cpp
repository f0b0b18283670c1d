// ZebIcon and its shared data. The data are a QObject of their own: they carry
// the signals every sharing icon forwards, and the animation's frame changes
// reach them once the icon is activated.
#include "zebicon.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "anim_p.h"

namespace {

QThread *theIconThread = nullptr;

// Qt lets only the thread an object lives in push it to another thread, and only while it has no
// parent. Both hold in the constructors that call this, where the object is new and parentless.
void moveToIconThread(QObject *o)
{
    if (theIconThread && theIconThread != QThread::currentThread())
        o->moveToThread(theIconThread);
}

} // namespace

QThread *iconThread()
{
    return theIconThread;
}

void setIconThread(QThread *thread)
{
    // Objects made earlier stay in their thread, and the thread is not owned here, so set it
    // before the first icons are built.
    theIconThread = thread;
}

// Each icon holds this through a shared_ptr, so it is freed with the last of them. The activation
// count lives here too: activating one icon counts for all that share the data.
class ZebIconPrivate : public QObject
{
    Q_OBJECT
public:
    ZebIconPrivate() { moveToIconThread(this); }

    // A copy for one icon: the pictures and the animation stay shared, the
    // activation count starts again.
    std::shared_ptr<ZebIconPrivate> copy() const
    {
        auto c = std::make_shared<ZebIconPrivate>();
        c->name = name;
        c->regExp = regExp;
        c->text = text;
        c->sound = sound;
        c->impix = impix;
        if (anim)
            c->anim = std::make_unique<Anim>(*anim);
        return c;
    }

    void setAnim(std::unique_ptr<Anim> a)
    {
        disconnect(animConnection);
        // Cleared along with the old animation: new data allocated at the same address would
        // otherwise look already connected to connectAnim().
        animData = nullptr;
        anim = std::move(a);
    }

    // Connected once per animation data, also after the data were copied.
    void connectAnim()
    {
        if (!anim || animData == anim->data())
            return;
        disconnect(animConnection);
        animData = anim->data();
        animConnection
            = connect(animData, &AnimPrivate::areaChanged, this, &ZebIconPrivate::animUpdate);
    }
    bool animConnected() const { return animData != nullptr; }

    QString name;
    QRegularExpression regExp;
    QHash<QString, QString> text;
    QString sound;
    Impix impix;
    std::unique_ptr<Anim> anim;
    int activatedCount = 0;

signals:
    void pixmapChanged();
    void iconModified();

public slots:
    void animUpdate() { emit pixmapChanged(); }

private:
    QMetaObject::Connection animConnection;
    const AnimPrivate *animData = nullptr;
};

ZebIcon::ZebIcon()
{
    moveToIconThread(this);
    attach(std::make_shared<ZebIconPrivate>());
}

ZebIcon::ZebIcon(const ZebIcon &other)
    : QObject()
{
    moveToIconThread(this);
    attach(other.d);
}

ZebIcon &ZebIcon::operator=(const ZebIcon &other)
{
    if (this != &other)
        attach(other.d);
    return *this;
}

ZebIcon::~ZebIcon() = default;

void ZebIcon::attach(std::shared_ptr<ZebIconPrivate> data)
{
    // Otherwise the icon would go on forwarding the old data's signals while another icon keeps
    // them alive, and attaching the same data again would forward each signal twice.
    if (d)
        disconnect(d.get(), nullptr, this, nullptr);
    d = std::move(data);
    connect(d.get(), &ZebIconPrivate::pixmapChanged, this, &ZebIcon::pixmapChanged);
    connect(d.get(), &ZebIconPrivate::iconModified, this, &ZebIcon::iconModified);
}

bool ZebIcon::isAnimated() const
{
    return d->anim != nullptr;
}

QImage ZebIcon::pixmap() const
{
    return frameImpix().image();
}

QImage ZebIcon::image() const
{
    return frameImpix().image();
}

QImage ZebIcon::icon() const
{
    // The still picture even while an animation runs; pixmap() and image() follow the current
    // frame instead.
    return d->impix.image();
}

const Impix &ZebIcon::impix() const
{
    return d->impix;
}

const Impix &ZebIcon::frameImpix() const
{
    return d->anim ? d->anim->frameImpix() : d->impix;
}

int ZebIcon::frameNumber() const
{
    return d->anim ? d->anim->frameNumber() : 0;
}

QString ZebIcon::name() const
{
    return d->name;
}

// Unlike the copy constructor this shares no ZebIconPrivate with the original. The new icon has no
// parent, so the caller owns it.
ZebIcon *ZebIcon::copy() const
{
    auto *icon = new ZebIcon;
    icon->attach(d->copy());
    return icon;
}

QString ZebIcon::text(const QString &lang) const
{
    return d->text.value(lang);
}

QHash<QString, QString> ZebIcon::texts() const
{
    return d->text;
}

QString ZebIcon::sound() const
{
    return d->sound;
}

QRegularExpression ZebIcon::regExp() const
{
    return d->regExp;
}

const Anim *ZebIcon::anim() const
{
    // Owned by the data: the pointer must not be kept across setAnim() or removeAnim().
    return d->anim.get();
}

int ZebIcon::activatedCount() const
{
    return d->activatedCount;
}

bool ZebIcon::isShared() const
{
    return d.use_count() > 1;
}

void ZebIcon::detach()
{
    // With two icons on one data the use count is 2, so the one being changed moves to a copy and
    // the other keeps the original. The copy's activation count is 0, and it follows its
    // animation's frames only once activated.
    if (isShared())
        attach(d->copy());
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

// With doDetach false the picture changes for every icon sharing the data; setAnim() passes false
// because it has already settled that question.
void ZebIcon::setImpix(const Impix &impix, bool doDetach)
{
    if (doDetach)
        detach();
    d->impix = impix;
    emit d->pixmapChanged();
    emit d->iconModified();
}

void ZebIcon::setAnim(const Anim &anim, bool doDetach)
{
    if (doDetach)
        detach();
    d->setAnim(std::make_unique<Anim>(anim));
    if (anim.numFrames() > 0)
        setImpix(anim.frameImpix(0), false);
    // One frame leaves just the still picture set above; with no frames the previous picture
    // stays. Either way no animation is kept.
    if (anim.numFrames() < 2)
        d->setAnim(nullptr);
    // The new animation is neither running nor connected yet, so an active icon is activated
    // again, without repeating its sound. A count of 3 becomes 1 here.
    if (d->activatedCount > 0) {
        d->activatedCount = 0;
        activated(false);
    }
    emit d->pixmapChanged();
    emit d->iconModified();
}

void ZebIcon::removeAnim(bool doDetach)
{
    if (doDetach)
        detach();
    if (!d->anim)
        return;
    // From 0, stop() counts down to -1 and so always pauses and rewinds, however many activations
    // were outstanding.
    d->activatedCount = 0;
    stop();
    d->setAnim(nullptr);
    emit d->pixmapChanged();
}

bool ZebIcon::loadFromData(const QByteArray &data, bool isAnimation)
{
    detach();
    bool ok = false;
    if (isAnimation) {
        const Anim anim(data);
        setAnim(anim, false);
        ok = anim.numFrames() > 0;
    }
    // Also reached when the data gave no animation frames, so a plain picture loads even if the
    // caller asked for an animation.
    if (!ok)
        ok = d->impix.loadFromData(data);
    if (ok) {
        emit d->pixmapChanged();
        emit d->iconModified();
    }
    return ok;
}

void ZebIcon::dropFirstFrame()
{
    // A copy made here is not connected yet, so the reconnection below concerns only an icon that
    // already had the data to itself.
    detach();
    if (!d->anim)
        return;
    d->anim->dropFirstFrame();
    // The frames may now be the animation's own copy: follow it.
    if (d->animConnected())
        d->connectAnim();
}

void ZebIcon::activated(bool playSound)
{
    // Every call counts and asks for the sound again, but connectAnim() connects only once per
    // animation data.
    ++d->activatedCount;
    if (playSound && !d->sound.isEmpty())
        emit IconSharedObject::instance()->playSound(d->sound);
    if (d->anim) {
        d->anim->unpause();
        d->connectAnim();
    }
}

void ZebIcon::activated()
{
    activated(true);
}

void ZebIcon::stop()
{
    // Activations nest: after two, the first stop() leaves 1 and the animation plays on, and the
    // second reaches 0 and pauses it. A surplus stop() is reset to 0 below, so the next activation
    // counts from 1 again.
    if (--d->activatedCount > 0)
        return;
    d->activatedCount = 0;
    if (d->anim) {
        d->anim->pause();
        d->anim->restart();
    }
}

IconSharedObject *IconSharedObject::instance()
{
    static QPointer<IconSharedObject> object;
    // The QPointer turns null when the application object deletes its child, so a later call makes
    // a new one. A QObject's parent must live in the creating thread, so the first call belongs in
    // the application object's thread.
    if (!object) {
        object = new IconSharedObject(QCoreApplication::instance());
        object->setObjectName(QStringLiteral("IconSharedObject"));
    }
    return object;
}

#include "zebicon.moc"
