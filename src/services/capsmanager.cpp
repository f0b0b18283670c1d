// Each distinct announcement is asked once, of the first resource that makes
// it, and the answer is filed in the process-wide registry under the caps triple that
// was asked, which the request carries with it: by the time a slow answer
// arrives the resource may have gone or announced something else.
//
// A presence is outside input, so the work it causes is bounded: the first
// MaxExtensions distinct extension names count, one query per caps triple is out
// across all accounts (the registry keeps them), and at most
// MaxQueriesPerContact per contact. The contact is the bare JID: a contact
// makes as many resources as it likes, its roster entry is the user's.
#include "capsmanager.h"

#include <QTimer>
#include <QVector>

#include <algorithm>

#include "capsregistry.h"
#include "client.h"
#include "jt_discoinfo.h"

using XMPP::Jid;

namespace {

// The announcement as it counts: its first distinct extension names.
CapsSpec bounded(const QString &node, const QString &ver, const QString &ext)
{
    QStringList names;
    int from = 0;
    while (from < ext.size() && names.size() < CapsManager::MaxExtensions) {
        int to = ext.indexOf(QLatin1Char(' '), from);
        if (to < 0)
            to = ext.size();
        if (to > from) {
            const QString name = ext.mid(from, to - from);
            if (!names.contains(name))
                names += name;
        }
        from = to + 1;
    }
    return CapsSpec(node, ver, names.join(QLatin1Char(' ')));
}

} // namespace

CapsManager::CapsManager(XMPP::Client *client)
    : client_(client)
    , registry_(CapsRegistry::instance())
{
    connect(registry_, &CapsRegistry::registered, this, &CapsManager::capsRegistered);
}

// The requests still out are the client's tasks; the registry must not wait
// for their answers, nor keep this manager's caps triples as in use.
CapsManager::~CapsManager()
{
    if (!registry_)
        return;
    for (const Query &q : qAsConst(pending_))
        registry_->endQuery(q.asked);
    for (auto it = capsJids_.constBegin(); it != capsJids_.constEnd(); ++it)
        registry_->release(it.key());
}

bool CapsManager::isEnabled() const
{
    return enabled_;
}

void CapsManager::setEnabled(bool b)
{
    enabled_ = b;
}

void CapsManager::unlist(const QString &full, const CapsSpec &recorded)
{
    const QList<CapsSpec> flat = recorded.flatten();
    for (const CapsSpec &s : flat) {
        if (s == CapsSpec())
            continue;
        auto it = capsJids_.find(s);
        if (it == capsJids_.end())
            continue;
        it->remove(full);
        if (it->isEmpty()) {
            capsJids_.erase(it);
            CapsRegistry::instance()->release(s);
        }
    }
}

// The resources listed under a caps triple, in order of arrival.
QStringList CapsManager::listed(const CapsSpec &flat) const
{
    const auto it = capsJids_.constFind(flat);
    if (it == capsJids_.constEnd())
        return QStringList();
    QVector<QPair<quint64, QString>> order;
    order.reserve(it->size());
    for (auto j = it->constBegin(); j != it->constEnd(); ++j)
        order.append({ j.value(), j.key() });
    std::sort(order.begin(), order.end());
    QStringList out;
    out.reserve(order.size());
    for (const auto &p : qAsConst(order))
        out += p.second;
    return out;
}

void CapsManager::updateCaps(
    const Jid &jid, const QString &node, const QString &ver, const QString &ext)
{
    if (jid.compare(client_->jid(), false))
        return;
    const QString full = jid.full();
    const CapsSpec spec = bounded(node, ver, ext);
    const QList<CapsSpec> caps = spec.flatten();
    CapsRegistry *registry = CapsRegistry::instance();
    for (const CapsSpec &s : caps)
        registry->markSeen(s);
    const CapsSpec recorded = capsSpecs_.value(full);
    // A repeated presence changes nothing: each resource is listed once under
    // a caps triple, so the lists cannot grow with every status change.
    if (recorded == spec && capsSpecs_.contains(full))
        return;
    unlist(full, recorded);
    if (node.isEmpty() || ver.isEmpty()) {
        // Outside text goes in as an argument, never as the format.
        qWarning("%s",
            qPrintable(QStringLiteral("caps: Illegal caps info from %1: node=%2, ver=%3")
                           .arg(full, node, ver)));
        capsSpecs_.remove(full);
        return;
    }
    capsSpecs_.insert(full, spec);
    for (const CapsSpec &s : caps) {
        QHash<QString, quint64> &jids = capsJids_[s];
        if (jids.isEmpty())
            registry->hold(s);
        if (!jids.contains(full))
            jids.insert(full, ++arrivals_);
    }
    emit capsChanged(jid);
    if (!enabled_)
        return;
    for (const CapsSpec &s : caps) {
        const auto it = capsJids_.constFind(s);
        if (!registry->isRegistered(s) && it != capsJids_.constEnd() && it->size() == 1)
            ask(jid, s);
    }
}

void CapsManager::ask(const Jid &jid, const CapsSpec &flat)
{
    const QString contact = jid.bare();
    if (queriesOut_.value(contact) >= MaxQueriesPerContact) {
        QList<CapsSpec> &waiting = waiting_[contact];
        if (waiting.size() < MaxWaitingPerContact && !waiting.contains(flat))
            waiting += flat;
        return;
    }
    if (!CapsRegistry::instance()->beginQuery(flat))
        return; // asked already, maybe by another account
    ++queriesOut_[contact];
    requestDiscoInfo(jid, flat);
}

// A query of the contact has ended: the caps triples that waited for it go out,
// of a resource that still announces them.
void CapsManager::askWaiting(const QString &contact)
{
    CapsRegistry *registry = CapsRegistry::instance();
    while (queriesOut_.value(contact) < MaxQueriesPerContact) {
        const auto w = waiting_.find(contact);
        if (w == waiting_.end())
            return;
        const CapsSpec flat = w->takeFirst();
        if (w->isEmpty())
            waiting_.erase(w);
        if (registry->isRegistered(flat))
            continue;
        const QStringList jids = listed(flat);
        QString mine;
        for (const QString &j : jids) {
            if (Jid(j).bare() == contact) {
                mine = j;
                break;
            }
        }
        // Its resources went: whoever announces it now is asked instead.
        if (mine.isEmpty()) {
            if (!jids.isEmpty())
                ask(Jid(jids.first()), flat);
            continue;
        }
        if (!registry->beginQuery(flat))
            continue;
        ++queriesOut_[contact];
        requestDiscoInfo(Jid(mine), flat);
    }
}

void CapsManager::requestDiscoInfo(const Jid &jid, const CapsSpec &flat)
{
    auto *task = new XMPP::JT_DiscoInfo(client_->rootTask());
    connect(task, &XMPP::Task::finished, this, &CapsManager::discoFinished);
    task->get(jid, flat.node() + QLatin1Char('#') + flat.extensions());
    pending_.insert(task, Query { flat, jid.bare() });
    task->go(true);
    const QPointer<XMPP::JT_DiscoInfo> guard(task);
    QTimer::singleShot(queryTimeout_, this, [this, guard] {
        if (guard)
            discoTimedOut(guard);
    });
}

void CapsManager::discoFinished()
{
    auto *task = qobject_cast<XMPP::JT_DiscoInfo *>(sender());
    if (!pending_.contains(task))
        return;
    if (!task->success()) {
        qWarning("%s",
            qPrintable(QStringLiteral("capsmanager: Disco to '%1' at node '%2' failed.")
                           .arg(task->jid().full(), task->node())));
    }
    queryEnded(task, task->success());
}

// Counted as a failed query; the task goes, so a late answer finds nobody.
void CapsManager::discoTimedOut(XMPP::JT_DiscoInfo *task)
{
    if (!pending_.contains(task))
        return;
    qWarning("%s",
        qPrintable(QStringLiteral("capsmanager: Disco to '%1' at node '%2' timed out.")
                       .arg(task->jid().full(), task->node())));
    task->disconnect(this);
    task->deleteLater();
    queryEnded(task, false);
}

void CapsManager::queryEnded(XMPP::JT_DiscoInfo *task, bool answered)
{
    const Query q = pending_.take(task);
    CapsRegistry *registry = CapsRegistry::instance();
    registry->endQuery(q.asked);
    const auto out = queriesOut_.find(q.contact);
    if (out != queriesOut_.end() && --out.value() <= 0)
        queriesOut_.erase(out);
    if (answered) {
        const XMPP::DiscoItem &item = task->item();
        registry->registerCaps(q.asked, item.identities(), item.features().list());
    }
    askWaiting(q.contact);
}

void CapsManager::capsRegistered(const CapsSpec &spec)
{
    // A copy: a receiver of capsChanged may update the caps of this manager.
    const QStringList jids = listed(spec);
    for (const QString &j : jids)
        emit capsChanged(Jid(j));
}

void CapsManager::removeCaps(const Jid &jid)
{
    const QString full = jid.full();
    const auto it = capsSpecs_.find(full);
    if (it == capsSpecs_.end())
        return;
    unlist(full, it.value());
    capsSpecs_.erase(it);
    emit capsChanged(jid);
}

bool CapsManager::hasCaps(const Jid &jid) const
{
    return capsSpecs_.contains(jid.full());
}

XMPP::Features CapsManager::features(const Jid &jid) const
{
    const auto it = capsSpecs_.constFind(jid.full());
    if (it == capsSpecs_.constEnd())
        return XMPP::Features();
    CapsRegistry *registry = CapsRegistry::instance();
    QStringList all;
    const QList<CapsSpec> flat = it->flatten();
    for (const CapsSpec &s : flat)
        all += registry->features(s).list();
    return XMPP::Features(all);
}

QString CapsManager::capsVersion(const Jid &jid) const
{
    return capsSpecs_.value(jid.full()).version();
}

QString CapsManager::clientName(const Jid &jid) const
{
    const auto it = capsSpecs_.constFind(jid.full());
    if (it == capsSpecs_.constEnd())
        return QString();
    const XMPP::DiscoItem::Identities ids
        = CapsRegistry::instance()->identities(CapsSpec(it->node(), it->version(), it->version()));
    if (!ids.isEmpty() && !ids.first().name.isEmpty())
        return ids.first().name;
    QString name = it->node();
    if (name.startsWith(QLatin1String("http://")))
        name = name.mid(7);
    if (name.startsWith(QLatin1String("www.")))
        name = name.mid(4);
    const int slash = name.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        name = name.left(slash);
    return name;
}
