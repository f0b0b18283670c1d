// One SOCKS5 bytestream; the negotiation fills in around this core.
#include "s5bconnection.h"

namespace XMPP {

class S5BConnection::Private
{
public:
    S5BManager *m = nullptr;
    Jid peer;
    QString sid;
};

S5BConnection::S5BConnection(S5BManager *m, QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    d->m = m;
}

S5BConnection::~S5BConnection() = default;

Jid S5BConnection::peer() const
{
    return d->peer;
}

QString S5BConnection::sid() const
{
    return d->sid;
}

S5BManager *S5BConnection::manager() const
{
    return d->m;
}

void S5BConnection::close() { }

} // namespace XMPP
