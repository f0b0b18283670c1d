// One file transfer by stream initiation. The sender's block sizes come only
// from dataSizeNeeded(), so at most 64 KiB wait in the bytestream, and
// neither side carries more than the agreed length. The connection is never
// deleted inside one of its own signals.
#include "filetransfer.h"
#include "signaldepth.h"

#include <QPointer>
#include <QTimer>

#include "client.h"
#include "jt_ft.h"
#include "s5bconnection.h"
#include "s5bmanager.h"
#include "xmppns.h"

namespace XMPP {

namespace {
const int MaxQueued = 65536;
}

class FileTransfer::Private
{
public:
    QPointer<FileTransferManager> m;
    JT_FT *ft = nullptr;
    Jid peer;
    QString fname;
    qlonglong size = 0;
    // Counts bytes within the agreed range, not a position in the file: it starts at 0 even when
    // rangeOffset is larger. The transfer is complete when it equals length.
    qlonglong sent = 0;
    QString desc;
    bool rangeSupported = false;
    qlonglong rangeOffset = 0;
    qlonglong rangeLength = 0;
    qlonglong length = 0;
    QString streamType;
    // Set by accept() and cleared when a stream is attached, so the manager routes at most one
    // incoming connection to each acceptance.
    bool needStream = false;
    QString id;
    QString iq_id;
    S5BConnection *c = nullptr;
    Jid proxy;
    // 0 is idle or reset, 1 offer sent, 2 range agreed and stream pending, 3 incoming offer
    // unanswered, 4 stream connected. The manager ignores transfers in state 0 when it looks for a
    // stream id in use.
    int state = 0;
    bool sender = false;
    int inConnectionSignal = 0;
};

FileTransfer::FileTransfer(FileTransferManager *m)
    : QObject(nullptr)
    , d(new Private)
{
    d->m = m;
}

FileTransfer::~FileTransfer()
{
    reset();
}

// The client deletes its file-transfer manager before its bytestream manager
// and root task, so the connection and the offer can still go cleanly.
void FileTransfer::managerDestroyed()
{
    d->m = nullptr;
    reset();
}

// Drops the offer task and the connection and returns to state 0. Peer, name, size, range and
// length are kept, so the getters still answer in slots that run after a reset.
void FileTransfer::reset()
{
    if (d->m)
        d->m->unlinkTransfer(this);

    if (d->ft) {
        disconnect(d->ft, nullptr, this, nullptr);
        d->ft->safeDelete();
        d->ft = nullptr;
    }
    if (d->c) {
        S5BConnection *c = d->c;
        d->c = nullptr;
        // Disconnecting first keeps the close below from re-entering the slots of this object.
        disconnect(c, nullptr, this, nullptr);
        if (d->inConnectionSignal > 0) {
            c->close();
            c->deleteLater();
        } else {
            delete c;
        }
    }
    d->state = 0;
    d->needStream = false;
    d->sent = 0;
    d->sender = false;
}

void FileTransfer::setProxy(const Jid &proxy)
{
    d->proxy = proxy;
}

void FileTransfer::sendFile(
    const Jid &to, const QString &fname, qlonglong size, const QString &desc)
{
    if (!d->m)
        return;
    d->state = 1;
    d->peer = to;
    d->fname = fname;
    d->size = size;
    d->desc = desc;
    d->sender = true;
    // The peer must be set before this call, because the manager generates a stream id that is
    // unique for ft->peer().
    d->id = d->m->linkTransfer(this);

    d->ft = new JT_FT(d->m->client()->rootTask());
    connect(d->ft, &Task::finished, this, &FileTransfer::ft_finished);
    d->ft->buildOffer(to, d->id, fname, size, desc, { QString::fromLatin1(NS::Bytestreams) });
    d->ft->go(true);
}

void FileTransfer::ft_finished()
{
    JT_FT *ft = d->ft;
    // Cleared before anything else, so that a reset() below does not delete the task whose
    // finished() signal is still running.
    d->ft = nullptr;
    if (!ft)
        return;

    if (!ft->success()) {
        const int code = ft->statusCode();
        reset();
        // 403 is also the code that rejectTransfer() sends when a user declines, so it is told
        // apart from failed negotiation.
        emit error(code == 403 ? ErrReject : ErrNeg);
        return;
    }

    d->state = 2;
    d->rangeOffset = ft->rangeOffset();
    // A range length of 0 means everything from the offset on: size 1000 with offset 200 gives a
    // length of 800.
    d->length = ft->rangeLength() > 0 ? ft->rangeLength() : d->size - d->rangeOffset;
    d->rangeLength = ft->rangeLength();
    d->streamType = ft->streamType();

    d->c = d->m->client()->s5bManager()->createConnection();
    // The signals are wired before connecting starts, so none of the connection's progress or
    // failures is missed.
    wireConnection();
    if (d->proxy.isValid())
        d->c->setProxy(d->proxy);
    d->c->connectToJid(d->peer, d->id, S5BConnection::Stream);
    emit accepted();
}

void FileTransfer::wireConnection()
{
    connect(d->c, &S5BConnection::connected, this, &FileTransfer::s5b_connected);
    connect(d->c, &ByteStream::connectionClosed, this, &FileTransfer::s5b_connectionClosed);
    connect(d->c, &ByteStream::bytesWritten, this, &FileTransfer::s5b_bytesWritten);
    connect(d->c, &ByteStream::error, this, &FileTransfer::s5b_error);
    if (!d->sender)
        connect(d->c, &ByteStream::readyRead, this, &FileTransfer::s5b_readyRead);
}

void FileTransfer::takeIncoming(const FTRequest &req)
{
    d->state = 3;
    d->peer = req.from;
    d->id = req.id;
    d->iq_id = req.iq_id;
    d->fname = req.fname;
    d->size = req.size;
    d->desc = req.desc;
    d->rangeSupported = req.rangeSupported;
}

void FileTransfer::accept(qlonglong offset, qlonglong length)
{
    if (d->state != 3 || !d->m)
        return;
    // A range outside the offered file would only make the peer fail later.
    if (offset < 0 || offset > d->size)
        offset = 0;
    // A length of 0 stands for the rest of the file. With size 1000, offset 900 and length 200,
    // only 100 bytes remain, so the length becomes 0 here and d->length ends up as 100.
    if (length < 0 || length > d->size - offset)
        length = 0;
    d->state = 2;
    d->rangeOffset = offset;
    d->rangeLength = length;
    d->length = length > 0 ? length : d->size - offset;
    d->streamType = QString::fromLatin1(NS::Bytestreams);
    // Must be set before the acceptance goes out, since the peer may open its stream as soon as it
    // has the answer and the manager closes streams that no transfer waits for.
    d->needStream = true;
    d->m->sendAcceptance(this, d->rangeOffset, d->rangeLength, d->streamType);
}

void FileTransfer::attachIncomingStream(S5BConnection *c)
{
    d->c = c;
    d->needStream = false;
    wireConnection();
    if (d->proxy.isValid())
        d->c->setProxy(d->proxy);
    // A slot on accepted() may delete this object, hence the guard. Accepting the stream waits for
    // the event loop, and doAccept() checks d->c again because close() may have run in between.
    QPointer<FileTransfer> self(this);
    emit accepted();
    if (self)
        QTimer::singleShot(0, this, &FileTransfer::doAccept);
}

void FileTransfer::doAccept()
{
    if (d->c)
        d->c->accept();
}

// What the peer is told depends on the state: an unanswered offer is declined, a connected stream
// is closed, and anything else is just torn down by reset(). In state 0 the call does nothing, so
// it can be repeated.
void FileTransfer::close()
{
    if (d->state == 0)
        return;
    if (d->state == 3 && d->m)
        d->m->rejectTransfer(this);
    else if (d->state == 4 && d->c)
        d->c->close();
    reset();
}

int FileTransfer::dataSizeNeeded() const
{
    if (!d->c)
        return 0;
    const qlonglong queued = d->c->bytesToWrite();
    if (queued >= MaxQueued)
        return 0;
    // Bytes still queued count as used, because sent grows only when they are written out. With
    // length 100000, sent 30000 and 40000 queued, 30000 bytes are left but the queue has room for
    // 25536, so 25536 is returned.
    const qlonglong left = d->length - (d->sent + queued);
    return int(qMax<qlonglong>(0, qMin<qlonglong>(MaxQueued - queued, left)));
}

void FileTransfer::writeFileData(const QByteArray &a)
{
    if (!d->c)
        return;
    // The limit is applied here again, so a caller that passes more than dataSizeNeeded() asked
    // for has the excess cut off.
    const qlonglong left = d->length - (d->sent + d->c->bytesToWrite());
    if (left <= 0)
        return;
    d->c->write(a.size() > left ? a.left(int(left)) : a);
}

// The slots below may end in reset(), which must not delete the connection
// while it is still emitting.

void FileTransfer::s5b_connected()
{
    d->state = 4;
    emit connected();
}

void FileTransfer::s5b_connectionClosed()
{
    SignalDepth guard(d->inConnectionSignal);
    // Resetting before the signal means that slots on error() find the transfer already idle and
    // without a connection.
    reset();
    emit error(ErrStream);
}

void FileTransfer::s5b_readyRead()
{
    if (!d->c)
        return;
    SignalDepth guard(d->inConnectionSignal);
    QByteArray a = d->c->read();
    const qlonglong left = d->length - d->sent;
    // Bytes past the agreed length are dropped, so listeners receive exactly length bytes at most.
    if (a.size() > left)
        a.truncate(int(left));
    d->sent += a.size();
    // On the last block the reset comes before readyRead(), and it sets sent to 0. A listener
    // therefore has to keep its own count and cannot reach the connection while handling that
    // block.
    if (d->sent == d->length)
        reset();
    emit readyRead(a);
}

void FileTransfer::s5b_bytesWritten(int n)
{
    SignalDepth guard(d->inConnectionSignal);
    d->sent += n;
    // As with receiving, the final bytesWritten() is emitted after the reset, when the state is
    // already 0.
    if (d->sent == d->length)
        reset();
    emit bytesWritten(n);
}

void FileTransfer::s5b_error(int x)
{
    SignalDepth guard(d->inConnectionSignal);
    reset();
    if (x == 0 || x == 1)
        emit error(ErrConnect);
    else if (x == 2)
        emit error(ErrProxy);
    else
        emit error(ErrStream);
}

Jid FileTransfer::peer() const
{
    return d->peer;
}

QString FileTransfer::fileName() const
{
    return d->fname;
}

qlonglong FileTransfer::fileSize() const
{
    return d->size;
}

QString FileTransfer::description() const
{
    return d->desc;
}

bool FileTransfer::rangeSupported() const
{
    return d->rangeSupported;
}

qlonglong FileTransfer::offset() const
{
    return d->rangeOffset;
}

qlonglong FileTransfer::length() const
{
    return d->length;
}

S5BConnection *FileTransfer::bsConnection() const
{
    return d->c;
}

int FileTransfer::state() const
{
    return d->state;
}

bool FileTransfer::needsStream() const
{
    return d->needStream;
}

QString FileTransfer::streamId() const
{
    return d->id;
}

QString FileTransfer::iqId() const
{
    return d->iq_id;
}

} // namespace XMPP
