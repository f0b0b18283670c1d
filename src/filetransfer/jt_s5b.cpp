// The SOCKS5 bytestream stanzas. Error answers carry the legacy code and text
// (older peers read those) and the type and condition current peers need.
#include "jt_s5b.h"

#include <QTimer>

#include "bytestreamerror.h"
#include "client.h"
#include "s5bmanager.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

namespace {

// Builds and reads the stanzas that set up SOCKS5 bytestreams. A request method of JT_S5B fills in
// the element, the recipient and the mode; onGo then sends that element, and the mode decides
// which fields onResult reads from the answer. JT_PushS5B keeps no such state: its take turns a
// peer's stanza into a signal, and its reply and send methods write a stanza and send it at once.
// A request method has to run before onGo, because until then there is no element to send and the
// mode of -1 lets no answer in.
QString bsNS()
{
    return QString::fromLatin1(NS::Bytestreams);
}

// The first descendants named "udpsuccess" and "activate", in document
// order, in one walk: every received message passes here.
void firstUdpSuccessAndActivate(const QDomElement &e, QDomElement *udp, QDomElement *act)
{
    // Depth first without recursion: down to a child, else across to a sibling, else up until an
    // ancestor has one. The caller passes both results null, since an element already set is left
    // alone.
    QDomNode n = e.firstChild();
    while (!n.isNull()) {
        if (n.isElement()) {
            const QDomElement c = n.toElement();
            const QString tag = c.tagName();
            if (udp->isNull() && tag == QLatin1String("udpsuccess"))
                *udp = c;
            else if (act->isNull() && tag == QLatin1String("activate"))
                *act = c;
            if (!udp->isNull() && !act->isNull())
                return;
        }
        if (n.hasChildNodes()) {
            n = n.firstChild();
            continue;
        }
        // The climb stops at e, so the walk never runs on into the siblings of the message itself.
        // From a last child it goes up to the parent and continues with the parent's next sibling,
        // if there is one.
        while (n.nextSibling().isNull()) {
            n = n.parentNode();
            if (n.isNull() || n == e)
                return;
        }
        n = n.nextSibling();
    }
}

QDomElement queryChild(const QDomElement &x)
{
    return x.firstChildElement(QStringLiteral("query"));
}

} // namespace

class JT_S5B::Private
{
public:
    // Built by a request method and kept until onGo sends it.
    QDomElement iq;
    Jid to;
    Jid streamHost;
    StreamHost proxyInfo;
    int mode = -1; // -1 idle or timed out, 0 offer, 1 proxy query, 2 activation
    QTimer t;
};

JT_S5B::JT_S5B(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
    d->t.setSingleShot(true);
    connect(&d->t, &QTimer::timeout, this, &JT_S5B::t_timeout);
}

JT_S5B::~JT_S5B() = default;

void JT_S5B::requestStream(
    const Jid &to, const QString &sid, const StreamHostList &hosts, bool fast, bool udp)
{
    d->mode = 0;
    d->to = to;
    QDomElement iq = makeIqElement(doc(), QStringLiteral("set"), to.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), bsNS());
    query.setAttribute(QStringLiteral("sid"), sid);
    query.setAttribute(QStringLiteral("mode"), udp ? QStringLiteral("udp") : QStringLiteral("tcp"));
    for (const StreamHost &h : hosts) {
        QDomElement shost = doc()->createElement(QStringLiteral("streamhost"));
        shost.setAttribute(QStringLiteral("jid"), h.jid().full());
        shost.setAttribute(QStringLiteral("host"), h.host());
        shost.setAttribute(QStringLiteral("port"), QString::number(h.port()));
        // The mark sits in the extension namespace; JT_PushS5B::take counts a host as a proxy only
        // when the element name and that namespace both match.
        if (h.isProxy()) {
            QDomElement p = doc()->createElement(QStringLiteral("proxy"));
            p.setAttribute(QStringLiteral("xmlns"), S5BManager::extensionNS());
            shost.appendChild(p);
        }
        query.appendChild(shost);
    }
    if (fast) {
        QDomElement e = doc()->createElement(QStringLiteral("fast"));
        e.setAttribute(QStringLiteral("xmlns"), S5BManager::extensionNS());
        query.appendChild(e);
    }
    iq.appendChild(query);
    d->iq = iq;
}

void JT_S5B::requestProxyAddress(const Jid &proxy)
{
    d->mode = 1;
    d->to = proxy;
    QDomElement iq = makeIqElement(doc(), QStringLiteral("get"), proxy.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), bsNS());
    iq.appendChild(query);
    d->iq = iq;
}

void JT_S5B::requestProxyActivation(const Jid &proxy, const QString &sid, const Jid &target)
{
    // Mode 2 has no branch in onResult: an activation's answer carries nothing to store, so
    // success alone is the outcome.
    d->mode = 2;
    d->to = proxy;
    QDomElement iq = makeIqElement(doc(), QStringLiteral("set"), proxy.full(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), bsNS());
    query.setAttribute(QStringLiteral("sid"), sid);
    query.appendChild(makeTextElement(doc(), QStringLiteral("activate"), target.full()));
    iq.appendChild(query);
    d->iq = iq;
}

void JT_S5B::onGo()
{
    // Only the proxy query gets a time limit here, 15 seconds. An offer or an activation starts no
    // timer in this class.
    if (d->mode == 1)
        d->t.start(15000);
    send(d->iq);
}

void JT_S5B::onDisconnect()
{
    // A timer left running would still report a proxy query as timed out after the disconnect.
    d->t.stop();
}

bool JT_S5B::take(const QDomElement &x)
{
    return d->mode != -1 && IqRequestTask::take(x);
}

Jid JT_S5B::requestTo() const
{
    return d->to;
}

void JT_S5B::onResult(const QDomElement &x)
{
    d->t.stop();
    const QDomElement q = queryChild(x);
    if (d->mode == 0) {
        // Cleared first, so a result without a query element leaves an empty JID.
        d->streamHost = Jid();
        if (!q.isNull()) {
            const QDomElement shost = firstDescendant(q, QStringLiteral("streamhost-used"));
            d->streamHost = Jid(shost.attribute(QStringLiteral("jid")));
        }
    } else if (d->mode == 1 && !q.isNull()) {
        const QDomElement shost = firstDescendant(q, QStringLiteral("streamhost"));
        const Jid j(shost.attribute(QStringLiteral("jid")));
        const QString host = shost.attribute(QStringLiteral("host"));
        // An answer without a valid JID or a host leaves proxyInfo at its defaults, with port -1,
        // and the task still succeeds. Callers must therefore look at the stream host itself, not
        // only at the success.
        if (j.isValid() && !host.isEmpty()) {
            StreamHost h;
            h.setJid(j);
            h.setHost(host);
            h.setPort(shost.attribute(QStringLiteral("port")).toInt());
            h.setIsProxy(true);
            d->proxyInfo = h;
        }
    }
    // Comes last, so that the stored answer is in place once the task counts as successful.
    setSuccess();
}

void JT_S5B::onError(const QDomElement &x)
{
    d->t.stop();
    setError(x);
}

void JT_S5B::t_timeout()
{
    // Set before the error is reported: from here on take refuses a late answer, which could
    // otherwise finish a task that has already failed.
    d->mode = -1;
    setError(500, QStringLiteral("Timed out"));
}

Jid JT_S5B::usedStreamHost() const
{
    return d->streamHost;
}

StreamHost JT_S5B::proxyStreamHost() const
{
    return d->proxyInfo;
}

JT_PushS5B::JT_PushS5B(Task *parent)
    : Task(parent)
{
}

JT_PushS5B::~JT_PushS5B() = default;

// Returns true only after a signal has reported the stanza; on false nothing was emitted.
bool JT_PushS5B::take(const QDomElement &e)
{
    // Every stanza passes here: the sender is read only for one that is taken.
    const auto from = [&e] { return Jid(e.attribute(QStringLiteral("from"))); };
    if (e.tagName() == QLatin1String("message")) {
        QDomElement us, act;
        firstUdpSuccessAndActivate(e, &us, &act);
        // The namespace decides, not the name alone. A udpsuccess of another namespace does not
        // end the check, and the activate found in the same walk is still looked at. When both
        // qualify, only the udpsuccess is reported.
        if (!us.isNull() && us.attribute(QStringLiteral("xmlns")) == bsNS()) {
            emit incomingUDPSuccess(from(), us.attribute(QStringLiteral("dstaddr")));
            return true;
        }
        if (!act.isNull() && act.attribute(QStringLiteral("xmlns")) == S5BManager::extensionNS()) {
            emit incomingActivate(from(), act.attribute(QStringLiteral("sid")),
                Jid(act.attribute(QStringLiteral("jid"))));
            return true;
        }
        return false;
    }

    // Only a set can carry an offer. Results and errors are answers to requests, which are the
    // business of JT_S5B.
    if (e.tagName() != QLatin1String("iq")
        || e.attribute(QStringLiteral("type")) != QLatin1String("set"))
        return false;
    const QDomElement q = queryChild(e);
    if (q.isNull() || q.attribute(QStringLiteral("xmlns")) != bsNS())
        return false;

    S5BRequest r;
    r.from = from();
    r.id = e.attribute(QStringLiteral("id"));
    r.sid = q.attribute(QStringLiteral("sid"));
    const QDomNodeList hosts = q.elementsByTagName(QStringLiteral("streamhost"));
    // At most five usable hosts are kept, in document order. Entries without a valid JID or a host
    // are skipped before they count: of seven entries whose first two are unusable, the other five
    // all get in.
    for (int n = 0; n < hosts.count() && r.hosts.size() < 5; ++n) {
        const QDomElement shost = hosts.item(n).toElement();
        const Jid j(shost.attribute(QStringLiteral("jid")));
        const QString host = shost.attribute(QStringLiteral("host"));
        if (!j.isValid() || host.isEmpty())
            continue;
        StreamHost h;
        h.setJid(j);
        h.setHost(host);
        h.setPort(shost.attribute(QStringLiteral("port")).toInt());
        const QDomElement p = firstDescendant(shost, QStringLiteral("proxy"));
        h.setIsProxy(
            !p.isNull() && p.attribute(QStringLiteral("xmlns")) == S5BManager::extensionNS());
        r.hosts += h;
    }
    const QDomElement f = firstDescendant(q, QStringLiteral("fast"));
    r.fast = !f.isNull() && f.attribute(QStringLiteral("xmlns")) == S5BManager::extensionNS();
    // Any other mode value, or none at all, means TCP.
    r.udp = q.attribute(QStringLiteral("mode")) == QLatin1String("udp");
    emit incoming(r);
    return true;
}

// The id must be that of the offer being answered, as stored in S5BRequest, because the peer pairs
// a result with its request by it.
void JT_PushS5B::replyStreamHostUsed(const Jid &to, const QString &id, const Jid &streamHost)
{
    QDomElement iq = makeIqElement(doc(), QStringLiteral("result"), to.full(), id);
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), bsNS());
    QDomElement shost = doc()->createElement(QStringLiteral("streamhost-used"));
    shost.setAttribute(QStringLiteral("jid"), streamHost.full());
    query.appendChild(shost);
    iq.appendChild(query);
    send(iq);
}

void JT_PushS5B::replyError(const Jid &to, const QString &id, int code, const QString &text)
{
    send(makeBytestreamErrorIq(doc(), to.full(), id, code, text));
}

// Goes out as a message, not an iq, so no answer is awaited. The attributes are the ones take
// reads for incomingActivate.
void JT_PushS5B::sendActivation(const Jid &to, const QString &sid, const Jid &streamHost)
{
    QDomElement m = doc()->createElement(QStringLiteral("message"));
    m.setAttribute(QStringLiteral("to"), to.full());
    QDomElement act = doc()->createElement(QStringLiteral("activate"));
    act.setAttribute(QStringLiteral("xmlns"), S5BManager::extensionNS());
    act.setAttribute(QStringLiteral("sid"), sid);
    act.setAttribute(QStringLiteral("jid"), streamHost.full());
    m.appendChild(act);
    send(m);
}

// Unlike the activation, this message uses the bytestreams namespace, which is what take checks
// before it emits incomingUDPSuccess.
void JT_PushS5B::sendUdpSuccess(const Jid &to, const QString &dstaddr)
{
    QDomElement m = doc()->createElement(QStringLiteral("message"));
    m.setAttribute(QStringLiteral("to"), to.full());
    QDomElement u = doc()->createElement(QStringLiteral("udpsuccess"));
    u.setAttribute(QStringLiteral("xmlns"), bsNS());
    u.setAttribute(QStringLiteral("dstaddr"), dstaddr);
    m.appendChild(u);
    send(m);
}

} // namespace XMPP
