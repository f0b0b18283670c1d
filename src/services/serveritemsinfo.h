// ServerItemsInfo: what the account's server offers, by service discovery of
// its items and then of each item's identities and features.
#ifndef SERVERITEMSINFO_H
#define SERVERITEMSINFO_H

#include <QObject>
#include <QString>
#include <QVariant>

namespace XMPP {
class DiscoItem;
class Task;
} // namespace XMPP

class ServerItemsInfo : public QObject
{
    Q_OBJECT
public:
    ServerItemsInfo(const QString &server, XMPP::Task *parent);
    ~ServerItemsInfo() override;

    void refresh();
    void fetchItems(const QString &jid);
    void fetchItemInfo(const XMPP::DiscoItem &item);

signals:
    void serverItemsUpdated(const QVariantList &items);
    void serverItemInfoUpdated(const QString &item, const QString &name,
        const QVariantList &identities, const QVariantList &features);

private slots:
    void discoItems_finished();
    void discoInfo_finished();

private:
    QString server;
    XMPP::Task *root;
};

#endif
