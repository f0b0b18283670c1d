/*
 * get() and set() each build a private-storage iq and note in kind which one it is. onGo() sends
 * it, and onResult() uses kind to decide whether the reply holds options to read. One of the two
 * has to prepare a request before the task starts.
 */
#include "jt_toviremoteoptions.h"

#include "jid.h"
#include "xmlcommon.h"
#include "xmppns.h"

JT_ToviRemoteOptions::JT_ToviRemoteOptions(XMPP::Task *parent)
    : XMPP::IqRequestTask(parent)
{
}

JT_ToviRemoteOptions::~JT_ToviRemoteOptions() = default;

void JT_ToviRemoteOptions::get()
{
    request = makeIqElement(doc(), QStringLiteral("get"), QString(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(XMPP::NS::Private));
    QDomElement x = doc()->createElement(QStringLiteral("x"));
    x.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(Namespace));
    query.appendChild(x);
    request.appendChild(query);
    kind = QStringLiteral("get");
}

void JT_ToviRemoteOptions::set(const QDomElement &options)
{
    // Returning before request is touched means that a fresh task given a wrong element fails in
    // onGo().
    if (options.tagName() != QLatin1String("x")
        || options.attribute(QStringLiteral("xmlns")) != QLatin1String(Namespace))
        return;
    request = makeIqElement(doc(), QStringLiteral("set"), QString(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(XMPP::NS::Private));
    query.appendChild(options);
    request.appendChild(query);
    kind = QStringLiteral("set");
    // QDomElement is a handle to a shared node, so opts refers to the very element now inside the
    // request, not to a copy.
    opts = options;
}

void JT_ToviRemoteOptions::onGo()
{
    if (request.isNull()) {
        setError();
        return;
    }
    send(request);
}

void JT_ToviRemoteOptions::onResult(const QDomElement &x)
{
    // The reply to a set only confirms it; opts already holds what was sent.
    if (kind != QLatin1String("get")) {
        setSuccess();
        return;
    }
    const QDomElement query = x.firstChildElement(QStringLiteral("query"));
    const QDomElement options = query.firstChildElement(QStringLiteral("x"));
    // Both the wrapper and the x must carry the expected xmlns; otherwise the task fails and opts
    // is left alone.
    if (query.isNull()
        || query.attribute(QStringLiteral("xmlns")) != QLatin1String(XMPP::NS::Private)
        || options.isNull()
        || options.attribute(QStringLiteral("xmlns")) != QLatin1String(Namespace)) {
        setError();
        return;
    }
    opts = options;
    setSuccess();
}
