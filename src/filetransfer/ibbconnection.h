// XMPP::IBBConnection: one in-band bytestream, a ByteStream over "iq"
// stanzas. One packet of at most 4096 bytes is in flight at a time.
#ifndef XMPP_IBBCONNECTION_H
#define XMPP_IBBCONNECTION_H

#include <QDomElement>
#include <memory>

#include "bytestream.h"
#include "jid.h"

namespace XMPP {

class IBBManager;

class IBBConnection : public ByteStream
{
    Q_OBJECT
public:
    enum Error { ErrRequest, ErrData };
    enum State { Idle, Requesting, WaitingForAccept, Active };

    explicit IBBConnection(IBBManager *);
    ~IBBConnection() override;

    void connectToJid(const Jid &peer, const QDomElement &comment);
    void accept();

    bool isOpen() const override;
    void close() override;
    void write(const QByteArray &) override;
    QByteArray read(int bytes = 0) override;
    int bytesAvailable() const override;
    int bytesToWrite() const override;

    Jid peer() const;
    QString streamId() const;
    // The earlier name, kept for callers of the first manager.
    QString streamid() const { return streamId(); }
    QDomElement comment() const;
    int state() const;
    IBBManager *manager() const;

signals:
    void connected();

private slots:
    void ibb_finished();
    void trySend();

private:
    friend class IBBManager;
    void reset(bool clear = false);
    void initIncoming(
        const Jid &peer, const QString &sid, const QString &iqId, const QDomElement &comment);
    void deliverIncomingData(const QByteArray &data, bool close);
    void traceDebug(const QString &);
    void detachFromManager();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
