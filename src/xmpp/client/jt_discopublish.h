// XMPP::JT_DiscoPublish: sends a list of service-discovery items to an entity.
#ifndef XMPP_JT_DISCOPUBLISH_H
#define XMPP_JT_DISCOPUBLISH_H

#include <QList>
#include <memory>

#include "discoitem.h"
#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_DiscoPublish : public Task
{
    Q_OBJECT
public:
    explicit JT_DiscoPublish(Task *parent);
    ~JT_DiscoPublish() override;

    void set(const Jid &, const QList<DiscoItem> &);

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
