// JT_ServerVars: asks the provider's server-variables service for its named values.
#ifndef JT_SERVERVARS_H
#define JT_SERVERVARS_H

#include <QString>
#include <QVariant>

#include "providerquery.h"

class JT_ServerVars : public ProviderQuery
{
    Q_OBJECT
public:
    // The namespace of the query and the feature that announces the service
    // among the server items: a setting, the same for the request and the test.
    static QString serverVarsNamespace();
    static void setServerVarsNamespace(const QString &ns);

    JT_ServerVars(XMPP::Task *parent, const XMPP::Jid &service);

    // Variable name to its text of a successful answer.
    const QVariantMap &variables() const { return result; }

protected:
    void readAnswer(const QDomElement &query) override;

private:
    QVariantMap result;
};

#endif
