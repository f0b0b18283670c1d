// JT_ServerVars: asks the provider's server-variables service for its named values.
#ifndef JT_SERVERVARS_H
#define JT_SERVERVARS_H

#include <QDomElement>
#include <QString>
#include <QVariant>

#include "jid.h"
#include "task.h"

class JT_ServerVars : public XMPP::Task
{
    Q_OBJECT
public:
    // The namespace of the query and the feature that announces the service
    // among the server items: a setting, the same for the request and the test.
    static QString serverVarsNamespace();
    static void setServerVarsNamespace(const QString &ns);

    JT_ServerVars(XMPP::Task *parent, const XMPP::Jid &service);
    ~JT_ServerVars() override;

    // Variable name to its text of a successful answer.
    const QVariantMap &variables() const { return result; }

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
    QVariantMap result;
};

#endif
