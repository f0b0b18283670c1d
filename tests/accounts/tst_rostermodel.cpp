// The roster model through its requests and the server's roster events, on
// one in-process API object (the first of the process, so the built-in groups
// are 0 and 1). Account "A" has a scripted stream: what it writes to the
// server is recorded, and roster pushes and fetches arrive through the real
// client and account. Account "B" has no stream at all.
//
// A case is a script of commands; its transcript lists, per command, the
// result ("= ..."), what went to the server ("> ...") and the roster
// notifications that reached the interface, in order. Ids are written by kind
// and counted from the case's start: g1 is the case's first new group, c1 its
// first contact, e1 its first entry; the built-in groups are "General" and
// "NotInList".
#include <QtTest>

#include "account.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "jt_vcard.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "metacontactsdirectory.h"
#include "twoaccounts.h"

namespace {

// Delivers what has been queued for this thread and then runs one pass of the event loop without
// waiting. Notifications are recorded in FakeUi only once their events are delivered, so notes()
// and inject() call this before anyone looks at the result.
void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The metacontacts directories of the accounts, as the registry reaches them:
// each keeps its tags and orders and reports a change at once, inside the
// call, as the real directory does through its account.
class FakeDirectories : public MetacontactsStore
{
public:
    // Must be set before either setter or fromServer() runs, since they call through it without a
    // null check; initTestCase() sets it before installing the object.
    KpxApi *api = nullptr;
    // Keyed by account and JID together, so the same address under two accounts has two
    // independent tags. An empty tag is never stored: a missing key and an empty tag read the
    // same.
    QMap<QPair<const Account *, QString>, QString> tags;
    // Holds only orders above 0. A missing key reads as 0, which stands for no order.
    QMap<QPair<const Account *, QString>, int> orders;
    // Written by the two setters and not by fromServer(), so the "~" lines of a transcript show
    // what the model wrote and not what a script claimed the server had stored.
    QStringList log;

    void setTagForJID(Account *a, const QString &jid, const QString &tag) override
    {
        // The cast adds const to the account pointer so that the pair has exactly the key type of
        // the maps; a pair built from the plain pointer would be another type.
        const auto key = qMakePair(static_cast<const Account *>(a), jid);
        // An unchanged tag ends here without a log line or a report. This also stops recursion:
        // the report below runs model code inside this call, and that code may set the same tag on
        // the same JID again.
        if (tags.value(key) == tag)
            return;
        // The new tag has to be in the map before the report goes out, so that a nested call sees
        // the new state and returns early.
        store(key, tag);
        log << QStringLiteral("tag %1 %2").arg(jid, tag);
        api->metacontactsDirectory_metacontactInfoForJIDDidChange(a, jid, tag, orders.value(key));
    }
    void setTagAndOrderForJID(
        Account *a, const QString &jid, const QString &tag, int order) override
    {
        const auto key = qMakePair(static_cast<const Account *>(a), jid);
        // Both comparisons are made before store() is called; afterwards the tag would always
        // compare equal and a changed tag with an unchanged order would go unreported.
        const bool tagChanged = tags.value(key) != tag;
        const bool orderChanged = orders.value(key) != order;
        if (!tagChanged && !orderChanged)
            return;
        store(key, tag);
        // An order of 0 or less removes the key, which keeps "no order" as one state. For example,
        // order 3 and then order 0 leaves the map without the JID.
        if (order > 0)
            orders.insert(key, order);
        else
            orders.remove(key);
        // The tag has to remain the third word of both log formats, because run() replaces exactly
        // that word with its label.
        log << QStringLiteral("order %1 %2 %3").arg(jid, tag).arg(order);
        api->metacontactsDirectory_metacontactInfoForJIDDidChange(a, jid, tag, order);
    }
    // A read of the stored list reporting a tag.
    void fromServer(Account *a, const QString &jid, const QString &tag)
    {
        const auto key = qMakePair(static_cast<const Account *>(a), jid);
        // A tag that is already stored produces no report. A script that needs a repeated report
        // uses the "info" command, which calls the API directly.
        if (tags.value(key) == tag)
            return;
        store(key, tag);
        api->metacontactsDirectory_metacontactInfoForJIDDidChange(a, jid, tag, orders.value(key));
    }

private:
    // Keeps the rule that the map has no empty tags. The orders are left alone, so clearing a tag
    // through setTagForJID() or fromServer() does not forget the order.
    void store(const QPair<const Account *, QString> &key, const QString &tag)
    {
        if (tag.isEmpty())
            tags.remove(key);
        else
            tags.insert(key, tag);
    }
};

} // namespace

// One API object serves the whole run, so its id counters go on from case to case. Isolation comes
// from init(), which records where the counters stand and clears the recorders, and from
// cleanup(), which removes what is left and checks that the registry is back to its two built-in
// groups. Cases therefore must not rely on absolute ids, only on labels such as g1, or on ids
// returned to them.
class tst_RosterModel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls init() and cleanup() around each test function and also around each data row
    // of script(), so a script cannot see the contacts or groups of the row before it.
    void init();
    void cleanup();

    void script_data();
    void script();
    void gettersForUnknownIds();
    void entryAddRefusals();
    void chatForgetsRemovedEntryAndContact();
    void removeAccountPostsInEntryOrder();
    void metacontactTagsAreBracedUuids();
    void vCardTransactions();
    void metacontactOrderThroughAccountDirectories();

private:
    QStringList run(const QString &script);
    void runCommand(const QStringList &w, QStringList &out);
    // Both this and sentLines() consume what they return. Cases call them and drop the result to
    // discard the output of their setup before the step they want to check.
    QStringList notes();
    QStringList sentLines();
    QString label(char kind, int id) const;
    // The counterpart of label() for the words of a script; both depend on the three base ids
    // taken in init().
    int idOf(const QString &label) const;
    QString mapText(const QVariantMap &m) const;
    QString tagLabel(const QString &tag);
    void inject(const QString &xml);

    KpxApi *api = nullptr;
    // Taken from api->registry(). Cases read its maps and lists directly and in places change them
    // too (chats, transInfos, metacontacts), so they depend on its layout as well as on the public
    // calls.
    KpxApi::Private *d = nullptr;
    FakeDirectories dirs;
    // The directories the API object came with, kept so that the last case can put them back for
    // its run.
    MetacontactsStore *realDirs = nullptr;
    // Created by TwoAccounts::start() for each case and deleted in cleanup(), after the account
    // that writes to it has been removed.
    FakeStream *stream = nullptr;
    // Assigned anew by init() for each case. Removing an account by its name does not reset these
    // pointers, so a case that has removed one must not use its pointer afterwards.
    Account *a = nullptr;
    Account *b = nullptr;
    // The ids that the first new group, contact and entry of the current case will get. A label
    // number n stands for base + n - 1.
    int groupBase = 0, contactBase = 0, entryBase = 0;
    // Generated tags and their short labels, numbered by first appearance and cleared for each
    // case.
    QMap<QString, QString> tagLabels;
    // Not reset between cases, so every pushed stanza of the run has an id of its own.
    int pushes = 0;
};

// Checks the ids of a fresh process, the one place where literal ids can be expected, and then
// removes what it made so that the cases start from the two built-in groups.
void tst_RosterModel::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    d = api->registry();
    dirs.api = api;
    // The original pointer has to be saved before the next line replaces it; it is needed again by
    // metacontactOrderThroughAccountDirectories().
    realDirs = d->metacontacts;
    d->metacontacts = &dirs;
    // A new process: the built-in groups first, then the interface's ids.
    FakeUi::reset();
    // Nothing may create a group before this call, because label() and idOf() take ids 0 and 1 for
    // General and Not In List throughout the file.
    api->rosterStart();
    QCOMPARE(notes(),
        (QStringList { "GroupAdded General {name=General pos=0 type=NoGroup}",
            "GroupAdded NotInList {name=Not In List pos=1 type=NotInList}" }));
    api->setAccount("A", "me@example.com", "", "", "r", false);
    // User groups start at 2, after the two built-in ones, while contacts and entries have
    // counters of their own that start at 0.
    QCOMPARE(api->rosterGroupAdd("First", -1), 2);
    QCOMPARE(api->rosterContactAdd(2, "First", -1), 0);
    QCOMPARE(api->rosterEntryAdd(0, "A", "first@example.com", "", "", -1), 0);
    // Removing the group does not remove its contact, which moves to General, so contact 0 still
    // has to be removed by itself afterwards.
    api->rosterGroupRemove(2);
    api->rosterContactRemove(0, true);
    api->removeAccount("A");
    drain();
}

void tst_RosterModel::cleanupTestCase()
{
    // The global is cleared before the object goes, so code that runs during the destructor or
    // later does not find a pointer to a deleted object there.
    theApi = nullptr;
    delete api;
}

void tst_RosterModel::init()
{
    const TwoAccounts t = TwoAccounts::start(api);
    a = t.a;
    b = t.b;
    stream = t.stream;
    // Asking for the next id uses it up, so the case's first group gets the one after it. If the
    // call returns 7, groupBase is 8 and g1 is group 8. The accounts are started before this, so
    // ids used by their setup are not counted.
    groupBase = KpxIds::nextGroup() + 1;
    contactBase = KpxIds::nextContact() + 1;
    entryBase = KpxIds::nextEntry() + 1;
    tagLabels.clear();
    dirs.tags.clear();
    dirs.orders.clear();
    dirs.log.clear();
    // Events left over from starting the accounts are delivered first and the recorders cleared
    // afterwards. The other way round, they would show up in the output of the case's first
    // command.
    drain();
    stream->sent.clear();
    FakeUi::reset();
}

// Whatever a case left goes: the accounts with their entries, then every
// contact and "User" group.
void tst_RosterModel::cleanup()
{
    // Removing an account takes its entries with it, so the contacts removed below have none left.
    // An account that the case has already removed is simply asked for again.
    api->removeAccount("A");
    api->removeAccount("B");
    // The stream is deleted here by the test, and only after account "A" is gone, so the account
    // never holds a deleted stream.
    delete stream;
    stream = nullptr;
    // keys() returns a list of its own, so the loop is not disturbed when rosterContactRemove()
    // takes contacts out of the map.
    for (int id : d->contactsById.keys())
        api->rosterContactRemove(id, false);
    // Iterates over a copy, because rosterGroupRemove() changes the list of groups. The type is
    // read before the removal and the group is not touched after it.
    for (const Group *g : QList<Group *>(d->groups)) {
        if (g->type == "User")
            api->rosterGroupRemove(g->id);
    }
    // A leftover in any of these indexes fails the case that caused it, instead of confusing a
    // later one. The three maps are checked separately since an object can be gone from one and
    // still be listed in another.
    QCOMPARE(d->groups.size(), 2);
    QVERIFY(d->entriesById.isEmpty());
    QVERIFY(d->entriesByAddress.isEmpty());
    QVERIFY(d->contactsByTag.isEmpty());
    drain();
    FakeUi::reset();
}

// Negative results such as -1 are shown as numbers. With groupBase 8, group 9 becomes "g2", while
// group 5, made before the case, becomes "gold5", so an id from an earlier case cannot pass for a
// new one.
QString tst_RosterModel::label(char kind, int id) const
{
    if (id < 0)
        return QString::number(id);
    // Applies to groups alone: contacts and entries with ids 0 and 1 are ordinary ones.
    if (kind == 'g' && id < 2)
        return id == 0 ? "General" : "NotInList";
    const int base = kind == 'g' ? groupBase : kind == 'c' ? contactBase : entryBase;
    return id < base ? QString("%1old%2").arg(kind).arg(id)
                     : QString("%1%2").arg(kind).arg(id - base + 1);
}

// With groupBase 8, "g3" gives 10. The number is not checked against what exists, so scripts write
// g99, c99 or e99 for an id that has not been handed out.
int tst_RosterModel::idOf(const QString &l) const
{
    if (l == "General")
        return 0;
    if (l == "NotInList")
        return 1;
    bool ok = false;
    const int n = l.mid(1).toInt(&ok);
    if (!ok)
        return l.toInt(); // a literal id, such as -1 or 99999
    // The first letter picks the counter: g for groups, c for contacts, and anything else counts
    // as an entry.
    const char kind = l[0].toLatin1();
    const int base = kind == 'g' ? groupBase : kind == 'c' ? contactBase : entryBase;
    return base + n - 1;
}

QString tst_RosterModel::tagLabel(const QString &tag)
{
    // Generated tags start with a brace and differ from run to run, so they cannot stand in an
    // expected transcript. A tag chosen by a script, such as "srv", is shown unchanged.
    if (tag.isEmpty() || !tag.startsWith('{'))
        return tag;
    // The size is read before the insertion, so the first tag becomes T1 and the second T2. The
    // same tag keeps its label for the rest of the case, which lets a transcript show that two
    // entries share it.
    if (!tagLabels.contains(tag))
        tagLabels.insert(tag, QString("T%1").arg(tagLabels.size() + 1));
    return tagLabels.value(tag);
}

QString tst_RosterModel::mapText(const QVariantMap &m) const
{
    QStringList parts;
    // QVariantMap iterates in key order, so the text is stable: an entry prints as accountUUID,
    // address, ask, pos, sub, in whatever order the model filled the map.
    for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
        const QVariant &v = it.value();
        const QString text
            = v.userType() == QMetaType::Bool ? (v.toBool() ? "true" : "false") : v.toString();
        parts << it.key() + "=" + text;
    }
    return "{" + parts.join(' ') + "}";
}

// The roster notifications that reached the interface since the last call.
QStringList tst_RosterModel::notes()
{
    // One letter per argument: g, c and e are ids to be written as labels, m is a property map.
    // "cgg" is a contact, the group it left and the group it joined, which prints as
    // "ContactGroupChanged c1 g1 General". A roster notification has to be listed here to be seen
    // by the cases.
    static const QMap<QString, QString> kinds {
        { "notify_rosterGroupAdded", "gm" },
        { "notify_rosterGroupChanged", "gm" },
        { "notify_rosterGroupRemoved", "g" },
        { "notify_rosterContactAdded", "gcm" },
        { "notify_rosterContactChanged", "cm" },
        { "notify_rosterContactGroupAdded", "cg" },
        { "notify_rosterContactGroupChanged", "cgg" },
        { "notify_rosterContactGroupRemoved", "cg" },
        { "notify_rosterContactRemoved", "c" },
        { "notify_rosterEntryAdded", "cem" },
        { "notify_rosterEntryChanged", "em" },
        { "notify_rosterEntryContactChanged", "ecc" },
        { "notify_rosterEntryRemoved", "e" },
    };
    drain();
    QStringList out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        // Other notifications are skipped here and then dropped by the reset below, so a case that
        // needs them has to read FakeUi itself, as vCardTransactions() does.
        if (!kinds.contains(m.method))
            continue;
        const KpxArgumentList args = KpxArgumentList::fromByteArray(m.args);
        const QString k = kinds.value(m.method);
        QStringList words { m.method.mid(QString("notify_roster").size()) };
        // Stops at the shorter of the two lists. A missing argument gives a shorter line, which
        // then fails the comparison, rather than an access past the end.
        for (int i = 0; i < k.size() && i < args.size(); ++i) {
            if (k[i] == 'm')
                words << mapText(args[i].value.toMap());
            else
                words << label(k[i].toLatin1(), args[i].value.toInt());
        }
        out << words.join(' ');
    }
    FakeUi::reset();
    return out;
}

// What account A wrote to its server since the last call, but the answers
// to the server's pushes.
QStringList tst_RosterModel::sentLines()
{
    QStringList out;
    while (!stream->sent.isEmpty()) {
        // Taking stanzas off the list is what makes the next call start with new ones.
        const QDomElement e = stream->sent.takeFirst();
        if (e.tagName() == "iq" && e.attribute("type") == "result")
            continue;
        if (e.tagName() == "presence") {
            QString line = "> " + e.attribute("type") + " " + e.attribute("to");
            const QString nick = e.firstChildElement("nick").text();
            if (!nick.isEmpty())
                line += " nick=" + nick;
            const QString status = e.firstChildElement("status").text();
            if (!status.isEmpty())
                line += " status=" + status;
            out << line;
            continue;
        }
        // On an element without a query child the chain yields a null element, so a stanza of
        // another shape falls through to the general line at the end of the loop.
        const QDomElement item = e.firstChildElement("query").firstChildElement("item");
        if (e.tagName() == "iq" && !item.isNull()) {
            // A stanza with several items gives one line per item, in document order.
            for (QDomElement i = item; !i.isNull(); i = i.nextSiblingElement("item")) {
                if (i.attribute("subscription") == "remove") {
                    out << "> remove " + i.attribute("jid");
                    continue;
                }
                // Groups are listed in the order they were written. An empty pair of brackets is
                // an item without a group, which is how a contact in General goes to the server.
                QStringList groups;
                for (QDomElement g = i.firstChildElement("group"); !g.isNull();
                     g = g.nextSiblingElement("group"))
                    groups << g.text();
                out << QString("> set %1 name=%2 [%3]")
                           .arg(i.attribute("jid"), i.attribute("name"), groups.join(','));
            }
            continue;
        }
        // Any other stanza is still listed by its name and type, so unexpected traffic makes a
        // transcript differ instead of passing unnoticed.
        out << "> " + e.tagName() + " " + e.attribute("type");
    }
    return out;
}

void tst_RosterModel::inject(const QString &xml)
{
    // A failed check marks the test as failed but returns from this helper only; the calling code
    // carries on.
    QVERIFY2(stream->inject(xml), qPrintable(xml));
    drain();
}

// "jid|name|group,group|subscription[|ask]" to a roster item element.
static QString itemXml(const QString &spec)
{
    // Fields missing at the end read as empty. The text is put into the XML unescaped, and run()
    // splits commands at spaces and semicolons, so a spec must contain none of those and no markup
    // characters.
    const QStringList f = spec.split('|');
    QString x = QString("<item jid='%1'").arg(f.value(0));
    if (!f.value(1).isEmpty())
        x += QString(" name='%1'").arg(f.value(1));
    x += QString(" subscription='%1'").arg(f.value(3, "both"));
    if (f.value(4) == "ask")
        x += " ask='subscribe'";
    x += ">";
    for (const QString &g : f.value(2).split(',', Qt::SkipEmptyParts))
        x += "<group>" + g + "</group>";
    return x + "</item>";
}

// Runs one command and appends only its direct result; run() collects the effects. Commands go
// through the public API or the entry points that accounts and directories use, so a script
// exercises the same paths as the interface and the server.
void tst_RosterModel::runCommand(const QStringList &w, QStringList &out)
{
    const QString op = w.value(0);
    // Reading past the last word gives an empty string, and num() then gives 0. Scripts use this
    // to pass an empty value at the end, as in "cn c1 " for a rename to nothing.
    auto arg = [&](int i) { return w.value(i); };
    auto id = [&](int i) { return idOf(w.value(i)); };
    auto num = [&](int i) { return w.value(i).toInt(); };
    // A "-" stands for an empty name, since an empty word cannot survive the splitting of the
    // command.
    if (op == "ga") {
        const int r = api->rosterGroupAdd(arg(1) == "-" ? QString() : arg(1), num(2));
        out << "= " + label('g', r);
    } else if (op == "gr") {
        api->rosterGroupRemove(id(1));
    } else if (op == "gn") {
        api->rosterGroupRename(id(1), arg(2) == "-" ? QString() : arg(2));
    } else if (op == "gm") {
        api->rosterGroupMove(id(1), num(2));
    } else if (op == "gp") {
        out << "= " + mapText(api->rosterGroupGetProps(id(1)));
    } else if (op == "ca") {
        const int r = api->rosterContactAdd(id(1), arg(2) == "-" ? QString() : arg(2), num(3));
        out << "= " + label('c', r);
    } else if (op == "cr") {
        // The server is told by default; the word "local" as the last argument keeps the removal
        // off the server. The same holds for "er".
        api->rosterContactRemove(id(1), arg(2) != "local");
    } else if (op == "cn") {
        api->rosterContactRename(id(1), arg(2));
    } else if (op == "calt") {
        api->rosterContactSetAlt(id(1), arg(2));
    } else if (op == "cm") {
        api->rosterContactMove(id(1), num(2));
    } else if (op == "cag") {
        api->rosterContactAddGroup(id(1), id(2));
    } else if (op == "ccg") {
        api->rosterContactChangeGroup(id(1), id(2), id(3));
    } else if (op == "crg") {
        api->rosterContactRemoveGroup(id(1), id(2));
    } else if (op == "cord") {
        // The list arrives as one word with commas, for example "e2,e99,e1". Unknown labels are
        // passed on, so the call itself has to deal with them.
        QVariantList ids;
        for (const QString &l : arg(2).split(','))
            ids << idOf(l);
        api->rosterContactSetMetacontactOrder(id(1), ids);
    } else if (op == "cp") {
        out << "= " + mapText(api->rosterContactGetProps(id(1)));
    } else if (op == "ea") {
        // ea CONTACT ACCOUNT ADDRESS POS [NICK]
        const int r = api->rosterEntryAdd(id(1), arg(2), arg(3), arg(5), QString(), num(4));
        // The label shows whether an entry was made or found: adding an address the account
        // already has prints the label of the existing entry.
        out << "= " + label('e', r);
    } else if (op == "er") {
        api->rosterEntryRemove(id(1), arg(2) != "local");
    } else if (op == "ecc") {
        api->rosterEntryChangeContact(id(1), id(2), id(3));
    } else if (op == "ep") {
        out << "= " + mapText(api->rosterEntryGetProps(id(1)));
    } else if (op == "push") {
        inject(QString("<iq type='set' id='push%1'><query xmlns='jabber:iq:roster'>%2</query></iq>")
                   .arg(++pushes)
                   .arg(itemXml(arg(1))));
    } else if (op == "unpush") {
        inject(QString("<iq type='set' id='push%1'><query xmlns='jabber:iq:roster'>"
                       "<item jid='%2' subscription='remove'/></query></iq>")
                   .arg(++pushes)
                   .arg(arg(1)));
    } else if (op == "fetch") {
        // The request goes out through the client first, because an answer is accepted only if it
        // carries the id of a pending request.
        a->client()->rosterRequest();
        // Taking the request off the list gives access to its id and also keeps it out of the
        // transcript.
        const QDomElement get = stream->sent.isEmpty() ? QDomElement() : stream->sent.takeLast();
        QString items;
        // Each word after the command is one item. With no words the answer is an empty roster.
        for (int i = 1; i < w.size(); ++i)
            items += itemXml(w[i]);
        inject(QString("<iq type='result' id='%1'><query xmlns='jabber:iq:roster'>%2</query></iq>")
                   .arg(get.attribute("id"), items));
    } else if (op == "tag") {
        // tag ACCOUNT JID [TAG]: the stored list read from the server says so.
        dirs.fromServer(arg(1) == "B" ? b : a, arg(2), arg(3));
    } else if (op == "info") {
        // The directory's report itself, whether or not anything changed.
        api->metacontactsDirectory_metacontactInfoForJIDDidChange(
            arg(1) == "B" ? b : a, arg(2), arg(3), 0);
    } else if (op == "saved") {
        // Any word but "ok" reports a failed save. The addresses follow as one word with commas.
        api->metacontactsDirectory_finishedSaveToServer(a, arg(1) == "ok", arg(2).split(','));
    } else if (op == "emptygroups") {
        api->removeEmptyGroups();
    } else if (op == "gateway") {
        api->removeTransportEntries(a, arg(1));
    } else if (op == "removeaccount") {
        api->removeAccount(arg(1));
    } else {
        // Ends this command and marks the test as failed, so a misspelt command cannot pass as one
        // that does nothing.
        QFAIL(qPrintable("unknown command " + op));
    }
}

// For each command the lines come in a fixed order: result, stanzas, directory writes,
// notifications. Order is therefore checked within each of these kinds, not between them: a ">
// set" line above "GroupChanged" does not say which happened first.
QStringList tst_RosterModel::run(const QString &script)
{
    QStringList out;
    for (const QString &cmd : script.split(';', Qt::SkipEmptyParts)) {
        // Trimming and skipping empty parts means that spaces cannot carry an argument; a trailing
        // space in a script is there for the reader.
        const QStringList w = cmd.trimmed().split(' ', Qt::SkipEmptyParts);
        if (w.isEmpty())
            continue;
        runCommand(w, out);
        out += sentLines();
        for (const QString &l : qAsConst(dirs.log)) {
            // Empty parts are kept here, unlike in the commands, so a line that records a cleared
            // tag still has its third word.
            QStringList words = l.split(' ');
            words[2] = tagLabel(words[2]);
            out << "~ " + words.join(' ');
        }
        dirs.log.clear();
        out += notes();
    }
    return out;
}

void tst_RosterModel::script_data()
{
    // Each row is a script and the full list of lines it must produce. The transcript is flat: it
    // does not mark where one command ends, so a command expected to do nothing is proved by the
    // absence of a line.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("transcript");

    // Groups.
    QTest::newRow("group add, same name again, empty name")
        << "ga Friends -1; ga Friends 0; ga - -1"
        << QStringList { "= g1", "GroupAdded g1 {name=Friends pos=2 type=User}", "= g1", "= -1" };
    // A goes to 0 and moves the built-in groups to 1 and 2. B at 99 is put at the end, index 3. C
    // at -7 goes to 0, since only -1 means append, and so A ends at 1 and B at 4. The shifted
    // groups get no notification of their own; the three "gp" commands show where they are.
    QTest::newRow("group positions are clamped")
        << "ga A 0; ga B 99; ga C -7; gp g1; gp g2; gp g3"
        << QStringList { "= g1", "GroupAdded g1 {name=A pos=0 type=User}", "= g2",
               "GroupAdded g2 {name=B pos=3 type=User}", "= g3",
               "GroupAdded g3 {name=C pos=0 type=User}", "= {name=A pos=1 type=User}",
               "= {name=B pos=4 type=User}", "= {name=C pos=0 type=User}" };
    // The second group has the same name as the removed one but is g2, so an interface that still
    // holds the old id cannot hit the new group by mistake.
    QTest::newRow("group ids are never reused")
        << "ga X -1; gr g1; ga X -1"
        << QStringList { "= g1", "GroupAdded g1 {name=X pos=2 type=User}", "GroupRemoved g1",
               "= g2", "GroupAdded g2 {name=X pos=2 type=User}" };
    // Even the same address in the same account gives a new entry id once the old entry is gone.
    QTest::newRow("contact and entry ids are never reused")
        << "ca General X -1; ea c1 B x@example.org -1; cr c1; ca General X -1; "
           "ea c2 B x@example.org -1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=X pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=B address=x@example.org ask=false pos=0 sub=none}",
               "EntryRemoved e1", "ContactRemoved c1", "= c2",
               "ContactAdded General c2 {altName= name=X pos=0}", "= e2",
               "EntryAdded c2 e2 {accountUUID=B address=x@example.org ask=false pos=0 sub=none}" };
    // The order is General 0, Not In List 1, A 2, B 3, C 4. Taking C out and inserting it at 2
    // gives A 3 and B 4. Groups whose position stayed the same are not reported, and the reports
    // follow the order from before the move.
    QTest::newRow("move group 4 of five to index 2")
        << "ga A -1; ga B -1; ga C -1; gm g3 2"
        << QStringList { "= g1", "GroupAdded g1 {name=A pos=2 type=User}", "= g2",
               "GroupAdded g2 {name=B pos=3 type=User}", "= g3",
               "GroupAdded g3 {name=C pos=4 type=User}", "GroupChanged g1 {name=A pos=3 type=User}",
               "GroupChanged g2 {name=B pos=4 type=User}",
               "GroupChanged g3 {name=C pos=2 type=User}" };
    // With three groups the last index is 2, so 1000 becomes 2. The built-in groups move up and
    // are reported here, because their positions did change.
    QTest::newRow("group move past the end is clamped")
        << "ga A 0; gm g1 1000"
        << QStringList { "= g1", "GroupAdded g1 {name=A pos=0 type=User}",
               "GroupChanged g1 {name=A pos=2 type=User}",
               "GroupChanged General {name=General pos=0 type=NoGroup}",
               "GroupChanged NotInList {name=Not In List pos=1 type=NotInList}" };
    // The four group requests and the attempt to add a contact to Not In List leave no line at
    // all. Adding a contact to General is allowed, and the last command shows its name and
    // position untouched.
    QTest::newRow("built-in groups refuse user-group requests")
        << "gr General; gr NotInList; gn General X; gm NotInList 0; ca General Ann -1; "
           "cag c1 NotInList; gp General"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}",
               "= {name=General pos=0 type=NoGroup}" };
    // The server keeps group names as text within each roster item, so a rename has to write the
    // items of the group again. The second rename, to an empty name, is ignored.
    QTest::newRow("group rename writes every entry")
        << "ga Old -1; ca g1 Ann -1; ea c1 A ann@example.com -1; gn g1 New; gn g1 -"
        << QStringList { "= g1", "GroupAdded g1 {name=Old pos=2 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann [Old]", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "> set ann@example.com name=Ann [New]",
               "GroupChanged g1 {name=New pos=2 type=User}" };
    // General is not written as a group, hence the empty brackets. The contact's move is reported
    // before the group's removal, so the interface never has a contact in a group it was told is
    // gone.
    QTest::newRow("group removal takes its contacts to General")
        << "ga Work -1; ca g1 Ann -1; ea c1 A ann@example.com -1; gr g1"
        << QStringList { "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann [Work]", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "> set ann@example.com name=Ann []", "ContactGroupChanged c1 g1 General",
               "GroupRemoved g1" };

    // Contacts.
    QTest::newRow("contact add, same name, other group, unknown group")
        << "ga G -1; ga H -1; ca g1 Ann -1; ca g1 Ann 0; ca g2 Ann -1; ca g99 Bob -1; ca g1 - -1"
        << QStringList { "= g1", "GroupAdded g1 {name=G pos=2 type=User}", "= g2",
               "GroupAdded g2 {name=H pos=3 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "= c1", "= c2",
               "ContactAdded g2 c2 {altName= name=Ann pos=0}", "= -1", "= -1" };
    // Adding "Anna" returns c1 without a notification. "Ann" is free again after the rename and
    // becomes a second contact at position 1.
    QTest::newRow("a renamed contact is found by its new name only")
        << "ca General Ann -1; cn c1 Anna; ca General Anna -1; ca General Ann -1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}",
               "ContactChanged c1 {altName= name=Anna pos=0}", "= c1", "= c2",
               "ContactAdded General c2 {altName= name=Ann pos=1}" };
    // B at 50 becomes 1 and C at -3 becomes 0, giving C, A, B. Moving C to 99 is limited to index
    // 2, and A and B close up to 0 and 1. The move of an unknown contact leaves no line.
    QTest::newRow("contact positions clamped, move within home group")
        << "ca General A -1; ca General B 50; ca General C -3; cm c3 99; cp c3; cm c99 0"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=A pos=0}", "= c2",
               "ContactAdded General c2 {altName= name=B pos=1}", "= c3",
               "ContactAdded General c3 {altName= name=C pos=0}",
               "ContactChanged c3 {altName= name=C pos=2}",
               "ContactChanged c1 {altName= name=A pos=0}",
               "ContactChanged c2 {altName= name=B pos=1}", "= {altName= name=C pos=2}" };
    // The empty rename is ignored. The alternative name is reported to the interface but causes no
    // stanza, so it stays local.
    QTest::newRow("contact rename writes entries, alt name does not")
        << "ca General Ann -1; ea c1 A ann@example.com -1; cn c1 Anna; cn c1 ; calt c1 A.; cp c1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann []", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "> set ann@example.com name=Anna []", "ContactChanged c1 {altName= name=Anna pos=0}",
               "ContactChanged c1 {altName=A. name=Anna pos=0}", "= {altName=A. name=Anna pos=0}" };
    // Work is added to a contact that lives in General, so leaving Work is a plain
    // "ContactGroupRemoved". Adding the same group twice is silent the second time. No stanzas
    // appear because account B has no stream.
    QTest::newRow("add group keeps General, remove it again")
        << "ca General Ann -1; ea c1 B ann@example.org -1; ga Work -1; cag c1 g1; cag c1 g1; "
           "crg c1 g1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "ContactGroupAdded c1 g1",
               "ContactGroupRemoved c1 g1" };
    // Here Work is the contact's only group, so it cannot just be dropped: the contact is moved,
    // which is reported as a change from g1 to General.
    QTest::newRow("removing the last user group lands in General")
        << "ga Work -1; ca g1 Ann -1; crg c1 g1; cp c1"
        << QStringList { "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "ContactGroupChanged c1 g1 General",
               "= {altName= name=Ann pos=0}" };
    // The first change names g2 as the source while the contact lives in g1 and is ignored, as is
    // the one to Not In List. The last one, from g2 to g2, changes nothing but is still written
    // and reported.
    QTest::newRow("change group: only from the home group, never Not In List")
        << "ga Work -1; ga Home -1; ca g1 Ann -1; ea c1 A ann@example.com -1; ccg c1 g2 g1; "
           "ccg c1 g1 NotInList; ccg c1 g1 g2; ccg c1 g2 g2"
        << QStringList { "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "= g2",
               "GroupAdded g2 {name=Home pos=3 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann [Work]", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "> set ann@example.com name=Ann [Home]", "ContactGroupChanged c1 g1 g2",
               "> set ann@example.com name=Ann [Home]", "ContactGroupChanged c1 g2 g2" };
    // Both entries go before their contact, but only the one on account A produces a removal
    // stanza. The contact in Not In List was never written to the server when its entry was added,
    // and so nothing is removed there either.
    QTest::newRow("contact removal: entries first, server only for roster contacts")
        << "ca General Ann -1; ea c1 A ann@example.com -1; ea c1 B ann@example.org -1; cr c1; "
           "ca NotInList Bob -1; ea c2 A bob@example.com -1; cr c2"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann []", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "= e2",
               "EntryAdded c1 e2 {accountUUID=B address=ann@example.org ask=false pos=1 sub=none}",
               "> remove ann@example.com", "EntryRemoved e1", "EntryRemoved e2",
               "ContactRemoved c1", "= c2", "ContactAdded NotInList c2 {altName= name=Bob pos=0}",
               "= e3",
               "EntryAdded c2 e3 {accountUUID=A address=bob@example.com ask=false pos=0 sub=none}",
               "EntryRemoved e3", "ContactRemoved c2" };

    // Entries.
    QTest::newRow("entry add stores the prepared bare JID; positions clamped")
        << "ca General Ann -1; ea c1 A Ann@EXAMPLE.com/Home 7; ea c1 A ann@example.com -1; "
           "ea c1 B x@example.org -9; ep e1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann []", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "= e1", "= e2",
               "EntryAdded c1 e2 {accountUUID=B address=x@example.org ask=false pos=0 sub=none}",
               "= {accountUUID=A address=ann@example.com ask=false pos=1 sub=none}" };
    // The second add finds e1 by its address and returns it instead of making an entry. The item
    // is written with the new contact's name and group, one subscription request carries the
    // nickname, and the contact in Not In List, now empty, is removed.
    QTest::newRow("entry add moves a stranger's entry and asks once")
        << "ca NotInList Bob -1; ea c1 A bob@example.com -1; ga Work -1; ca g1 Robert -1; "
           "ea c2 A bob@example.com -1 Me"
        << QStringList { "= c1", "ContactAdded NotInList c1 {altName= name=Bob pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=A address=bob@example.com ask=false pos=0 sub=none}",
               "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "= c2",
               "ContactAdded g1 c2 {altName= name=Robert pos=0}", "= e1",
               "> set bob@example.com name=Robert [Work]", "> subscribe bob@example.com nick=Me",
               "EntryContactChanged e1 c1 c2", "ContactRemoved c1" };
    // The first request names the wrong current contact and the second one the same contact twice;
    // both are ignored. After the third, c2 has no entries but still exists, as its properties
    // show.
    QTest::newRow("entry change contact and its refusals")
        << "ga Work -1; ca g1 Ann -1; ca General Other -1; ea c2 A ann@example.com -1; "
           "ecc e1 c1 c2; ecc e1 c2 c2; ecc e1 c2 c1; ep e1; cp c2"
        << QStringList { "= g1", "GroupAdded g1 {name=Work pos=2 type=User}", "= c1",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}", "= c2",
               "ContactAdded General c2 {altName= name=Other pos=0}", "= e1",
               "> set ann@example.com name=Other []", "> subscribe ann@example.com",
               "EntryAdded c2 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "> set ann@example.com name=Ann [Work]", "EntryContactChanged e1 c2 c1",
               "= {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "= {altName= name=Other pos=0}" };
    // The second removal of e2 finds nothing and is silent. Neither contact is removed, although
    // both have lost their last entry: a request for an entry leaves the contact alone.
    QTest::newRow("entry removal: a stranger's and an offline account's stay off the server")
        << "ca NotInList Bob -1; ea c1 A bob@example.com -1; er e1; ca General C -1; "
           "ea c2 B c@example.org -1; er e2; er e2"
        << QStringList { "= c1", "ContactAdded NotInList c1 {altName= name=Bob pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=A address=bob@example.com ask=false pos=0 sub=none}",
               "EntryRemoved e1", "= c2", "ContactAdded General c2 {altName= name=C pos=0}", "= e2",
               "EntryAdded c2 e2 {accountUUID=B address=c@example.org ask=false pos=0 sub=none}",
               "EntryRemoved e2" };

    // Roster events.
    QTest::newRow("seeded roster: group, contact, entry, changed; nothing removed after")
        << "fetch ann@example.com|Ann|Friends|both"
        << QStringList { "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}" };
    // An item without a name gets its address as the contact's name, and one without a group goes
    // to General. The two items named Pat in Work end up in one contact, at positions 0 and 1.
    QTest::newRow("items without groups or names; same name and group share a contact")
        << "fetch x@example.com|||to|ask y@example.com|Pat|Work|from z@example.com|Pat|Work|none"
        << QStringList { "ContactAdded General c1 {altName= name=x@example.com pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=x@example.com ask=true pos=0 sub=to}",
               "EntryChanged e1 {accountUUID=A address=x@example.com ask=true pos=0 sub=to}",
               "GroupAdded g1 {name=Work pos=2 type=User}",
               "ContactAdded g1 c2 {altName= name=Pat pos=0}",
               "EntryAdded c2 e2 {accountUUID=A address=y@example.com ask=false pos=0 sub=from}",
               "EntryChanged e2 {accountUUID=A address=y@example.com ask=false pos=0 sub=from}",
               "EntryAdded c2 e3 {accountUUID=A address=z@example.com ask=false pos=1 sub=none}",
               "EntryChanged e3 {accountUUID=A address=z@example.com ask=false pos=1 sub=none}" };
    // The second push creates a contact in Work, moves e1 there and removes the emptied c1, while
    // the group Friends stays. The third push brings another name, but only the subscription
    // shows: no contact change is posted.
    QTest::newRow("push moves an entry out of its remembered group")
        << "push ann@example.com|Ann|Friends|both; push ann@example.com|Ann|Work|both; "
           "push ann@example.com|Annie|Work|to"
        << QStringList { "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "GroupAdded g2 {name=Work pos=3 type=User}",
               "ContactAdded g2 c2 {altName= name=Ann pos=0}", "EntryContactChanged e1 c1 c2",
               "ContactRemoved c1",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=to}" };
    // A push that empties a group does not have to remove it, as Friends in the row before shows.
    // Here removeEmptyGroups() is called directly to clear it.
    QTest::newRow("push removal; the empty group goes when a fetch ends")
        << "push ann@example.com|Ann|Friends|both; unpush ann@example.com; emptygroups"
        << QStringList { "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryRemoved e1", "ContactRemoved c1", "GroupRemoved g1" };
    // Items present in the second answer are handled first. Ann's entry is absent from it and is
    // removed after that, then her contact, then the group left empty.
    QTest::newRow("refetch: a missing item goes, then its empty group")
        << "fetch ann@example.com|Ann|Friends|both bob@example.com|Bob||both; "
           "fetch bob@example.com|Bob||both"
        << QStringList { "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "ContactAdded General c2 {altName= name=Bob pos=0}",
               "EntryAdded c2 e2 {accountUUID=A address=bob@example.com ask=false pos=0 sub=both}",
               "EntryChanged e2 {accountUUID=A address=bob@example.com ask=false pos=0 sub=both}",
               "EntryChanged e2 {accountUUID=A address=bob@example.com ask=false pos=0 sub=both}",
               "EntryRemoved e1", "ContactRemoved c1", "GroupRemoved g1" };
    // The item has no name, so its name is the address, which c1 already bears. The contact keeps
    // its id and is moved from Not In List to the new group, and no second contact appears.
    QTest::newRow("a stranger moves out of Not In List when the server adds it")
        << "ca NotInList bob@example.com -1; ea c1 A bob@example.com -1; "
           "push bob@example.com||Friends|from"
        << QStringList { "= c1", "ContactAdded NotInList c1 {altName= name=bob@example.com pos=0}",
               "= e1",
               "EntryAdded c1 e1 {accountUUID=A address=bob@example.com ask=false pos=0 sub=none}",
               "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactGroupChanged c1 NotInList g1",
               "EntryChanged e1 {accountUUID=A address=bob@example.com ask=false pos=0 sub=from}",
               "EntryChanged e1 {accountUUID=A address=bob@example.com ask=false pos=0 sub=from}" };
    // The entry was stored with a lower-case address, so the push finds e1. There is one change
    // and no second entry.
    QTest::newRow("a push in another spelling finds the entry")
        << "ca General Ann -1; ea c1 A ANN@Example.COM -1; push ann@example.com|Ann||both"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "> set ann@example.com name=Ann []", "> subscribe ann@example.com",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=none}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}" };
    // The gateway's own address and the addresses at its domain go, with the gateway last. Bob at
    // another domain stays, and with him the group Gate.
    QTest::newRow("gateway entries go from the server too")
        << "push gw.example.com||Gate|both; push alice@gw.example.com||Gate|both; "
           "push bob@example.com||Gate|both; gateway gw.example.com"
        << QStringList { "GroupAdded g1 {name=Gate pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=gw.example.com pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=gw.example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=gw.example.com ask=false pos=0 sub=both}",
               "ContactAdded g1 c2 {altName= name=alice@gw.example.com pos=1}",
               "EntryAdded c2 e2 {accountUUID=A address=alice@gw.example.com ask=false pos=0 "
               "sub=both}",
               "EntryChanged e2 {accountUUID=A address=alice@gw.example.com ask=false pos=0 "
               "sub=both}",
               "ContactAdded g1 c3 {altName= name=bob@example.com pos=2}",
               "EntryAdded c3 e3 {accountUUID=A address=bob@example.com ask=false pos=0 sub=both}",
               "EntryChanged e3 {accountUUID=A address=bob@example.com ask=false pos=0 sub=both}",
               "> remove alice@gw.example.com", "> remove gw.example.com", "EntryRemoved e2",
               "ContactRemoved c2", "EntryRemoved e1", "ContactRemoved c1" };

    // Metacontacts.
    QTest::newRow("metacontact order: tag made, listed entry of another contact moves in")
        << "ca General Ann -1; ea c1 B ann@example.org -1; ca General Annie -1; "
           "ea c2 B annie@example.org -1; cord c1 e2,e99,e1"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "= c2", "ContactAdded General c2 {altName= name=Annie pos=1}", "= e2",
               "EntryAdded c2 e2 {accountUUID=B address=annie@example.org ask=false pos=0 "
               "sub=none}",
               "~ tag ann@example.org T1", "~ order annie@example.org T1 3",
               "~ order ann@example.org T1 2",
               "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "EntryContactChanged e2 c2 c1", "ContactRemoved c2",
               "EntryChanged e2 {accountUUID=B address=annie@example.org ask=false pos=1 sub=none}",
               "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}" };
    // The first tag marks c1. The second one names the same tag for e2, so e2 moves to c1 at
    // position 1 and the emptied c2 goes. The final "info" repeats the report with nothing to move
    // and yields just a change.
    QTest::newRow("a stored tag regroups entries; the same tag again only changes")
        << "ca General Ann -1; ea c1 B ann@example.org -1; ca General Bob -1; "
           "ea c2 B bob@example.org -1; tag B ann@example.org srv; tag B bob@example.org srv; "
           "info B bob@example.org srv"
        << QStringList { "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "= c2", "ContactAdded General c2 {altName= name=Bob pos=1}", "= e2",
               "EntryAdded c2 e2 {accountUUID=B address=bob@example.org ask=false pos=0 sub=none}",
               "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "EntryContactChanged e2 c2 c1", "ContactRemoved c2",
               "EntryChanged e2 {accountUUID=B address=bob@example.org ask=false pos=1 sub=none}",
               "EntryChanged e2 {accountUUID=B address=bob@example.org ask=false pos=1 sub=none}" };
    // Tagging e1 makes the model write the tag to e2 as well, whose report arrives inside that
    // write; hence e2 is reported before e1. The second "tag" command then finds the tag already
    // stored and does nothing. Clearing it moves e2 to a new contact, even though c1 has the same
    // name and group.
    QTest::newRow("a cleared tag leaves the metacontact for an untagged contact")
        << "ca General Ann -1; ea c1 B ann@example.org -1; ea c1 B ann2@example.org -1; "
           "tag B ann@example.org srv; tag B ann2@example.org srv; tag B ann2@example.org "
        << QStringList {
               "= c1", "ContactAdded General c1 {altName= name=Ann pos=0}", "= e1",
               "EntryAdded c1 e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "= e2",
               "EntryAdded c1 e2 {accountUUID=B address=ann2@example.org ask=false pos=1 sub=none}",
               "~ tag ann2@example.org srv",
               "EntryChanged e2 {accountUUID=B address=ann2@example.org ask=false pos=1 sub=none}",
               "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
               "ContactAdded General c2 {altName= name=Ann pos=1}", "EntryContactChanged e2 c1 c2",
               "EntryChanged e2 {accountUUID=B address=ann2@example.org ask=false pos=0 sub=none}"
           };
    // The known address is written with its contact's name and group, the unknown one is skipped,
    // and the failed save writes nothing.
    QTest::newRow("a finished save writes the saved entries")
        << "push ann@example.com|Ann|Friends|both; saved ok ann@example.com,nobody@example.com; "
           "saved failed ann@example.com"
        << QStringList { "GroupAdded g1 {name=Friends pos=2 type=User}",
               "ContactAdded g1 c1 {altName= name=Ann pos=0}",
               "EntryAdded c1 e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "EntryChanged e1 {accountUUID=A address=ann@example.com ask=false pos=0 sub=both}",
               "> set ann@example.com name=Ann [Friends]" };
}

void tst_RosterModel::script()
{
    QFETCH(QString, script);
    QFETCH(QStringList, transcript);
    const QStringList got = run(script);
    // Both lists are printed in full before the comparison, which returns on failure and reports
    // no more than the first difference.
    if (got != transcript) {
        qWarning().noquote() << "got:\n  " + got.join("\n  ");
        qWarning().noquote() << "expected:\n  " + transcript.join("\n  ");
    }
    QCOMPARE(got, transcript);
}

void tst_RosterModel::gettersForUnknownIds()
{
    // One id that is negative and one that was never handed out. The getters must return an empty
    // map and adding a contact to such a group must return -1; the remaining calls must come back
    // without effect.
    for (int id : { -1, 99999 }) {
        QCOMPARE(api->rosterGroupGetProps(id), QVariantMap());
        QCOMPARE(api->rosterContactGetProps(id), QVariantMap());
        QCOMPARE(api->rosterEntryGetProps(id), QVariantMap());
        QCOMPARE(api->rosterContactAdd(id, "Ann", -1), -1);
        api->rosterGroupRemove(id);
        api->rosterGroupRename(id, "x");
        api->rosterGroupMove(id, 0);
        api->rosterContactRemove(id, true);
        api->rosterContactRename(id, "x");
        api->rosterContactSetAlt(id, "x");
        api->rosterContactMove(id, 0);
        api->rosterContactAddGroup(id, 0);
        api->rosterContactChangeGroup(id, 0, 0);
        api->rosterContactRemoveGroup(id, 0);
        api->rosterContactSetMetacontactOrder(id, { 0 });
        api->rosterEntryRemove(id, true);
        api->rosterEntryChangeContact(id, 0, 0);
        // The sort calls take no id. They run here with nothing but the two built-in groups
        // present, where they must not post anything either.
        api->rosterSortGroups("alpha");
        api->rosterSortContacts("alpha");
    }
    // Checked once after both rounds, so a single notification from any of the calls above fails
    // the test.
    QVERIFY(notes().isEmpty());
    QVERIFY(sentLines().isEmpty());
}

// An address that is not a JID, an unknown account or contact: -1 and no
// change at all.
void tst_RosterModel::entryAddRefusals()
{
    const int c = api->rosterContactAdd(0, "Ann", -1);
    // Drops the report of the new contact, so that the final check sees only what the refused
    // calls did.
    notes();
    // These fail in different ways: empty, no domain, a space or a quote in the user part, a
    // resource alone, and a domain of 2000 characters, beyond the 1023 bytes allowed for one part
    // of a JID.
    const QStringList bad { QString(), "@", "a b@example.com", "user@", "us\"er@example.com",
        "/res", QString("x@") + QString(2000, 'd') };
    for (const QString &address : bad)
        QVERIFY2(api->rosterEntryAdd(c, "A", address, "", "", -1) == -1, qPrintable(address));
    QCOMPARE(api->rosterEntryAdd(c, "nobody", "ann@example.com", "", "", -1), -1);
    QCOMPARE(api->rosterEntryAdd(c + 1000, "A", "ann@example.com", "", "", -1), -1);
    // A refusal must come before anything is stored, so both the entry index and the contact's own
    // list are checked. Account A has a stream, so a stanza sent too early would show up as well.
    QVERIFY(d->entriesById.isEmpty());
    QVERIFY(d->findContact(c)->entries.isEmpty());
    QVERIFY(notes().isEmpty());
    QVERIFY(sentLines().isEmpty());
}

// A chat keeps no pointer to what the model removed.
void tst_RosterModel::chatForgetsRemovedEntryAndContact()
{
    const int c = api->rosterContactAdd(0, "Ann", -1);
    // Two entries, so that the contact outlives the removal of the first one.
    const int e1 = api->rosterEntryAdd(c, "B", "ann@example.org", "", "", -1);
    const int e2 = api->rosterEntryAdd(c, "B", "ann2@example.org", "", "", -1);
    // Built by hand and added to the registry's list, without opening a chat through the
    // interface. The test keeps ownership and deletes it at the end.
    auto *chat = new Chat;
    chat->id = KpxIds::nextChat();
    chat->contact = d->findContact(c);
    chat->entry = d->findEntry(e1);
    chat->jid = XMPP::Jid("ann@example.org");
    d->chats << chat;
    // The chat is found although the address asked for has a resource and the chat's own has none.
    QCOMPARE(d->findChat(b, XMPP::Jid("ann@example.org/x"), false), chat);
    api->rosterEntryRemove(e1, true);
    QVERIFY(!chat->entry);
    // The contact still has its second entry, so the chat keeps it and loses the entry alone.
    QCOMPARE(chat->contact, d->findContact(c));
    // The chat's own jid still equals this address, so this shows that a chat without its entry is
    // no longer found by address.
    QVERIFY(!d->findChat(b, XMPP::Jid("ann@example.org"), false));
    // Attached to the second entry by hand, to have something to lose again.
    chat->entry = d->findEntry(e2);
    // Removed by a roster event this time, and the contact with it.
    api->client_rosterItemRemoved(b, XMPP::RosterItem(XMPP::Jid("ann2@example.org")));
    QVERIFY(!chat->entry);
    QVERIFY(!chat->contact);
    // The chat itself survives the removal of its entry and contact and can still be reached by
    // its id.
    QCOMPARE(d->findChat(chat->id), chat);
    // Taken off the list before it is deleted, so the registry is not left with a pointer to freed
    // memory.
    d->chats.removeAll(chat);
    delete chat;
}

// Removing an account posts, in entry order, each entry's removal and then
// its contact's and remembered group's when they are left empty; nothing
// goes to the server.
void tst_RosterModel::removeAccountPostsInEntryOrder()
{
    // Gives e1 in Friends, and e2 and e3 with their own contacts in Work.
    run("push ann@example.com|Ann|Friends|both; push bob@example.com|Bob|Work|both; "
        "push cat@example.com|Cat|Work|both");
    const int shared = d->findEntry(a, XMPP::Jid("ann@example.com"), false)->contact->id;
    // An entry of the other account in Ann's contact, which therefore must survive the removal of
    // account A together with its group.
    QVERIFY(api->rosterEntryAdd(shared, "B", "ann@example.org", "", "", -1) >= 0);
    notes();
    api->removeAccount("A");
    // e1 is followed by nothing because its contact is still in use. After e2 and c2 the group
    // Work still holds Cat, so it goes only after e3 and c3.
    QCOMPARE(notes(),
        (QStringList { "EntryRemoved e1", "EntryRemoved e2", "ContactRemoved c2", "EntryRemoved e3",
            "ContactRemoved c3", "GroupRemoved g2" }));
    QVERIFY(d->findGroup("User", "Friends"));
    // The stream belongs to the test and is still there after the account has gone, so it can be
    // asked what was written last.
    QVERIFY(sentLines().isEmpty());
}

void tst_RosterModel::metacontactTagsAreBracedUuids()
{
    const int c = api->rosterContactAdd(0, "Ann", -1);
    // One entry on each account, to show that the tag is written to the directory of both.
    api->rosterEntryAdd(c, "B", "ann@example.org", "", "", -1);
    api->rosterEntryAdd(c, "A", "ann@example.com", "", "", -1);
    Contact *contact = d->findContact(c);
    // With false the call only looks a tag up; an untagged contact gives an empty string and stays
    // untagged.
    QVERIFY(d->metacontactTagForContact(contact, false).isEmpty());
    const QString tag = d->metacontactTagForContact(contact, true);
    // The pattern is a UUID with lower-case digits in groups of 8, 4, 4, 4 and 12, enclosed in
    // braces. tagLabel() recognises generated tags by that opening brace.
    QVERIFY2(QRegularExpression("^\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$")
                 .match(tag)
                 .hasMatch(),
        qPrintable(tag));
    // Asking again must return the same tag, since a new one would split the entries that already
    // carry the first.
    QCOMPARE(d->metacontactTagForContact(contact, true), tag);
    QCOMPARE(d->findContactByMetacontactTag(tag), contact);
    QCOMPARE(
        dirs.tags.value(qMakePair(static_cast<const Account *>(b), QString("ann@example.org"))),
        tag);
    QCOMPARE(
        dirs.tags.value(qMakePair(static_cast<const Account *>(a), QString("ann@example.com"))),
        tag);
    api->rosterContactRemove(c, false);
    // The index from tags to contacts must lose the contact too, or a later report of the tag
    // would lead to a deleted object.
    QVERIFY(!d->findContactByMetacontactTag(tag));
}

// A fetch that succeeds, one that fails and a publication each end their
// transaction with one notification; a later report of the task is ignored.
void tst_RosterModel::vCardTransactions()
{
    const int c = api->rosterContactAdd(0, "Ann", -1);
    const int e = api->rosterEntryAdd(c, "A", "ann@example.com", "", "", -1);
    notes();
    sentLines();
    struct Case
    {
        bool fetch;
        QString answer; // %1: the request's id
    };
    // The order matters, as the checks at the end use got[0] to got[2]: a result with data, an
    // error, and the plain answer to a publication.
    const QList<Case> cases {
        { true,
            "<iq type='result' id='%1' from='ann@example.com'><vCard xmlns='vcard-temp'>"
            "<FN>Ann A.</FN><EMAIL><INTERNET/><USERID>ann@mail</USERID></EMAIL>"
            "<ORG><ORGNAME>Acme</ORGNAME><ORGUNIT>Labs</ORGUNIT></ORG></vCard></iq>" },
        { true,
            "<iq type='error' id='%1' from='ann@example.com'><error code='404'>"
            "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Gone</text></error></iq>" },
        { false, "<iq type='result' id='%1'/>" },
    };
    QList<QPair<QString, QVariantList>> got;
    for (const Case &k : cases) {
        // The task is sent by the test itself and its transaction registered by hand, so that
        // transinfo_finished() can be checked in isolation.
        auto *task = new XMPP::JT_VCard(a->client()->rootTask());
        if (k.fetch)
            task->get(XMPP::Jid("ann@example.com"));
        else
            task->set(XMPP::VCard());
        auto *t = new TransInfo;
        t->id = KpxIds::nextTransInfo();
        // A publication concerns the account's own card, so there is no entry to refer to.
        t->entry = k.fetch ? d->findEntry(e) : nullptr;
        t->task = task;
        // Copied now, because the transaction is taken off the list when the task finishes and
        // must not be read through t after that.
        const int transId = t->id;
        d->transInfos << t;
        // Connected before the task starts, so that its end cannot be missed.
        connect(task, &XMPP::Task::finished, d, &KpxApi::Private::transinfo_finished);
        // With false the task does not delete itself when done. It has to live on, since its
        // signal is emitted a second time below and the test deletes it.
        task->go(false);
        // The answer must carry the id of the request just written, or the task would not take it
        // for its own.
        const QDomElement sent = stream->takeSent();
        inject(k.answer.arg(sent.attribute("id")));
        // The transaction must be gone after the first report; this is what makes the stray second
        // one harmless.
        QVERIFY(!d->findTransInfo(task));
        emit task->finished(); // a stray second report
        drain();
        for (const FakeUi::Message &m : FakeUi::invocations()) {
            if (!m.method.startsWith("notify_info"))
                continue;
            QVariantList values;
            for (const KpxArgument &arg : KpxArgumentList::fromByteArray(m.args))
                values << arg.value;
            // The first argument of each of these notifications is the transaction's id. It is
            // checked here and left out of what is kept, so the later checks see just the content.
            QCOMPARE(values.value(0).toInt(), transId);
            got << qMakePair(m.method, values.mid(1));
        }
        FakeUi::reset();
        delete task;
    }
    // Three tasks and six reports must give exactly three notifications, one per task.
    QCOMPARE(got.size(), 3);
    QCOMPARE(got[0].first, QString("notify_infoReady"));
    const QVariantMap info = got[0].second.value(0).toMap();
    QCOMPARE(info.value("fullname").toString(), QString("Ann A."));
    QCOMPARE(info.value("email").toString(), QString("ann@mail"));
    QCOMPARE(info.value("orgname").toString(), QString("Acme"));
    QCOMPARE(info.value("orgunit").toString(), QString("Labs"));
    // The answer has no nickname, phone or street. The nickname is present all the same, while the
    // other two are left out of the map.
    QVERIFY(info.contains("nickname") && !info.contains("phone") && !info.contains("street1"));
    QCOMPARE(got[1].first, QString("notify_infoError"));
    // The task's own text, which ends with the server's.
    QVERIFY(got[1].second.value(0).toString().endsWith("Gone"));
    QCOMPARE(got[2].first, QString("notify_infoPublished"));
    QVERIFY(got[2].second.isEmpty());
    QVERIFY(d->transInfos.isEmpty());
}

// The same order as in the scripted case, through the accounts' own
// directories, which report back through their accounts.
void tst_RosterModel::metacontactOrderThroughAccountDirectories()
{
    d->metacontacts = realDirs;
    const QStringList got
        = run("ca General Ann -1; ea c1 B ann@example.org -1; ca General Annie -1; "
              "ea c2 A annie@example.com -1; cord c1 e2,e1");
    // Put back before the first check, since a failing check returns at once and would leave the
    // accounts' directories in place for cleanup().
    d->metacontacts = &dirs;
    // Skips the setup: the subscription request of the second entry and the notification of that
    // entry after it. What remains is the output of "cord" alone.
    const QStringList tail = got.mid(got.indexOf("> subscribe annie@example.com") + 2);
    QCOMPARE(tail,
        (QStringList {
            "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}",
            "EntryContactChanged e2 c2 c1", "ContactRemoved c2",
            "EntryChanged e2 {accountUUID=A address=annie@example.com ask=false pos=1 sub=none}",
            "EntryChanged e1 {accountUUID=B address=ann@example.org ask=false pos=0 sub=none}" }));
    // Labels still work here, because the base ids hold until the next init().
    const QString tag = d->findContact(idOf("c1"))->metacontactTag;
    QVERIFY(!tag.isEmpty());
    QCOMPARE(a->metacontactsDirectory()->tagForJID("annie@example.com"), tag);
    // Orders count down from the length of the list, so with e2,e1 the first entry gets 2 and the
    // second 1. The higher number is the preferred entry. In the scripted row the list has three
    // ids, and its orders start at 3.
    QCOMPARE(a->metacontactsDirectory()->orderForJID("annie@example.com"), 2);
    QCOMPARE(b->metacontactsDirectory()->tagForJID("ann@example.org"), tag);
    QCOMPARE(b->metacontactsDirectory()->orderForJID("ann@example.org"), 1);
}

// Provides a main() with a QCoreApplication and no GUI, which is enough for the posted events and
// timers these cases depend on.
QTEST_GUILESS_MAIN(tst_RosterModel)
#include "tst_rostermodel.moc"
