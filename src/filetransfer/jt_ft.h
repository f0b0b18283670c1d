// XMPP::JT_FT sends one file offer by stream initiation and reads the peer's
// choice of range and stream method; XMPP::JT_PushFT takes the peers' offers
// and sends the answers to them (the two tasks of one exchange).
#ifndef XMPP_JT_FT_H
#define XMPP_JT_FT_H

#include <QDomElement>
#include <QStringList>
#include <memory>

#include "filetransfer.h"
#include "iqrequesttask.h"
#include "jid.h"

namespace XMPP {

class JT_FT : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_FT(Task *parent);
    ~JT_FT() override;

    void buildOffer(const Jid &to, const QString &sid, const QString &fname, qlonglong size,
        const QString &desc, const QStringList &streamTypes);

    qlonglong rangeOffset() const;
    qlonglong rangeLength() const;
    QString streamType() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    // An answer out of what was offered fails the offer.
    void onResult(const QDomElement &x) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

class JT_PushFT : public Task
{
    Q_OBJECT
public:
    explicit JT_PushFT(Task *parent);
    ~JT_PushFT() override;

    void sendAcceptance(const Jid &to, const QString &iqId, qlonglong rangeOffset,
        qlonglong rangeLength, const QString &streamType);
    void sendErrorReply(const Jid &to, const QString &id, int code, const QString &text);

    bool take(const QDomElement &) override;

signals:
    void incoming(const XMPP::FTRequest &req);
};

} // namespace XMPP

#endif
