// XMPP::IBBManager (the in-band bytestream manager of one client) and
// XMPP::IBBConnection (one in-band bytestream), which always travel together.
#ifndef XMPP_IBB_H
#define XMPP_IBB_H

#include <QList>
#include <QObject>
#include <memory>

#include "bytestream.h"
#include "jid.h"

namespace XMPP {

class Client;
class IBBManager;

class IBBConnection : public ByteStream
{
    Q_OBJECT
public:
    explicit IBBConnection(IBBManager *);
    ~IBBConnection() override;

    Jid peer() const;
    QString streamid() const;
    IBBManager *manager() const;

    void close() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

class IBBManager : public QObject
{
    Q_OBJECT
public:
    explicit IBBManager(Client *);
    ~IBBManager() override;

    Client *client() const;
    IBBConnection *takeIncomingConnection();

    // Queues a connection made for an incoming request and announces it;
    // the manager owns it until it is taken.
    void addIncomingConnection(IBBConnection *c);

signals:
    void incomingReady();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
