// XMPP::JT_DiscoInfo: asks an entity for its identities and features.
// Derived tasks may call JT_DiscoInfo::take on a reply they have read.
#ifndef XMPP_JT_DISCOINFO_H
#define XMPP_JT_DISCOINFO_H

#include <QString>
#include <memory>

#include "discoitem.h"
#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_DiscoInfo : public Task
{
    Q_OBJECT
public:
    explicit JT_DiscoInfo(Task *parent);
    ~JT_DiscoInfo() override;

    void get(const Jid &, const QString &node = QString(),
        const DiscoItem::Identity & = DiscoItem::Identity());
    void get(const DiscoItem &);

    const Jid &jid() const;
    const QString &node() const;
    const DiscoItem &item() const;

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
