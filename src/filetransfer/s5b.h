// XMPP::S5BManager (the SOCKS5 bytestream manager of one client) and
// XMPP::S5BConnection (one bytestream), which always travel together.
#ifndef XMPP_S5B_H
#define XMPP_S5B_H

#include <QList>
#include <QObject>
#include <memory>

#include "bytestream.h"
#include "jid.h"

namespace XMPP {

class Client;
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

class S5BManager : public QObject
{
    Q_OBJECT
public:
    explicit S5BManager(Client *);
    ~S5BManager() override;

    Client *client() const;
    S5BConnection *takeIncomingConnection();

    // Queues a connection made for an incoming request and announces it;
    // the manager owns it until it is taken.
    void addIncomingConnection(S5BConnection *c);

signals:
    void incomingReady();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
