// File-transfer requests and the handlers of transfers. Each transfer is a
// record under an id that lives as long as the process; its handler and its
// 100 ms progress timer go when it ends. Neither is ever deleted inside one
// of its own signals.
#include "kpxapi.h"

#include <QFileInfo>
#include <QTimer>

#include "account.h"
#include "client.h"
#include "filetransfer.h"
#include "filetransferhandler.h"
#include "kpxapi_p.h"
#include "xmppns.h"

// The custom proxy, when set, wins over the account's own for each account. With neither a custom
// proxy nor an account the result is an empty address.
XMPP::Jid KpxApi::fileTransferProxy(const Account *account) const
{
    if (!customDataTransferProxy.isEmpty())
        return XMPP::Jid(customDataTransferProxy);
    return account ? XMPP::Jid(account->dataTransferProxy()) : XMPP::Jid();
}

// Builds the record for both directions. An incoming transfer brings ft and gets its proxy now; an
// outgoing one passes null and gets its proxy in fileStartPending. The account must be non-null
// and its client must have a transfer manager, which both callers check first.
int KpxApi::createFileTransfer(Account *account, FileTransfer *ft)
{
    auto *handler = new FileTransferHandler(account->client()->fileTransferManager(), ft,
        ft ? fileTransferProxy(account) : XMPP::Jid());
    connect(handler, &FileTransferHandler::accepted, this, &KpxApi::fileTransferHandler_accepted);
    connect(handler, &FileTransferHandler::statusMessage, this,
        &KpxApi::fileTransferHandler_statusMessage);
    connect(handler, &FileTransferHandler::connected, this, &KpxApi::fileTransferHandler_connected);
    connect(handler, &FileTransferHandler::progress, this, &KpxApi::fileTransferHandler_progress);
    connect(handler, &FileTransferHandler::error, this, &KpxApi::fileTransferHandler_error);

    // The timer has no parent, so releaseFileTransfer has to free it. It stays idle until the
    // first progress signal.
    auto *timer = new QTimer();
    connect(timer, &QTimer::timeout, this, &KpxApi::fileTransferTimer_updateProgress);

    auto *f = new FileTransferInfo;
    f->id = KpxIds::nextFileTransfer();
    f->handler = handler;
    f->account = account;
    f->progressTimer = timer;
    d->fileTransfers.append(f);
    return f->id;
}

// Ends a transfer but keeps its record in the list with both pointers null. That is why the other
// methods test f->handler as well as f, and why a second release does nothing.
void KpxApi::releaseFileTransfer(FileTransferInfo *f, bool inSignal)
{
    FileTransferHandler *handler = f->handler;
    QTimer *timer = f->progressTimer;
    // The pointers are cleared and the signals cut before anything is deleted, so a late signal
    // cannot report on a transfer that has ended.
    f->handler = nullptr;
    f->progressTimer = nullptr;
    if (handler)
        disconnect(handler, nullptr, this, nullptr);
    if (timer) {
        disconnect(timer, nullptr, this, nullptr);
        timer->stop();
    }
    // Slots run by the handler or the timer pass true: deleting the sender while its signal is
    // still running would crash on return, so deletion waits for the event loop.
    if (inSignal) {
        if (handler)
            handler->deleteLater();
        if (timer)
            timer->deleteLater();
    } else {
        delete handler;
        delete timer;
    }
}

void KpxApi::fileTransferMgr_incomingFileTransfer(const Account *account, FileTransfer *ft)
{
    Account *a = d->knownAccount(account);
    if (!ft)
        return;
    // With no account or manager to take the transfer, ft is closed and deleted here. Otherwise it
    // is handed to the new handler.
    if (!a || !a->client()->fileTransferManager()) {
        ft->close();
        delete ft;
        return;
    }
    post(&KpxApi::notify_fileIncoming, createFileTransfer(a, ft));
}

void KpxApi::fileTransferHandler_accepted()
{
    // One slot serves all transfers, so the sending handler identifies the record. It works just
    // when called through a signal.
    FileTransferInfo *f = d->findFileTransferInfo(qobject_cast<FileTransferHandler *>(sender()));
    if (f)
        post(&KpxApi::notify_fileAccepted, f->id);
}

void KpxApi::fileTransferHandler_statusMessage(const QString &) { }

void KpxApi::fileTransferHandler_connected() { }

// Stores the count and leaves reporting to the timer, so frequent signals do not flood the
// interface.
void KpxApi::fileTransferHandler_progress(int, qlonglong currentTotalSent)
{
    FileTransferInfo *f = d->findFileTransferInfo(qobject_cast<FileTransferHandler *>(sender()));
    if (!f)
        return;
    f->sent = currentTotalSent;
    // Starting a running timer would reset its 100 ms, and steady progress could then hold back
    // the report indefinitely.
    if (f->progressTimer && !f->progressTimer->isActive())
        f->progressTimer->start(100);
}

void KpxApi::fileTransferTimer_updateProgress()
{
    FileTransferInfo *f = d->findFileTransferInfo(qobject_cast<QTimer *>(sender()));
    if (!f || !f->handler)
        return;
    // The third value is the growth since the last report: with 5000 sent and 3000 reported
    // before, it is 2000. The timer repeats, so a tick without new data reports 0.
    post(&KpxApi::notify_fileProgress, f->id, QString(), f->sent - f->lastReportedSent, f->sent,
        f->handler->fileSize());
    f->lastReportedSent = f->sent;
    // A peer that asked for part of the file is done at the end of that part.
    if (f->sent == f->handler->endOffset()) {
        // The end is noticed on a tick, after the last progress report, so the interface sees the
        // full count before the finish.
        post(&KpxApi::notify_fileFinished, f->id);
        releaseFileTransfer(f, true);
    }
}

void KpxApi::fileTransferHandler_error(int, int, const QString &s)
{
    FileTransferInfo *f = d->findFileTransferInfo(qobject_cast<FileTransferHandler *>(sender()));
    if (!f)
        return;
    post(&KpxApi::notify_fileError, f->id, s);
    releaseFileTransfer(f, true);
}

// Creates and starts in one call. A result of -1 means that the entry is unknown or its account
// cannot transfer files, and nothing was created.
int KpxApi::fileStart(int entry_id, const QString &filesrc, const QString &desc)
{
    const int id = fileCreatePending(entry_id);
    if (id >= 0)
        fileStartPending(id, entry_id, filesrc, desc);
    return id;
}

// Gives the interface an id before anything is sent; fileStartPending later starts the transfer
// under that id.
int KpxApi::fileCreatePending(int entry_id)
{
    ContactEntry *e = d->findEntry(entry_id);
    if (!e || !e->account || !e->account->client()->fileTransferManager())
        return -1;
    return createFileTransfer(e->account, nullptr);
}

void KpxApi::fileStartPending(
    int transfer_id, int entry_id, const QString &filesrc, const QString &desc)
{
    ContactEntry *e = d->findEntry(entry_id);
    FileTransferInfo *f = d->findFileTransferInfo(transfer_id);
    if (!e || !e->account || !f || !f->handler)
        return;
    const QString resource = rosterEntryGetResourceWithCapsFeature(
        entry_id, QString::fromLatin1(XMPP::NS::SiFileTransfer));
    const XMPP::Jid bare(e->address);
    // A resource that announces file transfer is addressed directly; without one the offer goes to
    // the bare address.
    const XMPP::Jid to = resource.isEmpty() ? bare : bare.withResource(resource);
    f->handler->startSending(to, filesrc, desc, fileTransferProxy(e->account));
}

void KpxApi::fileAccept(int file_id, const QString &filedest)
{
    FileTransferInfo *f = d->findFileTransferInfo(file_id);
    if (!f || !f->handler)
        return;
    // The name is the last part of the chosen path: "/tmp/a.txt" gives "a.txt".
    f->handler->accept(filedest, QFileInfo(filedest).fileName(), 0);
}

// Called by the interface and not from a signal of the transfer, so the handler and timer are
// deleted at once. No notification is posted.
void KpxApi::fileCancel(int file_id)
{
    FileTransferInfo *f = d->findFileTransferInfo(file_id);
    if (f)
        releaseFileTransfer(f, false);
}

// The values come from the handler, so an ended transfer gives an empty map. An entry_id of -1
// means that the peer has no roster entry.
QVariantMap KpxApi::fileGetProps(int file_id)
{
    const FileTransferInfo *f = d->findFileTransferInfo(file_id);
    if (!f || !f->handler)
        return QVariantMap();
    const ContactEntry *e = d->findEntry(f->account, f->handler->peer(), false);
    QVariantMap props;
    props.insert(QStringLiteral("entry_id"), e ? e->id : -1);
    props.insert(QStringLiteral("accountUUID"), f->account ? f->account->uuid() : QString());
    props.insert(QStringLiteral("filename"), f->handler->fileName());
    props.insert(QStringLiteral("size"), f->handler->fileSize());
    props.insert(QStringLiteral("desc"), f->handler->description());
    return props;
}
