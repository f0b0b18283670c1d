// Icon sets as a stranger may pack them: the first byte says whether the rest
// is a "jisp" pack (every listed member is read, then the set is loaded) or a
// folder set's icondef.xml beside two pictures and a GIF. The readers must stay
// inside their bounds and never crash, whatever the bytes; an icon-set file is
// never written to, and nothing else but the input is read.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

#include "fuzzapp.h"
#include "iconfixtures.h"
#include "iconset.h"
#include "iconsetzip.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

bool put(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

struct Place
{
    QTemporaryDir tmp;
    QString pack, folder;
    Place()
    {
        pack = tmp.path() + "/p.jisp";
        folder = tmp.path() + "/set";
        QDir().mkpath(folder);
        put(folder + "/red.png", IconFixtures::png(IconFixtures::filled(8, 8, Qt::red)));
        put(folder + "/strip.png", IconFixtures::png(IconFixtures::filled(32, 8, Qt::blue)));
        put(folder + "/anim.gif", IconFixtures::gif(4, 4, { 1, 2, 3 }, { 5, 5, 5 }, 2));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();
    static const bool quieted = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(quieted);
    // Static, so the folder goes when the run ends.
    static Place places;
    Place *place = &places;
    if (size < 1 || size > (1u << 20))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    if (data[0] & 1) {
        if (!put(place->pack, bytes))
            std::abort();
        UnZip z(place->pack);
        if (z.open()) {
            for (const QString &name : z.list()) {
                QByteArray out;
                if (z.readFile(name, &out) && out.size() > IconsetLimits::MaxFileBytes)
                    std::abort();
            }
        }
        Iconset set;
        set.load(place->pack);
        if (set.count() > IconsetLimits::MaxIcons)
            std::abort();
    } else {
        if (!put(place->folder + "/icondef.xml", bytes))
            std::abort();
        Iconset set;
        set.load(place->folder);
        if (set.count() > IconsetLimits::MaxIcons)
            std::abort();
    }
    return 0;
}
