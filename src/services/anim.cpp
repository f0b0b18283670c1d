// Anim and its shared data. Frames come through an image reader; a single
// picture whose width is a whole multiple of its height is a strip of square
// frames. The frame timer's interval is the frame's delay scaled by the speed.
#include "anim.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>
#include <QTimer>

#include "anim_p.h"
#include "avatar.h"
#include "zebicon.h"

namespace {

constexpr int StripFrameDelay = 120;
constexpr qint64 MaxAnimPixels = qint64(MaxPictureSide) * MaxPictureSide;

const Impix &nullImpix()
{
    static const Impix empty;
    return empty;
}

} // namespace

AnimPrivate::AnimPrivate()
    : frametimer(new QTimer(this))
{
    connect(frametimer, &QTimer::timeout, this, &AnimPrivate::refresh);
    if (QThread *t = iconThread(); t && t != QThread::currentThread())
        moveToThread(t);
}

AnimPrivate::AnimPrivate(const AnimPrivate &other)
    : AnimPrivate()
{
    paused = other.paused;
    speed = other.speed;
    looping = other.looping;
    loop = other.loop;
    frames = other.frames;
    frame = other.frame;
    restartTimer();
}

AnimPrivate::~AnimPrivate() = default;

void AnimPrivate::load(const QByteArray &data)
{
    // The avatars' bounds first: the declared size is read before anything is
    // decoded, and a picture they refuse is no animation either.
    const QImage first = decodePicture(data);
    if (first.isNull())
        return;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const bool animated = reader.supportsAnimation();
    looping = reader.loopCount();
    if (!animated) {
        frames += Frame { first, reader.nextImageDelay() };
    } else {
        qint64 pixels = 0;
        for (;;) {
            const QImage image = reader.read();
            if (image.isNull())
                break;
            pixels += qint64(image.width()) * image.height();
            if (frames.size() == MaxAnimFrames || image.width() > MaxPictureSide
                || image.height() > MaxPictureSide || pixels > MaxAnimPixels) {
                frames.clear();
                return;
            }
            frames += Frame { image, reader.nextImageDelay() };
        }
    }
    if (!animated && frames.size() == 1) {
        const QImage strip = frames.first().impix.image();
        const int side = strip.height();
        if (side > 0 && strip.width() % side == 0) {
            frames.clear();
            for (int x = 0; x < strip.width(); x += side)
                frames += Frame { strip.copy(x, 0, side, side), StripFrameDelay };
            looping = 0;
        }
    }
}

int AnimPrivate::interval() const
{
    if (frame < 0 || frame >= frames.size())
        return 0;
    return qMax(0, frames.at(frame).delay) * 100 / speed;
}

void AnimPrivate::restartTimer()
{
    if (paused || speed < 1) {
        frametimer->stop();
        return;
    }
    const int i = interval();
    if (i == lastInterval && frametimer->isActive())
        return;
    lastInterval = i;
    frametimer->start(i);
}

void AnimPrivate::refresh()
{
    if (frames.isEmpty())
        return;
    if (++frame >= frames.size()) {
        frame = 0;
        ++loop;
        // Equality, not "at least": a reader gives -1 for an endless loop.
        if (looping != 0 && loop == looping) {
            paused = true;
            frametimer->stop();
        }
    }
    emit areaChanged();
    restartTimer();
}

Anim::Anim()
    : d(std::make_shared<AnimPrivate>())
{
}

Anim::Anim(const QByteArray &data)
    : Anim()
{
    d->load(data);
}

Anim::Anim(const Anim &) = default;
Anim &Anim::operator=(const Anim &) = default;
Anim::~Anim() = default;

void Anim::detach()
{
    if (d.use_count() > 1)
        d = std::make_shared<AnimPrivate>(*d);
}

int Anim::numFrames() const
{
    return d->frames.size();
}

int Anim::frameNumber() const
{
    return d->frame;
}

bool Anim::isPaused() const
{
    return d->paused;
}

int Anim::loopCount() const
{
    return d->looping;
}

int Anim::frameDelay(int frame) const
{
    return frame >= 0 && frame < d->frames.size() ? d->frames.at(frame).delay : 0;
}

const Impix &Anim::frameImpix() const
{
    return frameImpix(d->frame);
}

const Impix &Anim::frameImpix(int frame) const
{
    if (frame < 0 || frame >= d->frames.size())
        return nullImpix();
    return d->frames.at(frame).impix;
}

QImage Anim::framePixmap() const
{
    return frameImpix().image();
}

QImage Anim::frameImage() const
{
    return frameImpix().image();
}

void Anim::pause()
{
    if (d->frames.isEmpty() || d->paused)
        return;
    d->paused = true;
    d->frametimer->stop();
}

void Anim::unpause()
{
    if (d->frames.isEmpty() || !d->paused)
        return;
    d->paused = false;
    d->restartTimer();
}

void Anim::restart()
{
    if (d->frames.isEmpty())
        return;
    d->frame = 0;
    // Played again from the start, it plays its loops again: with the count
    // kept, a finished animation would never reach it a second time.
    d->loop = 0;
    if (!d->paused)
        d->restartTimer();
}

void Anim::dropFirstFrame()
{
    if (d->frames.size() < 2)
        return;
    detach();
    d->frames.removeFirst();
    if (d->frame >= d->frames.size())
        d->frame = 0;
    if (!d->paused)
        restart();
}
