// XMPP::JT_ClientVersion: asks one entity for its software version.
#ifndef XMPP_JT_CLIENTVERSION_H
#define XMPP_JT_CLIENTVERSION_H

#include <QDomElement>
#include <QString>

#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_ClientVersion : public Task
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

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    QDomElement iq;
    Jid j;
    QString v_name, v_ver, v_os;
};

} // namespace XMPP

#endif
