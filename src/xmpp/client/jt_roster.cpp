// Roster protocol of RFC 3921. Edits queued on one JT_Roster go out together
// in a single "set"; a push is accepted only from the senders iqVerify allows
// (the server, the own account), so another user cannot rewrite the roster.
#include "jt_roster.h"

#include <QList>
#include <QPointer>

#include "client.h"
#include "stream.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Fetches the roster, sends edits to it and turns the server's pushes into a signal. get() builds
// its request at once, while set() and remove() only queue item elements, which onGo() wraps in
// one query when the task runs; the type member, 0 for a fetch and 1 for edits, decides which is
// sent and how a result is read. A fetch leaves its items in the roster that roster() returns.
// Queued edits can be turned into text by saveToText() and put back by restoreFromText().
// JT_PushRoster reads its items through the same rosterFromQuery() as a fetch.
Roster rosterFromQuery(const QDomElement &q, bool push)
{
    Roster r;
    for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement i = n.toElement();
        if (i.isNull() || i.tagName() != QLatin1String("item"))
            continue;
        RosterItem item;
        if (!item.fromXml(i))
            continue;
        if (push)
            item.setIsPush(true);
        r += item;
    }
    return r;
}

class JT_Roster::Private
{
public:
    Roster roster;
    QList<QDomElement> queuedItems;
};

JT_Roster::JT_Roster(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_Roster::~JT_Roster() = default;

void JT_Roster::get()
{
    type = 0;
    iq = makeIqElement(doc(), "get", to.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Roster);
    iq.appendChild(query);
}

// Each call adds one item to the queue and nothing is sent yet. An empty name leaves the attribute
// out, and each group becomes a child element of its own.
void JT_Roster::set(const Jid &jid, const QString &name, const QStringList &groups)
{
    type = 1;
    QDomElement item = doc()->createElement("item");
    item.setAttribute("jid", jid.full());
    if (!name.isEmpty())
        item.setAttribute("name", name);
    for (const QString &g : groups)
        item.appendChild(makeTextElement(doc(), "group", g));
    d->queuedItems += item;
}

void JT_Roster::remove(const Jid &jid)
{
    type = 1;
    QDomElement item = doc()->createElement("item");
    item.setAttribute("jid", jid.full());
    item.setAttribute("subscription", "remove");
    d->queuedItems += item;
}

const Roster &JT_Roster::roster() const
{
    return d->roster;
}

void JT_Roster::onGo()
{
    if (type == 0) {
        send(iq);
    } else if (type == 1) {
        iq = makeIqElement(doc(), "set", to.full(), id());
        QDomElement query = doc()->createElement("query");
        query.setAttribute("xmlns", NS::Roster);
        iq.appendChild(query);
        // appendChild() moves nodes rather than copying them, so from here on the queued elements
        // sit inside the query of iq.
        for (const QDomElement &it : qAsConst(d->queuedItems))
            query.appendChild(it);
        send(iq);
    }
}

bool JT_Roster::take(const QDomElement &x)
{
    return (type == 0 || type == 1) && IqRequestTask::take(x);
}

Jid JT_Roster::requestTo() const
{
    return Jid(client()->host());
}

void JT_Roster::onResult(const QDomElement &x)
{
    if (type == 0) {
        QDomElement query = findQueryElement(x);
        d->roster = rosterFromQuery(query, false);
        // The client's copy of the stanza is read by no one after this task:
        // its items go before the roster is handed on, which a large roster
        // would otherwise hold twice meanwhile.
        while (!query.firstChild().isNull())
            query.removeChild(query.firstChild());
    }
    setSuccess();
}

QString JT_Roster::saveToText() const
{
    if (type != 1)
        return QString();
    QDomElement req = doc()->createElement("request");
    req.setAttribute("type", "JT_Roster");
    // The clone keeps the queued element where it is; appending the element itself would pull it
    // out of a query that onGo() has built.
    for (const QDomElement &it : qAsConst(d->queuedItems))
        req.appendChild(it.cloneNode(true));
    QString str = Stream::xmlToString(req);

    // Escaping leaves no bare newline or bar in the text: a|b becomes a\pb, and a backslash is
    // doubled so that the reader can tell it from an escape.
    QString out;
    out.reserve(str.size());
    for (const QChar c : qAsConst(str)) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('|'))
            out += QLatin1String("\\p");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

bool JT_Roster::restoreFromText(const QString &text)
{
    QString str;
    str.reserve(text.size());
    for (int n = 0; n < text.size(); ++n) {
        const QChar c = text.at(n);
        if (c != QLatin1Char('\\')) {
            str += c;
            continue;
        }
        if (++n >= text.size())
            break;
        const QChar e = text.at(n);
        if (e == QLatin1Char('n'))
            str += QLatin1Char('\n');
        else if (e == QLatin1Char('p'))
            str += QLatin1Char('|');
        else if (e == QLatin1Char('\\'))
            str += QLatin1Char('\\');
    }

    QDomDocument tmp;
    if (!tmp.setContent(str.toUtf8()))
        return false;
    // The parsed tree belongs to tmp, so it is imported into the document that onGo() builds its
    // request in.
    const QDomElement e = doc()->importNode(tmp.documentElement(), true).toElement();
    if (e.isNull() || e.tagName() != QLatin1String("request")
        || e.attribute("type") != QLatin1String("JT_Roster"))
        return false;

    // Only text that has passed the checks reaches this point; a failed restore leaves type and
    // the queue as they were.
    type = 1;
    d->queuedItems.clear();
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement i = n.toElement();
        if (!i.isNull())
            d->queuedItems += i;
    }
    return true;
}

JT_PushRoster::JT_PushRoster(Task *parent)
    : Task(parent)
{
}

JT_PushRoster::~JT_PushRoster() = default;

bool JT_PushRoster::take(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("iq") || e.attribute("type") != QLatin1String("set"))
        return false;
    if (!iqVerify(e, Jid(client()->host()), QString(), NS::Roster))
        return false;

    // A slot connected to roster() may delete this task, so the guard is checked before any member
    // is used again.
    QPointer<JT_PushRoster> self(this);
    emit roster(rosterFromQuery(findQueryElement(e), true));
    if (!self)
        return true;

    send(makeIqElement(doc(), "result", e.attribute("from"), e.attribute("id")));
    return true;
}

} // namespace XMPP
