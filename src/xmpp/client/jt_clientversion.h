// XMPP::JT_ClientVersion: asks one entity for its software version.
#ifndef XMPP_JT_CLIENTVERSION_H
#define XMPP_JT_CLIENTVERSION_H

#include <QDomElement>
#include <QString>

#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

// Runs one iq request for an entity's software version: get takes the address, and the three
// overrides send the request, name its target and read the reply. The accessors return references,
// so copy values that must outlive the task.
class JT_ClientVersion : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_ClientVersion(Task *parent);
    ~JT_ClientVersion() override;

    void get(const Jid &);

    const Jid &jid() const;
    const QString &name() const;
    const QString &version() const;
    const QString &os() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    Jid j;
    QString v_name, v_ver, v_os;
};

} // namespace XMPP

#endif
