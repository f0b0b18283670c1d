// Anim: a decoded animation with its frame timer. Copies share the frames and
// the playing state (icons that share an animation play it together); a
// change of the frames first makes the animation's own copy.
#ifndef ANIM_H
#define ANIM_H

#include <QByteArray>
#include <memory>

#include "impix.h"

class AnimPrivate;

// An animation holds at most this many frames; together they hold no more
// pixels than the largest still picture (MaxPictureSide squared).
constexpr int MaxAnimFrames = 512;

class Anim
{
public:
    Anim();
    explicit Anim(const QByteArray &data);
    Anim(const Anim &);
    Anim &operator=(const Anim &);
    ~Anim();

    int numFrames() const;
    int frameNumber() const;
    bool isPaused() const;
    int loopCount() const;
    int frameDelay(int frame) const;
    const Impix &frameImpix() const;
    const Impix &frameImpix(int frame) const;
    QImage framePixmap() const;
    QImage frameImage() const;

    void pause();
    void unpause();
    void restart();
    void dropFirstFrame();

    // The shared data: its areaChanged() tells that the shown frame changed.
    AnimPrivate *data() const { return d.get(); }

private:
    void detach();
    std::shared_ptr<AnimPrivate> d;
};

#endif
