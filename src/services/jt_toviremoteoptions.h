// JT_ToviRemoteOptions: reads or writes the provider's options element
// ("x" in "tovi:remote:options") in the account's private storage.
#ifndef JT_TOVIREMOTEOPTIONS_H
#define JT_TOVIREMOTEOPTIONS_H

#include <QDomElement>
#include <QString>

#include "iqrequesttask.h"

class JT_ToviRemoteOptions : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    static constexpr char Namespace[] = "tovi:remote:options";

    explicit JT_ToviRemoteOptions(XMPP::Task *parent);
    ~JT_ToviRemoteOptions() override;

    void get();
    // Moves the element itself under the request; refused (nothing
    // prepared) unless it is an options element.
    void set(const QDomElement &options);

    const QDomElement &options() const { return opts; }

protected:
    void onGo() override;
    // Only the account's own storage answers: a stranger's reply would set
    // the saved presence.
    XMPP::Jid requestTo() const override { return XMPP::Jid(); }
    void onResult(const QDomElement &x) override;
    void onError(const QDomElement &) override { setError(); }

private:
    QString kind;
    QDomElement request;
    QDomElement opts;
};

#endif
