// Every stanza builds several JIDs, so each distinct text is prepared once:
// hits, failed ones included, never reach libidn again.
#include "stringprepcache.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVector>

#include <stringprep.h>

namespace {
QPointer<StringPrepCache> g_instance;
}

StringPrepCache::StringPrepCache()
    : QObject(QCoreApplication::instance())
{
}

StringPrepCache::~StringPrepCache() = default;

StringPrepCache *StringPrepCache::get_instance()
{
    if (!g_instance)
        g_instance = new StringPrepCache;
    return g_instance;
}

bool StringPrepCache::nameprep(const QString &in, int maxbytes, QString *out)
{
    if (in.isEmpty()) {
        out->clear();
        return true;
    }
    return prepare(get_instance()->nameprepTable, stringprep_nameprep, in, maxbytes, out);
}

bool StringPrepCache::nodeprep(const QString &in, int maxbytes, QString *out)
{
    if (in.isEmpty()) {
        out->clear();
        return true;
    }
    return prepare(get_instance()->nodeprepTable, stringprep_xmpp_nodeprep, in, maxbytes, out);
}

bool StringPrepCache::resourceprep(const QString &in, int maxbytes, QString *out)
{
    if (in.isEmpty()) {
        out->clear();
        return true;
    }
    return prepare(
        get_instance()->resourceprepTable, stringprep_xmpp_resourceprep, in, maxbytes, out);
}

bool StringPrepCache::prepare(
    Dict &dict, const void *profile, const QString &in, int maxbytes, QString *out)
{
    const auto it = dict.constFind(in);
    if (it != dict.constEnd()) {
        if (!it->ok)
            return false;
        *out = it->str;
        return true;
    }

    Result result;
    const QByteArray utf8 = in.toUtf8();
    // A NUL would cut the C string short and prepare only its head.
    if (maxbytes > 0 && !utf8.contains('\0')) {
        // The input is never cut to the limit: the buffer holds all of it, and
        // only the prepared length is held against the limit.
        QVector<char> buf(qMax(maxbytes, utf8.size() + 1), '\0');
        memcpy(buf.data(), utf8.constData(), size_t(utf8.size()));
        const int rc = stringprep(buf.data(), size_t(buf.size()), Stringprep_profile_flags(0),
            static_cast<const Stringprep_profile *>(profile));
        if (rc == STRINGPREP_OK) {
            const size_t len = qstrnlen(buf.constData(), uint(buf.size()));
            if (len < size_t(maxbytes))
                result = Result(QString::fromUtf8(buf.constData(), int(len)));
        }
    }

    if (in.size() <= MaxKeyLength) {
        if (dict.size() >= MaxEntries)
            dict.clear();
        dict.insert(in, result);
    }
    if (!result.ok)
        return false;
    *out = result.str;
    return true;
}
