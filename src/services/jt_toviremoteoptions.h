// JT_ToviRemoteOptions: reads or writes the provider's options element
// ("x" in "tovi:remote:options") in the account's private storage.
#ifndef JT_TOVIREMOTEOPTIONS_H
#define JT_TOVIREMOTEOPTIONS_H

#include <QDomElement>
#include <QString>

#include "task.h"

class JT_ToviRemoteOptions : public XMPP::Task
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

    bool take(const QDomElement &x) override;

protected:
    void onGo() override;

private:
    QString kind;
    QDomElement request;
    QDomElement opts;
};

#endif
