// XMPP::JT_DiscoInfo: asks an entity for its identities and features.
// A derived task may read more of a result and then hand it to onResult.
#ifndef XMPP_JT_DISCOINFO_H
#define XMPP_JT_DISCOINFO_H

#include <QString>
#include <memory>

#include "discoitem.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

class JT_DiscoInfo : public IqRequestTask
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
