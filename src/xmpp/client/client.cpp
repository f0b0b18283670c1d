// The client of one account. Received stanzas are copied into the client's
// own document (the stream's document dies with the login, the copies are
// kept by tasks for longer) in the attribute-namespace form that the tasks
// test, then offered to the task tree.
#include "client.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include "clientstream.h"
#include "filetransfermanager.h"
#include "ibbmanager.h"
#include "jt_message.h"
#include "jt_presence.h"
#include "jt_roster.h"
#include "jt_servinfo.h"
#include "s5bmanager.h"
#include "secretblanker.h"
#include "stream.h"
#include "task.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

namespace {

// Starts at the parent, so the element's own namespace does not count. A null result tells
// oldStyleCopy() that no ancestor has one, which makes it write xmlns on the copy's root.
QString nearestNamespace(const QDomElement &e)
{
    for (QDomNode n = e.parentNode(); !n.isNull(); n = n.parentNode()) {
        if (n.isElement() && !n.namespaceURI().isNull())
            return n.namespaceURI();
    }
    return QString();
}

// An element with more children than this gives each up once it is copied,
// so that a large stanza (a roster of thousands) is not held twice while the
// copy is made.
constexpr int ManyChildren = 64;

// ancestorNS is the namespace of the nearest namespaced ancestor (null: none).
// The source is the stream's element; unless it is kept (keep), nothing reads
// it after the copy.
QDomElement oldStyleCopy(
    QDomDocument &doc, QDomElement e, const QString &ancestorNS, bool keep = false)
{
    // Created without a namespace on purpose: in this form the namespace is an ordinary xmlns
    // attribute that tasks can read with attribute().
    QDomElement out = doc.createElement(e.tagName());
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i)
        out.setAttributeNode(doc.importNode(attrs.item(i), true).toAttr());
    // Written only where the namespace changes. A child in the same namespace as its parent gets
    // no xmlns, while a query in another namespace inside an iq gets its own.
    if (ancestorNS.isNull() || ancestorNS != e.namespaceURI())
        out.setAttribute(QStringLiteral("xmlns"), e.namespaceURI());

    // What the children compare against: an element without a namespace passes its ancestor's on
    // unchanged.
    const QString inner = e.namespaceURI().isNull() ? ancestorNS : e.namespaceURI();
    int children = 0;
    // Counting stops at 65, which is enough to know that the limit of 64 is passed, so a roster of
    // thousands is not walked an extra time.
    for (QDomNode n = e.firstChild(); !n.isNull() && children <= ManyChildren; n = n.nextSibling())
        ++children;
    const bool giveUp = !keep && children > ManyChildren;
    for (QDomNode n = e.firstChild(); !n.isNull();) {
        if (n.isElement())
            out.appendChild(oldStyleCopy(doc, n.toElement(), inner, keep));
        else
            out.appendChild(doc.importNode(n, true));
        // Fetched before the removal, because a node taken out of its parent no longer has a next
        // sibling and the loop would end early.
        const QDomNode next = n.nextSibling();
        if (giveUp)
            e.removeChild(n);
        n = next;
    }
    return out;
}

// Whether every element of the tree has a namespace (the empty one counts as
// none) and no prefix: only then is the tree itself the namespaced copy that
// the round trip through the attribute form gives (which names an element by
// its local name alone). A large tree is not kept: it gives up its children
// while the attribute form is made.
bool plainlyNamespaced(const QDomElement &e, int *budget)
{
    // The budget is shared by the whole recursion and drops by one for each element visited, so it
    // limits the size of the tree and not its depth. The cheap test on the count also ends the
    // walk early on large trees.
    if (--*budget < 0 || e.namespaceURI().isEmpty() || !e.prefix().isEmpty())
        return false;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (!plainlyNamespaced(c, budget))
            return false;
    }
    return true;
}

bool keptAsNamespaced(const QDomElement &e)
{
    // A tree of 256 elements still passes; the 257th takes the budget to -1 and the answer becomes
    // false.
    int budget = 256; // elements
    return plainlyNamespaced(e, &budget);
}

// A room occupant's address; invalid unless room, host and nick are all there.
Jid roomJid(const QString &host, const QString &room, const QString &nick)
{
    Jid j;
    j.set(host, room, nick);
    if (j.domain().isEmpty() || j.node().isEmpty() || j.resource().isEmpty())
        return Jid();
    return j;
}

} // namespace

// State of one Client. The stream is only watched, not owned: the QPointer turns null when it is
// destroyed elsewhere. The root task and the managers are raw pointers that the Client destructor
// deletes in a fixed order.
class Client::ClientPrivate
{
public:
    QPointer<Stream> stream;
    QDomDocument doc;
    // Next value for genUniqueId(), which adds 0x10 after each id. It is not reset between logins,
    // so ids keep advancing for the life of the client.
    int idSeed = 0xaaaa;
    Task *root = nullptr;
    QString host, user, pass, resource;
    QString osName = QStringLiteral("N/A");
    QString tzName;
    QString clientName = QStringLiteral("N/A");
    QString clientVersion = QStringLiteral("0.0");
    QString capsNode, capsVersion, capsExt;
    DiscoItem::Identity identity;
    Features features;
    // A QMap keeps its keys sorted, so the extension string built from them does not depend on the
    // order in which extensions were added.
    QMap<QString, Features> extensions;
    int tzOffset = 0;
    bool active = false;

    LiveRoster roster;
    ResourceList resourceList;
    S5BManager *s5bManager = nullptr;
    IBBManager *ibbManager = nullptr;
    FileTransferManager *ftManager = nullptr;
    QList<GroupChat> groupChatList;
    // Domains whose roster pushes by presence are accepted; ppRosterSubsync() ignores those from
    // other domains.
    QSet<QString> subsyncDomains;
    // The element being offered to the tasks and, for a plain message, its
    // namespaced form: the stream's element itself.
    QDomElement incoming;
    QDomElement incomingNamespaced;

    // The responders are made once and serve every login.
    QPointer<JT_PushPresence> pushPresence;
    // As QPointers these turn null if a responder is deleted, and the next start() then makes a
    // new one.
    QPointer<JT_PushMessage> pushMessage;
    QPointer<JT_PushRoster> pushRoster;
    QPointer<JT_ServInfo> servInfo;
};

Client::Client(QObject *parent)
    : QObject(parent)
    , d(new ClientPrivate)
{
    d->root = new Task(this);
    // Only a default: setFeatures() replaces the whole set, so a caller that still wants roster
    // subsync announced has to include it.
    d->features = Features(QStringList { QString::fromLatin1(NS::RosterSubsync) });

    d->s5bManager = new S5BManager(this);
    connect(d->s5bManager, &S5BManager::incomingReady, this, &Client::s5b_incomingReady);
    d->ibbManager = new IBBManager(this);
    connect(d->ibbManager, &IBBManager::incomingReady, this, &Client::ibb_incomingReady);
}

// close() comes first because it may still send unavailable presence to rooms, which needs the
// root task. The managers, which were given this client, go next, and the root task goes last.
Client::~Client()
{
    close(true);
    delete d->ftManager;
    d->ftManager = nullptr;
    delete d->ibbManager;
    d->ibbManager = nullptr;
    delete d->s5bManager;
    d->s5bManager = nullptr;
    delete d->root;
    d->root = nullptr;
}

// The slots and the identity are in place before the stream starts connecting, so nothing it
// reports early on is missed.
void Client::connectToServer(ClientStream *s, const Jid &j, bool auth)
{
    attachStream(s, j);
    connect(s, &ClientStream::incomingXml, this, &Client::streamIncomingXml);
    connect(s, &ClientStream::outgoingXml, this, &Client::streamOutgoingXml);
    connect(s, &ClientStream::authenticated, this, &Client::streamAuthenticated);
    s->connectToServer(j, auth);
}

void Client::attachStream(Stream *s, const Jid &j)
{
    d->stream = s;
    connect(s, &Stream::error, this, &Client::streamError);
    connect(s, &Stream::readyRead, this, &Client::streamReadyRead);
    // Known from the start, so replies to requests made before start() (the
    // session request) pass iqVerify.
    setIdentityFrom(j);
}

// Host and user are overwritten even when empty, but an address without a resource keeps the one
// already known.
void Client::setIdentityFrom(const Jid &j)
{
    d->host = j.domain();
    d->user = j.node();
    if (!j.resource().isEmpty())
        d->resource = j.resource();
}

void Client::streamAuthenticated()
{
    // The server may have bound another resource than the one asked for.
    if (ClientStream *cs = qobject_cast<ClientStream *>(d->stream.data()))
        setIdentityFrom(cs->jid());
}

// Turns a connected stream into a usable session: until this has run, rosterRequest() does nothing
// and close() sends no presence to rooms. It can run again for a later login on the same client.
void Client::start(
    const QString &host, const QString &user, const QString &pass, const QString &resource)
{
    d->host = host;
    d->user = user;
    d->pass = pass;
    d->resource = resource;

    // The own resource is listed as unavailable until setPresence() says otherwise. On a repeated
    // login with the same resource the existing entry is reset, so it does not appear twice.
    const Status stat(QString(), QString(), 0, false);
    ResourceList::Iterator it = d->resourceList.find(resource);
    if (it != d->resourceList.end())
        it->setStatus(stat);
    else
        d->resourceList += Resource(resource, stat);

    // Creation order is the order in which they see stanzas.
    if (!d->pushPresence) {
        d->pushPresence = new JT_PushPresence(rootTask());
        connect(d->pushPresence, &JT_PushPresence::subscription, this, &Client::ppSubscription);
        connect(d->pushPresence, &JT_PushPresence::presence, this, &Client::ppPresence);
        connect(d->pushPresence, &JT_PushPresence::rosterSubsync, this, &Client::ppRosterSubsync);
    }
    if (!d->pushMessage) {
        d->pushMessage = new JT_PushMessage(rootTask());
        connect(d->pushMessage, &JT_PushMessage::message, this, &Client::pmMessage);
    }
    if (!d->pushRoster) {
        d->pushRoster = new JT_PushRoster(rootTask());
        connect(d->pushRoster, &JT_PushRoster::roster, this, &Client::prRoster);
    }
    if (!d->servInfo)
        d->servInfo = new JT_ServInfo(rootTask());

    // Set before the signal, so a slot on activated() can already call rosterRequest().
    d->active = true;
    emit activated();
}

void Client::close(bool)
{
    if (d->stream) {
        if (d->active) {
            // The rooms are told while the stream is still attached; after it is dropped the
            // presence would have nowhere to go.
            for (GroupChat &i : d->groupChatList) {
                i.status = GroupChat::Closing;
                sendPresence(i.j, Status(QString(), QString(), 0, false));
            }
        }
        // Disconnected before closing, so that an error raised by the close does not come back
        // through streamError() and announce the disconnection a second time. The stream is not
        // deleted here; it belongs to whoever made it.
        d->stream->disconnect(this);
        d->stream->close();
        d->stream = nullptr;
    }
    // Emitted before cleanup(), so slots can still read isActive() and the list of rooms as they
    // were.
    emit disconnected();
    cleanup();
}

// Ends the session but leaves the roster, the own resource list and the settings alone. Contacts'
// resources are dropped separately by clearRosterResources().
void Client::cleanup()
{
    d->active = false;
    d->groupChatList.clear();
}

// The stream stays attached, so a later close() still closes it, but without sending to rooms,
// since the client is no longer active.
void Client::streamError(int)
{
    emit disconnected();
    cleanup();
}

// Reads until no complete stanza is left. Each one is traced, copied into the client's document
// and handed to distribute() before the next is read.
void Client::streamReadyRead()
{
    // Held as a QPointer because a task or slot run inside the loop may destroy the stream; the
    // loop condition then sees null and stops.
    QPointer<Stream> s = d->stream;
    while (s && s->stanzaAvailable()) {
        // Declared outside the block so that the stanza is let go before the tasks run. Only this
        // copy and, for a plain message, the kept element live on.
        QDomElement x;
        {
            const Stanza stanza = s->read();
            // The trace copy of the stanza is made only for a listener.
            const bool debugWanted = isSignalConnected(QMetaMethod::fromSignal(&Client::debugText));
            // Rendering and blanking a stanza is costly, so it happens only when one of the two
            // signals has a listener, and one text then serves both.
            if (debugWanted || isSignalConnected(QMetaMethod::fromSignal(&Client::xmlIncoming))) {
                const QString out = SecretBlanker::blankXml(stanza.toString());
                if (debugWanted)
                    debug(QStringLiteral("Client: incoming: [\n%1]\n").arg(out));
                emit xmlIncoming(out);
            }

            const QDomElement e = stanza.element();
            // A plain message's namespaced form is the stream's element itself
            // (nothing changes it: the copy below leaves it whole); any other
            // stanza's goes before the tasks run, so that a large one gives up
            // its children to the copy and is not held twice.
            const bool keep = e.tagName() == QLatin1String("message") && keptAsNamespaced(e);
            if (keep)
                d->incomingNamespaced = e;
            x = oldStyleCopy(d->doc, e, nearestNamespace(e), keep);
        }
        // Set only while this stanza is distributed. Clearing both afterwards lets go of the
        // stream's element, and a later namespacedForm() call builds a copy from its argument.
        d->incoming = x;
        distribute(x);
        d->incoming = QDomElement();
        d->incomingNamespaced = QDomElement();
    }
}

void Client::streamIncomingXml(const QString &s)
{
    QString str = SecretBlanker::blankXml(s);
    if (!str.endsWith(QLatin1Char('\n')))
        str += QLatin1Char('\n');
    emit xmlIncoming(str);
}

void Client::streamOutgoingXml(const QString &s)
{
    QString str = SecretBlanker::blankXml(s);
    if (!str.endsWith(QLatin1Char('\n')))
        str += QLatin1Char('\n');
    emit xmlOutgoing(str);
}

// Offers the stanza to the task tree and answers a request that no task took. A malformed sender
// address drops the stanza without an answer, as there is no usable address to reply to.
void Client::distribute(const QDomElement &x)
{
    if (x.hasAttribute(QStringLiteral("from"))) {
        const Jid j(x.attribute(QStringLiteral("from")));
        if (!j.isValid()) {
            debug(QStringLiteral("Client: bad 'from' JID\n"));
            return;
        }
    }

    if (d->root->take(x))
        return;

    // Only get and set expect an answer. Replying to an unclaimed result or error as well could
    // make two clients answer each other's errors endlessly.
    const QString type = x.attribute(QStringLiteral("type"));
    if (type != QLatin1String("get") && type != QLatin1String("set"))
        return;

    debug(QStringLiteral("Client: Unrecognized IQ.\n"));
    QDomElement iq = makeIqElement(&d->doc, QStringLiteral("error"),
        x.attribute(QStringLiteral("from")), x.attribute(QStringLiteral("id")));
    // The request's content goes back with the error. The nodes are cloned because appending the
    // originals would move them out of x and break the walk over its siblings.
    for (QDomNode n = x.firstChild(); !n.isNull(); n = n.nextSibling())
        iq.appendChild(n.cloneNode(true));
    QDomElement error = d->doc.createElement(QStringLiteral("error"));
    error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
    iq.appendChild(error);
    QDomElement cond = d->doc.createElement(QStringLiteral("feature-not-implemented"));
    // The namespace is set as an attribute, the form used throughout this document; send() turns
    // it into a real namespace.
    cond.setAttribute(QStringLiteral("xmlns"), QString::fromLatin1(NS::Stanzas));
    error.appendChild(cond);
    send(iq);
}

// Returns the kept stream element when x is the stanza now being distributed, and otherwise builds
// a copy. The comparison is by node identity, so a clone with the same content takes the slower
// path. The result may be the shared element, so callers must not change it.
QDomElement Client::namespacedForm(const QDomElement &x) const
{
    if (!d->incomingNamespaced.isNull() && x == d->incoming)
        return d->incomingNamespaced;
    return makeNamespacedCopy(x);
}

// Takes an element in the attribute form. Without a stream it is dropped silently, and nothing is
// queued for a later login.
void Client::send(const QDomElement &x)
{
    if (!d->stream)
        return;
    sendStanza(d->stream->createStanza(makeNamespacedCopy(x)));
}

void Client::sendStanza(const Stanza &s)
{
    if (!d->stream || s.isNull())
        return;
    // Rendered once, for the trace and the wire together, and only when a
    // trace is wanted; otherwise the stream renders it as it writes it.
    const bool debugWanted = isSignalConnected(QMetaMethod::fromSignal(&Client::debugText));
    if (!debugWanted && !isSignalConnected(QMetaMethod::fromSignal(&Client::xmlOutgoing))) {
        d->stream->write(s);
        return;
    }
    // The full text goes to the wire and the blanked one only to the trace; swapping them would
    // send damaged credentials or show them to listeners.
    const QString text = s.toString();
    const QString out = SecretBlanker::blankXml(text);
    if (debugWanted)
        debug(QStringLiteral("Client: outgoing: [\n%1]\n").arg(out));
    emit xmlOutgoing(out);
    // Tested again because a slot on the two signals may have closed the client, which clears the
    // pointer.
    if (d->stream)
        d->stream->writeRendered(s, text);
}

// Sends text as it stands, without building a stanza. Only a ClientStream offers direct writing,
// hence the cast.
void Client::send(const QString &str)
{
    if (!d->stream)
        return;
    const QString out = SecretBlanker::blankXml(str);
    debug(QStringLiteral("Client: outgoing: [\n%1]\n").arg(out));
    emit xmlOutgoing(out);
    if (ClientStream *cs = qobject_cast<ClientStream *>(d->stream.data()))
        cs->writeDirect(str);
}

bool Client::isActive() const
{
    return d->active;
}

Stream *Client::stream()
{
    return d->stream;
}

const LiveRoster &Client::roster() const
{
    return d->roster;
}

const ResourceList &Client::resourceList() const
{
    return d->resourceList;
}

QString Client::host() const
{
    return d->host;
}

QString Client::user() const
{
    return d->user;
}

QString Client::pass() const
{
    return d->pass;
}

QString Client::resource() const
{
    return d->resource;
}

// Assembled on each call from the parts known so far: user u, host h and resource r give u@h/r,
// without a user h/r, and without a resource u@h. The result can change when the server binds
// another resource.
Jid Client::jid() const
{
    QString s;
    if (!d->user.isEmpty())
        s += d->user + QLatin1Char('@');
    s += d->host;
    if (!d->resource.isEmpty())
        s += QLatin1Char('/') + d->resource;
    return Jid(s);
}

void Client::debug(const QString &str)
{
    emit debugText(str);
}

// Lets callers skip building a debug line that nobody would receive. Connecting to debugText() is
// all it takes to turn the trace on.
bool Client::debugWanted() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&Client::debugText));
}

// The first seed, 0xaaaa, gives "aaaaa" and the next, 0xaaba, gives "aaaba". Ids are distinct
// within one client but predictable, and another client starts with the same ones.
QString Client::genUniqueId()
{
    // "a" and the seed in lower-case hexadecimal, without the general number
    // formatting (one id per sent message).
    char buf[12];
    // Digits are filled in from the end of the buffer, n being the index of the last one written.
    // A 32-bit seed needs at most 8 digits plus the letter, so 12 bytes suffice; the test on n
    // makes a zero seed still yield one digit.
    int n = sizeof buf;
    for (uint v = uint(d->idSeed); n == sizeof buf || v; v >>= 4)
        buf[--n] = "0123456789abcdef"[v & 0xf];
    buf[--n] = 'a';
    const QString s = QString::fromLatin1(buf + n, int(sizeof buf) - n);
    d->idSeed += 0x10;
    return s;
}

Task *Client::rootTask()
{
    return d->root;
}

QDomDocument *Client::doc()
{
    return &d->doc;
}

QString Client::OSName() const
{
    return d->osName;
}

QString Client::timeZone() const
{
    return d->tzName;
}

int Client::timeZoneOffset() const
{
    return d->tzOffset;
}

QString Client::clientName() const
{
    return d->clientName;
}

QString Client::clientVersion() const
{
    return d->clientVersion;
}

QString Client::capsNode() const
{
    return d->capsNode;
}

QString Client::capsVersion() const
{
    return d->capsVersion;
}

QString Client::capsExt() const
{
    return d->capsExt;
}

void Client::setOSName(const QString &name)
{
    d->osName = name;
}

void Client::setTimeZone(const QString &name, int offset)
{
    d->tzName = name;
    d->tzOffset = offset;
}

void Client::setClientName(const QString &s)
{
    d->clientName = s;
}

void Client::setClientVersion(const QString &s)
{
    d->clientVersion = s;
}

void Client::setCapsNode(const QString &s)
{
    d->capsNode = s;
}

void Client::setCapsVersion(const QString &s)
{
    d->capsVersion = s;
}

void Client::setIdentity(const DiscoItem::Identity &identity)
{
    d->identity = identity;
}

DiscoItem::Identity Client::identity() const
{
    return d->identity;
}

void Client::setFeatures(const Features &f)
{
    d->features = f;
}

const Features &Client::features() const
{
    return d->features;
}

// The announced string is rebuilt from the map each time: adding "b" and then "a" gives "a b".
// Adding a known name replaces its features without repeating the name, and an empty name is
// ignored because it would leave a stray space in the string.
void Client::addExtension(const QString &ext, const Features &features)
{
    if (ext.isEmpty())
        return;
    d->extensions[ext] = features;
    d->capsExt = extensions().join(QLatin1Char(' '));
}

void Client::removeExtension(const QString &ext)
{
    if (d->extensions.remove(ext) > 0)
        d->capsExt = extensions().join(QLatin1Char(' '));
}

// A lookup adds nothing: the extension list announced to others stays the
// one that was set.
const Features &Client::extension(const QString &ext) const
{
    // Static, so that the reference returned for an unknown extension stays valid after the call.
    static const Features none;
    const auto it = d->extensions.constFind(ext);
    return it == d->extensions.cend() ? none : *it;
}

QStringList Client::extensions() const
{
    return d->extensions.keys();
}

S5BManager *Client::s5bManager() const
{
    return d->s5bManager;
}

IBBManager *Client::ibbManager() const
{
    return d->ibbManager;
}

FileTransferManager *Client::fileTransferManager() const
{
    return d->ftManager;
}

// Calling it twice with the same value changes nothing. While disabled, fileTransferManager()
// returns null and incoming bytestreams are refused, so callers must test the pointer.
void Client::setFileTransferEnabled(bool b)
{
    if (b) {
        if (!d->ftManager)
            d->ftManager = new FileTransferManager(this);
    } else {
        delete d->ftManager;
        d->ftManager = nullptr;
    }
}

void Client::s5b_incomingReady()
{
    // Taking the connection makes this method responsible for it: it is either passed on to the
    // file transfer manager or closed and deleted here.
    S5BConnection *c = d->s5bManager->takeIncomingConnection();
    if (!c)
        return;
    if (d->ftManager) {
        d->ftManager->routeIncomingConnection(c);
        return;
    }
    c->close();
    c->deleteLater();
}

void Client::ibb_incomingReady()
{
    IBBConnection *c = d->ibbManager->takeIncomingConnection();
    if (!c)
        return;
    // Closing refuses the peer's request, so it does not wait for an answer.
    c->close();
    // Deleted later, not at once, because this slot runs inside a signal of the manager that
    // handed the connection out.
    c->deleteLater();
}

// The address built here has no nick while the stored one has, so the comparison leaves the
// resource out. An empty result means either an unknown room or a room joined without a password.
QString Client::groupChatPassword(const QString &host, const QString &room) const
{
    const Jid jid(room + QLatin1Char('@') + host);
    for (const GroupChat &i : d->groupChatList) {
        if (i.j.compare(jid, false))
            return i.password;
    }
    return QString();
}

const QList<Client::GroupChat> &Client::groupChats() const
{
    return d->groupChatList;
}

void Client::addRosterSubsyncDomain(const QString &domain)
{
    d->subsyncDomains.insert(domain);
}

void Client::clearRosterSubsyncDomains()
{
    d->subsyncDomains.clear();
}

//----------------------------------------------------------------------------
// Live state
//----------------------------------------------------------------------------

void Client::clearRosterResources()
{
    // Contacts stay in the roster and no resourceUnavailable() is emitted, so a listener that
    // shows resources has to refresh by itself. The own resources are not touched.
    for (LiveRosterItem &i : d->roster)
        i.resourceList().clear();
}

// First half of a mark and sweep. Every item is flagged for deletion, importRosterItem() clears
// the flag of those the server still lists, and slotRosterRequestFinished() removes the rest.
void Client::rosterRequest()
{
    if (!d->active)
        return;
    JT_Roster *r = new JT_Roster(rootTask());
    connect(r, &JT_Roster::finished, this, &Client::slotRosterRequestFinished);
    r->get();
    d->roster.flagAllForDelete();
    r->go(true);
}

void Client::slotRosterRequestFinished()
{
    JT_Roster *r = qobject_cast<JT_Roster *>(sender());
    if (!r)
        return;
    // The sweep runs only after a successful answer. After a failed one the flags mean nothing,
    // and acting on them would empty the roster.
    if (r->success()) {
        importRoster(r->roster());
        for (int n = 0; n < d->roster.count();) {
            // The index advances only when the item is kept: after a removal at 0 the former item
            // 1 is at 0 and must be tested next.
            if (d->roster.at(n).flagForDelete()) {
                // Taken out before the signal, so slots find the roster already without it and
                // receive a copy of their own.
                const LiveRosterItem gone = d->roster.takeAt(n);
                emit rosterItemRemoved(gone);
            } else {
                ++n;
            }
        }
    } else if (r->statusCode() == Task::ErrDisc) {
        // Cut off by the disconnection: nobody is told.
        return;
    }
    emit rosterRequestFinished(r->success(), r->statusCode(), r->statusString());
}

void Client::sendMessage(const Message &m)
{
    // What a JT_Message under the root task does, without the task object
    // (its creation, connection and deferred deletion cost more than the
    // stanza): the id it would take, the same stanza, nothing to finish.
    const QString id = genUniqueId();
    if (d->stream)
        sendStanza(m.toStanza(d->stream, id));
}

void Client::sendSubscription(
    const Jid &jid, const QString &type, const QString &nick, const QString &statusText)
{
    JT_Presence *j = new JT_Presence(rootTask());
    j->makeSubscription(jid, type, nick, statusText);
    j->go(true);
}

// Broadcasts the presence and then passes it through ppPresence() as if it had been received,
// which updates the own resource and emits the usual signals without waiting for the server.
void Client::setPresence(const Status &s)
{
    JT_Presence *j = new JT_Presence(rootTask());
    j->makePresence(s);
    j->go(true);
    // The own resource shows the new presence at once.
    ppPresence(jid(), s);
}

// Directed presence to one address, used for rooms. Unlike setPresence() it leaves the own
// resource as it is.
void Client::sendPresence(const Jid &to, const Status &s)
{
    JT_Presence *j = new JT_Presence(rootTask());
    j->makePresence(to, s);
    j->go(true);
}

// True means that the request was sent, not that the room was entered; the outcome arrives as
// groupChatJoined() or groupChatError(). False means an invalid address or a room that is already
// joined or being joined.
bool Client::groupChatJoin(const QString &host, const QString &room, const QString &nick,
    const QString &password, int maxchars, int maxstanzas, int seconds, const Status &_s)
{
    // From the parts, so an "@" or "/" in one of them cannot move the
    // presence to another address; one that makes no valid address sends nothing.
    const Jid jid = roomJid(host, room, nick);
    if (!jid.isValid())
        return false;
    for (int n = 0; n < d->groupChatList.count();) {
        const GroupChat &i = d->groupChatList.at(n);
        if (i.j.compare(jid, false)) {
            // A room that is being left may be joined again at once. Its old entry is dropped so
            // that one room does not end up with two entries in different states.
            if (i.status != GroupChat::Closing)
                return false;
            d->groupChatList.removeAt(n);
        } else {
            ++n;
        }
    }

    debug(QStringLiteral("Client: Joined: [%1]\n").arg(jid.full()));
    GroupChat i;
    i.j = jid;
    // Listed before the presence goes out, because ppPresence() handles the room's answer only if
    // it finds an entry, and this status decides how it reads that answer.
    i.status = GroupChat::Connecting;
    i.password = password;
    d->groupChatList += i;

    Status s = _s;
    s.setIsMUC();
    s.setMUCHistory(maxchars, maxstanzas, seconds);
    if (!password.isEmpty())
        s.setMUCPassword(password);
    sendPresence(jid, s);
    return true;
}

// Does nothing for a room that is not in the list.
void Client::groupChatSetStatus(const QString &host, const QString &room, const Status &_s)
{
    const Jid jid(room + QLatin1Char('@') + host);
    for (const GroupChat &i : qAsConst(d->groupChatList)) {
        if (i.j.compare(jid, false)) {
            Status s = _s;
            // Forced on, because unavailable presence sent to a room means leaving it; that is the
            // task of groupChatLeave(), which also records the state.
            s.setIsAvailable(true);
            sendPresence(i.j, s);
            return;
        }
    }
}

void Client::groupChatChangeNick(
    const QString &host, const QString &room, const QString &nick, const Status &_s)
{
    const Jid jid = roomJid(host, room, nick);
    if (!jid.isValid())
        return;
    for (GroupChat &i : d->groupChatList) {
        if (i.j.compare(jid, false)) {
            // The new nick is stored right away, so ppPresence() from now on recognises presence
            // under it as our own. The lookup still finds the room, since it compares without the
            // resource.
            i.j = jid;
            Status s = _s;
            s.setIsAvailable(true);
            sendPresence(jid, s);
            return;
        }
    }
}

// The entry is not removed yet. It waits as Closing until ppPresence() sees our own unavailable
// presence from the room, and only then is groupChatLeft() emitted.
void Client::groupChatLeave(const QString &host, const QString &room)
{
    const Jid jid(room + QLatin1Char('@') + host);
    for (GroupChat &i : d->groupChatList) {
        if (!i.j.compare(jid, false))
            continue;
        i.status = GroupChat::Closing;
        debug(QStringLiteral("Client: Leaving: [%1]\n").arg(i.j.full()));
        sendPresence(i.j, Status(QString(), QString(), 0, false));
    }
}

void Client::importRoster(const Roster &r)
{
    for (const RosterItem &i : r)
        importRosterItem(i);
}

// Applies one item from a full roster, a push or a subsync: a Remove subscription deletes the
// contact, an unknown address adds one, a known address updates it. Removing a contact that is not
// there emits no roster signal.
void Client::importRosterItem(const RosterItem &item)
{
    // The line for the debug text, made only when someone listens to it.
    const auto describe = [&item] {
        const QString sub = item.subscription().toString();
        QString substr;
        if (sub == QLatin1String("to"))
            substr = QStringLiteral("<-  ");
        else if (sub == QLatin1String("from"))
            substr = QStringLiteral("  ->");
        else if (sub == QLatin1String("both"))
            substr = QStringLiteral("<-->");
        else if (sub == QLatin1String("remove"))
            substr = QStringLiteral("xxxx");
        else
            substr = QStringLiteral("----");
        QString dstr
            = QString::asprintf("  %s %-32s", qPrintable(substr), qPrintable(item.jid().full()));
        if (!item.name().isEmpty())
            dstr += QStringLiteral(" [") + item.name() + QLatin1Char(']');
        dstr += QLatin1Char('\n');
        return dstr;
    };
    // An empty text doubles as the sign that nobody listens. A described item is never empty, as
    // it ends with a line break.
    const QString dstr = debugWanted() ? describe() : QString();

    if (item.subscription().type() == Subscription::Remove) {
        LiveRoster::Iterator it = d->roster.find(item.jid());
        if (it != d->roster.end()) {
            // Copied first, because erasing makes the iterator invalid and the signal needs the
            // item after that.
            const LiveRosterItem gone = *it;
            d->roster.erase(it);
            emit rosterItemRemoved(gone);
        }
        if (!dstr.isEmpty())
            debug(QStringLiteral("Client: (Removed) ") + dstr);
        return;
    }

    LiveRoster::Iterator it = d->roster.find(item.jid());
    if (it == d->roster.end()) {
        d->roster += LiveRosterItem(item);
        // The signal gets a copy, since a slot that changes the roster could move or free the
        // stored item while other slots still read it.
        const LiveRosterItem added = d->roster.last();
        emit rosterItemAdded(added);
        if (!dstr.isEmpty())
            debug(QStringLiteral("Client: (Added)   ") + dstr);
    } else {
        // Saves the item from the sweep that follows a roster request.
        it->setFlagForDelete(false);
        it->setRosterItem(item);
        const LiveRosterItem updated = *it;
        emit rosterItemUpdated(updated);
        if (!dstr.isEmpty())
            debug(QStringLiteral("Client: (Updated) ") + dstr);
    }
}

// A push carries only the changed items, so it is imported without flagging or sweeping; contacts
// it does not mention stay.
void Client::prRoster(const Roster &r)
{
    importRoster(r);
}

void Client::ppSubscription(const Jid &j, const QString &s, const QString &n, const QString &t)
{
    emit subscription(j, s, n, t);
}

// Lets a listed domain supply contacts by presence. The items are imported locally, the sender's
// subscription is granted, and for each item an entry is stored on the server and a subscription
// back is requested. An empty roster leads to the grant alone.
void Client::ppRosterSubsync(const Jid &jid, const QString &nick, const Roster &roster)
{
    // Checked before anything else, since what follows changes the roster and grants a
    // subscription without asking the user.
    if (!d->subsyncDomains.contains(jid.domain()))
        return;
    importRoster(roster);
    sendSubscription(jid, QStringLiteral("subscribed"), nick);
    // The roster entry goes to the bare address, the one the imported items
    // carry: a roster item for a full address is not one a server keeps.
    const Jid bare(jid.bare());
    for (const RosterItem &i : roster) {
        JT_Roster *r = new JT_Roster(rootTask());
        r->set(bare, jid.bare(), i.groups());
        r->go(true);
        sendSubscription(jid, QStringLiteral("subscribe"));
    }
}

// Sorts a presence by its source, and the first match decides: a room in the list, then an error,
// then the own account, then the contacts. Rooms come first so that occupants are not taken for
// contacts and room errors reach the join logic.
void Client::ppPresence(const Jid &j, const Status &s)
{
    if (debugWanted() && s.isAvailable())
        debug(QStringLiteral("Client: %1 is available.\n").arg(j.full()));
    else if (debugWanted())
        debug(QStringLiteral("Client: %1 is unavailable.\n").arg(j.full()));

    for (int n = 0; n < d->groupChatList.count(); ++n) {
        GroupChat &i = d->groupChatList[n];
        if (!i.j.compare(j, false))
            continue;

        // True for our own nick and for the bare room address, from which a refusal may come.
        // Joined under nick a, presence from room/b gives 0, and from room/a or the room itself 1.
        const bool us = i.j.resource() == j.resource() || j.resource().isEmpty();
        debug(QStringLiteral("for groupchat i=[%1] pres=[%2], [us=%3].\n")
                  .arg(i.j.full(), j.full())
                  .arg(us ? 1 : 0));
        switch (i.status) {
        case GroupChat::Connected:
            emit groupChatPresence(j, s);
            break;
        case GroupChat::Closing:
            // While leaving, other occupants' presence is dropped; only our own unavailable
            // presence completes the departure.
            if (us && !s.isAvailable()) {
                // Copied because i refers into the list and is gone after removeAt(). The signal
                // follows the removal, so a slot can join the room again at once.
                const Jid room = i.j;
                d->groupChatList.removeAt(n);
                emit groupChatLeft(room);
            }
            break;
        case GroupChat::Connecting:
            // The join was refused: the entry goes, so that another attempt is not rejected as
            // already under way.
            if (us && s.hasError()) {
                const Jid room = i.j;
                d->groupChatList.removeAt(n);
                emit groupChatError(room, s.errorCode(), s.errorString());
                break;
            }
            // Any occupant's presence without an error counts as entry, since others may be
            // reported before ourselves. An error about another occupant leaves the room
            // Connecting and is only passed on.
            if (!s.hasError()) {
                i.status = GroupChat::Connected;
                // After this signal i must not be used again, as a slot may change the list. The
                // code below needs only j and s.
                const Jid room = i.j;
                emit groupChatJoined(room);
            }
            emit groupChatPresence(j, s);
            break;
        default:
            break;
        }
        // One entry per room, so the search ends here and the presence does not go on to the
        // contacts.
        return;
    }

    // An error is only reported; it neither adds nor removes a resource.
    if (s.hasError()) {
        emit presenceError(j, s.errorCode(), s.errorString());
        return;
    }

    // Compared without the resource, so other logins of the same account are tracked here too.
    if (j.compare(jid(), false)) {
        updateSelfPresence(j, s);
        return;
    }

    // Walk by index: a slot connected to the signals may not change the
    // roster, but emitting with an iterator held is fragile all the same.
    const QVector<int> items = d->roster.indexesOf(j);
    for (int n : items) {
        // The indexes were collected before any signal was emitted. The bound and the address are
        // therefore tested again, in case a slot has shortened or reordered the roster.
        if (n >= d->roster.count())
            break;
        LiveRosterItem &i = d->roster[n];
        if (!i.jid().compare(j, false))
            continue;
        // An entry stored with a resource follows only that one, while an entry for the bare
        // address follows them all: u@h takes presence from u@h/x and u@h/y, u@h/x only from the
        // first.
        if (!i.jid().resource().isEmpty() && i.jid().resource() != j.resource())
            continue;
        updatePresence(&i, j, s);
    }
}

// Adds, updates or removes one resource of the own account. Unavailable presence for a resource
// that is not listed is ignored without a signal.
void Client::updateSelfPresence(const Jid &j, const Status &s)
{
    ResourceList::Iterator rit = d->resourceList.find(j.resource());
    const bool found = rit != d->resourceList.end();

    if (s.isAvailable()) {
        Resource r;
        if (found) {
            rit->setStatus(s);
            r = *rit;
            if (debugWanted())
                debug(QStringLiteral("Client: Updating self resource: name=[%1]\n")
                          .arg(j.resource()));
        } else {
            r = Resource(j.resource(), s);
            d->resourceList += r;
            if (debugWanted())
                debug(
                    QStringLiteral("Client: Adding self resource: name=[%1]\n").arg(j.resource()));
        }
        emit resourceAvailable(j, r);
    } else if (found) {
        if (debugWanted())
            debug(QStringLiteral("Client: Removing self resource: name=[%1]\n").arg(j.resource()));
        // The final status is stored before the signal and the entry removed after it, so slots
        // see the parting status and can still find the resource in the list.
        rit->setStatus(s);
        const Resource r = *rit;
        emit resourceUnavailable(j, r);
        // Looked up again because a slot may have changed the list, which would leave the earlier
        // iterator invalid.
        rit = d->resourceList.find(j.resource());
        if (rit != d->resourceList.end())
            d->resourceList.erase(rit);
    }
}

// The same steps as updateSelfPresence(), applied to the resources of one contact. The item must
// stay in the roster during the call, since it is used again after the signals.
void Client::updatePresence(LiveRosterItem *i, const Jid &j, const Status &s)
{
    ResourceList &list = i->resourceList();
    ResourceList::Iterator rit = list.find(j.resource());
    const bool found = rit != list.end();
    const QString itemJid = i->jid().full();

    if (s.isAvailable()) {
        Resource r;
        if (found) {
            rit->setStatus(s);
            r = *rit;
            if (debugWanted())
                debug(QStringLiteral("Client: Updating resource to [%1]: name=[%2]\n")
                          .arg(itemJid, j.resource()));
        } else {
            r = Resource(j.resource(), s);
            list += r;
            if (debugWanted())
                debug(QStringLiteral("Client: Adding resource to [%1]: name=[%2]\n")
                          .arg(itemJid, j.resource()));
        }
        emit resourceAvailable(j, r);
    } else if (found) {
        rit->setStatus(s);
        if (debugWanted())
            debug(QStringLiteral("Client: Removing resource from [%1]: name=[%2]\n")
                      .arg(itemJid, j.resource()));
        const Resource r = *rit;
        emit resourceUnavailable(j, r);
        rit = list.find(j.resource());
        if (rit != list.end())
            list.erase(rit);
        // Kept on the contact because the resource that carried this status has just been erased.
        i->setLastUnavailableStatus(s);
    }
}

void Client::pmMessage(const Message &m)
{
    if (debugWanted())
        debug(QStringLiteral("Client: Message from %1\n").arg(m.from().full()));

    if (m.type() != QLatin1String("groupchat")) {
        emit messageReceived(m);
        return;
    }
    // Copy first: a slot may join or leave rooms while we emit.
    const QList<GroupChat> rooms = d->groupChatList;
    for (const GroupChat &i : rooms) {
        if (!i.j.compare(m.from(), false))
            continue;
        // Room messages are let through only once the join has succeeded. Those from a room still
        // being joined, being left or not listed are dropped.
        if (i.status == GroupChat::Connected)
            emit messageReceived(m);
    }
}

} // namespace XMPP
