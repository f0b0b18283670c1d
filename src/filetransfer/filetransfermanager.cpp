// File transfer by stream initiation. A connection that no active transfer
// waits for is closed and deleted on the spot.
#include "filetransfermanager.h"

#include "client.h"
#include "s5bconnection.h"

namespace XMPP {

class FileTransferManager::Private
{
public:
    Client *client = nullptr;
};

FileTransferManager::FileTransferManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
}

FileTransferManager::~FileTransferManager() = default;

Client *FileTransferManager::client() const
{
    return d->client;
}

void FileTransferManager::routeIncomingConnection(S5BConnection *c)
{
    c->close();
    delete c;
}

} // namespace XMPP
