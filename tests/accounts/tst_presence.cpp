// Presence, resources, subscriptions and client versions as the interface
// sees them: an in-process API over an account whose client reads scripted
// stanzas, with every notification captured in order.
#include <QtTest>

#include "account.h"
#include "capsmanager.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"

namespace {

// The full address the scripted stream logs in with. Its three parts have to agree with what
// Fixture passes to setAccount() and start(): user "me", host "example.com" and resource "home".
const char *const Own = "me@example.com/home";

// Delivers events already posted to objects of this thread, then lets the event loop handle what
// is pending, so work that was deferred has happened before a test looks at its results.
void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Flattens one notification argument for comparison. A list of a and b becomes "[a,b]" and an
// empty list "[]", which keeps "no resources" distinct from an empty string. Only QVariant::List
// is treated this way; a QStringList in a variant has another type and falls through to
// toString().
QString text(const QVariant &v)
{
    if (v.type() == QVariant::List) {
        QStringList parts;
        for (const QVariant &x : v.toList())
            parts << x.toString();
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    // Map contents are not compared, because the expected lines only state that a map was passed.
    // Tests that care about the values ask the getters.
    if (v.type() == QVariant::Map)
        return QStringLiteral("{map}");
    return v.toString();
}

// What reached the interface since the last call, one line per notification:
// the name without "notify_", then its values. The XML trace is left out.
QStringList notifications()
{
    // Has to come before the read: a notification still waiting in the event queue would otherwise
    // be missed here and turn up in the next call's result.
    drain();
    QStringList out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method == QLatin1String("notify_accountXmlIO"))
            continue;
        // Cuts off the first seven characters without checking what they are, so this relies on
        // every captured method name starting with "notify_".
        QStringList line { m.method.mid(int(qstrlen("notify_"))) };
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            line << text(a.value);
        // Empty values still get their separator. A presence without a status therefore reads
        // "presenceUpdated 3 Online " with a trailing space, and the expected strings must contain
        // it.
        out << line.join(QLatin1Char(' '));
    }
    // The capture is shared by the whole process. Emptying it here is what makes each call return
    // only the notifications since the one before.
    FakeUi::reset();
    return out;
}

// One account whose client is logged in over a scripted stream, with two
// roster contacts.
struct Fixture
{
    // Member order matters. d is initialised from api, so api must be declared first, and since
    // members are destroyed in reverse order the stream outlives the API whose client uses it.
    FakeStream stream;
    KpxApi api;
    KpxApi::Private *d = api.registry();
    Account *account = nullptr;
    ContactEntry *romeo = nullptr;
    ContactEntry *juliet = nullptr;

    // Brings the account to a logged-in state and then wipes every trace of doing so. The stream
    // must be attached before start(), since the login runs over it, and theApi is set before the
    // first API call.
    Fixture()
    {
        theApi = &api;
        api.setAccount("p1", "me@example.com", "", "", "home", false);
        account = d->findAccount("p1");
        stream.attach(account->client(), XMPP::Jid(Own));
        account->client()->start("example.com", "me", "", "home");
        romeo = rosterContact("romeo@example.net");
        juliet = rosterContact("juliet@example.org");
        // Set-up traffic and its notifications are thrown away, so a test can count sent stanzas
        // from zero and compare notifications exactly. The drain comes before the reset so that
        // late set-up notifications are discarded too.
        stream.sent.clear();
        drain();
        FakeUi::reset();
    }
    // The account is removed while theApi still points to a live API; the pointer is cleared only
    // afterwards. The members themselves are destroyed after this body has run.
    ~Fixture()
    {
        api.removeAccount("p1");
        theApi = nullptr;
    }

    // The server's roster push gives the live item; the entry is the roster
    // model's, made here when the model does not make one.
    ContactEntry *rosterContact(const QString &bare)
    {
        stream.inject(QString("<iq type='set' id='push-%1'><query xmlns='jabber:iq:roster'>"
                              "<item jid='%1' subscription='both'/></query></iq>")
                          .arg(bare));
        if (ContactEntry *e = d->findEntry(account, XMPP::Jid(bare), false))
            return e;
        // Builds by hand the links a roster item needs: contact and group refer to each other, and
        // so do entry and contact. Both objects are filled in completely, ids included, before
        // they are registered, because from then on the API can look them up.
        Group *general = d->groups[0];
        auto *c = new Contact;
        c->id = KpxIds::nextContact();
        c->name = bare;
        c->groups << general;
        general->contacts << c;
        auto *e = new ContactEntry;
        e->account = account;
        e->contact = c;
        e->id = KpxIds::nextEntry();
        e->address = bare;
        e->subscription = "both";
        c->entries << e;
        d->registerContact(c);
        d->registerEntry(e);
        return e;
    }

    // The built-in groups are the API's first two, whatever their ids.
    Group *notInList() const { return d->groups[1]; }

    // Feeds any stanza to the client, iq answers as well as presences. When injection fails,
    // QVERIFY records the failure but returns from this helper only, so the calling test carries
    // on with its next line.
    void presence(const QString &xml) { QVERIFY(stream.inject(xml)); }
};

// A presence of a resource: show and status may be empty; unavailable when
// priority is "gone".
QString presenceXml(const QString &from, const QString &priority, const QString &show,
    const QString &status, const QString &extra = QString())
{
    // "gone" is a marker and not a priority that is ever sent. The remaining arguments, including
    // extra, are ignored in this case, and the stanza carries no priority element at all.
    if (priority == "gone")
        return QString("<presence from='%1' type='unavailable'/>").arg(from);
    // Values are inserted without XML escaping, so callers must pass text free of markup
    // characters. The two-argument form of arg() substitutes both in one pass, so a percent sign
    // in the address could not be mistaken for a placeholder.
    QString x = QString("<presence from='%1'><priority>%2</priority>").arg(from, priority);
    if (!show.isEmpty())
        x += QString("<show>%1</show>").arg(show);
    if (!status.isEmpty())
        x += QString("<status>%1</status>").arg(status);
    return x + extra + "</presence>";
}

// Builds the entity capabilities element to hand to presenceXml() as extra. The ext attribute is
// left out altogether when empty, so the announcement then names a version only.
QString capsXml(const QString &node, const QString &ver, const QString &ext = QString())
{
    QString x
        = QString("<c xmlns='http://jabber.org/protocol/caps' node='%1' ver='%2'").arg(node, ver);
    if (!ext.isEmpty())
        x += QString(" ext='%1'").arg(ext);
    return x + "/>";
}

// The disco#info queries sent since the last call, as "to node".
QStringList discoQueries(FakeStream &s, QList<QDomElement> *out = nullptr)
{
    QStringList list;
    // Empties the stream's list of sent stanzas, dropping those that are not disco#info queries. A
    // test that wants to check another stanza has to do so before calling this.
    while (!s.sent.isEmpty()) {
        const QDomElement e = s.takeSent();
        const QDomElement q = e.firstChildElement("query");
        // A stanza without a query child yields a null element with an empty namespace, so it is
        // skipped by the same test.
        if (e.tagName() != "iq" || q.namespaceURI() != "http://jabber.org/protocol/disco#info")
            continue;
        // The text and the element are appended together, so index i in the returned list and in
        // out mean the same query. Answers to asked[0] and asked[1] depend on that.
        list << e.attribute("to") + " " + q.attribute("node");
        if (out)
            *out << e;
    }
    return list;
}

// Builds the result for a captured query by mirroring it: the request's "to" becomes "from", and
// id and node are copied. The client can thus match the answer to its question, including ids it
// generated itself. Features keep the order given, which the expected notifications rely on.
QString discoAnswer(const QDomElement &req, const QStringList &features)
{
    QString x = QString("<iq type='result' from='%1' id='%2'>"
                        "<query xmlns='http://jabber.org/protocol/disco#info' node='%3'>"
                        "<identity category='client' type='pc' name='Pigeon'/>")
                    .arg(req.attribute("to"), req.attribute("id"),
                        req.firstChildElement("query").attribute("node"));
    for (const QString &f : features)
        x += QString("<feature var='%1'/>").arg(f);
    return x + "</query></iq>";
}

} // namespace

class tst_Presence : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs this before each test function and each data row. The capture outlives a single
    // test, so anything left by a previous one has to be dropped here.
    void init() { FakeUi::reset(); }
    void resources();
    void showWords_data();
    void showWords();
    void nicknameOnEveryPresence();
    void ignoredPresences();
    void otherAccountSameContact();
    void resourceGetters();
    void cleanupEmptiesResources();
    void capabilities();
    void capabilitiesForgottenAtCleanup();
    void subscriptions_data();
    void subscriptions();
    void subscriptionAnswers();
    void clientVersion();
    void unknownIds();
};

// One contact's story: each step is a presence after those before it, with
// what the interface hears of it (R: the entry id).
void tst_Presence::resources()
{
    // The fields mirror the parameters of presenceXml(), with the resource in place of the full
    // address. The letter R stands in for the entry id, which is not known until the fixture
    // exists.
    struct Step
    {
        const char *what, *resource, *priority, *show, *status;
        QStringList expected;
    };
    const QList<Step> steps {
        { "first, busy", "a", "5", "dnd", "busy",
            { "presenceUpdated R DoNotDisturb busy", "rosterEntryResourceListChanged R [a]",
                "rosterEntryResourceChanged R a" } },
        // The newcomer sets the presence, whatever the priorities.
        { "second, lower", "b", "1", "", "",
            { "presenceUpdated R Online ", "rosterEntryResourceListChanged R [a,b]",
                "rosterEntryResourceChanged R b" } },
        { "second leaves", "b", "gone", "", "",
            { "presenceUpdated R DoNotDisturb busy", "rosterEntryResourceListChanged R [a]" } },
        { "second again, equal", "b", "5", "xa", "later",
            { "presenceUpdated R ExtendedAway later", "rosterEntryResourceListChanged R [a,b]",
                "rosterEntryResourceChanged R b" } },
        { "third, higher", "c", "9", "away", "gone",
            { "presenceUpdated R Away gone", "rosterEntryResourceListChanged R [a,b,c]",
                "rosterEntryResourceChanged R c" } },
        // Of equals the one listed first decides.
        { "third leaves", "c", "gone", "", "",
            { "presenceUpdated R DoNotDisturb busy", "rosterEntryResourceListChanged R [a,b]" } },
        // An update keeps the resource in its place.
        { "first changes", "a", "5", "chat", "free",
            { "presenceUpdated R Online free", "rosterEntryResourceListChanged R [a,b]",
                "rosterEntryResourceChanged R a" } },
        { "first leaves", "a", "gone", "", "",
            { "presenceUpdated R ExtendedAway later", "rosterEntryResourceListChanged R [b]" } },
        { "last leaves", "b", "gone", "", "",
            { "presenceUpdated R Offline ", "rosterEntryResourceListChanged R []" } },
    };
    // One fixture serves all steps, so resources accumulate. When c (9) leaves, a (5, dnd) and b
    // (5, xa) remain with equal priority, and a wins as the one listed first. Reordering or
    // removing a step changes what the later ones expect.
    Fixture f;
    // Taken by value because the placeholder is replaced in the step's own list.
    for (Step step : steps) {
        f.presence(presenceXml(
            QString("romeo@example.net/") + step.resource, step.priority, step.show, step.status));
        // Anchored at the start so that only the R after the notification name is replaced: with
        // entry id 3, "presenceUpdated R Online " becomes "presenceUpdated 3 Online ". The space
        // after \1 keeps the digits of the id apart from the back-reference.
        step.expected.replaceInStrings(
            QRegularExpression("^(\\w+) R"), QString("\\1 %1").arg(f.romeo->id));
        const QStringList got = notifications();
        // The steps are not data rows, so the message has to name the failing one.
        QVERIFY2(got == step.expected,
            qPrintable(QString("%1: got %2").arg(step.what, got.join(" | "))));
    }
}

void tst_Presence::showWords_data()
{
    QTest::addColumn<QString>("show");
    QTest::addColumn<QString>("word");
    QTest::newRow("none") << ""
                          << "Online";
    QTest::newRow("chat") << "chat"
                          << "Online";
    QTest::newRow("away") << "away"
                          << "Away";
    QTest::newRow("xa") << "xa"
                        << "ExtendedAway";
    QTest::newRow("dnd") << "dnd"
                         << "DoNotDisturb";
    // Not one of the show values XMPP defines. Such a word counts as plain availability, just like
    // a missing show element.
    QTest::newRow("unknown word") << "sleeping"
                                  << "Online";
}

// The presence word is the same in the notification and in the resource map.
void tst_Presence::showWords()
{
    QFETCH(QString, show);
    QFETCH(QString, word);
    Fixture f;
    f.presence(presenceXml("juliet@example.org/x", "0", show, "t"));
    // The presence word comes with the first notification. value(0) gives an empty string when
    // nothing arrived, which makes the comparison fail instead of asserting on an empty list.
    QCOMPARE(
        notifications().value(0), QString("presenceUpdated %1 %2 t").arg(f.juliet->id).arg(word));
    QCOMPARE(f.api.rosterEntryGetResourceProps(f.juliet->id, "x").value("show").toString(), word);
}

void tst_Presence::nicknameOnEveryPresence()
{
    Fixture f;
    const QString nick = "<x xmlns='vcard-temp:x:update'><nickname>Jules</nickname></x>";
    const QString id = QString::number(f.juliet->id);
    // The second presence is identical to the first, and all four notifications are still expected
    // again: nothing is suppressed because it did not change.
    for (int i = 0; i < 2; ++i) {
        f.presence(presenceXml("juliet@example.org/x", "1", "", "", nick));
        QCOMPARE(notifications(),
            (QStringList { "presenceUpdated " + id + " Online ",
                "rosterEntryResourceListChanged " + id + " [x]",
                "rosterEntryResourceChanged " + id + " x", "nicknameUpdated " + id + " Jules" }));
    }
}

void tst_Presence::ignoredPresences()
{
    Fixture f;
    // A negative priority changes nothing the interface sees, coming or going.
    f.presence(presenceXml("juliet@example.org/hidden", "-1", "away", "shh"));
    // Written out by hand because presenceXml() puts no priority into an unavailable presence, and
    // here the negative priority on leaving is the point.
    f.presence("<presence from='juliet@example.org/hidden' type='unavailable'>"
               "<priority>-1</priority></presence>");
    // Nobody of the roster: a stranger's presence, and another account's own.
    f.presence(presenceXml("mallory@example.net/x", "5", "", "hello"));
    f.presence(presenceXml("me@example.com/phone", "5", "", "other device"));
    // A single check covers all four stanzas above, so none of them may have produced a
    // notification.
    QCOMPARE(notifications(), QStringList());
    // An ordinary presence from a stranger must not create an entry either, unlike the
    // subscription stanzas tested further down.
    QCOMPARE(f.d->findEntry(f.account, XMPP::Jid("mallory@example.net"), false),
        static_cast<ContactEntry *>(nullptr));
}

// The same address on a second account, registered later (and so found
// first by address), hears nothing of the first account's presences.
void tst_Presence::otherAccountSameContact()
{
    Fixture f;
    f.api.setAccount("p2", "other@example.com", "", "", "", false);
    Account *second = f.d->findAccount("p2");
    // A second entry under the same contact and with the same address, differing in account and
    // id. A lookup that went by address alone could pick this one, and the notifications below
    // would then carry the wrong id.
    auto *e = new ContactEntry;
    e->account = second;
    e->contact = f.romeo->contact;
    e->id = KpxIds::nextEntry();
    e->address = "romeo@example.net";
    f.romeo->contact->entries << e;
    f.d->registerEntry(e);

    f.presence(presenceXml("romeo@example.net/a", "5", "", ""));
    f.presence("<presence from='romeo@example.net' type='subscribed'/>");
    const QString r = QString::number(f.romeo->id);
    QCOMPARE(notifications(),
        (QStringList { "presenceUpdated " + r + " Online ",
            "rosterEntryResourceListChanged " + r + " [a]",
            "rosterEntryResourceChanged " + r + " a", "authGranted " + r }));
    QCOMPARE(f.api.rosterEntryGetResourceList(e->id), QVariantList());
    // The fixture's destructor removes only "p1", so the second account has to be removed here.
    f.api.removeAccount("p2");
}

void tst_Presence::resourceGetters()
{
    Fixture f;
    const int r = f.romeo->id;
    f.presence(presenceXml("romeo@example.net/low", "1", "away", "out"));
    f.presence(presenceXml("romeo@example.net/high", "7", "dnd", "busy"));
    f.presence(presenceXml("romeo@example.net/also", "7", "", ""));
    // The list follows the order of arrival, while the first available resource goes by priority:
    // of low (1), high (7) and also (7), the two sevens tie and the earlier one is returned.
    QCOMPARE(f.api.rosterEntryGetResourceList(r), (QVariantList { "low", "high", "also" }));
    QCOMPARE(f.api.rosterEntryGetFirstAvailableResource(r), QString("high"));

    const QVariantMap props = f.api.rosterEntryGetResourceProps(r, "high");
    // A QVariantMap returns its keys sorted, so this comparison does not depend on the order in
    // which they were inserted. It also fails if a key is added.
    QCOMPARE(props.keys(), (QStringList { "capabilities", "last_updated", "show", "status" }));
    QCOMPARE(props.value("show").toString(), QString("DoNotDisturb"));
    QCOMPARE(props.value("status").toString(), QString("busy"));
    QVERIFY(!props.value("last_updated").toString().isEmpty());
    QCOMPARE(props.value("capabilities").toString(), QString());
    // Resource names are exact.
    QCOMPARE(f.api.rosterEntryGetResourceProps(r, "High"), QVariantMap());
    QCOMPARE(f.api.rosterEntryGetResourceProps(r, "gone"), QVariantMap());
    // Without recorded capabilities a resource has no features.
    QCOMPARE(f.api.rosterEntryGetResourceCapsFeatures(r, "high"), QVariantList());
    QVERIFY(!f.api.rosterEntryResourceHasCapsFeature(r, "high", "urn:xmpp:ping"));
    QCOMPARE(f.api.rosterEntryGetResourceWithCapsFeature(r, "urn:xmpp:ping"), QString());

    // An entry without resources.
    QCOMPARE(f.api.rosterEntryGetResourceList(f.juliet->id), QVariantList());
    QCOMPARE(f.api.rosterEntryGetFirstAvailableResource(f.juliet->id), QString());
}

// Once a login has ended no getter reports one of its resources, even before
// the next login announces anything.
void tst_Presence::cleanupEmptiesResources()
{
    Fixture f;
    const QString r = QString::number(f.romeo->id);
    const QString j = QString::number(f.juliet->id);
    f.presence(presenceXml("romeo@example.net/a", "5", "", ""));
    f.presence(presenceXml("romeo@example.net/b", "3", "away", ""));
    notifications();

    f.api.accountCleanup(f.account);
    // Each entry is reported once, however many resources it had: romeo's two give one pair of
    // lines. Juliet gets her pair although she never had a resource.
    QCOMPARE(notifications(),
        (QStringList { "presenceUpdated " + r + " Offline ",
            "rosterEntryResourceListChanged " + r + " []", "presenceUpdated " + j + " Offline ",
            "rosterEntryResourceListChanged " + j + " []" }));
    QCOMPARE(f.api.rosterEntryGetResourceList(f.romeo->id), QVariantList());
    QCOMPARE(f.api.rosterEntryGetFirstAvailableResource(f.romeo->id), QString());
    QCOMPARE(f.api.rosterEntryGetResourceProps(f.romeo->id, "a"), QVariantMap());

    // The next login's first presence lists only itself.
    f.presence(presenceXml("romeo@example.net/b", "3", "", ""));
    // Index 1 is the resource list, after the presence line at index 0. A leftover from the ended
    // login would show up as "[a,b]" here.
    QCOMPARE(notifications().value(1), "rosterEntryResourceListChanged " + r + " [b]");
}

// What a resource announced reaches the interface once it is known, and the
// capability queries follow it; announcements of one version are asked once.
void tst_Presence::capabilities()
{
    Fixture f;
    const QString r = QString::number(f.romeo->id);
    const QString node = "http://pigeon.example/caps";
    // Versions unknown to the process-wide registry, whatever ran before.
    const QString ver = QUuid::createUuid().toString();
    const QString ext = "voice";

    f.presence(presenceXml("romeo@example.net/a", "5", "", "", capsXml(node, ver, ext)));
    // The capabilities line already comes with the announcement, but its list is empty because no
    // query has been answered yet.
    QCOMPARE(notifications(),
        (QStringList { "presenceUpdated " + r + " Online ",
            "rosterEntryResourceListChanged " + r + " [a]",
            "rosterEntryResourceChanged " + r + " a",
            "rosterEntryResourceCapabilitiesChanged " + r + " a []" }));
    QList<QDomElement> asked;
    // One query goes out for the version and one for the extension, each addressed to the resource
    // that announced them, with the node built as node#version and node#voice.
    QCOMPARE(discoQueries(f.stream, &asked),
        (QStringList { "romeo@example.net/a " + node + "#" + ver,
            "romeo@example.net/a " + node + "#" + ext }));
    // A second resource with the same announcement asks nothing more.
    f.presence(presenceXml("romeo@example.net/b", "1", "", "", capsXml(node, ver, ext)));
    QCOMPARE(notifications().last(), "rosterEntryResourceCapabilitiesChanged " + r + " b []");
    QCOMPARE(discoQueries(f.stream), QStringList());

    // Each answer is told for every resource that announced it.
    f.presence(discoAnswer(asked[0], { "jabber:iq:version", "urn:xmpp:ping" }));
    QCOMPARE(notifications(),
        (QStringList {
            "rosterEntryResourceCapabilitiesChanged " + r + " a [jabber:iq:version,urn:xmpp:ping]",
            "rosterEntryResourceCapabilitiesChanged " + r
                + " b [jabber:iq:version,urn:xmpp:ping]" }));
    f.presence(discoAnswer(asked[1], { "urn:voice", "urn:xmpp:ping" }));
    // The version's features come first, then the extension's, simply joined. Both answers contain
    // urn:xmpp:ping, so it appears twice; duplicates are kept here and in the getters.
    const QString all = "[jabber:iq:version,urn:xmpp:ping,urn:voice,urn:xmpp:ping]";
    QCOMPARE(notifications(),
        (QStringList { "rosterEntryResourceCapabilitiesChanged " + r + " a " + all,
            "rosterEntryResourceCapabilitiesChanged " + r + " b " + all }));

    QCOMPARE(f.api.rosterEntryGetResourceCapsFeatures(f.romeo->id, "a"),
        (QVariantList { "jabber:iq:version", "urn:xmpp:ping", "urn:voice", "urn:xmpp:ping" }));
    QVERIFY(f.api.rosterEntryResourceHasCapsFeature(f.romeo->id, "b", "urn:voice"));
    QVERIFY(!f.api.rosterEntryResourceHasCapsFeature(f.romeo->id, "b", "URN:VOICE"));
    QVERIFY(!f.api.rosterEntryResourceHasCapsFeature(f.romeo->id, "c", "urn:voice"));
    QCOMPARE(f.api.rosterEntryGetResourceWithCapsFeature(f.romeo->id, "urn:voice"), QString("a"));
    QCOMPARE(f.api.rosterEntryGetResourceWithCapsFeature(f.romeo->id, "urn:video"), QString());
    QCOMPARE(f.api.rosterEntryGetResourceProps(f.romeo->id, "b").value("capabilities").toString(),
        QString("jabber:iq:version urn:xmpp:ping urn:voice urn:xmpp:ping"));

    // A resource that leaves takes its capabilities along.
    f.presence(presenceXml("romeo@example.net/a", "gone", "", ""));
    // With a gone, b sets the presence, and the empty capabilities list for a comes last. Nothing
    // is repeated for b, whose own capabilities have not changed.
    QCOMPARE(notifications(),
        (QStringList { "presenceUpdated " + r + " Online ",
            "rosterEntryResourceListChanged " + r + " [b]",
            "rosterEntryResourceCapabilitiesChanged " + r + " a []" }));
    QVERIFY(!f.api.rosterEntryResourceHasCapsFeature(f.romeo->id, "a", "urn:voice"));
    QCOMPARE(f.api.rosterEntryGetResourceWithCapsFeature(f.romeo->id, "urn:voice"), QString("b"));

    // A negative priority records nothing.
    f.presence(presenceXml("juliet@example.org/x", "-1", "", "", capsXml(node, ver)));
    QCOMPARE(notifications(), QStringList());
    // The version has been answered by now, so the negative result means that nothing was recorded
    // for this resource, not that its features are still awaited.
    QVERIFY(!f.account->capsManager()->hasCaps(XMPP::Jid("juliet@example.org/x")));
}

void tst_Presence::capabilitiesForgottenAtCleanup()
{
    Fixture f;
    const QString r = QString::number(f.romeo->id);
    const QString j = QString::number(f.juliet->id);
    const QString ver = QUuid::createUuid().toString();
    f.presence(presenceXml("romeo@example.net/a", "5", "", "", capsXml("http://n.example", ver)));
    notifications();
    f.api.accountCleanup(f.account);
    // The query for this version was never answered, yet the resource's capabilities are still
    // withdrawn with an empty list. That line follows romeo's resource list and precedes juliet's
    // lines, so the order is per entry.
    QCOMPARE(notifications(),
        (QStringList { "presenceUpdated " + r + " Offline ",
            "rosterEntryResourceListChanged " + r + " []",
            "rosterEntryResourceCapabilitiesChanged " + r + " a []",
            "presenceUpdated " + j + " Offline ", "rosterEntryResourceListChanged " + j + " []" }));
    QVERIFY(!f.account->capsManager()->hasCaps(XMPP::Jid("romeo@example.net/a")));
}

void tst_Presence::subscriptions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("expected"); // E: entry id, C: contact id, G: "Not In List"

    // A stranger is first given a contact and then an entry, and only afterwards does any line
    // about the subscription follow. That line needs an entry id the interface has already heard
    // of.
    const QStringList stranger { "rosterContactAdded G C {map}", "rosterEntryAdded C E {map}" };
    QTest::newRow("stranger subscribes")
        << "paris@example.net/x"
        << "subscribe"
        << "Paris"
        << "let me in" << stranger + QStringList { "authRequest E Paris let me in" };
    // Nick and reason are both empty, but their separators remain, hence the two spaces after E.
    QTest::newRow("stranger subscribes, no nick")
        << "paris@example.net"
        << "subscribe"
        << ""
        << "" << stranger + QStringList { "authRequest E  " };
    // Even an unsubscribe creates the contact and entry, but it has no notification of its own.
    // From a known contact the same stanza therefore yields nothing at all.
    QTest::newRow("stranger unsubscribes") << "paris@example.net"
                                           << "unsubscribe"
                                           << ""
                                           << "" << stranger;
    QTest::newRow("stranger grants") << "paris@example.net"
                                     << "subscribed"
                                     << ""
                                     << "" << stranger + QStringList { "authGranted E" };
    QTest::newRow("contact subscribes") << "romeo@example.net/a"
                                        << "subscribe"
                                        << "R"
                                        << "hi" << QStringList { "authRequest E R hi" };
    QTest::newRow("contact grants") << "romeo@example.net"
                                    << "subscribed"
                                    << ""
                                    << "" << QStringList { "authGranted E" };
    QTest::newRow("contact revokes") << "romeo@example.net"
                                     << "unsubscribed"
                                     << ""
                                     << "" << QStringList { "authLost E" };
    QTest::newRow("contact unsubscribes") << "romeo@example.net"
                                          << "unsubscribe"
                                          << ""
                                          << "" << QStringList();
}

void tst_Presence::subscriptions()
{
    QFETCH(QString, from);
    QFETCH(QString, type);
    QFETCH(QString, nick);
    QFETCH(QString, reason);
    QFETCH(QStringList, expected);
    Fixture f;
    const int contactsBefore = f.d->contactsById.size();
    QString xml = QString("<presence from='%1' type='%2'>").arg(from, type);
    if (!nick.isEmpty())
        xml += QString("<nick xmlns='http://jabber.org/protocol/nick'>%1</nick>").arg(nick);
    if (!reason.isEmpty())
        xml += QString("<status>%1</status>").arg(reason);
    f.presence(xml + "</presence>");

    const ContactEntry *e = f.d->findEntry(f.account, XMPP::Jid(from), false);
    QVERIFY(e);
    // The word boundaries restrict the replacement to a letter standing alone, so the capitals
    // inside names such as "rosterEntryAdded" stay as they are. Nicks and reasons in the rows must
    // not be a lone E, C or G.
    expected.replaceInStrings(QRegularExpression("\\bE\\b"), QString::number(e->id));
    expected.replaceInStrings(QRegularExpression("\\bC\\b"), QString::number(e->contact->id));
    expected.replaceInStrings(QRegularExpression("\\bG\\b"), QString::number(f.notInList()->id));
    QCOMPARE(notifications(), expected);
    // Rows about romeo end here: a known contact must not be added again, and the checks below
    // describe a newly made one.
    if (e == f.romeo) {
        QCOMPARE(f.d->contactsById.size(), contactsBefore);
        return;
    }
    // The stranger's contact lives in "Not In List" only; the server roster
    // is not written.
    const Contact *c = e->contact;
    QCOMPARE(c->name, nick.isEmpty() ? QString("paris@example.net") : nick);
    QCOMPARE(c->groups, (QList<Group *> { f.notInList() }));
    QVERIFY(f.notInList()->contacts.contains(const_cast<Contact *>(c)));
    QCOMPARE(e->address, QString("paris@example.net"));
    QCOMPARE(e->name, c->name);
    QCOMPARE(e->subscription, QString("none"));
    QVERIFY(!e->ask);
    // Zero stanzas also means that the request was not answered on the user's behalf.
    QCOMPARE(f.stream.sent.size(), 0);

    // A second request from the stranger only asks again.
    f.presence("<presence from='paris@example.net' type='subscribe'/>");
    // The contact now exists, so only the request line arrives and the count stays one above the
    // start. This holds for every stranger row, whatever stanza first created the contact.
    QCOMPARE(notifications(), QStringList { QString("authRequest %1  ").arg(e->id) });
    QCOMPARE(f.d->contactsById.size(), contactsBefore + 1);
}

void tst_Presence::subscriptionAnswers()
{
    Fixture f;
    // The flag selects between the two answers: true sends "subscribed", false sends
    // "unsubscribed". Both go to the entry's bare address.
    f.api.authGrant(f.romeo->id, true);
    EXPECT_SENT(f.stream, "<presence to='romeo@example.net' type='subscribed'/>");
    f.api.authGrant(f.romeo->id, false);
    EXPECT_SENT(f.stream, "<presence to='romeo@example.net' type='unsubscribed'/>");
    f.api.authRequest(f.juliet->id, "Me", "may I?");
    EXPECT_SENT(f.stream,
        "<presence to='juliet@example.org' type='subscribe'>"
        "<nick xmlns='http://jabber.org/protocol/nick'>Me</nick><status>may I?</status>"
        "</presence>");
    // Empty nick and reason leave their elements out instead of sending them empty.
    f.api.authRequest(f.juliet->id, "", "");
    EXPECT_SENT(f.stream, "<presence to='juliet@example.org' type='subscribe'/>");
    // Ids without an entry, one negative and one merely unused. Nothing may be sent for them, and
    // no error is reported to the interface.
    f.api.authGrant(-1, true);
    f.api.authGrant(4711, true);
    f.api.authRequest(4711, "x", "y");
    QCOMPARE(f.stream.sent.size(), 0);
    QCOMPARE(notifications(), QStringList());
}

void tst_Presence::clientVersion()
{
    Fixture f;
    f.api.rosterEntryResourceClientInfoGet(f.romeo->id, "a");
    f.api.rosterEntryResourceClientInfoGet(f.romeo->id, "b");
    QCOMPARE(f.stream.sent.size(), 2);
    // The client chooses the ids, so they are read from the captured queries and used in the
    // scripted answers.
    const QString first = f.stream.sent[0].attribute("id");
    const QString second = f.stream.sent[1].attribute("id");
    EXPECT_SENT(f.stream,
        QString("<iq type='get' to='romeo@example.net/a' id='%1'>"
                "<query xmlns='jabber:iq:version'/></iq>")
            .arg(first));

    // An answer from anybody else than the one asked is not taken.
    f.presence(QString("<iq type='result' id='%1' from='mallory@example.net/a'>"
                       "<query xmlns='jabber:iq:version'><name>Evil</name></query></iq>")
                   .arg(first));
    // A refused query reports nothing.
    f.presence(QString("<iq type='error' id='%1' from='romeo@example.net/b'>"
                       "<error type='cancel'><service-unavailable "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
                   .arg(second));
    // Covers both answers above: the right id from the wrong sender, and the error from the
    // resource that was asked.
    QCOMPARE(notifications(), QStringList());
    // The query to a is still open after the answer from the wrong sender, so the genuine one is
    // accepted. Its name, version and system reach the interface in that order.
    f.presence(QString("<iq type='result' id='%1' from='romeo@example.net/a'>"
                       "<query xmlns='jabber:iq:version'><name>Pigeon</name>"
                       "<version>1.2</version><os>Verona</os></query></iq>")
                   .arg(first));
    QCOMPARE(notifications(),
        QStringList { QString("rosterEntryResourceClientInfoReceived %1 a Pigeon 1.2 Verona")
                          .arg(f.romeo->id) });
}

void tst_Presence::unknownIds()
{
    Fixture f;
    f.presence(presenceXml("romeo@example.net/a", "5", "", ""));
    // Discards the lines caused by the presence above, so the checks at the end see only what the
    // calls with unknown ids produce.
    notifications();
    for (int id : { -1, 4711 }) {
        QCOMPARE(f.api.rosterEntryGetFirstAvailableResource(id), QString());
        QCOMPARE(f.api.rosterEntryGetResourceWithCapsFeature(id, "urn:xmpp:ping"), QString());
        QVERIFY(!f.api.rosterEntryResourceHasCapsFeature(id, "a", "urn:xmpp:ping"));
        QCOMPARE(f.api.rosterEntryGetResourceList(id), QVariantList());
        QCOMPARE(f.api.rosterEntryGetResourceCapsFeatures(id, "a"), QVariantList());
        QCOMPARE(f.api.rosterEntryGetResourceProps(id, "a"), QVariantMap());
        f.api.rosterEntryResourceClientInfoGet(id, "a");
    }
    QCOMPARE(f.stream.sent.size(), 0);
    QCOMPARE(notifications(), QStringList());
    // Handlers given no account, or one that is not ours, do nothing.
    const XMPP::Resource res("a", XMPP::Status("", "", 5));
    f.api.client_resourceAvailable(nullptr, XMPP::Jid("romeo@example.net/a"), res);
    // The address of the fixture merely serves as a pointer that is not a registered account. A
    // handler may compare it with the accounts it knows, but must do so before dereferencing it.
    f.api.client_resourceUnavailable(
        reinterpret_cast<const Account *>(&f), XMPP::Jid("romeo@example.net/a"), res);
    f.api.client_subscription(nullptr, XMPP::Jid("paris@example.net"), "subscribe", "", "");
    f.api.capsManager_capsChanged(nullptr, XMPP::Jid("romeo@example.net/a"));
    QCOMPARE(notifications(), QStringList());
}

// Runs the tests under a QCoreApplication, which supplies the event handling drain() needs without
// requiring a display.
QTEST_GUILESS_MAIN(tst_Presence)
#include "tst_presence.moc"
