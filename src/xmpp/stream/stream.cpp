// The abstract stream: factories bound to the stream's document and base
// namespace, and the one rendering of elements that every trace uses.
#include "stream.h"

#include <QPointer>

#include "coreprotocol.h"

namespace XMPP {

Stream::Stream(QObject *parent)
    : QObject(parent)
{
}

Stream::~Stream() = default;

Stanza Stream::createStanza(Stanza::Kind k, const Jid &to, const QString &type, const QString &id)
{
    return Stanza(this, k, to, type, id);
}

void Stream::writeRendered(const Stanza &s, const QString &)
{
    write(s);
}

Stanza Stream::createStanza(const QDomElement &e)
{
    return Stanza(this, e);
}

// Rendered as an element inside a client stream would be: a process-wide
// machine, made on first use (the application object owns it).
QString Stream::xmlToString(const QDomElement &e, bool clip)
{
    static QPointer<CoreProtocol> machine;
    if (!machine)
        machine = new CoreProtocol;
    return machine->renderElement(e, clip);
}

} // namespace XMPP
