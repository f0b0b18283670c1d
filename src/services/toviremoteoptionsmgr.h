// ToviRemoteOptionsMgr: the presence the user chose last, kept on the server
// in the provider's options element ("mod_presence" with "var_show" and
// "var_status"); read at each activation, written back whole on a change.
#ifndef TOVIREMOTEOPTIONSMGR_H
#define TOVIREMOTEOPTIONSMGR_H

#include <QDomElement>
#include <QObject>
#include <QString>

namespace XMPP {
class Client;
}

class ToviRemoteOptionsMgr : public QObject
{
    Q_OBJECT
public:
    explicit ToviRemoteOptionsMgr(XMPP::Client *client);
    ~ToviRemoteOptionsMgr() override;

    const QString &savedStatus() const { return status; }
    const QString &savedShow() const { return show; }

    void setSavedShow(const QString &show);
    void setSavedStatus(const QString &status);
    void setSavedShowAndStatus(const QString &show, const QString &status);

    void storeOptions(const QDomElement &options);

signals:
    void remoteOptionsUpdated();

protected slots:
    void client_activated();
    void toviRemoteOptions_get_finished();

private:
    QDomElement presenceGroup() const;
    void replaceValue(const QString &tag, const QString &value);

    XMPP::Client *client;
    QDomElement options; // null until read after the latest activation
    QString status, show;
};

#endif
