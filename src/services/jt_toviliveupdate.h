// JT_ToviLiveUpdate: asks the provider's live-update service for this client's update URL.
#ifndef JT_TOVILIVEUPDATE_H
#define JT_TOVILIVEUPDATE_H

#include <QString>

#include "providerquery.h"

class JT_ToviLiveUpdate : public ProviderQuery
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:liveupdate";

    JT_ToviLiveUpdate(XMPP::Task *parent, const XMPP::Jid &service);

    // The update URL of a successful answer (empty when it named none).
    const QString &url() const { return result; }

protected:
    void readAnswer(const QDomElement &query) override;

private:
    QString result;
};

#endif
