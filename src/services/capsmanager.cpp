// Each distinct announcement is asked once, of the first resource that makes
// it, and the answer is filed in the process-wide registry under the caps triple that
// was asked, which the request carries with it: by the time a slow answer
// arrives the resource may have gone or announced something else.
#include "capsmanager.h"

#include "capsregistry.h"
#include "client.h"
#include "jt_discoinfo.h"

using XMPP::Jid;

CapsManager::CapsManager(XMPP::Client *client)
    : client_(client)
{
    connect(
        CapsRegistry::instance(), &CapsRegistry::registered, this, &CapsManager::capsRegistered);
}

CapsManager::~CapsManager() = default;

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
        it->removeAll(full);
        if (it->isEmpty())
            capsJids_.erase(it);
    }
}

void CapsManager::updateCaps(
    const Jid &jid, const QString &node, const QString &ver, const QString &ext)
{
    if (jid.compare(client_->jid(), false))
        return;
    const QString full = jid.full();
    const CapsSpec spec(node, ver, ext);
    const QList<CapsSpec> caps = spec.flatten();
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
        QStringList &jids = capsJids_[s];
        if (!jids.contains(full))
            jids += full;
    }
    emit capsChanged(jid);
    if (!enabled_)
        return;
    CapsRegistry *registry = CapsRegistry::instance();
    for (const CapsSpec &s : caps) {
        if (!registry->isRegistered(s) && capsJids_.value(s).count() == 1)
            requestDiscoInfo(jid, s);
    }
}

void CapsManager::requestDiscoInfo(const Jid &jid, const CapsSpec &flat)
{
    auto *task = new XMPP::JT_DiscoInfo(client_->rootTask());
    connect(task, &XMPP::Task::finished, this, &CapsManager::discoFinished);
    task->get(jid, flat.node() + QLatin1Char('#') + flat.extensions());
    pending_.insert(task, flat);
    task->go(true);
}

void CapsManager::discoFinished()
{
    auto *task = static_cast<XMPP::JT_DiscoInfo *>(sender());
    const auto it = pending_.find(task);
    if (it == pending_.end())
        return;
    const CapsSpec asked = it.value();
    pending_.erase(it);
    if (!task->success()) {
        qWarning("%s",
            qPrintable(QStringLiteral("capsmanager: Disco to '%1' at node '%2' failed.")
                           .arg(task->jid().full(), task->node())));
        return;
    }
    const XMPP::DiscoItem &item = task->item();
    CapsRegistry::instance()->registerCaps(asked, item.identities(), item.features().list());
}

void CapsManager::capsRegistered(const CapsSpec &spec)
{
    // A copy: a receiver of capsChanged may update the caps of this manager.
    const QStringList jids = capsJids_.value(spec);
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
