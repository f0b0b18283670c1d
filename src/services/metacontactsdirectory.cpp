// A write replaces the stored list as a whole, so the directory reads the
// stored list once, when the account first becomes active, and holds every
// save back until that read is done. The read merges: a JID changed during
// this run keeps its new tag and order, the rest comes from the server, and
// the next write carries both.
#include "metacontactsdirectory.h"

#include "client.h"
#include "metacontactsdirectory_p.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace {

// A task class turns the metacontact list into private-storage requests and back, and a directory
// holds the tags and orders in memory and decides when to send one. A setter changes the maps,
// marks the JID as changed and starts the save timer; when that fires, the maps are written in one
// request. Client activation starts the shorter update timer, and the read it leads to is merged
// into the maps. updateDone_ links the two paths: until it is true, a save is only remembered. get
// or set must run before go, since onGo sends the element they built.
bool inNamespace(const QDomElement &e, const char *ns)
{
    const QLatin1String want(ns);
    return e.namespaceURI() == want || e.attribute(QStringLiteral("xmlns")) == want;
}

} // namespace

JT_StorageMetacontacts::JT_StorageMetacontacts(XMPP::Task *parent)
    : XMPP::IqRequestTask(parent)
{
}

JT_StorageMetacontacts::~JT_StorageMetacontacts() = default;

// The recipient stays empty, so the request goes to the account's own server. The namespace of the
// empty storage element tells the server which stored item is wanted.
void JT_StorageMetacontacts::get()
{
    type_ = QStringLiteral("get");
    iq_ = makeIqElement(doc(), type_, QString(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QLatin1String(XMPP::NS::Private));
    QDomElement storage = doc()->createElement(QStringLiteral("storage"));
    storage.setAttribute(QStringLiteral("xmlns"), QLatin1String(XMPP::NS::Metacontacts));
    query.appendChild(storage);
    iq_.appendChild(query);
}

void JT_StorageMetacontacts::set(const Entries &entries)
{
    type_ = QStringLiteral("set");
    // After a write, entries() returns what was sent; in a read, onResult puts the server's rows
    // here instead.
    entries_ = entries;
    iq_ = makeIqElement(doc(), type_, QString(), id());
    QDomElement query = doc()->createElement(QStringLiteral("query"));
    query.setAttribute(QStringLiteral("xmlns"), QLatin1String(XMPP::NS::Private));
    QDomElement storage = doc()->createElement(QStringLiteral("storage"));
    storage.setAttribute(QStringLiteral("xmlns"), QLatin1String(XMPP::NS::Metacontacts));
    for (const QMap<QString, QString> &entry : entries) {
        QDomElement meta = doc()->createElement(QStringLiteral("meta"));
        meta.setAttribute(QStringLiteral("jid"), entry.value(QStringLiteral("jid")));
        meta.setAttribute(QStringLiteral("tag"), entry.value(QStringLiteral("tag")));
        // An entry without an order gets no attribute at all, and the merge after a read turns
        // that absence back into 0.
        const auto order = entry.constFind(QStringLiteral("order"));
        if (order != entry.constEnd())
            meta.setAttribute(QStringLiteral("order"), order.value());
        storage.appendChild(meta);
    }
    query.appendChild(storage);
    iq_.appendChild(query);
}

const JT_StorageMetacontacts::Entries &JT_StorageMetacontacts::entries() const
{
    return entries_;
}

bool JT_StorageMetacontacts::answered() const
{
    return answered_;
}

void JT_StorageMetacontacts::onGo()
{
    send(iq_);
}

void JT_StorageMetacontacts::onResult(const QDomElement &x)
{
    // Set before the content is judged, so that an unusable answer still counts as an answer and
    // the directory does not wait for another login.
    answered_ = true;
    if (type_ == QLatin1String("set")) {
        setSuccess(0, QString());
        return;
    }
    const QDomElement query = x.firstChildElement(QStringLiteral("query"));
    const QDomElement storage = query.firstChildElement(QStringLiteral("storage"));
    // A lookup on a null element finds nothing, so a missing query makes storage null too. Such an
    // answer must end as an error: taken as an empty list, it would make the merge drop the tags
    // held in memory.
    if (query.isNull() || storage.isNull() || !inNamespace(query, XMPP::NS::Private)
        || !inNamespace(storage, XMPP::NS::Metacontacts)) {
        setError(0, QString());
        return;
    }
    entries_.clear();
    for (QDomElement meta = storage.firstChildElement(QStringLiteral("meta")); !meta.isNull();
         meta = meta.nextSiblingElement(QStringLiteral("meta"))) {
        QMap<QString, QString> entry;
        const QDomNamedNodeMap attrs = meta.attributes();
        for (int i = 0; i < attrs.count(); ++i) {
            const QDomAttr a = attrs.item(i).toAttr();
            if (a.name() != QLatin1String("xmlns"))
                entry.insert(a.name(), a.value());
        }
        entries_ += entry;
    }
    setSuccess(0, QString());
}

void JT_StorageMetacontacts::onError(const QDomElement &)
{
    answered_ = true;
    setError(0, QString());
}

MetacontactsDirectory::MetacontactsDirectory(XMPP::Client *client)
    : client_(client)
{
    // Both timers fire once per start. A change waits 4000 ms and a read 500 ms, so a burst of
    // either ends in one request.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(4000);
    updateTimer_.setSingleShot(true);
    updateTimer_.setInterval(500);
    connect(&saveTimer_, &QTimer::timeout, this, &MetacontactsDirectory::saveTimerTimedOut);
    connect(&updateTimer_, &QTimer::timeout, this, &MetacontactsDirectory::updateTimerTimedOut);
    connect(client_, &XMPP::Client::activated, this, &MetacontactsDirectory::clientActivated);
}

MetacontactsDirectory::~MetacontactsDirectory() = default;

bool MetacontactsDirectory::changeTag(const QString &jid, const QString &tag)
{
    // An unknown JID yields an empty string here, so having no tag and having an empty tag compare
    // as equal.
    QString &current = tags_[jid];
    if (current == tag)
        return false;
    // The reference points into the map and dies with remove, so current must not be touched after
    // that call.
    if (tag.isEmpty())
        tags_.remove(jid);
    else
        current = tag;
    return true;
}

bool MetacontactsDirectory::changeOrder(const QString &jid, int order)
{
    int &current = orders_[jid];
    if (current == order)
        return false;
    // Real orders start at 1; zero or less means no order and takes the entry out.
    if (order <= 0)
        orders_.remove(jid);
    else
        current = order;
    return true;
}

// Common end of the setters, reached only when a value differed. The JID goes into changedJids_
// before the signal, and the merge relies on that set: without it, a read would put the older
// server values back.
void MetacontactsDirectory::changed(const QString &jid, const QString &tag, int order)
{
    setSaveNeeded(true);
    changedJids_.insert(jid);
    emit metacontactInfoForJIDDidChange(jid, tag, order);
}

void MetacontactsDirectory::setTagAndOrderForJID(const QString &jid, const QString &tag, int order)
{
    // Both calls have to run, hence the two variables: inside one || expression, a changed tag
    // would skip the order. A change of both still gives a single signal.
    const bool tagChanged = changeTag(jid, tag);
    const bool orderChanged = changeOrder(jid, order);
    if (tagChanged || orderChanged)
        changed(jid, tag, order);
}

void MetacontactsDirectory::setTagForJID(const QString &jid, const QString &tag)
{
    // The signal carries the full pair, so the half that did not change is looked up.
    if (changeTag(jid, tag))
        changed(jid, tag, orderForJID(jid));
}

void MetacontactsDirectory::setOrderForJID(const QString &jid, int order)
{
    if (changeOrder(jid, order))
        changed(jid, tagForJID(jid), order);
}

void MetacontactsDirectory::clearMetacontactInfoForJID(const QString &jid)
{
    setTagAndOrderForJID(jid, QString(), 0);
}

QString MetacontactsDirectory::tagForJID(const QString &jid)
{
    return tags_[jid];
}

int MetacontactsDirectory::orderForJID(const QString &jid)
{
    return orders_[jid];
}

// Empties the memory without any signal and cancels a waiting save, so that the timer does not
// write an empty list to the server. updateDone_ keeps its value.
void MetacontactsDirectory::clear()
{
    tags_.clear();
    orders_.clear();
    changedJids_.clear();
    setSaveNeeded(false);
}

// Each call starts the wait anew: changes at 0 s and at 3 s lead to one save at 7 s. Passing false
// also cancels a timer that is already running.
void MetacontactsDirectory::setSaveNeeded(bool b)
{
    saveNeeded_ = b;
    saveTimer_.stop();
    if (b)
        saveTimer_.start();
}

void MetacontactsDirectory::setUpdateNeeded(bool b)
{
    updateNeeded_ = b;
    updateTimer_.stop();
    if (b)
        updateTimer_.start();
}

bool MetacontactsDirectory::isSaveNeeded() const
{
    return saveNeeded_;
}

bool MetacontactsDirectory::isUpdateNeeded() const
{
    return updateNeeded_;
}

bool MetacontactsDirectory::isUpdateDone() const
{
    return updateDone_;
}

// Does nothing once a read is done or under way. If the update timer is still running, it starts
// over, so two quick activations give one read.
void MetacontactsDirectory::clientActivated()
{
    if (!updateDone_ && !updating_)
        setUpdateNeeded(true);
}

void MetacontactsDirectory::saveTimerTimedOut()
{
    // Until the stored list is read, saveNeeded stays set and the read's end
    // starts the timer again.
    if (saveNeeded_ && updateDone_)
        saveToServer();
}

void MetacontactsDirectory::saveToServer()
{
    // This guard also covers direct callers: a write now would lose stored rows that are not yet
    // known here. The flag stays set for the end of the read.
    if (!updateDone_) {
        saveNeeded_ = true;
        saveTimer_.stop();
        return;
    }
    JT_StorageMetacontacts::Entries entries;
    // The rows come from tags_, sorted by JID as the map is, and orders_ only adds to them: tag
    // "A" with order 2 becomes a row with tag "A" and order "2".
    for (auto it = tags_.constBegin(); it != tags_.constEnd(); ++it) {
        QMap<QString, QString> entry;
        entry.insert(QStringLiteral("jid"), it.key());
        entry.insert(QStringLiteral("tag"), it.value());
        const auto order = orders_.constFind(it.key());
        if (order != orders_.constEnd())
            entry.insert(QStringLiteral("order"), QString::number(order.value()));
        entries += entry;
    }
    auto *task = new JT_StorageMetacontacts(client_->rootTask());
    connect(task, &XMPP::Task::finished, this,
        &MetacontactsDirectory::storageMetacontacts_finishedSaveToServer);
    task->set(entries);
    task->go(true);
    // Cleared on sending, not on the answer, so a change made while the request is under way
    // raises the flag again and starts the timer for another save.
    setSaveNeeded(false);
}

void MetacontactsDirectory::storageMetacontacts_finishedSaveToServer()
{
    auto *task = static_cast<JT_StorageMetacontacts *>(sender());
    const bool ok = task->success();
    // Copied first, because the set may be emptied before the signal that carries these JIDs goes
    // out.
    const QList<QString> saved = changedJids_.values();
    if (ok)
        changedJids_.clear();
    emit finishedSaveToServer(ok, saved);
}

void MetacontactsDirectory::updateTimerTimedOut()
{
    updateFromServer();
}

void MetacontactsDirectory::updateFromServer()
{
    updateNeeded_ = false;
    updateTimer_.stop();
    // Keeps a further activation from starting a second read; the slot for the finished task
    // clears it whatever the outcome.
    updating_ = true;
    auto *task = new JT_StorageMetacontacts(client_->rootTask());
    connect(task, &XMPP::Task::finished, this,
        &MetacontactsDirectory::storageMetacontacts_finishedUpdateFromServer);
    task->get();
    task->go(true);
}

void MetacontactsDirectory::storageMetacontacts_finishedUpdateFromServer()
{
    auto *task = static_cast<JT_StorageMetacontacts *>(sender());
    updating_ = false;
    const bool ok = task->success();
    if (ok) {
        QSet<QString> seen;
        for (const QMap<QString, QString> &entry : task->entries()) {
            const auto jid = entry.constFind(QStringLiteral("jid"));
            if (jid == entry.constEnd())
                continue;
            // Noted before the skip below, so that each JID the server lists counts as present.
            seen.insert(jid.value());
            if (changedJids_.contains(jid.value()))
                continue; // changed during this run: ours is newer
            const QString tag = entry.value(QStringLiteral("tag"));
            // A missing or unreadable order becomes 0, the value for no order.
            const int order = entry.value(QStringLiteral("order")).toInt();
            bool change = false;
            // An unknown JID gets its row through this access. With "A" and 1 held here and "A"
            // and 3 on the server, only the order differs, and one signal reports "A" and 3.
            QString &currentTag = tags_[jid.value()];
            if (currentTag != tag) {
                currentTag = tag;
                change = true;
            }
            int &currentOrder = orders_[jid.value()];
            if (currentOrder != order) {
                currentOrder = order;
                change = true;
            }
            if (change)
                emit metacontactInfoForJIDDidChange(jid.value(), tag, order);
        }
        // A copy of the keys, since the loop takes entries out of the map. It drops JIDs that the
        // server does not list and that were not changed here, and signals only where a tag or an
        // order was really held.
        const QStringList keys = tags_.keys();
        for (const QString &jid : keys) {
            if (seen.contains(jid) || changedJids_.contains(jid))
                continue;
            const bool hadTag = !tags_.take(jid).isEmpty();
            const bool hadOrder = orders_.take(jid) != 0;
            if (hadTag || hadOrder)
                emit metacontactInfoForJIDDidChange(jid, QString(), 0);
        }
    }
    // A lost connection leaves the read to the next login; an answer, even a
    // refusal or a foreign element, is all the server has, and the next save
    // writes a sound list over it.
    if (ok || task->answered()) {
        updateDone_ = true;
        // Changes made before or during the read now get their save one timer interval later; with
        // none, a remembered save request is dropped.
        setSaveNeeded(!changedJids_.isEmpty());
    }
    emit finishedUpdateFromServer(ok);
}
