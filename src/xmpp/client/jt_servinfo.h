// XMPP::JT_ServInfo: the client's standing answer to software-version and
// service-discovery information requests about itself.
#ifndef XMPP_JT_SERVINFO_H
#define XMPP_JT_SERVINFO_H

#include "task.h"

namespace XMPP {

class JT_ServInfo : public Task
{
    Q_OBJECT
public:
    explicit JT_ServInfo(Task *parent);
    ~JT_ServInfo() override;

    bool take(const QDomElement &) override;
};

} // namespace XMPP

#endif
