// File transfer by stream initiation for one client. A connection that no
// active transfer waits for is closed and deleted on the spot; only a
// transfer of the same peer (resource included) and stream id gets it.
#include "filetransfermanager.h"

#include <QList>
#include <QPointer>

#include "client.h"
#include "filetransfer.h"
#include "jt_ft.h"
#include "s5bconnection.h"
#include "s5bmanager.h"
#include "xmppns.h"

namespace XMPP {

class FileTransferManager::Private
{
public:
    Client *client = nullptr;
    QList<FileTransfer *> active;
    QList<FileTransfer *> incoming;
    // The root task owns it too; the client deletes this manager first, but
    // a guard costs nothing.
    QPointer<JT_PushFT> pushTask;
};

FileTransferManager::FileTransferManager(Client *parent)
    : QObject(parent)
    , d(new Private)
{
    d->client = parent;
    d->pushTask = new JT_PushFT(parent->rootTask());
    connect(d->pushTask, &JT_PushFT::incoming, this, &FileTransferManager::pft_incoming);
}

FileTransferManager::~FileTransferManager()
{
    const QList<FileTransfer *> pending = d->incoming;
    d->incoming.clear();
    qDeleteAll(pending);
    // Transfers that were taken outlive the manager in their owners' hands.
    for (FileTransfer *ft : d->active)
        ft->managerDestroyed();
    d->active.clear();
    delete d->pushTask;
}

Client *FileTransferManager::client() const
{
    return d->client;
}

FileTransfer *FileTransferManager::createTransfer()
{
    return new FileTransfer(this);
}

FileTransfer *FileTransferManager::takeIncomingTransfer()
{
    if (d->incoming.isEmpty())
        return nullptr;
    FileTransfer *ft = d->incoming.takeFirst();
    d->active.append(ft);
    return ft;
}

void FileTransferManager::routeIncomingConnection(S5BConnection *c)
{
    const Jid peer = c->peer();
    const QString sid = c->sid();
    for (FileTransfer *ft : qAsConst(d->active)) {
        if (ft->needsStream() && ft->peer().compare(peer, true) && ft->streamId() == sid) {
            ft->attachIncomingStream(c);
            return;
        }
    }
    c->close();
    delete c;
}

QString FileTransferManager::linkTransfer(FileTransfer *ft)
{
    if (!d->active.contains(ft))
        d->active.append(ft);
    return d->client->s5bManager()->genUniqueSID(ft->peer());
}

void FileTransferManager::unlinkTransfer(FileTransfer *ft)
{
    d->active.removeAll(ft);
    d->incoming.removeAll(ft);
}

void FileTransferManager::rejectTransfer(FileTransfer *ft)
{
    if (d->pushTask)
        d->pushTask->sendErrorReply(ft->peer(), ft->iqId(), 403, QStringLiteral("Declined"));
}

void FileTransferManager::sendAcceptance(
    FileTransfer *ft, qlonglong rangeOffset, qlonglong rangeLength, const QString &streamType)
{
    if (d->pushTask)
        d->pushTask->sendAcceptance(ft->peer(), ft->iqId(), rangeOffset, rangeLength, streamType);
}

// An offer that reuses the stream id of one still waiting here would make its
// bytestream ambiguous.
bool FileTransferManager::sidTaken(const Jid &peer, const QString &sid) const
{
    for (const QList<FileTransfer *> *list : { &d->active, &d->incoming }) {
        for (FileTransfer *ft : *list) {
            if (ft->state() != 0 && ft->streamId() == sid && ft->peer().compare(peer, true))
                return true;
        }
    }
    return false;
}

void FileTransferManager::pft_incoming(const FTRequest &req)
{
    if (!req.streamTypes.contains(QLatin1String(NS::Bytestreams))) {
        d->pushTask->sendErrorReply(
            req.from, req.iq_id, 400, QStringLiteral("No valid stream types"));
        return;
    }
    if (!d->client->s5bManager()->isAcceptableSID(req.from, req.id) || sidTaken(req.from, req.id)) {
        d->pushTask->sendErrorReply(req.from, req.iq_id, 400, QStringLiteral("SID in use"));
        return;
    }
    auto *ft = new FileTransfer(this);
    ft->takeIncoming(req);
    d->incoming.append(ft);
    emit incomingReady();
}

} // namespace XMPP
