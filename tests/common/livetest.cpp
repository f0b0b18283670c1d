// Built into every live test (tovi_test ... LIVE). Outside the private
// namespace of tests/testbed/netns-run.sh a live test would skip its cases and
// end with 0, which reads as a pass: it says plainly that it did not run and
// ends with 77 ("skipped" to CTest) before any case starts. Listing the test
// functions works anywhere.
#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "testbed.h"

namespace {

void requireNamespace()
{
    if (testbed::inNetns())
        return;
    const QStringList args = QCoreApplication::arguments();
    for (const QString &a : args.mid(1)) {
        if (a == "-functions" || a == "-datatags" || a == "-help" || a == "--help")
            return;
    }
    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    const QByteArray name = QFileInfo(program).fileName().toLocal8Bit();
    std::fprintf(stderr,
        "%s: NOT RUN: a live test starts real servers on loopback and runs only inside the "
        "private namespace. As root:\n"
        "  %s %s [FUNCTION...]\n"
        "or from the build folder: ctest -R '^%s$' --output-on-failure\n",
        name.constData(), TOVI_NETNS_RUN, program.constData(), name.constData());
    std::fflush(stderr);
    std::_Exit(77);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(requireNamespace)
