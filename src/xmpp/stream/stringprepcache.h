// StringPrepCache: the process-wide cache of stringprep results (Nameprep,
// Nodeprep, Resourceprep) behind XMPP::Jid. Failures are cached too.
#ifndef STRINGPREPCACHE_H
#define STRINGPREPCACHE_H

#include <QHash>
#include <QObject>
#include <QString>

class StringPrepCache : public QObject
{
    Q_OBJECT
public:
    // One cached outcome: the prepared text, or nothing when preparation failed.
    class Result
    {
    public:
        Result() = default;
        explicit Result(const QString &s)
            : str(s)
            , ok(true)
        {
        }
        QString str;
        bool ok = false;
    };

    // The cache is fed by peers (resources, nicks), so it is bounded: a
    // dictionary that reaches this many entries starts over, and texts longer
    // than the key limit are prepared every time instead of being stored.
    enum { MaxEntries = 4096, MaxKeyLength = 512 };

    static bool nameprep(const QString &in, int maxbytes, QString *out);
    static bool nodeprep(const QString &in, int maxbytes, QString *out);
    static bool resourceprep(const QString &in, int maxbytes, QString *out);

    static StringPrepCache *get_instance();

    ~StringPrepCache() override;

private:
    StringPrepCache();

    using Dict = QHash<QString, Result>;
    static bool prepare(
        Dict &dict, const void *profile, const QString &in, int maxbytes, QString *out);

    Dict nameprepTable;
    Dict nodeprepTable;
    Dict resourceprepTable;
};

#endif
