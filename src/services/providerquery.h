// ProviderQuery: one get query to a provider service, taken only from that
// service. The subclasses read their answer's query element.
#ifndef PROVIDERQUERY_H
#define PROVIDERQUERY_H

#include <QDomElement>
#include <QList>
#include <QPair>
#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

class ProviderQuery : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    using Attributes = QList<QPair<QString, QString>>;

protected:
    // The request goes to the bare form of service: only there may answer.
    ProviderQuery(XMPP::Task *parent, const XMPP::Jid &service, const QString &ns,
        const Attributes &attributes);
    ~ProviderQuery() override;

    void onGo() override;
    // The target is the service itself (for most a node of the item), so
    // neither the server nor the account passes the check.
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &x) override;
    // The query element of a result answer.
    virtual void readAnswer(const QDomElement &query) = 0;

private:
    XMPP::Jid target;
    QDomElement request;
};

#endif
