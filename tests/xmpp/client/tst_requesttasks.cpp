// Every request task through a real client over the scripted stream: the
// request it sends, that a reply from another sender or with another id is
// left alone, and what a matching reply makes of it.
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <vector>

#include "client.h"
#include "fakestream.h"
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
#include "xmlcommon.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
// Spliced in after the condition name by errorReply, so the condition sits in the stanza error
// namespace.
const char *Stanzas = "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'";

// One case of the data-driven test. request() runs make, compares what was sent with request,
// injects altered copies of reply, then the reply itself, and compares the outcome with ok, code
// and check.
struct Row
{
    const char *name;
    // Creates the task under the given root and gives it its request, but must not call go(): the
    // test does that, after it has attached its signal spy.
    std::function<Task *(Task *root)> make;
    QString request; // "ID" stands for the task's id
    // Uses the same "ID" placeholder as request. It is also the source of the two altered replies,
    // so it has to be well-formed XML by itself.
    QString reply;
    bool ok;
    // Expected statusCode(). It doesn't tell success from failure by itself: the disco rows
    // succeed with 1, while a vCard result without a card fails with 1. That is why ok is compared
    // separately.
    int code;
    // Runs inside the finished() slot while the task still exists. It returns false and puts the
    // failed condition into why.
    std::function<bool(Task *, QString *why)> check; // may be empty
};

// Unchecked downcast. The check of a row must name the same class that the make of that row
// created, otherwise the behaviour is undefined.
template <class T> T *as(Task *t)
{
    return static_cast<T *>(t);
}

// Stands in for QVERIFY inside the check lambdas: QVERIFY leaves with a plain return, which
// doesn't fit a function returning bool. It needs a QString *why in scope. The preprocessor splits
// arguments at commas inside braces, so a condition with a list of two or more strings must wrap
// that list in parentheses.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            *why = QStringLiteral(#cond);                                                          \
            return false;                                                                          \
        }                                                                                          \
    } while (0)

// Builds an error reply with the "ID" placeholder. An empty from leaves the attribute out, as in a
// reply with no sender. An empty code leaves out the numeric code, so the task has to derive it
// from the condition: "service-unavailable" without a code is expected to give 503, while
// "internal-server-error" with "500" gives 500.
QString errorReply(const QString &from, const QString &cond, const QString &code = QString())
{
    // The start tag stays open here so that from can still be added; the next fixed piece closes
    // it and opens the error element in the same way for code.
    QString x = "<iq type='error' id='ID'";
    if (!from.isEmpty())
        x += " from='" + from + "'";
    x += "><error type='cancel'";
    if (!code.isEmpty())
        x += " code='" + code + "'";
    return x + "><" + cond + " " + Stanzas + "/></error></iq>";
}

// Built on the first call and kept for the whole run. request_data() hands over just an index into
// this vector, so both test functions must see the same rows in the same order.
const std::vector<Row> &rows()
{
    static const std::vector<Row> r = {
        // Roster
        { "roster fetch, invalid item skipped, order kept",
            [](Task *p) {
                auto t = new JT_Roster(p);
                t->get();
                return t;
            },
            "<iq type='get' id='ID'><query xmlns='jabber:iq:roster'/></iq>",
            "<iq type='result' id='ID' to='juliet@example.com/balcony'>"
            "<query xmlns='jabber:iq:roster'>"
            "<item jid='romeo@example.net' name='Romeo' "
            "subscription='both'><group>Friends</group></item>"
            "<item jid='nurse@example.com'/>"
            "<item jid='benvolio@example.net' subscription='to'/>"
            "</query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                // Three items arrive and two are kept. The nurse item has no subscription
                // attribute and is dropped, so benvolio, third in the reply, ends up at index 1.
                const Roster &r = as<JT_Roster>(t)->roster();
                CHECK(r.count() == 2);
                CHECK(r[0].jid().full() == "romeo@example.net");
                CHECK(r[0].name() == "Romeo");
                CHECK(r[0].groups() == QStringList { "Friends" });
                CHECK(!r[0].isPush());
                CHECK(r[1].jid().full() == "benvolio@example.net");
                return true;
            } },
        { "roster fetch result without query",
            [](Task *p) {
                auto t = new JT_Roster(p);
                t->get();
                return t;
            },
            "<iq type='get' id='ID'><query xmlns='jabber:iq:roster'/></iq>",
            "<iq type='result' id='ID' from='juliet@example.com'/>", true, 0,
            [](Task *t, QString *why) {
                // A result with no query still counts as success and leaves the roster empty.
                CHECK(as<JT_Roster>(t)->roster().isEmpty());
                return true;
            } },
        { "roster fetch refused",
            [](Task *p) {
                auto t = new JT_Roster(p);
                t->get();
                return t;
            },
            "<iq type='get' id='ID'><query xmlns='jabber:iq:roster'/></iq>",
            errorReply("", "service-unavailable"), false, 503,
            [](Task *t, QString *why) {
                CHECK(as<JT_Roster>(t)->roster().isEmpty());
                CHECK(!t->statusString().isEmpty());
                return true;
            } },
        { "roster set and remove in one request",
            [](Task *p) {
                auto t = new JT_Roster(p);
                // The resource stays in the requested JID, the null name yields no name attribute,
                // and the groups are written in the order given.
                t->set(Jid("romeo@example.net/orchard"), QString(), { "Friends", "Work" });
                // Adds to the request begun by set() instead of replacing it: one query goes out
                // with both items in call order.
                t->remove(Jid("tybalt@example.net"));
                return t;
            },
            "<iq type='set' id='ID'><query xmlns='jabber:iq:roster'>"
            "<item jid='romeo@example.net/orchard'><group>Friends</group><group>Work</group></item>"
            "<item jid='tybalt@example.net' subscription='remove'/>"
            "</query></iq>",
            "<iq type='result' id='ID'/>", true, 0, {} },
        { "roster set with a name and no groups",
            [](Task *p) {
                auto t = new JT_Roster(p);
                // With an empty group list the item has no group children. The refusal comes from
                // the own bare JID, which must be accepted as the sender, and "not-allowed"
                // becomes 405.
                t->set(Jid("romeo@example.net"), "Romeo", {});
                return t;
            },
            "<iq type='set' id='ID'><query xmlns='jabber:iq:roster'>"
            "<item jid='romeo@example.net' name='Romeo'/></query></iq>",
            errorReply("juliet@example.com", "not-allowed"), false, 405, {} },

        // Session
        { "session accepted by the own bare JID", [](Task *p) { return new JT_Session(p); },
            "<iq type='set' id='ID'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
            "<iq type='result' id='ID' from='juliet@example.com'/>", true, 0, {} },
        { "session accepted by the domain", [](Task *p) { return new JT_Session(p); },
            "<iq type='set' id='ID'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
            "<iq type='result' id='ID' from='example.com'/>", true, 0, {} },
        { "session refused, code from the condition", [](Task *p) { return new JT_Session(p); },
            "<iq type='set' id='ID'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
            errorReply("", "service-unavailable"), false, 503, {} },
        { "session refused, legacy code kept", [](Task *p) { return new JT_Session(p); },
            "<iq type='set' id='ID'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
            errorReply("", "internal-server-error", "500"), false, 500, {} },

        // Registration
        { "register with the host when no JID is given",
            [](Task *p) {
                auto t = new JT_Register(p);
                // An empty JID makes the task address the host of the attached JID, hence
                // to='example.com' in the expected request.
                t->registerUser(Jid(), "juliet", "s3cret");
                return t;
            },
            "<iq type='set' to='example.com' id='ID'><query xmlns='jabber:iq:register'>"
            "<username>juliet</username><password>s3cret</password></query></iq>",
            "<iq type='result' id='ID' from='example.com'/>", true, 0, {} },
        { "register with a gateway, refused",
            [](Task *p) {
                auto t = new JT_Register(p);
                // The given JID is used as the address, and the error must come from that same
                // gateway to be taken. The condition "conflict" becomes 409.
                t->registerUser(Jid("icq.example.com"), "123", "pw");
                return t;
            },
            "<iq type='set' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'>"
            "<username>123</username><password>pw</password></query></iq>",
            errorReply("icq.example.com", "conflict"), false, 409, {} },
        { "change password",
            [](Task *p) {
                auto t = new JT_Register(p);
                // Takes just the new password. User name and address come from the client's own
                // JID, which gives "juliet" and "example.com" here.
                t->changePassword("n3w");
                return t;
            },
            "<iq type='set' to='example.com' id='ID'><query xmlns='jabber:iq:register'>"
            "<username>juliet</username><password>n3w</password></query></iq>",
            "<iq type='result' id='ID'/>", true, 0, {} },
        { "unregister on a fresh task holds only remove",
            [](Task *p) {
                auto t = new JT_Register(p);
                // The query must hold the remove element alone, with no user name or password next
                // to it.
                t->unregister(Jid("icq.example.com"));
                return t;
            },
            "<iq type='set' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'>"
            "<remove/></query></iq>",
            "<iq type='result' id='ID' from='icq.example.com'/>", true, 0, {} },
        { "registration form",
            [](Task *p) {
                auto t = new JT_Register(p);
                t->requestForm(Jid("icq.example.com"));
                return t;
            },
            "<iq type='get' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'/></iq>",
            "<iq type='result' id='ID' from='icq.example.com'><query xmlns='jabber:iq:register'>"
            "<instructions>Enter your UIN</instructions><key>k1</key>"
            "<username/><registered/><password>old</password></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                // The query has five children but the form gets two fields: instructions and key
                // have their own accessors, and registered is no field. Username and password
                // remain, in reply order.
                const Form &f = as<JT_Register>(t)->registrationForm();
                CHECK(f.jid().full() == "icq.example.com");
                CHECK(f.instructions() == "Enter your UIN");
                CHECK(f.key() == "k1");
                CHECK(f.count() == 2);
                CHECK(f[0].type() == FormField::username && f[0].value().isEmpty());
                // A value already present in the reply is kept as the field's value, here "old".
                CHECK(f[1].type() == FormField::password && f[1].value() == "old");
                // Without a jabber:x:data element in the query the task must report no data form,
                // so a caller can use this to choose between the two kinds of form.
                CHECK(!as<JT_Register>(t)->hasDataForm());
                return true;
            } },
        { "registration form with a data form",
            [](Task *p) {
                auto t = new JT_Register(p);
                t->requestForm(Jid("icq.example.com"));
                return t;
            },
            "<iq type='get' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'/></iq>",
            "<iq type='result' id='ID' from='icq.example.com'><query xmlns='jabber:iq:register'>"
            "<x xmlns='jabber:x:data' type='form'><title>Sign up</title>"
            "<field var='uin' type='text-single'/></x></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                // An x element in the jabber:x:data namespace fills dataForm(), while the plain
                // form stays without fields. The previous row shows the opposite case.
                CHECK(as<JT_Register>(t)->hasDataForm());
                CHECK(as<JT_Register>(t)->dataForm().title() == "Sign up");
                CHECK(as<JT_Register>(t)->registrationForm().isEmpty());
                return true;
            } },
        { "registration form reply without query",
            [](Task *p) {
                auto t = new JT_Register(p);
                t->requestForm(Jid("icq.example.com"));
                return t;
            },
            "<iq type='get' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'/></iq>",
            "<iq type='result' id='ID' from='icq.example.com'/>", true, 0,
            [](Task *t, QString *why) {
                // The form carries the gateway's JID even though the reply has no query, so an
                // empty form still tells which service it belongs to.
                CHECK(as<JT_Register>(t)->registrationForm().jid().full() == "icq.example.com");
                CHECK(as<JT_Register>(t)->registrationForm().isEmpty());
                return true;
            } },
        { "submit a filled form",
            [](Task *p) {
                // The form carries its own destination, which is why submitForm() below gets no
                // address.
                Form f(Jid("icq.example.com"));
                // The key is sent as an element of its own ahead of the fields; the fields follow
                // in the order they were appended.
                f.setKey("k1");
                f += FormField("username", "123");
                f += FormField("password", "pw");
                auto t = new JT_Register(p);
                t->submitForm(f);
                return t;
            },
            "<iq type='set' to='icq.example.com' id='ID'><query xmlns='jabber:iq:register'>"
            "<key>k1</key><username>123</username><password>pw</password></query></iq>",
            "<iq type='result' id='ID' from='icq.example.com'/>", true, 0, {} },

        // Software version
        { "client version, os missing",
            [](Task *p) {
                auto t = new JT_ClientVersion(p);
                t->get(Jid("romeo@example.net/orchard"));
                return t;
            },
            "<iq type='get' to='romeo@example.net/orchard' id='ID'><query "
            "xmlns='jabber:iq:version'/></iq>",
            "<iq type='result' id='ID' from='romeo@example.net/orchard'><query "
            "xmlns='jabber:iq:version'>"
            "<name>Tovi</name><version>1.2</version></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                auto v = as<JT_ClientVersion>(t);
                // The task reports the address it asked, resource included.
                CHECK(v->jid().full() == "romeo@example.net/orchard");
                // The reply has no os element, which leaves os() empty without failing the task.
                CHECK(v->name() == "Tovi" && v->version() == "1.2" && v->os().isEmpty());
                return true;
            } },
        { "client version refused",
            [](Task *p) {
                auto t = new JT_ClientVersion(p);
                t->get(Jid("romeo@example.net/orchard"));
                return t;
            },
            "<iq type='get' to='romeo@example.net/orchard' id='ID'><query "
            "xmlns='jabber:iq:version'/></iq>",
            errorReply("romeo@example.net/orchard", "service-unavailable"), false, 503,
            [](Task *t, QString *why) {
                CHECK(as<JT_ClientVersion>(t)->name().isEmpty());
                return true;
            } },

        // Discovery
        { "disco items",
            [](Task *p) {
                auto t = new JT_DiscoItems(p);
                // The second argument becomes the node attribute of the query.
                t->get(Jid("example.com"), "rooms");
                return t;
            },
            "<iq type='get' to='example.com' id='ID'>"
            "<query xmlns='http://jabber.org/protocol/disco#items' node='rooms'/></iq>",
            "<iq type='result' id='ID' from='example.com'>"
            "<query xmlns='http://jabber.org/protocol/disco#items'>"
            "<item jid='old.example.com' action='remove'/><other/>"
            "<item jid='conference.example.com' name='Rooms' node='n1'/>"
            "</query></iq>",
            true, 1,
            [](Task *t, QString *why) {
                const auto &l = as<JT_DiscoItems>(t)->items();
                // The unknown "other" element between the two items is skipped, so the second item
                // is at index 1.
                CHECK(l.count() == 2);
                // The action attribute is turned into an enum value. The second item has none and
                // must come out as DiscoItem::None.
                CHECK(l[0].jid().full() == "old.example.com" && l[0].action() == DiscoItem::Remove);
                CHECK(l[0].name().isEmpty() && l[0].node().isEmpty());
                CHECK(l[1].name() == "Rooms" && l[1].node() == "n1");
                CHECK(l[1].action() == DiscoItem::None);
                return true;
            } },
        { "disco items without node, not found",
            [](Task *p) {
                auto t = new JT_DiscoItems(p);
                // Without a node the attribute is left out altogether, not sent empty.
                t->get(Jid("nowhere.example.com"));
                return t;
            },
            "<iq type='get' to='nowhere.example.com' id='ID'>"
            "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
            errorReply("nowhere.example.com", "item-not-found"), false, 404,
            [](Task *t, QString *why) {
                CHECK(as<JT_DiscoItems>(t)->items().isEmpty());
                return true;
            } },
        { "disco info, identity without type is not sent",
            [](Task *p) {
                auto t = new JT_DiscoInfo(p);
                // The identity is given as category, name, type. Its type is empty here, so the
                // query goes out without any identity child, although category and name are set.
                t->get(Jid("romeo@example.net/orchard"), QString(), { "client", "x", "" });
                return t;
            },
            "<iq type='get' to='romeo@example.net/orchard' id='ID'>"
            "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
            "<iq type='result' id='ID' from='romeo@example.net/orchard'>"
            "<query xmlns='http://jabber.org/protocol/disco#info' node='http://x.example/caps#1'>"
            "<identity category='client' type='pc'/>"
            "<identity category='gateway' type='icq' name='ICQ'/>"
            "<feature var='jabber:iq:version'/><feature var='urn:xmpp:ping'/>"
            "</query></iq>",
            true, 1,
            [](Task *t, QString *why) {
                const DiscoItem &i = as<JT_DiscoInfo>(t)->item();
                CHECK(i.jid().full() == "romeo@example.net/orchard");
                // This node was taken from the reply's query; the request was sent without one.
                CHECK(i.node() == "http://x.example/caps#1");
                // The item stays unnamed: the name "ICQ" in the reply belongs to the second
                // identity and isn't taken over for the item.
                CHECK(i.name().isEmpty());
                CHECK(i.identities().count() == 2);
                CHECK(i.identities()[1].name == "ICQ" && i.identities()[1].type == "icq");
                // The extra parentheses keep the comma between the two strings from splitting the
                // macro argument. The comparison also fixes the order, which is that of the reply.
                CHECK(
                    i.features().list() == (QStringList { "jabber:iq:version", "urn:xmpp:ping" }));
                return true;
            } },
        { "disco info with node and identity",
            [](Task *p) {
                auto t = new JT_DiscoInfo(p);
                // Category, name and type are complete, so the identity is sent, as an item
                // element inside the query next to the node attribute.
                t->get(Jid("conference.example.com"), "n1", { "conference", "Rooms", "text" });
                return t;
            },
            "<iq type='get' to='conference.example.com' id='ID'>"
            "<query xmlns='http://jabber.org/protocol/disco#info' node='n1'>"
            "<item category='conference' type='text' name='Rooms'/></query></iq>",
            "<iq type='result' id='ID' from='conference.example.com'/>", true, 1,
            [](Task *t, QString *why) {
                // The reply has no query, yet the task succeeds and the item still has the JID
                // that was asked.
                const DiscoItem &i = as<JT_DiscoInfo>(t)->item();
                CHECK(i.jid().full() == "conference.example.com");
                CHECK(i.node().isEmpty() && i.identities().isEmpty());
                CHECK(i.features().list().isEmpty());
                // Two nodes must be kept apart: node() of the task is the one requested, "n1",
                // while node() of the item comes from the reply and is empty here.
                CHECK(as<JT_DiscoInfo>(t)->node() == "n1");
                return true;
            } },
        { "disco publish",
            [](Task *p) {
                // The two items cover both ends: a has node, name and action set, b just a JID.
                // For b the row expects no name or node attribute but an action attribute that is
                // present and empty.
                DiscoItem a, b;
                a.setJid(Jid("juliet@example.com"));
                a.setNode("n1");
                a.setName("Notes");
                a.setAction(DiscoItem::Update);
                b.setJid(Jid("juliet@example.com/balcony"));
                auto t = new JT_DiscoPublish(p);
                t->set(Jid("juliet@example.com"), { a, b });
                return t;
            },
            "<iq type='set' to='juliet@example.com' id='ID'>"
            "<query xmlns='http://jabber.org/protocol/disco#items'>"
            "<item jid='juliet@example.com' name='Notes' node='n1' action='update'/>"
            "<item jid='juliet@example.com/balcony' action=''/></query></iq>",
            "<iq type='result' id='ID' from='juliet@example.com'/>", true, 1, {} },

        // Older services
        { "agents",
            [](Task *p) {
                auto t = new JT_GetServices(p);
                t->get(Jid("example.com"));
                return t;
            },
            "<iq type='get' to='example.com' id='ID'><query xmlns='jabber:iq:agents'/></iq>",
            "<iq type='result' id='ID' from='example.com'><query xmlns='jabber:iq:agents'>"
            "<agent "
            "jid='icq.example.com'><name>ICQ</name><register/><transport>x</transport></agent>"
            "<agent jid='users.example.com'><search/><groupchat/></agent>"
            "</query></iq>",
            true, 1,
            [](Task *t, QString *why) {
                const auto &a = as<JT_GetServices>(t)->agents();
                CHECK(a.count() == 2);
                CHECK(a[0].name() == "ICQ");
                // Feature namespaces are derived from marker elements, in their order: register
                // gives jabber:iq:register and transport gives jabber:iq:gateway. In the second
                // agent search gives jabber:iq:search and groupchat gives jabber:iq:conference.
                CHECK(a[0].features().list()
                    == (QStringList { "jabber:iq:register", "jabber:iq:gateway" }));
                CHECK(a[1].features().list()
                    == (QStringList { "jabber:iq:search", "jabber:iq:conference" }));
                // The old agents format as used here has no category or type, so both must stay
                // empty.
                CHECK(a[0].category().isEmpty() && a[0].type().isEmpty());
                return true;
            } },
        { "browse",
            [](Task *p) {
                auto t = new JT_Browse(p);
                // Unlike the other requests to a service, the payload is an item element in
                // jabber:iq:browse, not a query element.
                t->get(Jid("example.com"));
                return t;
            },
            "<iq type='get' to='example.com' id='ID'><item xmlns='jabber:iq:browse'/></iq>",
            "<iq type='result' id='ID' from='example.com'>"
            "<service xmlns='jabber:iq:browse' jid='example.com' name='Server' type='jabber'>"
            "<ns>jabber:iq:version</ns>"
            "<item category='conference' jid='old.example.com'><ns>jabber:iq:conference</ns></item>"
            "<conference jid='rooms.example.com' type='public'/>"
            "<conference jid='muc.example.com'><ns>http://jabber.org/protocol/muc</ns></conference>"
            "</service></iq>",
            true, 1,
            [](Task *t, QString *why) {
                const AgentItem &r = as<JT_Browse>(t)->root();
                // The outermost element is the root. Its tag name serves as the category, so
                // "service" here is the element name and not an attribute.
                CHECK(r.category() == "service" && r.name() == "Server" && r.type() == "jabber");
                CHECK(r.features().list() == QStringList { "jabber:iq:version" });
                const auto &a = as<JT_Browse>(t)->agents();
                // The ns child of the root isn't counted as an agent, which leaves the three
                // nested elements.
                CHECK(a.count() == 3);
                CHECK(a[0].features().list() == QStringList { "jabber:iq:conference" });
                // For this agent the category comes from the tag name "conference"; the first one
                // is a generic item that names it in a category attribute.
                CHECK(a[1].category() == "conference" && a[1].type() == "public");
                // A conference that lists no namespace gets jabber:iq:conference by default. The
                // next agent names its own, and then the default must not be added.
                CHECK(a[1].features().list() == QStringList { "jabber:iq:conference" });
                CHECK(a[2].features().list() == QStringList { "http://jabber.org/protocol/muc" });
                return true;
            } },
        { "gateway prompt",
            [](Task *p) {
                auto t = new JT_Gateway(p);
                t->get(Jid("icq.example.com"));
                return t;
            },
            "<iq type='get' to='icq.example.com' id='ID'><query xmlns='jabber:iq:gateway'/></iq>",
            "<iq type='result' id='ID' from='icq.example.com'><query xmlns='jabber:iq:gateway'>"
            "<desc>Enter the UIN</desc><prompt>UIN</prompt></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                CHECK(as<JT_Gateway>(t)->desc() == "Enter the UIN");
                CHECK(as<JT_Gateway>(t)->prompt() == "UIN");
                return true;
            } },
        { "gateway translation",
            [](Task *p) {
                auto t = new JT_Gateway(p);
                // Sends the user's legacy id as the prompt.
                t->set(Jid("icq.example.com"), "123");
                return t;
            },
            "<iq type='set' to='icq.example.com' id='ID'><query xmlns='jabber:iq:gateway'>"
            "<prompt>123</prompt></query></iq>",
            "<iq type='result' id='ID' from='icq.example.com'><query xmlns='jabber:iq:gateway'>"
            "<prompt>123@icq.example.com</prompt></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                // After set() the same accessor gives the translated address from the reply, not
                // the "123" that was sent.
                CHECK(as<JT_Gateway>(t)->prompt() == "123@icq.example.com");
                CHECK(as<JT_Gateway>(t)->desc().isEmpty());
                return true;
            } },
        { "search form, unknown field dropped",
            [](Task *p) {
                auto t = new JT_Search(p);
                t->get(Jid("users.example.com"));
                return t;
            },
            "<iq type='get' to='users.example.com' id='ID'><query xmlns='jabber:iq:search'/></iq>",
            "<iq type='result' id='ID' from='users.example.com'><query xmlns='jabber:iq:search'>"
            "<instructions>Find</instructions><first/><shoe/><email/></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                const Form &f = as<JT_Search>(t)->form();
                CHECK(f.jid().full() == "users.example.com" && f.instructions() == "Find");
                // The reply has three possible fields; shoe is unknown and dropped, so first and
                // email are left at indexes 0 and 1.
                CHECK(f.key().isEmpty() && f.count() == 2);
                CHECK(f[0].type() == FormField::first && f[1].type() == FormField::email);
                return true;
            } },
        { "search submit without key",
            [](Task *p) {
                Form f(Jid("users.example.com"));
                // No key is set on the form, and the request must then have no key element at all.
                f += FormField("last", "Capulet");
                auto t = new JT_Search(p);
                t->set(f);
                return t;
            },
            "<iq type='set' to='users.example.com' id='ID'><query xmlns='jabber:iq:search'>"
            "<last>Capulet</last></query></iq>",
            "<iq type='result' id='ID' from='users.example.com'><query xmlns='jabber:iq:search'>"
            "<item jid='juliet@example.com'><nick>Jules</nick><last>Capulet</last></item>"
            "<item jid='tybalt@example.com'><email>t@example.com</email></item></query></iq>",
            true, 0,
            [](Task *t, QString *why) {
                const auto &r = as<JT_Search>(t)->results();
                CHECK(r.count() == 2);
                CHECK(r[0].jid().full() == "juliet@example.com" && r[0].nick() == "Jules");
                // Elements missing from a result leave the matching value empty, so results with
                // different sets of fields can share one list.
                CHECK(r[0].last() == "Capulet" && r[0].first().isEmpty());
                CHECK(r[1].email() == "t@example.com");
                return true;
            } },

        // vCard
        { "vcard of a contact, lower-case element, first that parses",
            [](Task *p) {
                auto t = new JT_VCard(p);
                t->get(Jid("romeo@example.net"));
                return t;
            },
            "<iq type='get' to='romeo@example.net' id='ID'><vCard xmlns='vcard-temp' version='2.0' "
            "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>",
            "<iq type='result' id='ID' from='romeo@example.net'>"
            "<note/><vcard xmlns='vcard-temp'><FN>Romeo</FN></vcard>"
            "<vCard xmlns='vcard-temp'><FN>Other</FN></vCard></iq>",
            true, 0,
            [](Task *t, QString *why) {
                // The note element is skipped, the lower-case vcard is accepted, and the search
                // stops there: the second card with "Other" must not replace it.
                CHECK(as<JT_VCard>(t)->vcard().fullName() == "Romeo");
                CHECK(as<JT_VCard>(t)->jid().full() == "romeo@example.net");
                return true;
            } },
        { "vcard of the own bare JID answered by the server",
            [](Task *p) {
                auto t = new JT_VCard(p);
                // Asks by address for the own account. The reply comes from the domain
                // "example.com" instead of that address and must still be accepted.
                t->get(Jid("juliet@example.com"));
                return t;
            },
            "<iq type='get' to='juliet@example.com' id='ID'><vCard xmlns='vcard-temp' "
            "version='2.0' "
            "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>",
            "<iq type='result' id='ID' from='example.com'><vCard "
            "xmlns='vcard-temp'><FN>J</FN></vCard></iq>",
            true, 0, {} },
        { "own vcard",
            [](Task *p) {
                auto t = new JT_VCard(p);
                // The own card is asked for without a to attribute but with the full own JID as
                // from, and the reply may lack a sender.
                t->getOwn();
                return t;
            },
            "<iq type='get' from='juliet@example.com/balcony' id='ID'><vCard xmlns='vcard-temp' "
            "version='2.0' prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>",
            "<iq type='result' id='ID'><vCard "
            "xmlns='vcard-temp'><NICKNAME>Jules</NICKNAME></vCard></iq>",
            true, 0,
            [](Task *t, QString *why) {
                CHECK(as<JT_VCard>(t)->vcard().nickname() == "Jules");
                // No address was passed in, so jid() gives the full own JID, including the
                // resource.
                CHECK(as<JT_VCard>(t)->jid().full() == "juliet@example.com/balcony");
                return true;
            } },
        { "vcard result without a card",
            [](Task *p) {
                auto t = new JT_VCard(p);
                t->get(Jid("romeo@example.net"));
                return t;
            },
            "<iq type='get' to='romeo@example.net' id='ID'><vCard xmlns='vcard-temp' version='2.0' "
            "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>",
            "<iq type='result' id='ID' from='romeo@example.net'/>", false, 1,
            [](Task *t, QString *why) {
                // The server answers with type result, but with no card in it the task itself
                // turns this into a failure with code 1 and its own text.
                CHECK(t->statusString() == "No VCard available");
                CHECK(as<JT_VCard>(t)->vcard().isEmpty());
                return true;
            } },
        { "vcard not found",
            [](Task *p) {
                auto t = new JT_VCard(p);
                t->get(Jid("romeo@example.net"));
                return t;
            },
            "<iq type='get' to='romeo@example.net' id='ID'><vCard xmlns='vcard-temp' version='2.0' "
            "prodid='-//Tamwick//NONSGML dUro v1.0//EN'/></iq>",
            errorReply("romeo@example.net", "item-not-found"), false, 404, {} },
    };
    return r;
}

// Takes a copy because replace() changes the string in place. The quotes are part of the pattern,
// so just a complete attribute value 'ID' is replaced: with the id "a7", id='ID' becomes id='a7',
// and the letters ID inside a longer text stay as they are.
QString withId(QString s, const QString &id)
{
    return s.replace("'ID'", "'" + id + "'");
}

// The same reply from a stranger (or with another id): iqVerify must refuse it.
QString spoofed(const QString &reply, bool otherId)
{
    // Expects a reply that has been through withId(), so that the changed id differs from the real
    // one by just the added "x". Each variant alters one attribute and keeps the other valid,
    // which shows that sender and id are both tested.
    QDomDocument doc;
    QDomElement e = xmlcompare::parse(doc, reply, false);
    if (otherId)
        e.setAttribute("id", e.attribute("id") + "x");
    else
        e.setAttribute("from", "mallory@evil.example/x");
    return xmlcompare::toText(e);
}

} // namespace

// Qt Test runs the private slots as tests and pairs request_data() with request() by name. The
// table covers requests that can be compared as text; the remaining slots cover a binary photo, a
// data form, a task without a request, and a lost connection.
class tst_RequestTasks : public QObject
{
    Q_OBJECT
private slots:
    void request_data();
    void request();
    void vcardPublish();
    void submitDataForm();
    void emptyTaskSendsNothing();
    void disconnectFailsPending();
};

void tst_RequestTasks::request_data()
{
    // Type and name must match the QFETCH in request().
    QTest::addColumn<int>("row");
    // An index is enough as test data: the rows live in a static vector, and a Row with its
    // function objects would need to be made known to Qt's meta-type system first.
    for (size_t i = 0; i < rows().size(); ++i)
        QTest::newRow(rows()[i].name) << int(i);
}

void tst_RequestTasks::request()
{
    QFETCH(int, row);
    const Row &r = rows()[row];

    Client c;
    FakeStream s;
    // Comes before make, since several expected requests hold parts of the client's own JID.
    s.attach(&c, Jid(Own));

    // The guarded pointer turns null once the task is deleted, which the last line of the test
    // waits for.
    QPointer<Task> t = r.make(c.rootTask());
    QSignalSpy finished(t.data(), &Task::finished);
    // Passing true makes the task delete itself when done. The other tests pass false and delete
    // it by hand.
    t->go(true);
    // The id is known only after the task exists, so the expected text is completed here.
    EXPECT_SENT(s, withId(r.request, t->id()));
    QVERIFY(s.sent.isEmpty());

    // Not ours: left to the client, which answers nothing for a result/error.
    QVERIFY(s.inject(spoofed(withId(r.reply, t->id()), false)));
    // The second altered reply keeps the right sender but has a wrong id. inject() returning true
    // doesn't mean that the task took the stanza, hence the separate count of finished below.
    QVERIFY(s.inject(spoofed(withId(r.reply, t->id()), true)));
    QCOMPARE(finished.count(), 0);
    QVERIFY(s.sent.isEmpty());

    // A failed QCOMPARE inside the lambda leaves the lambda, not the test function. The flag is
    // set after the last comparison, so it also shows that the slot got to its end.
    bool checked = false;
    // Results are compared in the slot because the task deletes itself after finishing and may not
    // be read later. Connected after the altered replies, so it sees the real one.
    connect(t.data(), &Task::finished, this, [&] {
        QCOMPARE(t->success(), r.ok);
        QCOMPARE(t->statusCode(), r.code);
        if (r.check) {
            QString why;
            QVERIFY2(r.check(t, &why), qPrintable(why));
        }
        checked = true;
    });
    QVERIFY(s.inject(withId(r.reply, t->id())));
    // The signal must arrive during inject(), without the event loop, and exactly once.
    QCOMPARE(finished.count(), 1);
    QVERIFY(checked);
    QVERIFY(s.sent.isEmpty());
    // The deletion is deferred, so the event loop has to run before the pointer turns null;
    // QTRY_VERIFY keeps it running while it waits.
    QTRY_VERIFY(t.isNull()); // auto-delete, after the slots
}

// Publishes a card and reads it back from the sent XML. Comparing values instead of text keeps the
// test independent of how the photo is encoded.
void tst_RequestTasks::vcardPublish()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));

    VCard card;
    card.setFullName("Juliet Capulet");
    // The explicit length of 8 makes the array independent of a terminating zero. The bytes aren't
    // plain text, so they come back unchanged only if the photo is properly encoded and decoded.
    card.setPhoto(QByteArray("\x89PNG\r\n\x1a\n", 8));
    auto t = new JT_VCard(c.rootTask());
    t->set(card);
    // The task must outlive its reply, as its results are read afterwards.
    t->go(false);

    const QDomElement sent = s.takeSent();
    QCOMPARE(sent.tagName(), QString("iq"));
    QCOMPARE(sent.attribute("type"), QString("set"));
    QCOMPARE(sent.attribute("from"), QString(Own));
    // Publishing has no address: the request names the own full JID in from and leaves out to,
    // like the request for the own card in the table.
    QVERIFY(!sent.hasAttribute("to"));
    QCOMPARE(sent.attribute("id"), t->id());
    VCard back;
    QVERIFY(back.fromXml(sent.firstChildElement()));
    QCOMPARE(back.fullName(), card.fullName());
    QCOMPARE(back.photo(), card.photo());

    QVERIFY(s.inject("<iq type='result' id='" + t->id() + "' from='juliet@example.com'/>"));
    QVERIFY(t->success());
    // After set() there is no JID, unlike after getOwn(), where jid() is the own full JID. A
    // caller can't rely on it for a published card.
    QVERIFY(t->jid().isEmpty());
    // The reply has no card, so this is the one passed to set().
    QCOMPARE(t->vcard().fullName(), card.fullName());
    delete t;
}

// Sends a jabber:x:data form to a gateway and checks who may answer it. The overload used here
// takes the address as a separate argument, while the plain Form brings its own.
void tst_RequestTasks::submitDataForm()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));

    XData form;
    form.setType(XData::Data_Submit);
    XData::Field f;
    f.setVar("uin");
    f.setType(XData::Field::Field_TextSingle);
    f.setValues({ "123" });
    form.setFields({ f });
    auto t = new JT_Register(c.rootTask());
    t->submitForm(Jid("icq.example.com"), form);
    t->go(false);

    const QDomElement sent = s.takeSent();
    QCOMPARE(sent.attribute("to"), QString("icq.example.com"));
    // The data form must be inside the jabber:iq:register query and not directly in the iq, so
    // both levels are checked by namespace.
    const QDomElement q = findQueryElement(sent);
    QCOMPARE(q.namespaceURI(), QString("jabber:iq:register"));
    const QDomElement x = q.firstChildElement();
    QCOMPARE(x.tagName(), QString("x"));
    QCOMPARE(x.namespaceURI(), QString("jabber:x:data"));
    QCOMPARE(x.attribute("type"), QString("submit"));

    // The reply must come from the gateway.
    QVERIFY(s.inject("<iq type='result' id='" + t->id() + "' from='example.com'/>"));
    // The own domain is accepted as sender for a session request, but not for a request addressed
    // to a gateway. No success and no status text mean the task is still pending.
    QVERIFY(!t->success() && t->statusString().isEmpty());
    QVERIFY(s.inject("<iq type='result' id='" + t->id() + "' from='icq.example.com'/>"));
    // The same id from the right sender completes the task, so the refused reply didn't use it up.
    QVERIFY(t->success());
    delete t;
}

// A roster task given no request sends nothing and takes nothing.
void tst_RequestTasks::emptyTaskSendsNothing()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    auto t = new JT_Roster(c.rootTask());
    QSignalSpy finished(t, &Task::finished);
    // go() without a prior get(), set() or remove() must leave the stream untouched.
    t->go(false);
    QVERIFY(s.sent.isEmpty());
    QVERIFY(s.inject("<iq type='result' id='" + t->id() + "'/>"));
    // The id matches and the sender is absent, which completes other roster requests; here the
    // task ignores it because it has asked for nothing.
    QCOMPARE(finished.count(), 0);
    // Without a pending request there is nothing to save, so the text is empty.
    QCOMPARE(t->saveToText(), QString());
    delete t;
}

// A request that is still waiting when the stream fails must end with an error instead of staying
// open.
void tst_RequestTasks::disconnectFailsPending()
{
    Client c;
    FakeStream s;
    s.attach(&c, Jid(Own));
    QPointer<JT_DiscoInfo> t = new JT_DiscoInfo(c.rootTask());
    t->get(Jid("romeo@example.net/orchard"));
    QSignalSpy finished(t.data(), &Task::finished);
    t->go(false);
    s.fail(0);
    // The failure isn't reported from within fail(): no signal yet at this point, and one as soon
    // as the event loop runs. Code that depends on an immediate signal would break here.
    QCOMPARE(finished.count(), 0);
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(!t->success());
    // Code 0 also belongs to many successful rows of the table, so success() and the status text
    // are what identify a lost connection.
    QCOMPARE(t->statusCode(), 0);
    QCOMPARE(t->statusString(), QString("Disconnected"));
    // Started with go(false), so the task survives its own failure and has to be deleted here.
    delete t;
}

// Runs the tests with a core application: there is an event loop for the QTRY macros but no need
// for a display. The moc output is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(tst_RequestTasks)
#include "tst_requesttasks.moc"
