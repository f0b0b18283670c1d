// XMPP::JT_DiscoPublish: sends a list of service-discovery items to an entity.
#ifndef XMPP_JT_DISCOPUBLISH_H
#define XMPP_JT_DISCOPUBLISH_H

#include <QList>
#include <memory>

#include "discoitem.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

class JT_DiscoPublish : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_DiscoPublish(Task *parent);
    ~JT_DiscoPublish() override;

    void set(const Jid &, const QList<DiscoItem> &);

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
