// JT_ToviDebug: asks the provider's debug service whether the user is a
// debugger. An error answer that carries the service's query means "no".
#ifndef JT_TOVIDEBUG_H
#define JT_TOVIDEBUG_H

#include <QDomElement>

#include "jid.h"
#include "task.h"

class JT_ToviDebug : public XMPP::Task
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:debug";

    explicit JT_ToviDebug(XMPP::Task *parent);
    ~JT_ToviDebug() override;

    void get(const XMPP::Jid &service);
    bool isDebugger() const { return debugger; }

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    bool debugger = false;
    XMPP::Jid target; // bare: where the request went
    QDomElement request;
};

#endif
