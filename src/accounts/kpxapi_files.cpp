// File-transfer requests and the handlers of transfers.
#include "kpxapi.h"

void KpxApi::fileTransferMgr_incomingFileTransfer(const Account *, FileTransfer *) { }

void KpxApi::fileTransferHandler_accepted() { }

void KpxApi::fileTransferHandler_statusMessage(const QString &) { }

void KpxApi::fileTransferHandler_connected() { }

void KpxApi::fileTransferHandler_progress(int, qlonglong) { }

void KpxApi::fileTransferTimer_updateProgress() { }

void KpxApi::fileTransferHandler_error(int, int, const QString &) { }

int KpxApi::fileStart(int, const QString &, const QString &)
{
    return -1;
}

int KpxApi::fileCreatePending(int)
{
    return -1;
}

void KpxApi::fileStartPending(int, int, const QString &, const QString &) { }

void KpxApi::fileAccept(int, const QString &) { }

void KpxApi::fileCancel(int) { }

QVariantMap KpxApi::fileGetProps(int)
{
    return QVariantMap();
}
