// Received stanzas through a client and its task tree: the push tasks (presence,
// messages, roster pushes, version/time/disco requests) and one task of every
// request kind, all waiting at once. The input is the stanzas a server sends,
// as children of a jabber:client stream. Each request gets the same id on every
// run (see kIds below), so a reply in the corpus reaches the task it names.
// After the stanzas the stream fails, so the tasks still waiting finish on the
// disconnect path, and the client is deleted with whatever is left.
#include <QCoreApplication>
#include <QDomDocument>
#include <QList>
#include <cstdint>
#include <cstdlib>

#include "client.h"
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
// then aac3a is the group chat join and aac4a the unregister's removal, once
// its form request is answered.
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

void startRequests(Client &c)
{
    Task *root = c.rootTask();
    const Jid server("example.com"), gateway("icq.example.com"), search("search.example.com");
    const Jid peer("romeo@example.net/orchard");

    // The client's own fetch, so the reply also reaches its live roster.
    c.rosterRequest();
    auto *rosterSet = new JT_Roster(root);
    rosterSet->set(Jid("romeo@example.net"), "Romeo", { "Friends" });
    rosterSet->go(true);

    auto *regForm = new JT_Register(root);
    regForm->requestForm(gateway);
    regForm->go(true);
    auto *regUser = new JT_Register(root);
    regUser->registerUser(Jid(), "juliet", "pw");
    regUser->go(true);
    auto *unreg = new JT_UnRegister(root);
    unreg->setTarget(gateway);
    unreg->go(true);

    auto *searchGet = new JT_Search(root);
    searchGet->get(search);
    searchGet->go(true);
    Form form(search);
    form += FormField("nick", "romeo");
    auto *searchSet = new JT_Search(root);
    searchSet->set(form);
    searchSet->go(true);

    auto *gwGet = new JT_Gateway(root);
    gwGet->get(gateway);
    gwGet->go(true);
    auto *gwSet = new JT_Gateway(root);
    gwSet->set(gateway, "123");
    gwSet->go(true);

    auto *agents = new JT_GetServices(root);
    agents->get(server);
    agents->go(true);
    auto *browse = new JT_Browse(root);
    browse->get(server);
    browse->go(true);

    auto *vcGet = new JT_VCard(root);
    vcGet->get(Jid("romeo@example.net"));
    vcGet->go(true);
    auto *vcOwn = new JT_VCard(root);
    vcOwn->getOwn();
    vcOwn->go(true);
    VCard card;
    card.setFullName("Juliet");
    auto *vcSet = new JT_VCard(root);
    vcSet->set(card);
    vcSet->go(true);

    auto *version = new JT_ClientVersion(root);
    version->get(peer);
    version->go(true);
    auto *info = new JT_DiscoInfo(root);
    info->get(server);
    info->go(true);
    auto *items = new JT_DiscoItems(root);
    items->get(server);
    items->go(true);
    auto *session = new JT_Session(root);
    session->go(true);
    DiscoItem mine;
    mine.setJid(Jid("juliet@example.com"));
    mine.setNode("notes");
    auto *publish = new JT_DiscoPublish(root);
    publish->set(Jid("juliet@example.com"), { mine });
    publish->go(true);

    XData data;
    data.setType(XData::Data_Submit);
    auto *regData = new JT_Register(root);
    regData->submitForm(gateway, data);
    regData->go(true);

    // Its presence takes an id too (aac3a), and room presence has somewhere to go.
    c.groupChatJoin("conference.example.com", "room", "Juliet");
    c.addRosterSubsyncDomain("icq.example.com");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);

    if (size > (1u << 16))
        return 0;
    const QByteArray bytes = QByteArrayLiteral("<stream xmlns='jabber:client'>")
        + QByteArray(reinterpret_cast<const char *>(data), int(size))
        + QByteArrayLiteral("</stream>");
    QDomDocument parsed;
    if (!parsed.setContent(bytes, true))
        return 0;

    {
        ScriptedStream stream;
        Client client;
        client.attachStream(&stream, Jid("juliet@example.com/balcony"));
        client.start("example.com", "juliet", QString(), "balcony");
        startRequests(client);

        int n = 0;
        for (QDomElement e = parsed.documentElement().firstChildElement(); !e.isNull() && n < 64;
             e = e.nextSiblingElement(), ++n) {
            stream.deliver(e);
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
