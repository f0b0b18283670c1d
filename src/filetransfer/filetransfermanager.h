// XMPP::FileTransferManager: file transfer by stream initiation for one
// client. It takes the peers' offers, keeps those that nobody has taken yet
// and the transfers under way, and hands each incoming bytestream to the
// transfer that waits for it.
#ifndef XMPP_FILETRANSFERMANAGER_H
#define XMPP_FILETRANSFERMANAGER_H

#include <QObject>
#include <memory>

namespace XMPP {

class Client;
class Jid;
class FileTransfer;
class S5BConnection;
struct FTRequest;

class FileTransferManager : public QObject
{
    Q_OBJECT
public:
    explicit FileTransferManager(Client *);
    ~FileTransferManager() override;

    Client *client() const;

    // A new idle transfer; the caller owns it.
    FileTransfer *createTransfer();
    // The oldest offer that nobody has taken, or null; the caller owns it.
    FileTransfer *takeIncomingTransfer();

    // Hands the connection to the transfer that waits for it; with none, the
    // connection is closed and deleted at once.
    void routeIncomingConnection(S5BConnection *c);

    // Joins the transfer to the active list and gives it a fresh stream id.
    QString linkTransfer(FileTransfer *ft);
    // Declines the transfer's pending offer with 403 "Declined".
    void rejectTransfer(FileTransfer *ft);

signals:
    void incomingReady();

private slots:
    void pft_incoming(const XMPP::FTRequest &req);

private:
    friend class FileTransfer;
    void unlinkTransfer(FileTransfer *ft);
    bool sidTaken(const Jid &peer, const QString &sid) const;
    void sendAcceptance(
        FileTransfer *ft, qlonglong rangeOffset, qlonglong rangeLength, const QString &streamType);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
