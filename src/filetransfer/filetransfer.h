// XMPP::FileTransfer: one file offered by stream initiation, in either
// direction, from the offer to the last byte; and XMPP::FTRequest, an
// incoming offer as a value (the two always travel together). The bytes go
// over a SOCKS5 bytestream; nothing here touches local files.
#ifndef XMPP_FILETRANSFER_H
#define XMPP_FILETRANSFER_H

#include <QObject>
#include <QStringList>
#include <memory>

#include "filetransfermanager.h"
#include "jid.h"

namespace XMPP {

class S5BConnection;

struct FTRequest
{
    Jid from;
    QString iq_id;
    QString id; // the stream id
    QString fname; // the last path component of the offered name
    qlonglong size = 0;
    QString desc;
    bool rangeSupported = false;
    QStringList streamTypes;
};

class FileTransfer : public QObject
{
    Q_OBJECT
public:
    // Codes of error(int).
    enum Error { ErrReject, ErrNeg, ErrConnect, ErrProxy, ErrStream };

    ~FileTransfer() override;

    void setProxy(const Jid &proxy);

    void sendFile(const Jid &to, const QString &fname, qlonglong size, const QString &desc);
    void accept(qlonglong offset = 0, qlonglong length = 0);
    void close();

    int dataSizeNeeded() const;
    void writeFileData(const QByteArray &a);

    Jid peer() const;
    QString fileName() const;
    qlonglong fileSize() const;
    QString description() const;
    bool rangeSupported() const;
    qlonglong offset() const;
    qlonglong length() const;
    S5BConnection *bsConnection() const;
    int state() const;

signals:
    void accepted();
    void connected();
    void readyRead(const QByteArray &a);
    void bytesWritten(int n);
    void error(int code);

private slots:
    void ft_finished();
    void s5b_connected();
    void s5b_connectionClosed();
    void s5b_readyRead();
    void s5b_bytesWritten(int n);
    void s5b_error(int x);
    void doAccept();

private:
    friend class FileTransferManager;
    explicit FileTransfer(FileTransferManager *m);
    void reset();
    void takeIncoming(const FTRequest &req);
    void attachIncomingStream(S5BConnection *c);
    bool needsStream() const;
    QString streamId() const;
    QString iqId() const;
    void managerDestroyed();
    void wireConnection();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
