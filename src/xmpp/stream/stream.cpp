// The abstract stream: factories bound to the stream's document and base
// namespace, and the one rendering of elements that every trace uses.
#include "stream.h"

#include <QTextStream>

namespace XMPP {

Stream::Stream(QObject *parent) : QObject(parent) { }

Stream::~Stream() = default;

Stanza Stream::createStanza(Stanza::Kind k, const Jid &to, const QString &type, const QString &id)
{
    return Stanza(this, k, to, type, id);
}

Stanza Stream::createStanza(const QDomElement &e)
{
    return Stanza(this, e);
}

QString Stream::xmlToString(const QDomElement &e, bool clip)
{
    QString out;
    {
        QTextStream ts(&out);
        e.save(ts, 0);
    }
    if (clip) {
        const int n = out.lastIndexOf(QLatin1Char('>'));
        if (n != -1)
            out.truncate(n + 1);
    }
    return out;
}

} // namespace XMPP
