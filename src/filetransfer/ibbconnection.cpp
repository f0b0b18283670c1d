// One in-band bytestream. Its traces go to the client's debug channel, the
// per-packet ones to standard output.
#include "ibbconnection.h"

#include <QPointer>
#include <QTimer>

#include "client.h"
#include "ibbmanager.h"
#include "jt_ibb.h"
#include "trace.h"

namespace XMPP {

namespace {

// liveCount follows the constructor and destructor and serves the traces. nextSerial only goes up,
// so a number seen in a trace still names the same connection after others have died.
int liveCount = 0;
int nextSerial = 0;

} // namespace

class IBBConnection::Private
{
public:
    int state = Idle;
    Jid peer;
    QString sid;
    IBBManager *m = nullptr;
    QPointer<JT_IBB> j;
    QDomElement comment;
    QString iq_id;
    int blockSize = 0;
    QByteArray recvBuf;
    // Bytes not yet put in a packet. The block in flight has already left this buffer and is
    // remembered only by its length, blockSize.
    QByteArray sendBuf;
    // closePending means close() came while bytes were still queued; closing means the packet that
    // carries the close is in flight. trySend() turns the first into the second.
    bool closePending = false;
    bool closing = false;
    int id = 0;
};

IBBConnection::IBBConnection(IBBManager *m)
    : ByteStream(m)
    , d(new Private)
{
    d->m = m;
    ++liveCount;
    d->id = nextSerial++;
    traceDebug(QString::asprintf("IBBConnection[%d]: constructing, count=%d\n", d->id, liveCount));
}

IBBConnection::~IBBConnection()
{
    reset(true);
    --liveCount;
    traceDebug(QString::asprintf("IBBConnection[%d]: destructing, count=%d\n", d->id, liveCount));
}

void IBBConnection::traceDebug(const QString &s)
{
    if (d->m && d->m->client())
        d->m->client()->debug(s);
}

void IBBConnection::detachFromManager()
{
    // reset() needs the manager to unlink this connection, so the pointer is cleared after it.
    // From then on the destructor's reset() and the traces skip the manager.
    reset(true);
    d->m = nullptr;
}

void IBBConnection::reset(bool clear)
{
    if (d->m)
        d->m->unlinkConnection(this);
    d->state = Idle;
    d->closePending = false;
    d->closing = false;
    // With the task gone, a late answer can no longer reach ibb_finished() and be taken for one to
    // a newer packet.
    delete d->j.data();
    d->j = nullptr;
    d->sendBuf.clear();
    // Without clear, bytes already received stay readable after the stream has ended.
    if (clear)
        d->recvBuf.clear();
}

void IBBConnection::connectToJid(const Jid &peer, const QDomElement &comment)
{
    if (!d->m)
        return;
    // close() returns at once on an idle connection and leaves received bytes in place, so
    // reset(true) follows to start empty.
    close();
    reset(true);
    d->state = Requesting;
    d->peer = peer;
    d->comment = comment;
    traceDebug(QString::asprintf(
        "IBBConnection[%d]: initiating request to %s\n", d->id, qPrintable(peer.full())));

    d->j = new JT_IBB(d->m->client()->rootTask());
    connect(d->j, &Task::finished, this, &IBBConnection::ibb_finished);
    d->j->buildRequest(peer, comment);
    d->j->go(true);
}

void IBBConnection::initIncoming(
    const Jid &peer, const QString &sid, const QString &iqId, const QDomElement &comment)
{
    close();
    reset(true);
    d->state = WaitingForAccept;
    d->peer = peer;
    d->sid = sid;
    d->comment = comment;
    d->iq_id = iqId;
}

void IBBConnection::accept()
{
    // This test also covers a missing manager, since detachFromManager() leaves the state Idle.
    if (d->state != WaitingForAccept)
        return;
    traceDebug(QString::asprintf("IBBConnection[%d]: accepting %s [%s]\n", d->id,
        qPrintable(d->peer.full()), qPrintable(d->sid)));
    d->m->acceptConnection(this, d->iq_id);
    d->state = Active;
    // The manager looks for the receiver of a data packet in its active list alone, so an unlinked
    // stream would get none.
    d->m->linkConnection(this);
}

bool IBBConnection::isOpen() const
{
    return d->state == Active;
}

void IBBConnection::close()
{
    if (d->state == Idle || !d->m)
        return;
    // The peer still waits for an answer to its request, so it gets a refusal under the stored iq
    // id instead of a close packet.
    if (d->state == WaitingForAccept) {
        d->m->rejectConnection(this, d->iq_id, 403, QStringLiteral("Rejected"));
        reset();
        return;
    }
    traceDebug(QString::asprintf("IBBConnection[%d]: closing\n", d->id));
    if (d->state == Active) {
        // The close is put off until the queue is empty. The state stays Active meanwhile, but
        // write() drops new data.
        if (!d->sendBuf.isEmpty()) {
            d->closePending = true;
            trySend();
            return;
        }
        // Nobody waits for the answer to this last packet.
        auto *j = new JT_IBB(d->m->client()->rootTask());
        j->buildDataPacket(d->peer, d->sid, QByteArray(), true);
        j->go(true);
    }
    reset();
}

void IBBConnection::write(const QByteArray &a)
{
    if (d->state != Active || d->closePending || d->closing)
        return;
    d->sendBuf += a;
    trySend();
}

QByteArray IBBConnection::read(int)
{
    QByteArray a = d->recvBuf;
    d->recvBuf.clear();
    return a;
}

int IBBConnection::bytesAvailable() const
{
    return d->recvBuf.size();
}

int IBBConnection::bytesToWrite() const
{
    // Leaves out the block in flight: after 10000 bytes are written to an open, empty stream, this
    // gives 5904.
    return d->sendBuf.size();
}

Jid IBBConnection::peer() const
{
    return d->peer;
}

QString IBBConnection::streamId() const
{
    return d->sid;
}

QDomElement IBBConnection::comment() const
{
    return d->comment;
}

int IBBConnection::state() const
{
    return d->state;
}

IBBManager *IBBConnection::manager() const
{
    return d->m;
}

void IBBConnection::trySend()
{
    // A task still set means an unanswered packet; ibb_finished() clears it and starts the next
    // round.
    if (d->j || d->state != Active)
        return;
    const QByteArray block = d->sendBuf.left(4096);
    d->sendBuf.remove(0, block.size());
    // Tested after the block is taken out, so the last block carries the close itself. 10000 bytes
    // with a close pending go as 4096, 4096 and 1808, the third one closing.
    const bool doClose = d->sendBuf.isEmpty() && d->closePending;
    if (block.isEmpty() && !doClose)
        return;

    QString line
        = QString::asprintf("IBBConnection[%d]: sending [%d] bytes ", d->id, int(block.size()));
    if (doClose) {
        line += QStringLiteral("and closing.\n");
        d->closePending = false;
        d->closing = true;
    } else {
        line += QString::asprintf("(%d bytes left)\n", int(d->sendBuf.size()));
    }
    trace(line);

    d->blockSize = block.size();
    d->j = new JT_IBB(d->m->client()->rootTask());
    connect(d->j, &Task::finished, this, &IBBConnection::ibb_finished);
    d->j->buildDataPacket(d->peer, d->sid, block, doClose);
    d->j->go(true);
}

void IBBConnection::ibb_finished()
{
    JT_IBB *j = d->j;
    // Cleared before any signal or reset(): the task is still emitting finished and must not be
    // deleted here, and a slot that calls write() can send at once.
    d->j = nullptr;
    if (!j)
        return;

    if (j->success()) {
        if (d->state == Requesting) {
            d->sid = j->streamId();
            traceDebug(QString::asprintf("IBBConnection[%d]: %s [%s] accepted.\n", d->id,
                qPrintable(d->peer.full()), qPrintable(d->sid)));
            d->state = Active;
            d->m->linkConnection(this);
            emit connected();
            return;
        }
        // A slot on bytesWritten may delete this connection or reset it, so its survival is
        // watched and the closing flag is read beforehand.
        QPointer<IBBConnection> self = this;
        const bool wasClosing = d->closing;
        emit bytesWritten(d->blockSize);
        if (!self)
            return;
        if (wasClosing) {
            reset();
            emit delayedCloseFinished();
            return;
        }
        if (!d->sendBuf.isEmpty() || d->closePending)
            QTimer::singleShot(0, this, &IBBConnection::trySend);
        return;
    }

    if (d->state == Requesting) {
        traceDebug(QString::asprintf(
            "IBBConnection[%d]: %s refused.\n", d->id, qPrintable(d->peer.full())));
        // The state is cleaned up before the signal, so a slot may connect again or delete this
        // object; nothing is touched afterwards.
        reset(true);
        emit error(ErrRequest);
    } else {
        reset(true);
        emit error(ErrData);
    }
}

void IBBConnection::deliverIncomingData(const QByteArray &data, bool close)
{
    d->recvBuf += data;
    QPointer<IBBConnection> self = this;
    emit readyRead();
    if (!self || !close)
        return;
    // Keeps recvBuf, so the last bytes can still be read when connectionClosed arrives.
    reset();
    emit connectionClosed();
}

} // namespace XMPP
