// JT_ToviLiveUpdate: asks the provider's live-update service for this client's update URL.
#ifndef JT_TOVILIVEUPDATE_H
#define JT_TOVILIVEUPDATE_H

#include <QDomElement>
#include <QString>
#include <QVariant>

#include "jid.h"
#include "task.h"

class JT_ToviLiveUpdate : public XMPP::Task
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:liveupdate";

    JT_ToviLiveUpdate(XMPP::Task *parent, const XMPP::Jid &service);
    ~JT_ToviLiveUpdate() override;

    // The update URL of a successful answer (empty when it named none).
    const QString &url() const { return result; }

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
    QString result;
};

#endif
