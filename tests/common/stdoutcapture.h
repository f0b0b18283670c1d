// Captures what the process writes to standard output (file descriptor 1)
// while it lives, for tests that check the traces of a stream.
#ifndef STDOUTCAPTURE_H
#define STDOUTCAPTURE_H

#include <QByteArray>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

class StdoutCapture
{
public:
    // Show: a capture left unfinished (a check failed while capturing) writes
    // what it caught back to standard output, where the failure can be read.
    enum Unfinished { Drop, Show };

    explicit StdoutCapture(Unfinished unfinished = Drop)
        : show(unfinished == Show)
    {
        file.open();
        fflush(stdout);
        saved = dup(1);
        dup2(file.handle(), 1);
    }
    ~StdoutCapture()
    {
        if (saved >= 0 && show) {
            text();
            fwrite(captured.constData(), 1, size_t(captured.size()), stdout);
            fflush(stdout);
        }
        text();
    }
    // Ends the capture (once) and returns everything written meanwhile.
    QByteArray text()
    {
        if (saved >= 0) {
            fflush(stdout);
            dup2(saved, 1);
            close(saved);
            saved = -1;
            file.seek(0);
            captured = file.readAll();
        }
        return captured;
    }

private:
    QTemporaryFile file;
    bool show;
    int saved = -1;
    QByteArray captured;
};

#endif
