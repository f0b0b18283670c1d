// XMPP::FileTransferManager: file transfer by stream initiation for one client.
#ifndef XMPP_FILETRANSFERMANAGER_H
#define XMPP_FILETRANSFERMANAGER_H

#include <QObject>
#include <memory>

namespace XMPP {

class Client;
class S5BConnection;

class FileTransferManager : public QObject
{
    Q_OBJECT
public:
    explicit FileTransferManager(Client *);
    ~FileTransferManager() override;

    Client *client() const;
    // Hands the connection to the transfer that waits for it; with none, the
    // connection is closed and deleted at once.
    void routeIncomingConnection(S5BConnection *c);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
