// XMPP::JT_DiscoItems: asks an entity for its service-discovery items.
#ifndef XMPP_JT_DISCOITEMS_H
#define XMPP_JT_DISCOITEMS_H

#include <QList>
#include <QString>
#include <memory>

#include "discoitem.h"
#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_DiscoItems : public Task
{
    Q_OBJECT
public:
    explicit JT_DiscoItems(Task *parent);
    ~JT_DiscoItems() override;

    void get(const Jid &, const QString &node = QString());
    void get(const DiscoItem &);

    const QList<DiscoItem> &items() const;

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
