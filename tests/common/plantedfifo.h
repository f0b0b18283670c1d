// PlantedFifo: a FIFO planted in a caches folder, and a watch that tells
// whether the code under test opened it. Opening a FIFO for reading blocks
// until a writer comes, which used to hang the back end; the watch plays that
// writer as soon as a reader waits, so a faulty reader is released at once and
// reported rather than hanging the test.
#ifndef TOVI_TEST_PLANTEDFIFO_H
#define TOVI_TEST_PLANTEDFIFO_H

#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class PlantedFifo
{
public:
    explicit PlantedFifo(const QString &path)
        : name_(QFile::encodeName(path))
    {
        planted_ = ::mkfifo(name_.constData(), 0600) == 0;
        if (planted_)
            watch_ = std::thread([this] { watch(); });
    }
    ~PlantedFifo()
    {
        stop_ = true;
        if (watch_.joinable())
            watch_.join();
    }
    PlantedFifo(const PlantedFifo &) = delete;
    PlantedFifo &operator=(const PlantedFifo &) = delete;

    bool planted() const { return planted_; }
    // Someone opened the FIFO for reading (and would have hung there).
    bool opened() const { return opened_; }
    // The name now holds a regular file (a write replaced the FIFO).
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
    bool planted_ = false;
    std::atomic<bool> opened_ { false };
    std::atomic<bool> stop_ { false };
    std::thread watch_;
};

#endif
