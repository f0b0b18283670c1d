// Received stanzas through a client and its task tree: the push tasks (presence,
// messages, roster pushes, version/time/disco requests, file and bytestream
// offers) and one task of every
// request kind, all waiting at once. The input is the stanzas a server sends,
// as children of a jabber:client stream. Each request gets the same id on every
// run (the table below), so a reply in the corpus reaches the task it names;
// the reply that finishes a request must be one its sender rule lets through.
// After the stanzas the stream fails, so the tasks still waiting finish on the
// disconnect path, and the client is deleted with whatever is left.
#include <QCoreApplication>
#include <QDomDocument>
#include <QList>
#include <QPointer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "fuzzapp.h"
#include "inertstream.h"
#include "jt_browse.h"
#include "jt_clientversion.h"
#include "jt_discoinfo.h"
#include "jt_discoitems.h"
#include "jt_discopublish.h"
#include "jt_gateway.h"
#include "jt_getservices.h"
#include "jt_register.h"
#include "jt_roster.h"
#include "jt_search.h"
#include "jt_session.h"
#include "jt_vcard.h"
#include "vcard.h"
#include "xdata.h"

using namespace XMPP;

namespace {

// Ids as the client hands them out: the four push tasks come first (aaaaa to
// aaada), then the requests below in this order, 0x10 apart:
//   aaaea roster fetch    aaafa roster set      aab0a register form
//   aab1a register user   aab2a unregister      aab3a  its form request
//   aab4a search get      aab5a search set      aab6a gateway get
//   aab7a gateway set     aab8a agents          aab9a browse
//   aabaa vcard get       aabba vcard own       aabca vcard set
//   aabda version         aabea disco info      aabfa disco items
//   aac0a session         aac1a disco publish   aac2a register data form
//   aac3a version of the own other resource     aac4a group chat join
// and aac5a is the unregister's removal, once its form request is answered.
class ScriptedStream : public InertStream
{
public:
    QList<Stanza> incoming;
    QString written;

    bool stanzaAvailable() const override { return !incoming.isEmpty(); }
    Stanza read() override { return incoming.isEmpty() ? Stanza() : incoming.takeFirst(); }
    void write(const Stanza &s) override
    {
        // What the client answers must serialize; keep only a little of it.
        written = s.toString().left(64);
    }

    void deliver(const QDomElement &e)
    {
        const Stanza s = createStanza(d.importNode(e, true).toElement());
        if (s.isNull())
            return;
        incoming += s;
        emit readyRead();
    }

    void fail() { emit error(0); }
};

void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A request task with the address its reply must come from: the reply that
// finishes it must carry its id and come from that address, or, for what went
// to the account or its server, from the server or the account itself.
struct Request
{
    QPointer<Task> task;
    QString id;
    Jid to;
};

class Requests
{
public:
    QList<Request> list;
    Task *finishedNow = nullptr;

    template <class T> T *add(T *t, const Jid &to)
    {
        list += Request { t, t->id(), to };
        QObject::connect(t, &Task::finished, [this, t] { finishedNow = t; });
        return t;
    }

    // The reply that just finished a task passed the sender check it needed.
    void check(const QDomElement &e, const Jid &own) const
    {
        if (!finishedNow)
            return;
        for (const Request &r : list) {
            if (r.task != finishedNow)
                continue;
            if (e.tagName() != QLatin1String("iq") || e.attribute("id") != r.id)
                std::abort();
            const Jid from(e.attribute("from"));
            const Jid server(own.domain());
            const bool toAccount
                = r.to.isEmpty() || r.to.compare(Jid(own.bare())) || r.to.compare(server);
            bool accepted;
            if (from.isEmpty())
                accepted = r.to.isEmpty() || r.to.compare(server);
            else
                accepted = from.compare(r.to)
                    || ((from.compare(own, false) || from.compare(server, false)) && toAccount);
            if (!accepted) {
                fprintf(stderr, "fuzz_tasks: %s (to '%s') took a reply from '%s'\n",
                    r.task->metaObject()->className(), qPrintable(r.to.full()),
                    qPrintable(from.full()));
                std::abort();
            }
        }
    }
};

void startRequests(Client &c, Requests &rq)
{
    Task *root = c.rootTask();
    const Jid server("example.com"), gateway("icq.example.com"), search("search.example.com");
    const Jid peer("romeo@example.net/orchard"), ownBare("juliet@example.com");

    // The client's own fetch, so the reply also reaches its live roster.
    c.rosterRequest();
    rq.add(static_cast<Task *>(root->children().last()), server);
    rq.add(new JT_Roster(root), server)->set(Jid("romeo@example.net"), "Romeo", { "Friends" });

    rq.add(new JT_Register(root), gateway)->requestForm(gateway);
    rq.add(new JT_Register(root), server)->registerUser(Jid(), "juliet", "pw");
    auto *unreg = new JT_UnRegister(root);
    unreg->setTarget(gateway);
    unreg->go(true); // its form request takes the next id

    rq.add(new JT_Search(root), search)->get(search);
    Form form(search);
    form += FormField("nick", "romeo");
    rq.add(new JT_Search(root), search)->set(form);

    rq.add(new JT_Gateway(root), gateway)->get(gateway);
    rq.add(new JT_Gateway(root), gateway)->set(gateway, "123");
    rq.add(new JT_GetServices(root), server)->get(server);
    rq.add(new JT_Browse(root), server)->get(server);

    rq.add(new JT_VCard(root), Jid("romeo@example.net"))->get(Jid("romeo@example.net"));
    rq.add(new JT_VCard(root), server)->getOwn();
    VCard card;
    card.setFullName("Juliet");
    rq.add(new JT_VCard(root), Jid())->set(card);

    rq.add(new JT_ClientVersion(root), peer)->get(peer);
    rq.add(new JT_DiscoInfo(root), server)->get(server);
    rq.add(new JT_DiscoItems(root), server)->get(server);
    rq.add(new JT_Session(root), Jid());
    DiscoItem mine;
    mine.setJid(ownBare);
    mine.setNode("notes");
    rq.add(new JT_DiscoPublish(root), ownBare)->set(ownBare, { mine });

    XData data;
    data.setType(XData::Data_Submit);
    rq.add(new JT_Register(root), gateway)->submitForm(gateway, data);
    // Another resource of the own account answers for itself alone.
    const Jid desk("juliet@example.com/desk");
    rq.add(new JT_ClientVersion(root), desk)->get(desk);

    for (const Request &r : rq.list)
        if (r.task->parent() == root && r.task != rq.list.first().task)
            r.task->go(true);

    // Its presence takes an id too, and room presence has somewhere to go.
    c.groupChatJoin("conference.example.com", "room", "Juliet");
    c.addRosterSubsyncDomain("icq.example.com");
}

// Only the server and the own account change the roster, or a contact of a
// subsync domain with a subscription that carries its own entry.
void checkRosterSender(const QDomElement &e)
{
    const Jid from(e.attribute("from"));
    const Jid own("juliet@example.com");
    if (e.tagName() == QLatin1String("iq")
        && (from.isEmpty() || from.compare(own, false) || from.compare(Jid(own.domain()), false)))
        return;
    if (e.tagName() == QLatin1String("presence")
        && from.domain() == QLatin1String("icq.example.com"))
        return;
    fprintf(stderr, "fuzz_tasks: a %s from '%s' changed the roster\n", qPrintable(e.tagName()),
        qPrintable(from.full()));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();

    if (size > (1u << 16))
        return 0;
    const QByteArray bytes = QByteArrayLiteral("<stream xmlns='jabber:client'>")
        + QByteArray(reinterpret_cast<const char *>(data), int(size))
        + QByteArrayLiteral("</stream>");
    QDomDocument parsed;
    if (!parsed.setContent(bytes, true))
        return 0;

    {
        Requests requests; // outlives the tasks it watches
        ScriptedStream stream;
        Client client;
        client.attachStream(&stream, Jid("juliet@example.com/balcony"));
        client.start("example.com", "juliet", QString(), "balcony");
        startRequests(client, requests);
        // After the requests, so their ids stay those of the table.
        client.setFileTransferEnabled(true);
        bool rosterChanged = false;
        const auto changed = [&rosterChanged] { rosterChanged = true; };
        QObject::connect(&client, &Client::rosterItemAdded, changed);
        QObject::connect(&client, &Client::rosterItemUpdated, changed);
        QObject::connect(&client, &Client::rosterItemRemoved, changed);

        int n = 0;
        for (QDomElement e = parsed.documentElement().firstChildElement(); !e.isNull() && n < 64;
             e = e.nextSiblingElement(), ++n) {
            requests.finishedNow = nullptr;
            rosterChanged = false;
            stream.deliver(e);
            requests.check(e, Jid("juliet@example.com/balcony"));
            if (rosterChanged)
                checkRosterSender(e);
            settle();
        }
        stream.fail();
        settle();
        client.close(true);
        settle();
    }
    settle();
    return 0;
}
