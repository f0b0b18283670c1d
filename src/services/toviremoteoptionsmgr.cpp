// Changes made before the read has succeeded are not saved, nor queued: the
// element on the server may hold options of other clients, and only a read
// copy can be written back without losing them.
#include "toviremoteoptionsmgr.h"

#include "client.h"
#include "jt_toviremoteoptions.h"
#include "xmlcommon.h"

namespace {

const QString ModPresence = QStringLiteral("mod_presence");
const QString VarStatus = QStringLiteral("var_status");
const QString VarShow = QStringLiteral("var_show");

} // namespace

ToviRemoteOptionsMgr::ToviRemoteOptionsMgr(XMPP::Client *client)
    : QObject(nullptr)
    , client(client)
{
    connect(client, &XMPP::Client::activated, this, &ToviRemoteOptionsMgr::client_activated);
}

ToviRemoteOptionsMgr::~ToviRemoteOptionsMgr() = default;

void ToviRemoteOptionsMgr::client_activated()
{
    // A null element marks the options as unread and makes the setters return early. Resetting all
    // three here keeps values of the previous connection from being shown, or written back, as
    // current ones.
    options = QDomElement();
    status.clear();
    show.clear();
    auto *t = new JT_ToviRemoteOptions(client->rootTask());
    connect(t, &XMPP::Task::finished, this, &ToviRemoteOptionsMgr::toviRemoteOptions_get_finished);
    t->get();
    t->go(true);
}

void ToviRemoteOptionsMgr::toviRemoteOptions_get_finished()
{
    auto *t = qobject_cast<JT_ToviRemoteOptions *>(sender());
    // After a failure the options stay null, so changes are ignored until a later activation reads
    // them.
    if (!t || !t->success())
        return;
    // QDomElement is a handle to a shared node, so what is added to the group below also changes
    // the element kept in options.
    options = t->options();
    QDomDocument *doc = client->doc();
    QDomElement group = presenceGroup();
    if (group.isNull())
        group = options.appendChild(doc->createElement(ModPresence)).toElement();
    // Both tags are created if absent, in the local copy only; nothing is sent until a setter
    // finds a changed value.
    for (const QString &tag : { VarStatus, VarShow }) {
        if (group.firstChildElement(tag).isNull())
            group.appendChild(doc->createElement(tag));
    }
    status = firstTextNodeData(group.firstChildElement(VarStatus));
    show = firstTextNodeData(group.firstChildElement(VarShow));
    emit remoteOptionsUpdated();
}

QDomElement ToviRemoteOptionsMgr::presenceGroup() const
{
    return options.firstChildElement(ModPresence);
}

// Swaps one child in place and leaves its siblings as they were read. Relies on the group being
// there, which the read ensures, so the setters test options first.
void ToviRemoteOptionsMgr::replaceValue(const QString &tag, const QString &value)
{
    QDomElement group = presenceGroup();
    const QDomElement fresh = makeTextElement(client->doc(), tag, value);
    const QDomElement old = group.firstChildElement(tag);
    if (old.isNull())
        group.appendChild(fresh);
    else
        group.replaceChild(fresh, old);
}

void ToviRemoteOptionsMgr::setSavedShow(const QString &newShow)
{
    // Setting the value already held, say "away" over "away", costs no request.
    if (options.isNull() || newShow == show)
        return;
    show = newShow;
    replaceValue(VarShow, show);
    storeOptions(options);
}

void ToviRemoteOptionsMgr::setSavedStatus(const QString &newStatus)
{
    if (options.isNull() || newStatus == status)
        return;
    status = newStatus;
    replaceValue(VarStatus, status);
    storeOptions(options);
}

// One request for both values; calling the two single setters would send two, the first with a new
// show beside the old status. If just one value differs, both are rewritten and still sent once.
void ToviRemoteOptionsMgr::setSavedShowAndStatus(const QString &newShow, const QString &newStatus)
{
    if (options.isNull() || (newShow == show && newStatus == status))
        return;
    show = newShow;
    status = newStatus;
    replaceValue(VarShow, show);
    replaceValue(VarStatus, status);
    storeOptions(options);
}

void ToviRemoteOptionsMgr::storeOptions(const QDomElement &opts)
{
    auto *t = new JT_ToviRemoteOptions(client->rootTask());
    t->set(opts);
    t->go(true);
}
