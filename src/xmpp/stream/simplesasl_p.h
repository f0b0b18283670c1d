// XMPP::SimpleSASLContext: the SASL context of the "simplesasl" provider.
#ifndef XMPP_SIMPLESASL_P_H
#define XMPP_SIMPLESASL_P_H

#include <QtCrypto>

namespace XMPP {

// Carries the state of one client SASL login between calls from QCA. The offered mechanisms arrive
// through startClient(), later server data through nextStep(), and credentials through
// setClientParams(). The outcome of a step is kept in members, so const getters such as result()
// and authCondition() can report it after the step itself has returned.
class SimpleSASLContext : public QCA::SASLContext
{
    Q_OBJECT
public:
    explicit SimpleSASLContext(QCA::Provider *p);
    ~SimpleSASLContext() override;

    QCA::Provider::Context *clone() const override;
    void reset() override;
    void setConstraints(QCA::SASL::AuthFlags flags, int minSSF, int maxSSF) override;
    void setup(const QString &service, const QString &host, const HostPort *local,
        const HostPort *remote, const QString &ext_id, int ext_ssf) override;
    void startClient(const QStringList &mechlist, bool allowClientSendFirst) override;
    void startServer(const QString &realm, bool disableServerSendLast) override;
    void serverFirstStep(const QString &mech, const QByteArray *clientInit) override;
    void nextStep(const QByteArray &from_net) override;
    void tryAgain() override;
    void update(const QByteArray &from_net, const QByteArray &from_app) override;
    bool waitForResultsReady(int msecs) override;
    Result result() const override;
    QStringList mechlist() const override;
    QString mech() const override;
    bool haveClientInit() const override;
    QByteArray stepData() const override;
    QByteArray to_net() override;
    int encoded() const override;
    QByteArray to_app() override;
    int ssf() const override;
    QCA::SASL::AuthCondition authCondition() const override;
    QCA::SASL::Params clientParams() const override;
    void setClientParams(const QString *user, const QString *authzid, const QCA::SecureArray *pass,
        const QString *realm) override;
    QStringList realmlist() const override;
    QString username() const override;
    QString authzid() const override;

private:
    void resetState();
    void runStep();
    void announce();
    bool lacksCredentials();

    // One layout serves both need and have, so the two can be compared field by field. The flags
    // are separate from the strings because an empty user or realm string does not tell whether a
    // value was supplied.
    struct ParamsFlags
    {
        bool user = false, authzid = false, pass = false, realm = false;
    };

    QString service, host;
    int step = 0;
    bool capable = true;
    // PLAIN carries the password readable inside the stream, so it starts out disallowed.
    bool allow_plain = false;
    QByteArray out_buf, in_buf;
    QString mechanism_, out_mech;
    ParamsFlags need, have;
    QString user, authz, realm;
    QCA::SecureArray pass;
    // A fresh context reads Success here while authCondition_ reads AuthFail, so the condition
    // alone does not show that a login has failed.
    Result result_ = Success;
    QCA::SASL::AuthCondition authCondition_ = QCA::SASL::AuthFail;
    QByteArray result_to_net, result_to_app;
    int result_encoded = 0;
    QByteArray expectedRspauth;
};

} // namespace XMPP

#endif
