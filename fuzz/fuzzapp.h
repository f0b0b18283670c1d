// The one application object a fuzz target's event loop and DOM need, made on
// the first input and kept for the whole run.
#ifndef FUZZAPP_H
#define FUZZAPP_H

#include <QCoreApplication>

inline QCoreApplication &fuzzApp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return app;
}

#endif
