// The data an Anim shares with its copies.
#ifndef ANIM_P_H
#define ANIM_P_H

#include <QList>
#include <QObject>

#include "impix.h"

class QTimer;

class AnimPrivate : public QObject
{
    Q_OBJECT
public:
    struct Frame
    {
        Impix impix;
        int delay; // milliseconds
    };

    AnimPrivate();
    AnimPrivate(const AnimPrivate &other);
    ~AnimPrivate() override;

    void load(const QByteArray &data);
    void restartTimer();
    int interval() const;

    QTimer *frametimer;
    bool paused = true;
    int speed = 120;
    int lastInterval = -1;
    int looping = 0; // loops to play; 0 for endless
    int loop = 0; // loops completed
    QList<Frame> frames;
    int frame = 0;

signals:
    void areaChanged();

public slots:
    void refresh();
};

#endif
