// XMPP::JT_Register (in-band registration: register, change the password,
// unregister, fetch and submit the form) and XMPP::JT_UnRegister (fetch the
// form for its key, then remove).
#ifndef XMPP_JT_REGISTER_H
#define XMPP_JT_REGISTER_H

#include <QDomElement>
#include <QString>
#include <memory>

#include "iqrequesttask.h"
#include "jid.h"
#include "xdata.h"
#include "xmppform.h"

namespace XMPP {

class JT_Register : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Register(Task *parent);
    ~JT_Register() override;

    void registerUser(const Jid &to, const QString &user, const QString &pass);
    void changePassword(const QString &pass);
    void unregister(const Jid &to = Jid());
    void requestForm(const Jid &to);
    void submitForm(const Form &);
    void submitForm(const Jid &to, const XData &);

    const Form &registrationForm() const;
    bool hasDataForm() const;
    const XData &dataForm() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    Jid to;

    QDomElement makeRequest(const QString &type);

    friend class JT_UnRegister; // hands the form's key on to the removal
    class Private;
    std::unique_ptr<Private> d;
};

class JT_UnRegister : public Task
{
    Q_OBJECT
public:
    explicit JT_UnRegister(Task *parent);
    ~JT_UnRegister() override;

    void setTarget(const Jid &);

protected:
    void onGo() override;

private slots:
    void getFormFinished();
    void unregFinished();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
