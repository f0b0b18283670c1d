// The account's file transfer: the client's file-transfer manager, switched
// on for the account's life, and the bytestream server that the client's
// bytestream manager is attached to. The server is never started; it only
// learns the local address of each connection.
#include "account.h"

#include "client.h"
#include "filetransfer.h"
#include "kpxapi.h"
#include "s5bmanager.h"
#include "s5bserver.h"

void Account::createFileServices()
{
    client_->setFileTransferEnabled(true);
    connect(client_->fileTransferManager(), &XMPP::FileTransferManager::incomingReady, this,
        &Account::fileTransferMgr_incomingFileTransfer);
    s5bServer = new XMPP::S5BServer(nullptr);
    client_->s5bManager()->attachToServer(s5bServer);
}

// After the client, whose bytestream manager leaves the server as it goes.
void Account::deleteFileServices()
{
    delete s5bServer;
    s5bServer = nullptr;
}

void Account::setStreamHosts(const QString &localAddress)
{
    if (s5bServer)
        s5bServer->setHostList(QStringList { localAddress });
}

void Account::fileTransferMgr_incomingFileTransfer()
{
    XMPP::FileTransferManager *m = client_->fileTransferManager();
    XMPP::FileTransfer *ft = m ? m->takeIncomingTransfer() : nullptr;
    if (theApi) {
        theApi->fileTransferMgr_incomingFileTransfer(this, ft);
    } else {
        delete ft;
    }
}
