// The per-transfer handler. Sending reads the next block only after the
// previous one has gone out, so at most 64 KiB of the file sit in memory; a
// file that turns out shorter than offered ends with an error instead of a
// stall. Receiving writes only to the destination that accept() names, and
// finishes only once every byte has reached the file: each write is checked
// and retried until done (the destination is unbuffered, so nothing waits in
// a buffer and a full disk is reported as the system words it), and so are
// the flush and the close. A failed file is left as it is.
#include "filetransferhandler.h"
#include "signaldepth.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include "filetransfer.h"
#include "filetransfermanager.h"

class FileTransferHandler::Private
{
public:
    QPointer<XMPP::FileTransferManager> m;
    XMPP::FileTransfer *ft = nullptr;
    QPointer<XMPP::S5BConnection> c;
    XMPP::Jid peer;
    XMPP::Jid proxy;
    QString fileName;
    QString filePath;
    qlonglong fileSize = 0;
    // A position in the file, unlike the counter in FileTransfer: it starts at the offset and the
    // work is done when it reaches endOffset().
    qlonglong sent = 0;
    qlonglong offset = 0;
    qlonglong length = 0;
    QString desc;
    bool sending = false;
    QFile f;
    int shift = 0;
    int complement = 0;
    // Above 0 while a slot called directly by the transfer is running. releaseTransfer() reads it
    // to decide whether the transfer can be deleted at once.
    int inTransferSignal = 0;
};

namespace {

// Counted in UTF-8 bytes, not characters, because common file systems limit a name that way.
const int MaxNameBytes = 255;
// A longer tail is no extension worth keeping whole.
const int MaxExtensionBytes = 32;

bool onlyDots(const QString &s)
{
    for (QChar ch : s) {
        if (ch != QLatin1Char('.'))
            return false;
    }
    return true;
}

// The longest prefix of s, in whole characters, that takes at most max bytes
// of UTF-8.
QString utf8Prefix(const QString &s, int max)
{
    int bytes = 0;
    int i = 0;
    while (i < s.size()) {
        // A surrogate pair is taken as one unit, so the cut cannot split it. For two characters of
        // 4 bytes each and a max of 5, the first fits, the second would make 8, and the result is
        // the first pair alone.
        const int n = (s.at(i).isHighSurrogate() && i + 1 < s.size()) ? 2 : 1;
        const int b = s.mid(i, n).toUtf8().size();
        if (bytes + b > max)
            break;
        bytes += b;
        i += n;
    }
    return s.left(i);
}

} // namespace

// Keeps what follows the last slash and replaces reserved and control characters, so "a/b:c.txt"
// becomes "b_c.txt". The length is checked after the replacement, and the test for unusable names
// comes last, on the final result.
QString FileTransferHandler::cleanFileName(const QString &offered)
{
    QString name = offered.mid(offered.lastIndexOf(QLatin1Char('/')) + 1);
    static const QString reserved = QStringLiteral("\\/|?*:\"<>");
    for (QChar &ch : name) {
        if (reserved.contains(ch) || ch.category() == QChar::Other_Control)
            ch = QLatin1Char('_');
    }
    if (name.toUtf8().size() > MaxNameBytes) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // The dot must not be the first character, so a name like ".profile" counts as all stem
        // and has no extension.
        QString ext = dot > 0 ? name.mid(dot) : QString();
        if (ext.toUtf8().size() > MaxExtensionBytes)
            ext.clear();
        const QString stem = name.left(name.size() - ext.size());
        // The extension is kept and the stem pays for the cut: 300 letters followed by ".txt" keep
        // 251 letters, which makes 255 bytes in total.
        name = utf8Prefix(stem, MaxNameBytes - ext.toUtf8().size()) + ext;
    }
    // An offered name that ends in a slash is empty here, and "." and ".." would name directories
    // instead of a file.
    if (name.isEmpty() || onlyDots(name))
        return QStringLiteral("unnamed");
    return name;
}

FileTransferHandler::FileTransferHandler(
    XMPP::FileTransferManager *manager, XMPP::FileTransfer *ft, const XMPP::Jid &proxy)
    : QObject(nullptr)
    , d(new Private)
{
    d->m = manager;
    d->proxy = proxy;
    // Without a transfer the handler becomes a sender that waits for startSending(). With one it
    // is a receiver and owns the transfer from here on.
    if (!ft) {
        d->sending = true;
        return;
    }
    d->sending = false;
    d->peer = ft->peer();
    d->fileSize = ft->fileSize();
    d->length = d->fileSize;
    d->desc = ft->description();
    d->fileName = cleanFileName(ft->fileName());
    computeSteps();
    d->ft = ft;
    if (d->proxy.isValid())
        d->ft->setProxy(d->proxy);
    wireTransfer();
}

FileTransferHandler::~FileTransferHandler()
{
    if (d->ft) {
        // Disconnected before closing, so that no signal from the close reaches a handler that is
        // being destroyed.
        disconnect(d->ft, nullptr, this, nullptr);
        d->ft->close();
        delete d->ft;
        d->ft = nullptr;
    }
}

// Chooses a power of two as bytes per step, so that a file of any size has at most 65536 steps.
// Below 65536 bytes the shift stays 0 and each byte is a step. For 100001 bytes the highest set
// bit is 16, so the shift is 1 and a step covers 2 bytes.
void FileTransferHandler::computeSteps()
{
    d->shift = 0;
    for (int h = 63; h >= 16; --h) {
        if (d->fileSize & (qlonglong(1) << h)) {
            d->shift = h - 15;
            break;
        }
    }
    const qlonglong rem = d->fileSize & ((qlonglong(1) << d->shift) - 1);
    // Padding that makes the last, partial step count as whole. For 100001 bytes it is 1, so
    // step() ends at 100002 >> 1 = 50001, the same as totalSteps(). Being smaller than one step,
    // it still leaves step() at 0 when nothing is sent.
    d->complement = rem ? int((qlonglong(1) << d->shift) - rem) : 0;
}

int FileTransferHandler::step() const
{
    return int((d->sent + d->complement) >> d->shift);
}

int FileTransferHandler::totalSteps() const
{
    if (d->fileSize == 0)
        return 0;
    return int(((d->fileSize - 1) >> d->shift) + 1);
}

void FileTransferHandler::wireTransfer()
{
    connect(d->ft, &XMPP::FileTransfer::accepted, this, &FileTransferHandler::ft_accepted);
    connect(d->ft, &XMPP::FileTransfer::connected, this, &FileTransferHandler::ft_connected);
    connect(d->ft, &XMPP::FileTransfer::readyRead, this, &FileTransferHandler::ft_readyRead);
    connect(d->ft, &XMPP::FileTransfer::bytesWritten, this, &FileTransferHandler::ft_bytesWritten);
    // Queued because ft_error() releases the transfer, which would otherwise be deleted while it
    // is still emitting error().
    connect(d->ft, &XMPP::FileTransfer::error, this, &FileTransferHandler::ft_error,
        Qt::QueuedConnection);
}

void FileTransferHandler::startSending(
    const XMPP::Jid &to, const QString &localPath, const QString &desc, const XMPP::Jid &proxy)
{
    if (!d->sending || d->ft || !d->m)
        return;
    d->peer = to;
    d->proxy = proxy;
    d->filePath = localPath;
    d->fileName = QFileInfo(localPath).fileName();
    const QFileInfo info(localPath);
    // A missing file is offered with size 0. The failure is reported when ft_connected() tries to
    // open it.
    d->fileSize = info.exists() ? info.size() : 0;
    d->length = d->fileSize;
    d->desc = desc;
    computeSteps();
    d->ft = d->m->createTransfer();
    if (d->proxy.isValid())
        d->ft->setProxy(d->proxy);
    // The slots must be connected before sendFile() starts the negotiation that they follow.
    wireTransfer();
    d->f.setFileName(localPath);
    d->ft->sendFile(d->peer, d->fileName, d->fileSize, d->desc);
}

void FileTransferHandler::accept(
    const QString &localPath, const QString &fileName, qlonglong offset)
{
    if (d->sending || !d->ft)
        return;
    d->fileName = fileName;
    d->filePath = localPath;
    // Provisional: the transfer turns an offset outside the file into 0, and ft_accepted() takes
    // over the value that it settled on. The file itself is not opened until the stream is
    // connected.
    d->offset = offset;
    d->length = d->fileSize;
    d->f.setFileName(localPath);
    d->ft->accept(offset, 0);
}

void FileTransferHandler::ft_accepted()
{
    d->offset = d->ft->offset();
    d->length = d->ft->length();
    // The transfer sets its connection before it emits accepted(), which is why the connection can
    // be fetched and watched here.
    d->c = d->ft->bsConnection();
    if (d->c) {
        XMPP::S5BConnection *c = d->c;
        connect(c, &XMPP::S5BConnection::proxyQuery, this, &FileTransferHandler::s5b_proxyQuery);
        connect(c, &XMPP::S5BConnection::proxyResult, this, &FileTransferHandler::s5b_proxyResult);
        connect(c, &XMPP::S5BConnection::requesting, this, &FileTransferHandler::s5b_requesting);
        connect(c, &XMPP::S5BConnection::accepted, this, &FileTransferHandler::s5b_accepted);
        connect(c, &XMPP::S5BConnection::tryingHosts, this, &FileTransferHandler::s5b_tryingHosts);
        connect(
            c, &XMPP::S5BConnection::proxyConnect, this, &FileTransferHandler::s5b_proxyConnect);
        connect(c, &XMPP::S5BConnection::waitingForActivation, this,
            &FileTransferHandler::s5b_waitingForActivation);
    }
    // A receiver gave the acceptance itself, so this signal is just for the sending side.
    if (d->sending)
        emit accepted();
}

void FileTransferHandler::s5b_proxyQuery()
{
    emit statusMessage(tr("Quering proxy..."));
}

void FileTransferHandler::s5b_proxyResult(bool b)
{
    emit statusMessage(b ? tr("Proxy query successful.") : tr("Proxy query failed!"));
}

void FileTransferHandler::s5b_requesting()
{
    emit statusMessage(tr("Requesting data transfer channel..."));
}

void FileTransferHandler::s5b_accepted()
{
    emit statusMessage(tr("Peer accepted request."));
}

void FileTransferHandler::s5b_tryingHosts(const XMPP::StreamHostList &)
{
    emit statusMessage(tr("Connecting to peer..."));
}

void FileTransferHandler::s5b_proxyConnect()
{
    emit statusMessage(tr("Connecting to proxy..."));
}

void FileTransferHandler::s5b_waitingForActivation()
{
    emit statusMessage(tr("Waiting for peer activation..."));
}

void FileTransferHandler::ft_connected()
{
    XMPP::SignalDepth guard(d->inTransferSignal);
    d->sent = d->offset;
    if (d->sending) {
        if (!d->f.open(QIODevice::ReadOnly) || (d->offset != 0 && !d->f.seek(d->offset))) {
            failFile(d->f.errorString());
            return;
        }
        // With an empty range nothing is written, so no bytesWritten() would come to end the
        // transfer and it has to be finished here.
        if (d->sent != endOffset())
            QTimer::singleShot(0, this, &FileTransferHandler::trySend);
        else
            doFinish();
    } else {
        // ReadWrite, not WriteOnly, because Qt truncates a file opened as WriteOnly alone, which
        // would destroy the part already received when resuming. Truncation is added just for a
        // start at offset 0.
        QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        if (d->offset == 0)
            mode |= QIODevice::Truncate;
        if (!d->f.open(mode) || (d->offset != 0 && !d->f.seek(d->offset))) {
            failFile(d->f.errorString());
            return;
        }
        // No data will arrive for an empty range. The finish is deferred so that connected() is
        // emitted before the final progress().
        if (d->sent == endOffset())
            QTimer::singleShot(0, this, &FileTransferHandler::doFinish);
    }
    emit connected();
}

void FileTransferHandler::trySend()
{
    if (!d->ft)
        return;
    // This is 0 when the queue is full or the connection is gone, and then the file is not read,
    // so its position stays in step with what was handed over.
    const int n = d->ft->dataSizeNeeded();
    QByteArray block;
    if (n > 0) {
        block.resize(n);
        const qint64 r = d->f.read(block.data(), n);
        if (r < 0) {
            failFile(d->f.errorString());
            return;
        }
        if (r == 0) {
            // The file shrank after it was offered: what is missing would
            // never come.
            failFile(tr("The file is shorter than offered."));
            return;
        }
        // A short read is sent as it is, and the next round continues from the new file position.
        block.resize(int(r));
    }
    d->ft->writeFileData(block);
}

void FileTransferHandler::ft_bytesWritten(int n)
{
    if (!d->sending)
        return;
    XMPP::SignalDepth guard(d->inTransferSignal);
    d->sent += n;
    if (d->sent != endOffset()) {
        // Several notifications may each schedule a read. That cannot overrun the range, since
        // each read asks dataSizeNeeded() afresh.
        QTimer::singleShot(0, this, &FileTransferHandler::trySend);
    } else {
        d->f.close();
        releaseTransfer();
    }
    emit progress(step(), d->sent);
}

void FileTransferHandler::ft_readyRead(const QByteArray &a)
{
    if (d->sending)
        return;
    XMPP::SignalDepth guard(d->inTransferSignal);
    if (!writeAll(a)) {
        failFile(d->f.errorString());
        return;
    }
    // Counted after the write has succeeded, so progress() does not report bytes that failed to
    // reach the file.
    d->sent += a.size();
    doFinish();
}

// A short write is followed by another, so the one that fails names the
// system's error (a short write alone carries none).
bool FileTransferHandler::writeAll(const QByteArray &a)
{
    const char *p = a.constData();
    qint64 left = a.size();
    while (left > 0) {
        const qint64 n = d->f.write(p, left);
        // A result of 0 counts as failure too, as the loop would otherwise spin without advancing.
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Called after every received block: it reports progress each time and completes the transfer once
// the end is reached. On success the last progress() follows the release, with the sent count
// equal to endOffset().
void FileTransferHandler::doFinish()
{
    if (d->sent == endOffset()) {
        if (!d->sending) {
            const bool flushed = d->f.flush();
            // Skipped after a failed flush, because closing can clear the error text that is
            // reported below. After a good flush, error() shows whether the close itself failed.
            if (flushed)
                d->f.close();
            if (!flushed || d->f.error() != QFileDevice::NoError) {
                failFile(d->f.errorString());
                return;
            }
        }
        d->f.close();
        releaseTransfer();
    }
    emit progress(step(), d->sent);
}

void FileTransferHandler::ft_error(int x)
{
    // Queued: the transfer may have been released since.
    if (!d->ft)
        return;
    if (d->f.isOpen())
        d->f.close();
    // Released before the signal, so that slots on error() find a handler that no longer holds a
    // transfer.
    releaseTransfer();
    switch (x) {
    case XMPP::FileTransfer::ErrReject:
        emit error(ErrorRejected, 0, tr("Rejected by peer"));
        break;
    case XMPP::FileTransfer::ErrNeg:
        emit error(ErrorTransfer, 1, tr("Unable to negotiate transfer."));
        break;
    case XMPP::FileTransfer::ErrConnect:
        emit error(ErrorTransfer, 2, tr("Unable to connect to peer for data transfer."));
        break;
    case XMPP::FileTransfer::ErrProxy:
        emit error(ErrorTransfer, 3, tr("Unable to connect to proxy for data transfer."));
        break;
    case XMPP::FileTransfer::ErrStream:
        emit error(ErrorTransfer, 4, tr("Lost connection / Cancelled."));
        break;
    default:
        break;
    }
}

// The common end for local file problems. The text is passed in as a finished string, so closing
// the file here cannot wipe the message.
void FileTransferHandler::failFile(const QString &text)
{
    if (d->f.isOpen())
        d->f.close();
    releaseTransfer();
    emit error(ErrorFile, 0, text);
}

void FileTransferHandler::releaseTransfer()
{
    if (!d->ft)
        return;
    XMPP::FileTransfer *ft = d->ft;
    // Cleared first, so a nested call returns at once and a pending trySend() or queued ft_error()
    // finds nothing to do.
    d->ft = nullptr;
    d->c = nullptr;
    disconnect(ft, nullptr, this, nullptr);
    // Closing ends a stream that is still up (a shorter file, a local
    // failure) so the peer does not wait for more.
    if (d->inTransferSignal > 0) {
        // The transfer is still on the call stack, so it is closed and deleted from the event
        // loop. The lambda captures ft and not the handler, so it works even if the handler is
        // gone by then, and using ft as context cancels it should the transfer be deleted earlier.
        QTimer::singleShot(0, ft, [ft]() {
            ft->close();
            delete ft;
        });
    } else {
        ft->close();
        delete ft;
    }
}

XMPP::Jid FileTransferHandler::peer() const
{
    return d->peer;
}

QString FileTransferHandler::fileName() const
{
    return d->fileName;
}

QString FileTransferHandler::filePath() const
{
    return d->filePath;
}

qlonglong FileTransferHandler::fileSize() const
{
    return d->fileSize;
}

QString FileTransferHandler::description() const
{
    return d->desc;
}

qlonglong FileTransferHandler::offset() const
{
    return d->offset;
}

qlonglong FileTransferHandler::endOffset() const
{
    // Both parts come from the agreed range once ft_accepted() has run: offset 200 with length 800
    // ends at 1000.
    return d->offset + d->length;
}

bool FileTransferHandler::isReceiver() const
{
    return !d->sending;
}

bool FileTransferHandler::rangeSupported() const
{
    // The answer lives in the transfer, so it turns false once the transfer has been released.
    return d->ft ? d->ft->rangeSupported() : false;
}
