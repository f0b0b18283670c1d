// Planted: what a local user can plant under a name in a caches folder, a
// FIFO or a link to a file elsewhere, and whether the code under test left it
// alone. Opening a FIFO for reading blocks until a writer comes, which used to
// hang the back end; a watch plays that writer as soon as a reader waits, so
// a faulty reader is released at once and reported rather than hanging the
// test.
#ifndef TOVI_TEST_PLANTED_H
#define TOVI_TEST_PLANTED_H

#include <QFile>
#include <QString>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class Planted
{
public:
    enum Kind { Fifo, Link };

    // A FIFO at name, or a link at name to target, which gets content first
    // (a FIFO has no target).
    Planted(Kind kind, const QString &name, const QString &target = QString(),
        const QByteArray &content = QByteArray())
        : name_(QFile::encodeName(name))
        , target_(kind == Link ? target : QString())
        , content_(content)
    {
        if (kind == Fifo) {
            planted_ = ::mkfifo(name_.constData(), 0600) == 0;
            if (planted_)
                watch_ = std::thread([this] { watch(); });
            return;
        }
        QFile f(target);
        planted_ = f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
        f.close();
        planted_
            = planted_ && ::symlink(QFile::encodeName(target).constData(), name_.constData()) == 0;
    }
    ~Planted()
    {
        stop_ = true;
        if (watch_.joinable())
            watch_.join();
    }
    Planted(const Planted &) = delete;
    Planted &operator=(const Planted &) = delete;

    // The rows of a data-driven test over both kinds, in the column "kind".
    static void addRows()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("FIFO") << int(Fifo);
        QTest::newRow("link") << int(Link);
    }

    bool planted() const { return planted_; }
    // The FIFO was never opened; the link's target keeps its content.
    bool untouched() const
    {
        if (target_.isEmpty())
            return !opened_;
        QFile f(target_);
        return f.open(QIODevice::ReadOnly) && f.readAll() == content_;
    }
    // The name now holds a regular file (a write replaced what was planted).
    bool replacedByFile() const
    {
        struct stat st;
        return ::lstat(name_.constData(), &st) == 0 && S_ISREG(st.st_mode);
    }

private:
    void watch()
    {
        while (!stop_) {
            // Without a reader this fails with ENXIO; with one it succeeds and
            // closing it gives the reader its end of file.
            const int fd = ::open(name_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                    opened_ = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    QByteArray name_;
    QString target_;
    QByteArray content_;
    bool planted_ = false;
    std::atomic<bool> opened_ { false };
    std::atomic<bool> stop_ { false };
    std::thread watch_;
};

#endif
