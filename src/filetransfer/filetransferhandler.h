// FileTransferHandler: one local file bound to one XMPP::FileTransfer. It
// reads the file in blocks when sending and writes what arrives when
// receiving, scales the byte count into progress steps and reports failures
// with a kind, a code and a text. The name a peer offers is only shown.
#ifndef FILETRANSFERHANDLER_H
#define FILETRANSFERHANDLER_H

#include <QObject>
#include <memory>

#include "jid.h"
#include "s5bconnection.h"

namespace XMPP {
class FileTransfer;
class FileTransferManager;
} // namespace XMPP

class FileTransferHandler : public QObject
{
    Q_OBJECT
public:
    // Kinds of error(int, int, QString).
    enum ErrorKind { ErrorRejected, ErrorTransfer, ErrorFile };

    FileTransferHandler(
        XMPP::FileTransferManager *manager, XMPP::FileTransfer *ft, const XMPP::Jid &proxy);
    ~FileTransferHandler() override;

    void startSending(
        const XMPP::Jid &to, const QString &localPath, const QString &desc, const XMPP::Jid &proxy);
    void accept(const QString &localPath, const QString &fileName, qlonglong offset);

    XMPP::Jid peer() const;
    QString fileName() const;
    QString filePath() const;
    qlonglong fileSize() const;
    QString description() const;
    qlonglong offset() const;
    // Where the agreed part of the file ends: the file size unless the peer
    // asked for a shorter range.
    qlonglong endOffset() const;
    bool isReceiver() const;
    bool rangeSupported() const;
    int totalSteps() const;

    // The name to show for a name a peer offered.
    static QString cleanFileName(const QString &offered);

signals:
    void accepted();
    void statusMessage(const QString &s);
    void connected();
    void progress(int p, qlonglong sent);
    void error(int, int, const QString &s);

private slots:
    void s5b_proxyQuery();
    void s5b_proxyResult(bool b);
    void s5b_requesting();
    void s5b_accepted();
    void s5b_tryingHosts(const XMPP::StreamHostList &hosts);
    void s5b_proxyConnect();
    void s5b_waitingForActivation();
    void ft_accepted();
    void ft_connected();
    void ft_readyRead(const QByteArray &a);
    void ft_bytesWritten(int n);
    void ft_error(int x);
    void trySend();
    void doFinish();

private:
    void computeSteps();
    void wireTransfer();
    void releaseTransfer();
    void failFile(const QString &text);
    bool writeAll(const QByteArray &a);
    int step() const;

    class Private;
    std::unique_ptr<Private> d;
};

#endif
