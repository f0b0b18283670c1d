// TransportRegistrationManager: the user's registration with one gateway of
// the provider (check, register, unregister by in-band registration).
#ifndef TRANSPORTREGISTRATIONMANAGER_H
#define TRANSPORTREGISTRATIONMANAGER_H

#include <QMap>
#include <QObject>
#include <QString>

namespace XMPP {
class Client;
class JT_Register;
}

class TransportRegistrationManager : public QObject
{
    Q_OBJECT
public:
    TransportRegistrationManager(XMPP::Client *client, const QString &transportJid);
    ~TransportRegistrationManager() override;

    const QString &transportJid() const { return jid; }
    bool isRegistered() const { return registered; }

    void checkTransportRegistration();
    void registerTransport(const QString &username, const QString &password);
    void unregisterTransport();

signals:
    void registrationStatusChanged(bool newStatus, QString registeredUsername);
    void registrationFinished();
    void unregistrationFinished();

private slots:
    void transportRegistrationCheckFinished();
    void transportRegistrationFinished();
    void transportUnRegistrationFinished();

private:
    XMPP::Client *client;
    const QString jid;
    bool registered = false;
    QMap<XMPP::JT_Register *, QString> pending; // request in flight -> user name it sent
};

#endif
