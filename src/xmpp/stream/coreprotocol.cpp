// The negotiation order is TLS, compression, SASL (or the legacy login when the
// server offers no SASL or predates stream version 1.0), then binding. During
// negotiation an element the current step does not expect is dropped, not an
// error. Credentials never reach a transfer item: SASL auth and response are
// recorded without their text, the legacy auth_2 with an empty password or
// digest element.

#include "coreprotocol.h"

#include <QCryptographicHash>

#include "xmppns.h"

namespace XMPP {

namespace {

const QString NS_ETHERX = QString::fromLatin1(NS::Etherx);
const QString NS_CLIENT = QString::fromLatin1(NS::Client);
const QString NS_TLS = QString::fromLatin1(NS::Tls);
const QString NS_SASL = QString::fromLatin1(NS::Sasl);
const QString NS_BIND = QString::fromLatin1(NS::Bind);
const QString NS_STANZAS = QString::fromLatin1(NS::Stanzas);
const QString NS_COMPRESS_FEATURE = QString::fromLatin1(NS::CompressFeature);
const QString NS_COMPRESS_PROTOCOL = QString::fromLatin1(NS::CompressProtocol);
const QString NS_AUTH = QString::fromLatin1(NS::Auth);

// Searches the whole subtree, not just direct children, and gives a null element when nothing
// matches, so callers can test isNull().
QDomElement firstNS(const QDomElement &e, const QString &ns, const QString &name)
{
    return e.elementsByTagNameNS(ns, name).item(0).toElement();
}

bool hasNamed(const QDomElement &e, const QString &name)
{
    return !e.elementsByTagName(name).item(0).isNull();
}

// Whitespace around the text is dropped; an empty element gives an empty array, and so does a lone
// "=".
QByteArray decodeBase64(const QString &text)
{
    return QByteArray::fromBase64(text.trimmed().toLatin1());
}

} // namespace

CoreProtocol::CoreProtocol() = default;

CoreProtocol::~CoreProtocol() = default;

// Returns the options below to their defaults as well as the negotiation state, so setAllowTls(),
// setPassword() and the like have to be called after it.
void CoreProtocol::reset()
{
    BasicProtocol::reset();
    legacyMode = false;
    features = StreamFeatures();
    stepNum = StepStart;
    useDigest = false;
    tlsActive = false;
    compressionActive = false;
    jid = Jid();
    legacyOnly = false;
    allowPlain = false;
    allowTls = true;
    authenticate = true;
    bindResource = true;
    allowCompression = true;
    password = QString();
    successData = false;
    successDataGiven = false;
}

// tls says the connection is already encrypted, which keeps StepChooseNext from asking for
// starttls. A legacy login sets version 0.0. startOutgoing() comes last, when the address and
// version are in place.
void CoreProtocol::startClient(const Jid &j, bool legacy, bool tls, bool auth, bool compression)
{
    jid = j;
    legacyOnly = legacy;
    tlsActive = tls;
    authenticate = auth;
    allowCompression = compression;
    to = j.domain();
    if (legacyOnly) {
        versionMajor = 0;
        versionMinor = 0;
    }
    startOutgoing();
}

void CoreProtocol::setAllowTls(bool b)
{
    allowTls = b;
}
void CoreProtocol::setBindResource(bool b)
{
    bindResource = b;
}
// In the steps here this governs the legacy login alone: a server that offers password but no
// digest is refused unless it is set.
void CoreProtocol::setAllowPlain(bool b)
{
    allowPlain = b;
}
void CoreProtocol::setLang(const QString &s)
{
    lang = s;
}
void CoreProtocol::setPassword(const QString &s)
{
    password = s;
}
// The address given to startClient() until binding succeeds, then the one the server assigned. The
// legacy login leaves it unchanged.
Jid CoreProtocol::boundJid() const
{
    return jid;
}
bool CoreProtocol::saslSuccessHasData() const
{
    return successData;
}

// Keeps codes 32 to 126 and writes each other byte as two hex digits: "a" followed by a line feed
// becomes "a[0a]". The uchar cast keeps bytes from 0x80 up from turning negative.
QString CoreProtocol::printable(const QByteArray &a)
{
    QString s;
    for (const char ch : a) {
        const uchar c = uchar(ch);
        if (c >= 32 && c < 127)
            s += QChar(c);
        else
            s += QString::asprintf("[%02x]", c);
    }
    return s;
}

// Lowercase hex SHA-1 of the stream id followed directly by the password, both as UTF-8: 40
// characters that change with the stream id.
QString CoreProtocol::legacyDigest(const QString &streamId, const QString &pass)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(streamId.toUtf8() + pass.toUtf8(), QCryptographicHash::Sha1)
            .toHex());
}

// One bit per step number: step n waits for an element when bit n of the mask is set. Step 3 gives
// 1 << 3 = 8, and 0xA96A8 & 8 is 8, so yes; step 4 gives 16, and the result is 0, so no. Numbers
// from 20 up answer no before the shift. Renumbering the steps means changing the mask.
bool CoreProtocol::waitsForElement()
{
    return stepNum < 20 && (0xA96A8 & (1 << stepNum));
}

// During negotiation the current step decides. Once ready, incoming data is read only when no
// written stanza is pending and the send queue is empty, so output goes first.
bool CoreProtocol::readsParserNow()
{
    return waitsForElement() || (ready && stanzasWritten == 0 && sendQueue.isEmpty());
}

QString CoreProtocol::streamNamespace()
{
    return NS_CLIENT;
}

// Chooses the branch StepStart takes. A version of 1.0 gives the features path, 0.x the legacy
// login, and legacyOnly forces the latter whatever the server announces.
void CoreProtocol::onPeerHeader(const Parser::Event &)
{
    if (!incoming)
        legacyMode = versionMajor <= 0 || legacyOnly;
}

bool CoreProtocol::protocolStep(const QDomElement &e)
{
    return clientStep(e);
}

void CoreProtocol::loginDone()
{
    ready = true;
    eventKind = EventReady;
    stepNum = StepReady;
}

bool CoreProtocol::isStanza(const QDomElement &e) const
{
    const QString name = e.localName();
    return e.namespaceURI() == NS_CLIENT
        && (name == QLatin1String("message") || name == QLatin1String("presence")
            || name == QLatin1String("iq"));
}

// -1 stands for a missing error element or code attribute; code="401" gives 401, and text that is
// no number gives 0.
int CoreProtocol::legacyErrorCode(const QDomElement &e)
{
    const QDomElement err = firstNS(e, NS_CLIENT, QStringLiteral("error"));
    if (err.isNull() || !err.hasAttribute(QStringLiteral("code")))
        return -1;
    return err.attribute(QStringLiteral("code")).toInt();
}

// Returns true so that a step can end with return fail(...): an error is delivered as an event,
// not as a need.
bool CoreProtocol::fail(int kind)
{
    eventKind = EventError;
    errorKind = kind;
    return true;
}

// The stanza check: once ready a stanza goes to the driver; anything else, and
// every unexpected element during negotiation, is dropped.
bool CoreProtocol::ignore()
{
    // stepNum is left as it is, so the same step judges the next element; false with NeedWait asks
    // the driver for more input.
    notifyFlags |= NotifyReceive;
    needKind = NeedWait;
    return false;
}

// One call handles one step. Steps that wait inspect e and use break for an element that does not
// fit, which leads to the stanza check at the bottom; the others write or ask without looking at
// e. A finished step sets stepNum before it returns, so the next call continues from there.
bool CoreProtocol::clientStep(const QDomElement &e)
{
    switch (stepNum) {
    case StepStart:
        if (legacyMode) {
            if (!authenticate) {
                loginDone();
                return true;
            }
            stepNum = StepSendAuthQuery;
        } else {
            stepNum = StepAwaitFeatures;
        }
        return advance();

    case StepAwaitFeatures: {
        if (e.namespaceURI() != NS_ETHERX || e.localName() != QLatin1String("features"))
            break;
        // Built in a fresh object and then copied over the old one, so offers from the stream
        // before a restart cannot linger, such as mechanisms listed only before TLS.
        StreamFeatures f;
        const QDomElement tls = firstNS(e, NS_TLS, QStringLiteral("starttls"));
        if (!tls.isNull()) {
            f.tlsOffered = true;
            f.tlsRequired = !firstNS(tls, NS_TLS, QStringLiteral("required")).isNull();
        }
        const QDomElement mechs = firstNS(e, NS_SASL, QStringLiteral("mechanisms"));
        if (!mechs.isNull()) {
            f.saslOffered = true;
            const QDomNodeList l = mechs.elementsByTagNameNS(NS_SASL, QStringLiteral("mechanism"));
            for (int n = 0; n < l.count(); ++n)
                f.saslMechanisms += l.item(n).toElement().text();
        }
        const QDomElement comp = firstNS(e, NS_COMPRESS_FEATURE, QStringLiteral("compression"));
        if (!comp.isNull()) {
            f.compressionOffered = true;
            const QDomNodeList l
                = comp.elementsByTagNameNS(NS_COMPRESS_FEATURE, QStringLiteral("method"));
            for (int n = 0; n < l.count(); ++n)
                f.compressionMethods += l.item(n).toElement().text();
        }
        if (!firstNS(e, NS_BIND, QStringLiteral("bind")).isNull())
            f.bindOffered = true;
        features = f;
        eventKind = EventFeatures;
        stepNum = StepChooseNext;
        return true;
    }

    case StepChooseNext:
        // After TLS the restarted stream comes back here with tlsActive set and moves on. starttls
        // is no longer requested once SASL is done.
        if (allowTls && !tlsActive && !saslDone && features.tlsOffered) {
            writeXml(document.createElementNS(NS_TLS, QStringLiteral("starttls")), 0, false, true);
            eventKind = EventSend;
            stepNum = StepAwaitTlsProceed;
            return true;
        }
        // Without authentication the work ends here, so compression and binding are skipped too.
        if (!authenticate) {
            loginDone();
            return true;
        }
        if (allowCompression && !compressionActive && features.compressionOffered
            && features.compressionMethods.contains(QStringLiteral("zlib"))) {
            QDomElement c
                = document.createElementNS(NS_COMPRESS_PROTOCOL, QStringLiteral("compress"));
            QDomElement m
                = document.createElementNS(NS_COMPRESS_PROTOCOL, QStringLiteral("method"));
            m.appendChild(document.createTextNode(QStringLiteral("zlib")));
            c.appendChild(m);
            writeXml(c, 0, false, true);
            eventKind = EventSend;
            stepNum = StepAwaitCompressed;
            return true;
        }
        if (!saslDone) {
            if (features.saslOffered) {
                // The driver has to fill saslMech and saslBytes before the next call, where
                // StepSendSaslAuth reads them.
                needKind = NeedSaslStart;
                stepNum = StepSendSaslAuth;
                return false;
            }
            stepNum = StepSendAuthQuery;
            legacyMode = true;
            return true;
        }
        if (bindResource) {
            if (!features.bindOffered)
                return fail(ErrorProtocol);
            QDomElement iq = document.createElementNS(NS_CLIENT, QStringLiteral("iq"));
            iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
            iq.setAttribute(QStringLiteral("id"), QStringLiteral("bind_1"));
            QDomElement b = document.createElementNS(NS_BIND, QStringLiteral("bind"));
            if (!jid.resource().isEmpty()) {
                QDomElement r = document.createElementNS(NS_BIND, QStringLiteral("resource"));
                r.appendChild(document.createTextNode(jid.resource()));
                b.appendChild(r);
            }
            iq.appendChild(b);
            writeXml(iq, 0, false, false);
            eventKind = EventSend;
            stepNum = StepAwaitBind;
            return true;
        }
        loginDone();
        return true;

    case StepAwaitTlsProceed:
        if (e.namespaceURI() != NS_TLS)
            break;
        if (e.localName() == QLatin1String("proceed")) {
            tlsActive = true;
            needKind = NeedTls;
            leftover = restartStream();
            stepNum = StepStart;
            return false;
        }
        return fail(e.localName() == QLatin1String("failure") ? ErrorStartTls : ErrorProtocol);

    case StepAwaitCompressed:
        if (e.namespaceURI() != NS_COMPRESS_PROTOCOL)
            break;
        if (e.localName() == QLatin1String("compressed")) {
            compressionActive = true;
            needKind = NeedCompression;
            leftover = restartStream();
            stepNum = StepStart;
            return false;
        }
        return fail(e.localName() == QLatin1String("failure") ? ErrorCompression : ErrorProtocol);

    case StepSendSaslAuth: {
        QDomElement a = document.createElementNS(NS_SASL, QStringLiteral("auth"));
        a.setAttribute(QStringLiteral("mechanism"), saslMech);
        // A shallow clone takes the attributes but no children, so the record shows the mechanism
        // while the text goes only into a.
        const QDomElement trace = a.cloneNode(false).toElement();
        if (!saslBytes.isEmpty())
            a.appendChild(document.createTextNode(QString::fromLatin1(saslBytes.toBase64())));
        writeXml(a, 0, false, true, trace);
        eventKind = EventSend;
        stepNum = StepAwaitSaslReply;
        return true;
    }

    case StepAwaitSaslReply: {
        if (e.namespaceURI() != NS_SASL)
            break;
        const QString name = e.localName();
        if (name == QLatin1String("challenge")) {
            // saslBytes serves both directions: it holds the challenge now and must hold the
            // answer when StepSendSaslResponse runs.
            saslBytes = decodeBase64(e.text());
            needKind = NeedSaslStep;
            stepNum = StepSendSaslResponse;
            return false;
        }
        if (name == QLatin1String("success")) {
            // RFC 6120 lets the server send its last data (a SCRAM or DIGEST-MD5
            // server proof) here; SASL must see it to verify the server.
            saslDone = true;
            saslBytes = decodeBase64(e.text());
            // For example dj1hYmM= decodes to v=abc and sets successData; an empty success element
            // leaves it false and StepSaslSucceeded goes straight to the layer.
            successData = !saslBytes.isEmpty();
            successDataGiven = false;
            eventKind = EventSaslSucceeded;
            stepNum = StepSaslSucceeded;
            return true;
        }
        if (name == QLatin1String("failure")) {
            const QDomElement c = firstChildElement(e);
            streamErrorCondition = c.isNull() || c.namespaceURI() != NS_SASL
                ? -1
                : saslConditionFromName(c.localName());
            return fail(ErrorAuth);
        }
        return fail(ErrorProtocol);
    }

    case StepSendSaslResponse: {
        QDomElement r = document.createElementNS(NS_SASL, QStringLiteral("response"));
        const QDomElement trace = r.cloneNode(false).toElement();
        if (!saslBytes.isEmpty())
            r.appendChild(document.createTextNode(QString::fromLatin1(saslBytes.toBase64())));
        writeXml(r, 0, false, true, trace);
        eventKind = EventSend;
        stepNum = StepAwaitSaslReply;
        return true;
    }

    case StepSaslSucceeded:
        // Two passes when success carried data: the first asks for NeedSaslStep and keeps stepNum,
        // the second finds successDataGiven set and goes on. Without that flag the step would ask
        // for ever.
        if (successData && !successDataGiven) {
            successDataGiven = true;
            needKind = NeedSaslStep;
            return false;
        }
        // The security layer is requested only after the last data has been handed over; the
        // stream then restarts and saslDone takes it to binding.
        needKind = NeedSaslLayer;
        leftover = restartStream();
        stepNum = StepStart;
        return false;

    case StepAwaitBind: {
        // Only the reply to our own request counts; another iq or stanza is dropped, as ready is
        // still false.
        if (!isStanza(e) || e.localName() != QLatin1String("iq")
            || e.attribute(QStringLiteral("id")) != QLatin1String("bind_1"))
            break;
        const QString type = e.attribute(QStringLiteral("type"));
        if (type == QLatin1String("result")) {
            Jid j;
            if (!firstNS(e, NS_BIND, QStringLiteral("bind")).isNull())
                j = Jid(e.elementsByTagName(QStringLiteral("jid")).item(0).toElement().text());
            if (!j.isValid())
                return fail(ErrorProtocol);
            // The server may assign another resource than the one requested, so its answer
            // replaces jid.
            jid = j;
            loginDone();
            return true;
        }
        if (type == QLatin1String("error")) {
            // 1 is not-allowed, 2 is conflict, and -1 any other or missing condition.
            streamErrorCondition = -1;
            const QDomElement err = firstNS(e, NS_CLIENT, QStringLiteral("error"));
            const QDomElement c = err.firstChildElement();
            if (!c.isNull() && c.namespaceURI() == NS_STANZAS) {
                if (c.localName() == QLatin1String("not-allowed"))
                    streamErrorCondition = 1;
                else if (c.localName() == QLatin1String("conflict"))
                    streamErrorCondition = 2;
            }
            return fail(ErrorBind);
        }
        break;
    }

    case StepSendAuthQuery: {
        QDomElement iq = document.createElementNS(NS_CLIENT, QStringLiteral("iq"));
        iq.setAttribute(QStringLiteral("to"), to);
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
        iq.setAttribute(QStringLiteral("id"), QStringLiteral("auth_1"));
        QDomElement q = document.createElementNS(NS_AUTH, QStringLiteral("query"));
        QDomElement u = document.createElementNS(NS_AUTH, QStringLiteral("username"));
        u.appendChild(document.createTextNode(jid.node()));
        q.appendChild(u);
        iq.appendChild(q);
        writeXml(iq, 0, false, false);
        eventKind = EventSend;
        stepNum = StepAwaitAuthFields;
        return true;
    }

    // Both legacy replies pass the same checks; stepNum selects the expected id, auth_1 for the
    // field query and auth_2 for the login itself.
    case StepAwaitAuthFields:
    case StepAwaitAuthResult: {
        if (!isStanza(e) || e.localName() != QLatin1String("iq"))
            break;
        const QString f = e.attribute(QStringLiteral("from"));
        // A reply without from is accepted; one that names another address than the server's is
        // dropped, so it cannot pass for the answer.
        if (!f.isEmpty() && !Jid(f).compare(Jid(to)))
            break;
        const QString wantId
            = stepNum == StepAwaitAuthFields ? QStringLiteral("auth_1") : QStringLiteral("auth_2");
        const QString type = e.attribute(QStringLiteral("type"));
        if (e.attribute(QStringLiteral("id")) != wantId
            || (type != QLatin1String("result") && type != QLatin1String("error")))
            break;
        if (type == QLatin1String("error")) {
            streamErrorCondition = legacyErrorCode(e);
            return fail(ErrorAuth);
        }
        if (stepNum == StepAwaitAuthResult) {
            loginDone();
            return true;
        }
        const QDomElement q = firstNS(e, NS_AUTH, QStringLiteral("query"));
        if (q.isNull() || !hasNamed(q, QStringLiteral("username"))
            || !hasNamed(q, QStringLiteral("resource")))
            return fail(ErrorProtocol);
        // digest wins whenever the server lists it, even if plain passwords are allowed; password
        // alone needs allowPlain.
        if (hasNamed(q, QStringLiteral("digest"))) {
            useDigest = true;
        } else if (hasNamed(q, QStringLiteral("password"))) {
            if (!allowPlain)
                return fail(ErrorPlainRefused);
            useDigest = false;
        } else {
            return fail(ErrorProtocol);
        }
        // The password is asked for only now, when the method is known; setPassword() must come
        // before the next call.
        needKind = NeedPassword;
        stepNum = StepSendAuthSet;
        return false;
    }

    case StepSendAuthSet: {
        QDomElement iq = document.createElementNS(NS_CLIENT, QStringLiteral("iq"));
        iq.setAttribute(QStringLiteral("to"), to);
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
        iq.setAttribute(QStringLiteral("id"), QStringLiteral("auth_2"));
        QDomElement q = document.createElementNS(NS_AUTH, QStringLiteral("query"));
        QDomElement u = document.createElementNS(NS_AUTH, QStringLiteral("username"));
        u.appendChild(document.createTextNode(jid.node()));
        q.appendChild(u);
        // Added to the tree while empty. QDomElement is a handle to a shared node, so text
        // appended to secret later still appears in iq.
        QDomElement secret = document.createElementNS(
            NS_AUTH, useDigest ? QStringLiteral("digest") : QStringLiteral("password"));
        q.appendChild(secret);
        QDomElement r = document.createElementNS(NS_AUTH, QStringLiteral("resource"));
        r.appendChild(document.createTextNode(jid.resource()));
        q.appendChild(r);
        iq.appendChild(q);
        // The deep clone has to be taken before the text is appended; one step later it would copy
        // the password or digest into the record.
        const QDomElement trace = iq.cloneNode(true).toElement();
        secret.appendChild(
            document.createTextNode(useDigest ? legacyDigest(id, password) : password));
        writeXml(iq, 0, false, true, trace);
        eventKind = EventSend;
        stepNum = StepAwaitAuthResult;
        return true;
    }

    case StepReady:
    default:
        break;
    }

    if (ready && isStanza(e)) {
        // The parser built it in the protocol's own document, which outlives
        // every stream reset: no copy needed.
        receivedStanza = e;
        eventKind = EventStanzaReady;
        markIncomingExternal();
        return true;
    }
    return ignore();
}

} // namespace XMPP
