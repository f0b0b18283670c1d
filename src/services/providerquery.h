// ProviderQuery: one get query to a provider service, taken only from that
// service. The subclasses read their answer's query element.
#ifndef PROVIDERQUERY_H
#define PROVIDERQUERY_H

#include <QDomElement>
#include <QList>
#include <QPair>
#include <QString>

#include "jid.h"
#include "task.h"

class ProviderQuery : public XMPP::Task
{
    Q_OBJECT
public:
    using Attributes = QList<QPair<QString, QString>>;

    bool take(const QDomElement &x) override;

protected:
    // The request goes to the bare form of service: only there may answer.
    ProviderQuery(XMPP::Task *parent, const XMPP::Jid &service, const QString &ns,
        const Attributes &attributes);
    ~ProviderQuery() override;

    void onGo() override;
    // The query element of a result answer.
    virtual void readAnswer(const QDomElement &query) = 0;

private:
    XMPP::Jid target;
    QDomElement request;
};

#endif
