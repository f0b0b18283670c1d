// XMPP::S5BConnection: one SOCKS5 bytestream with a peer, made and kept by the
// S5BManager of its client.
#ifndef XMPP_S5BCONNECTION_H
#define XMPP_S5BCONNECTION_H

#include <QObject>
#include <memory>

#include "bytestream.h"
#include "jid.h"

namespace XMPP {

class S5BManager;

class S5BConnection : public ByteStream
{
    Q_OBJECT
public:
    explicit S5BConnection(S5BManager *m, QObject *parent = nullptr);
    ~S5BConnection() override;

    Jid peer() const;
    QString sid() const;
    S5BManager *manager() const;

    void close() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
