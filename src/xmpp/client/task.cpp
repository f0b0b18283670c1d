// Task framework. A task finishes exactly once; its finished() signal may be
// followed by its own deferred deletion (auto-delete), never by deletion
// during the emission, because done() still touches the task afterwards.
#include "task.h"

#include <QTimer>
#include <cstdarg>

#include "client.h"
#include "stream.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

class Task::TaskPrivate
{
public:
    QString id;
    bool success = false;
    int statusCode = 0;
    QString statusString;
    Client *client = nullptr;
    bool emitting = false;
    bool deletePending = false;
    bool autoDelete = false;
    bool done = false;
};

Task::Task(Task *parent)
    : QObject(parent)
    , d(new TaskPrivate)
{
    d->client = parent->client();
    d->id = d->client->genUniqueId();
    init();
}

Task::Task(Client *parent)
    : QObject(nullptr)
    , d(new TaskPrivate)
{
    d->client = parent;
    init();
}

Task::~Task() = default;

void Task::init()
{
    connect(d->client, &Client::disconnected, this, &Task::clientDisconnected);
}

Task *Task::parent() const
{
    return qobject_cast<Task *>(QObject::parent());
}

Client *Task::client() const
{
    return d->client;
}

QDomDocument *Task::doc() const
{
    return d->client->doc();
}

QString Task::id() const
{
    return d->id;
}

bool Task::success() const
{
    return d->success;
}

int Task::statusCode() const
{
    return d->statusCode;
}

const QString &Task::statusString() const
{
    return d->statusString;
}

void Task::go(bool autoDelete)
{
    d->autoDelete = autoDelete;
    onGo();
}

bool Task::take(const QDomElement &x)
{
    // A snapshot, so children created or deleted meanwhile do not upset the walk.
    const QObjectList list = children();
    for (QObject *obj : list) {
        Task *t = qobject_cast<Task *>(obj);
        if (t && t->take(x))
            return true;
    }
    return false;
}

void Task::safeDelete()
{
    if (d->deletePending)
        return;
    d->deletePending = true;
    if (!d->emitting)
        deleteLater();
}

void Task::onGo() { }

void Task::onDisconnect()
{
    if (d->done)
        return;
    d->success = false;
    d->statusCode = ErrDisc;
    d->statusString = tr("Disconnected");
    // Finish on a later turn, after the client's disconnection handling returned.
    QTimer::singleShot(0, this, &Task::done);
}

void Task::send(const QDomElement &x)
{
    d->client->send(x);
}

void Task::setSuccess(int code, const QString &str)
{
    if (d->done)
        return;
    d->success = true;
    d->statusCode = code;
    d->statusString = str;
    done();
}

void Task::setError(const QDomElement &x)
{
    if (d->done)
        return;
    d->success = false;
    const QString ns
        = d->client->stream() ? d->client->stream()->baseNS() : QString::fromLatin1(NS::Client);
    readStanzaError(x, ns, &d->statusCode, &d->statusString);
    done();
}

void Task::setError(int code, const QString &str)
{
    if (d->done)
        return;
    d->success = false;
    d->statusCode = code;
    d->statusString = str;
    done();
}

void Task::done()
{
    if (d->done || d->emitting)
        return;
    d->done = true;
    if (d->autoDelete)
        d->deletePending = true;

    d->emitting = true;
    emit finished();
    d->emitting = false;

    if (d->deletePending)
        deleteLater();
}

void Task::clientDisconnected()
{
    onDisconnect();
}

void Task::debug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const QString str = QString::vasprintf(fmt, ap);
    va_end(ap);
    debug(str);
}

void Task::debug(const QString &str)
{
    d->client->debug(QString(metaObject()->className()) + ": " + str);
}

bool Task::iqVerify(const QDomElement &x, const Jid &to, const QString &id, const QString &xmlns)
{
    if (x.tagName() != QLatin1String("iq"))
        return false;

    const Jid from(x.attribute("from"));
    const Jid local = d->client->jid();
    const Jid server(d->client->host());

    // The account and its server may answer what went to the account or the
    // server; a request to one resource (another of our own included) is
    // answered by that resource alone.
    const bool toAccount = to.isEmpty() || to.compare(Jid(local.bare())) || to.compare(server);
    bool accepted;
    if (from.isEmpty())
        accepted = to.isEmpty() || to.compare(server);
    else
        accepted = from.compare(to)
            || ((from.compare(local, false) || from.compare(Jid(local.domain()), false))
                && toAccount);
    if (!accepted)
        return false;

    if (!id.isEmpty() && x.attribute("id") != id)
        return false;

    if (!xmlns.isEmpty())
        return queryElementNamespace(x) == xmlns;
    return true;
}

} // namespace XMPP
