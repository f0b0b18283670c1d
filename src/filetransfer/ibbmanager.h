// XMPP::IBBManager: the in-band bytestream manager of one client. Its server
// task takes every incoming in-band stanza: a request becomes a connection in
// the incoming list, data goes to the active connection of that stream.
#ifndef XMPP_IBBMANAGER_H
#define XMPP_IBBMANAGER_H

#include <QDomElement>
#include <QList>
#include <QObject>
#include <memory>

#include "ibbconnection.h"
#include "jid.h"

namespace XMPP {

class Client;

class IBBManager : public QObject
{
    Q_OBJECT
public:
    explicit IBBManager(Client *);
    ~IBBManager() override;

    Client *client() const;
    IBBConnection *takeIncomingConnection();

    // Queues a connection made for an incoming request and announces it;
    // the manager owns it until it is taken.
    void addIncomingConnection(IBBConnection *c);

    QString genUniqueKey() const;
    IBBConnection *findActiveConnection(const QString &sid, const Jid &peer) const;

    void acceptConnection(IBBConnection *c, const QString &iqId);
    void rejectConnection(IBBConnection *c, const QString &iqId, int code, const QString &text);
    void linkConnection(IBBConnection *c);
    void unlinkConnection(IBBConnection *c);

signals:
    void incomingReady();

private slots:
    void ibb_incomingRequest(const Jid &from, const QString &id, const QDomElement &);
    void ibb_incomingData(const Jid &from, const QString &streamid, const QString &id,
        const QByteArray &data, bool close);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
