// XMPP::JT_VCard: fetches a contact's or the own vCard, or publishes the own
// one ("vcard-temp").
#ifndef XMPP_JT_VCARD_H
#define XMPP_JT_VCARD_H

#include <memory>

#include "iqrequesttask.h"
#include "jid.h"
#include "vcard.h"

namespace XMPP {

class JT_VCard : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_VCard(Task *parent);
    ~JT_VCard() override;

    void get(const Jid &);
    void getOwn();
    void set(const VCard &);

    const Jid &jid() const;
    const VCard &vcard() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    int type = -1;

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
