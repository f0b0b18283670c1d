// XMPP::QCASimpleSASL: the built-in QCA provider "simplesasl" with the client
// side of DIGEST-MD5 (RFC 2831) and PLAIN (RFC 4616), and the pieces of its
// DIGEST-MD5 exchange (the challenge parser and the response computation),
// which share this pair of files.
#ifndef XMPP_SIMPLESASL_H
#define XMPP_SIMPLESASL_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtCrypto>

namespace XMPP {

struct Prop
{
    QByteArray var;
    QByteArray val;
};

// Name/value pairs of a DIGEST-MD5 challenge or response, in order.
class PropList : public QList<Prop>
{
public:
    void set(const QByteArray &var, const QByteArray &val);
    QByteArray get(const QByteArray &var) const;
    int varCount(const QByteArray &var) const;
    QByteArray toString() const;
    // Parses a server challenge; false (and the list unchanged) when it is
    // malformed or lacks exactly one "nonce" and one "algorithm".
    bool fromString(const QByteArray &str);
};

// The client's DIGEST-MD5 answer to one challenge, and the rspauth value
// the server must send back to prove that it knows the password too.
class DIGESTMD5Response
{
public:
    DIGESTMD5Response(const QByteArray &challenge, const QString &service, const QString &host,
        const QString &realm, const QString &authz, const QString &user,
        const QCA::SecureArray &password, const QByteArray &cnonce);

    bool isValid() const { return valid; }
    const QByteArray &value() const { return val; }
    const QByteArray &expectedRspauth() const { return rspauth; }
    const QString &usedRealm() const { return realmUsed; }

private:
    bool valid = false;
    QByteArray val;
    QByteArray rspauth;
    QString realmUsed;
};

class QCASimpleSASL : public QCA::Provider
{
public:
    void init() override;
    int version() const override;
    int qcaVersion() const override;
    QString name() const override;
    QStringList features() const override;
    QCA::Provider::Context *createContext(const QString &type) override;
};

} // namespace XMPP

#endif
