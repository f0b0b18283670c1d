// XMPP::CoreProtocol: the client's negotiation machine, from the first stream
// header to flowing stanzas (STARTTLS, compression, SASL, binding, or the
// legacy jabber:iq:auth login). It never does I/O, TLS, zlib or SASL itself:
// it stops with a needKind and the driver calls advance() again when done.
#pragma once

#include "basicprotocol.h"
#include "jid.h"

namespace XMPP {

class StreamFeatures
{
public:
    bool tlsOffered = false;
    bool saslOffered = false;
    bool bindOffered = false;
    bool compressionOffered = false;
    bool tlsRequired = false;
    QStringList saslMechanisms;
    QStringList compressionMethods;
};

class CoreProtocol : public BasicProtocol
{
public:
    enum {
        StepStart = 0,
        StepReady = 1,
        StepAwaitFeatures = 7,
        StepChooseNext = 8,
        StepAwaitTlsProceed = 9,
        StepAwaitCompressed = 10,
        StepSendSaslAuth = 11,
        StepAwaitSaslReply = 12,
        StepSendSaslResponse = 13,
        StepSaslSucceeded = 14,
        StepAwaitBind = 15,
        StepSendAuthQuery = 16,
        StepAwaitAuthFields = 17,
        StepSendAuthSet = 18,
        StepAwaitAuthResult = 19
    };

    CoreProtocol();
    ~CoreProtocol() override;

    void reset() override;

    void startClient(
        const Jid &jid, bool legacyOnly, bool tlsActive, bool authenticate, bool allowCompression);
    void setAllowTls(bool b);
    void setBindResource(bool b);
    void setAllowPlain(bool b);
    void setLang(const QString &s);
    void setPassword(const QString &s);
    Jid boundJid() const;

    // A server may carry its last SASL data in <success/>: then the step after
    // EventSaslSucceeded is NeedSaslStep with that data, and the driver advances
    // again once SASL has accepted it.
    bool saslSuccessHasData() const;

    static QString printable(const QByteArray &a);
    static QString legacyDigest(const QString &streamId, const QString &password);

    bool legacyMode = false;
    StreamFeatures features;

protected:
    bool readsParserNow() override;
    bool waitsForElement() override;
    QString streamNamespace() override;
    void onPeerHeader(const Parser::Event &e) override;
    bool protocolStep(const QDomElement &e) override;

private:
    bool clientStep(const QDomElement &e);
    void loginDone();
    bool isStanza(const QDomElement &e) const;
    static int legacyErrorCode(const QDomElement &e);
    bool fail(int kind);
    bool ignore();

    int stepNum = StepStart;
    bool useDigest = false;
    bool tlsActive = false;
    bool compressionActive = false;
    Jid jid;
    bool legacyOnly = false;
    bool allowPlain = false;
    bool allowTls = true;
    bool authenticate = true;
    bool bindResource = true;
    bool allowCompression = true;
    QString password;
    bool successData = false;
    bool successDataGiven = false;
};

} // namespace XMPP
