// The built-in SASL provider. It has no server side and no security layer
// (strength 0): after authentication its data path passes bytes unchanged.
// The DIGEST-MD5 cnonce comes from the system's cryptographic generator, and
// the server's rspauth is checked, so a server that does not know the
// password cannot pass itself off as having authenticated us.
#include "simplesasl.h"

#include "simplesasl_p.h"

#include <QRandomGenerator>

namespace XMPP {

namespace {

bool isSep(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

// The pairs of a challenge, without the integrity check.
PropList parsePairs(const QByteArray &str)
{
    // A malformed rest ends the parse without an error: the pairs read up to that point are
    // returned, so callers check for the names they need. For example realm="a b",nonce="x gives
    // only the realm, because the quote after nonce never closes.
    PropList list;
    const int len = str.size();
    int pos = 0;
    while (true) {
        while (pos < len && isSep(str.at(pos)))
            ++pos;
        const int eq = str.indexOf('=', pos);
        if (eq == -1)
            break;
        const QByteArray var = str.mid(pos, eq - pos);
        QByteArray val;
        // A quoted value runs to the next quote, so separators inside it are kept; an unquoted one
        // ends at the first separator.
        if (eq + 1 < len && str.at(eq + 1) == '"') {
            const int start = eq + 2;
            const int end = str.indexOf('"', start);
            if (end == -1)
                break;
            val = str.mid(start, end - start);
            pos = end + 1;
        } else {
            int end = eq + 1;
            while (end < len && !isSep(str.at(end)))
                ++end;
            val = str.mid(eq + 1, end - (eq + 1));
            pos = end;
        }
        // These two hold lists, so each element becomes a pair of its own: qop="auth,auth-int"
        // adds two qop entries, auth and auth-int.
        if (var == "qop" || var == "cipher") {
            int a = 0;
            while (a < val.size()) {
                while (a < val.size() && isSep(val.at(a)))
                    ++a;
                int b = a;
                while (b < val.size() && !isSep(val.at(b)))
                    ++b;
                if (b > a)
                    list.set(var, val.mid(a, b - a));
                a = b;
            }
        } else {
            list.set(var, val);
        }
        // Another pair needs a separator here and something after it. The length test comes first
        // and keeps the at() call within the string.
        if (pos >= len - 1 || !isSep(str.at(pos)))
            break;
    }
    return list;
}

QByteArray md5(const QByteArray &a)
{
    return QCA::Hash("md5").hash(a).toByteArray();
}

// Gives 32 lower-case digits. DIGEST-MD5 hashes this text form again, so the case of the letters
// matters.
QByteArray hexMd5(const QByteArray &a)
{
    return md5(a).toHex();
}

// Compares without stopping at the first difference.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Every differing bit is collected here, so the loop takes the same path wherever a difference
    // lies. Only equal arrays leave it at 0.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// A parameter the application gave: kept, and no longer asked for.
template <class T> void supply(const T *value, bool *have, bool *need, T *field)
{
    // Null means not given and leaves flags and field alone; a pointer to an empty value counts as
    // given.
    if (!value)
        return;
    *have = true;
    *need = false;
    *field = *value;
}

} // namespace

// Appends even when the name is there already. varCount() relies on that to find duplicates, and
// get() returns the first of them.
void PropList::set(const QByteArray &var, const QByteArray &val)
{
    append(Prop { var, val });
}

// A missing name and an empty value both come back as an empty array; varCount() tells them apart.
QByteArray PropList::get(const QByteArray &var) const
{
    for (const Prop &p : *this) {
        if (p.var == var)
            return p.val;
    }
    return QByteArray();
}

int PropList::varCount(const QByteArray &var) const
{
    int n = 0;
    for (const Prop &p : *this) {
        if (p.var == var)
            ++n;
    }
    return n;
}

QByteArray PropList::toString() const
{
    QByteArray str;
    bool first = true;
    for (const Prop &p : *this) {
        if (!first)
            str += ',';
        first = false;
        // Only these names are written with quotes, as in username="bob",nc=00000001. The order of
        // the output is the order of the set() calls.
        const bool quote = p.var == "realm" || p.var == "nonce" || p.var == "username"
            || p.var == "cnonce" || p.var == "digest-uri" || p.var == "authzid";
        str += p.var + '=';
        if (quote)
            str += '"' + p.val + '"';
        else
            str += p.val;
    }
    return str;
}

bool PropList::fromString(const QByteArray &str)
{
    const PropList list = parsePairs(str);
    // A first challenge must name each of these exactly once. The check works on a local list, so
    // a refused string leaves this object as it was.
    if (list.varCount("nonce") != 1 || list.varCount("algorithm") != 1)
        return false;
    *this = list;
    return true;
}

// Computes both digests of the exchange at once: the response to send and the rspauth expected
// back. A challenge that fromString() refuses returns early, before valid is set at the end.
DIGESTMD5Response::DIGESTMD5Response(const QByteArray &challenge, const QString &service,
    const QString &host, const QString &arealm, const QString &authz, const QString &user,
    const QCA::SecureArray &password, const QByteArray &cnonce)
{
    PropList in;
    if (!in.fromString(challenge))
        return;

    // A realm from the application wins over the first one the challenge offers. With neither it
    // is empty: the realm pair is then left out below, but its colon stays in the hashed text, as
    // in bob::pw.
    realmUsed = arealm.isEmpty() ? QString::fromUtf8(in.get("realm")) : arealm;
    const QByteArray realm = realmUsed.toUtf8();
    const QByteArray nonce = in.get("nonce");
    // The count is fixed at the first use of the nonce, since each response is built from its own
    // challenge with a new cnonce.
    const QByteArray nc = "00000001";
    const QByteArray uri = service.toUtf8() + '/' + host.toUtf8();
    const QByteArray qop = "auth";

    QCA::SecureArray x(user.toUtf8() + ':' + realm + ':');
    x += password;
    // The inner hash goes in as 16 raw bytes, not as hex digits; the server computes it the same
    // way, and a hex form here would change the response.
    QByteArray a1 = md5(x.toByteArray()) + ':' + nonce + ':' + cnonce;
    // The authzid enters the hash under the same condition as it enters the output below. The two
    // must stay in step, or the server hashes something else than we did.
    if (!authz.isEmpty())
        a1 += ':' + authz.toUtf8();
    const QByteArray ha1 = hexMd5(a1);
    // Shared by both digests, which differ only in the hash that follows it.
    const QByteArray tail = ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':';
    const QByteArray response = hexMd5(ha1 + tail + hexMd5("AUTHENTICATE:" + uri));
    // The server proves itself with the same digest over A2 without a method.
    rspauth = hexMd5(ha1 + tail + hexMd5(':' + uri));

    PropList out;
    out.set("username", user.toUtf8());
    if (!realm.isEmpty())
        out.set("realm", realm);
    out.set("nonce", nonce);
    out.set("cnonce", cnonce);
    out.set("nc", nc);
    out.set("digest-uri", uri);
    out.set("qop", qop);
    out.set("response", response);
    out.set("charset", "utf-8");
    if (!authz.isEmpty())
        out.set("authzid", authz.toUtf8());
    val = out.toString();
    valid = true;
}

SimpleSASLContext::SimpleSASLContext(QCA::Provider *p)
    : QCA::SASLContext(p)
{
    reset();
}

SimpleSASLContext::~SimpleSASLContext()
{
    reset();
}

// The new context starts blank: neither credentials nor the state of a running exchange are
// carried over.
QCA::Provider::Context *SimpleSASLContext::clone() const
{
    return new SimpleSASLContext(provider());
}

void SimpleSASLContext::reset()
{
    // resetState() covers one exchange only and is also called by startClient(), which must keep
    // the credentials; those are cleared here.
    resetState();
    capable = true;
    allow_plain = false;
    need = ParamsFlags();
    have = ParamsFlags();
    user.clear();
    authz.clear();
    pass.clear();
    realm.clear();
}

void SimpleSASLContext::resetState()
{
    out_mech.clear();
    out_buf.clear();
    // The default reason for a failure: error paths that set no condition of their own, such as
    // missing parameters, report this one.
    authCondition_ = QCA::SASL::AuthFail;
    expectedRspauth.clear();
}

void SimpleSASLContext::setConstraints(QCA::SASL::AuthFlags flags, int minSSF, int)
{
    // Demands this mechanism set is not offered for are only noted here; startClient() reports the
    // failure. A minSSF of 1 is already too much, as ssf() is 0.
    capable = !(flags
                  & (QCA::SASL::RequireForwardSecrecy | QCA::SASL::RequirePassCredentials
                      | QCA::SASL::RequireMutualAuth))
        && minSSF <= 0;
    allow_plain = flags & QCA::SASL::AllowPlain;
}

void SimpleSASLContext::setup(const QString &aservice, const QString &ahost, const HostPort *,
    const HostPort *, const QString &, int)
{
    service = aservice;
    host = ahost;
}

void SimpleSASLContext::startClient(const QStringList &mechlist, bool)
{
    mechanism_.clear();
    // DIGEST-MD5 wins wherever it stands in the list. With PLAIN allowed, the list PLAIN,
    // DIGEST-MD5 first picks PLAIN, then replaces it and stops.
    for (const QString &m : mechlist) {
        if (m == QLatin1String("DIGEST-MD5")) {
            mechanism_ = m;
            break;
        }
        if (m == QLatin1String("PLAIN") && allow_plain)
            mechanism_ = m;
    }

    if (capable && !mechanism_.isEmpty()) {
        resetState();
        result_ = Continue;
        step = 0;
        // QCA 2.3 takes the first step's result from startClient() itself.
        runStep();
        return;
    }
    if (!capable)
        qWarning("simplesasl: Not enough capabilities");
    if (mechanism_.isEmpty())
        qWarning("simplesasl: No mechanism available");
    authCondition_ = QCA::SASL::NoMechanism;
    result_ = Error;
    announce();
}

void SimpleSASLContext::startServer(const QString &, bool) { }

void SimpleSASLContext::serverFirstStep(const QString &, const QByteArray *) { }

void SimpleSASLContext::nextStep(const QByteArray &from_net)
{
    // Kept in a member so that tryAgain() can repeat the step on the same input after the
    // application has supplied its parameters.
    in_buf = from_net;
    tryAgain();
}

void SimpleSASLContext::tryAgain()
{
    runStep();
}

// Asks for the user name and password the application has not given yet.
bool SimpleSASLContext::lacksCredentials()
{
    if (!have.user)
        need.user = true;
    if (!have.pass)
        need.pass = true;
    return need.user || need.pass;
}

// One run handles one step, sets result_ and announces it once. DIGEST-MD5 goes from step 0
// (mechanism only) to 1 (response) to 2 (server's proof) and ends at 3; PLAIN sends everything in
// step 0 and ends in step 1. A Params result leaves step alone, so the next run repeats it.
void SimpleSASLContext::runStep()
{
    if (step == 0) {
        out_mech = mechanism_;
        if (out_mech == QLatin1String("PLAIN")) {
            // A flag still set here means the application was asked and did not answer. This test
            // must come before lacksCredentials(), which sets the flags; the other way round the
            // first request would already fail.
            if (need.user || need.pass) {
                qWarning("simplesasl: Did not receive necessary auth parameters");
                result_ = Error;
                return announce();
            }
            if (lacksCredentials()) {
                result_ = Params;
                return announce();
            }
            QCA::SecureArray plain;
            if (!authz.isEmpty())
                plain += QCA::SecureArray(authz.toUtf8());
            // The form is authzid, NUL, user, NUL, password: bob with pw and no authzid gives 7
            // bytes, starting with a NUL. The byte array is built by count because a "\0" literal
            // would be empty.
            plain += QCA::SecureArray(QByteArray(1, '\0') + user.toUtf8() + '\0');
            plain += pass;
            out_buf = plain.toByteArray();
        }
        ++step;
        result_ = Continue;
        return announce();
    }

    if (step == 1 && out_mech == QLatin1String("PLAIN") && in_buf.isEmpty()) {
        // The server's <success/> after PLAIN carries nothing, and there is
        // nothing to verify: the exchange is over.
        out_buf.clear();
        result_ = Success;
        return announce();
    }

    if (step == 1) {
        if (need.user || need.authzid || need.pass || need.realm) {
            qWarning("simplesasl: Did not receive necessary auth parameters");
            result_ = Error;
            return announce();
        }
        if (lacksCredentials()) {
            result_ = Params;
            return announce();
        }

        // Eight words make 32 random bytes, or 44 characters of base64, which contains neither
        // quotes nor commas and so fits a quoted value.
        quint32 words[8];
        QRandomGenerator::system()->fillRange(words);
        const QByteArray cnonce
            = QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toBase64();

        const DIGESTMD5Response response(in_buf, service, host, realm, authz, user, pass, cnonce);
        if (!response.isValid()) {
            authCondition_ = QCA::SASL::BadProtocol;
            result_ = Error;
            return announce();
        }
        realm = response.usedRealm();
        // Must be stored before the next step, which has only the server's message to compare with
        // it.
        expectedRspauth = response.expectedRspauth();
        out_buf = response.value();
        ++step;
        result_ = Continue;
        return announce();
    }

    if (step == 2) {
        // The final challenge carries the server's proof; one that is missing
        // or does not match means the server never knew the password.
        const PropList pairs = parsePairs(in_buf);
        // An empty expectation is refused first, since it would equal an empty rspauth. The pairs
        // come from parsePairs() because this message need not carry the nonce and algorithm that
        // fromString() demands.
        if (expectedRspauth.isEmpty() || pairs.varCount("rspauth") != 1
            || !sameBytes(pairs.get("rspauth"), expectedRspauth)) {
            authCondition_ = QCA::SASL::BadServer;
            result_ = Error;
            return announce();
        }
        // With the server verified the exchange is complete: success, which
        // the client answers with an empty response when the proof came in a
        // challenge rather than in <success/>.
        out_buf.clear();
        ++step;
        result_ = Success;
        return announce();
    }

    // Reached only at step 3, after the proof was accepted: a further call succeeds again with
    // nothing to send.
    out_buf.clear();
    result_ = Success;
    announce();
}

void SimpleSASLContext::announce()
{
    // Queued, so the signal comes after the caller has returned to the event loop. It carries no
    // data: receivers read result() and the other getters then, so these must be set before
    // announce().
    QMetaObject::invokeMethod(this, &SimpleSASLContext::resultsReady, Qt::QueuedConnection);
}

void SimpleSASLContext::update(const QByteArray &from_net, const QByteArray &from_app)
{
    // What came from the network goes to the application and the reverse. The encoded count equals
    // the input size, so 100 bytes written are reported as 100, which keeps the byte accounting of
    // a layer above exact.
    result_to_app = from_net;
    result_to_net = from_app;
    result_encoded = from_app.size();
    result_ = Success;
    announce();
}

bool SimpleSASLContext::waitForResultsReady(int)
{
    // Nothing to wait for: results are set before they are announced.
    return true;
}

QCA::SASLContext::Result SimpleSASLContext::result() const
{
    return result_;
}

QStringList SimpleSASLContext::mechlist() const
{
    return QStringList();
}

QString SimpleSASLContext::mech() const
{
    return out_mech;
}

bool SimpleSASLContext::haveClientInit() const
{
    // PLAIN has its whole message ready after step 0; with DIGEST-MD5 the server speaks first.
    return out_mech == QLatin1String("PLAIN");
}

QByteArray SimpleSASLContext::stepData() const
{
    return out_buf;
}

QByteArray SimpleSASLContext::to_net()
{
    return result_to_net;
}

int SimpleSASLContext::encoded() const
{
    return result_encoded;
}

QByteArray SimpleSASLContext::to_app()
{
    return result_to_app;
}

int SimpleSASLContext::ssf() const
{
    return 0;
}

QCA::SASL::AuthCondition SimpleSASLContext::authCondition() const
{
    return authCondition_;
}

QCA::SASL::Params SimpleSASLContext::clientParams() const
{
    // Read after a Params result to learn what to ask for; setClientParams() clears the flag of
    // each value it is given.
    return QCA::SASL::Params(need.user, need.authzid, need.pass, need.realm);
}

void SimpleSASLContext::setClientParams(const QString *auser, const QString *aauthzid,
    const QCA::SecureArray *apass, const QString *arealm)
{
    supply(auser, &have.user, &need.user, &user);
    supply(aauthzid, &have.authzid, &need.authzid, &authz);
    supply(apass, &have.pass, &need.pass, &pass);
    supply(arealm, &have.realm, &need.realm, &realm);
}

QStringList SimpleSASLContext::realmlist() const
{
    return QStringList();
}

QString SimpleSASLContext::username() const
{
    return QString();
}

QString SimpleSASLContext::authzid() const
{
    return QString();
}

void QCASimpleSASL::init() { }

int QCASimpleSASL::version() const
{
    return 0x020000;
}

int QCASimpleSASL::qcaVersion() const
{
    return 0x020000;
}

QString QCASimpleSASL::name() const
{
    return QStringLiteral("simplesasl");
}

QStringList QCASimpleSASL::features() const
{
    // Must match the type that createContext() accepts.
    return QStringList { QStringLiteral("sasl") };
}

QCA::Provider::Context *QCASimpleSASL::createContext(const QString &type)
{
    if (type == QLatin1String("sasl"))
        return new SimpleSASLContext(this);
    return nullptr;
}

} // namespace XMPP
