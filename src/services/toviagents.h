// ToviAgents: follows the server-item reports and fetches the provider's
// description of its agents from the first item that offers "tovi:agents".
#ifndef TOVIAGENTS_H
#define TOVIAGENTS_H

#include <QObject>
#include <QVariant>

class ServerItemsInfo;

namespace XMPP {
class Task;
}

class ToviAgents : public QObject
{
    Q_OBJECT
public:
    ToviAgents(ServerItemsInfo *items, XMPP::Task *parent);
    ~ToviAgents() override;

    QVariantMap agents() const;

signals:
    void toviAgentsUpdated(const QVariantMap &agents);

public slots:
    void serverItemInfoUpdated(const QString &item, const QString &name,
        const QVariantList &identities, const QVariantList &features);
    void toviAgentsTaskFinished();

private:
    ServerItemsInfo *items;
    XMPP::Task *root;
    QVariantMap agents_;
};

#endif
