// XMPP::JT_DiscoItems: asks an entity for its service-discovery items.
#ifndef XMPP_JT_DISCOITEMS_H
#define XMPP_JT_DISCOITEMS_H

#include <QList>
#include <QString>
#include <memory>

#include "discoitem.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

// Runs one disco#items request and keeps the items of the reply. Private is incomplete here, so
// the destructor must be defined in the source file, where unique_ptr can delete it. items()
// refers to a list the task owns.
class JT_DiscoItems : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_DiscoItems(Task *parent);
    ~JT_DiscoItems() override;

    void get(const Jid &, const QString &node = QString());
    void get(const DiscoItem &);

    const QList<DiscoItem> &items() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
