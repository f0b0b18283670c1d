// XMPP::JT_IBB: every stanza of in-band bytestreams. In client mode it sends
// one request or data packet and waits for its answer; the manager's server
// task takes every incoming in-band stanza and reports it.
#ifndef XMPP_JT_IBB_H
#define XMPP_JT_IBB_H

#include <QDomElement>
#include <QString>
#include <memory>

#include "jid.h"
#include "task.h"

namespace XMPP {

class JT_IBB : public Task
{
    Q_OBJECT
public:
    JT_IBB(Task *parent, bool serve = false);
    ~JT_IBB() override;

    void buildRequest(const Jid &to, const QDomElement &comment);
    void buildDataPacket(
        const Jid &to, const QString &streamid, const QByteArray &data, bool close);
    void sendAcceptance(const Jid &to, const QString &id, const QString &streamid);
    void sendErrorReply(const Jid &to, const QString &id, int code, const QString &text);
    void sendAck(const Jid &to, const QString &id);

    QString streamId() const;

    bool take(const QDomElement &) override;

signals:
    void incomingRequest(const Jid &from, const QString &id, const QDomElement &);
    void incomingData(const Jid &from, const QString &streamid, const QString &id,
        const QByteArray &data, bool close);

protected:
    void onGo() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
