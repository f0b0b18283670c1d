// The account's share of the provider's services over a scripted stream:
// which queries a server item starts and where they go (the user as a node
// of the service, nothing for an item or a node that does not parse), that
// only the service asked is heard and a failure is neither reported nor
// retried; the gateway managers made from the agents' description (a
// re-announced transport replaces its manager), registration with the
// password kept out of the trace and standard output, the removal that takes
// the gateway's entries out of the roster, and the end of the login; the
// saved show as the interface gets it, invisible or not, and only from the
// account's own storage.
#include <QtTest>

#include "account.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "jt_servervars.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "stdoutcapture.h"

namespace {

const char Own[] = "me@example.com/home";
const char Me[] = "me%example.com@provider.example";

void drain()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QString queryNs(const QDomElement &iq)
{
    const QDomElement q = iq.firstChildElement();
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}

// The requests sent since the last call, as "namespace to", and the elements.
QStringList takeRequests(FakeStream &s, QList<QDomElement> *out = nullptr)
{
    drain();
    QStringList r;
    for (const QDomElement &x : s.sent) {
        r << queryNs(x) + ' ' + x.attribute("to");
        if (out)
            *out << x;
    }
    s.sent.clear();
    return r;
}

QDomElement findRequest(const QList<QDomElement> &sent, const QString &ns)
{
    for (const QDomElement &x : sent)
        if (queryNs(x) == ns)
            return x;
    return QDomElement();
}

// The argument values of every notification `method` since the last reset.
QList<QVariantList> notes(const QString &method)
{
    drain();
    QList<QVariantList> out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method != method)
            continue;
        QVariantList values;
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            values << a.value;
        out << values;
    }
    return out;
}

// One notification's values, as notes() gives them.
QList<QVariantList> one(const QVariantList &values)
{
    return { values };
}

// Every XML text the interface was shown.
QString trace()
{
    QString all;
    for (const QVariantList &n : notes("notify_accountXmlIO"))
        all += n.value(2).toString();
    return all;
}

QVariantList allFeatures()
{
    return { "tovi:liveupdate", "tovi:chat-order", JT_ServerVars::serverVarsNamespace(),
        "tovi:debug" };
}

QString answer(const QDomElement &req, const QString &from, const QString &type,
    const QString &query, const QString &ns = QString())
{
    return QString("<iq type='%1' id='%2'%3><query xmlns='%4'>%5</query></iq>")
        .arg(type, req.attribute("id"), from.isNull() ? QString() : QString(" from='%1'").arg(from),
            ns.isEmpty() ? queryNs(req) : ns, query);
}

} // namespace

class tst_AccountProvider : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void queriesByFeature_data();
    void queriesByFeature();
    void onlyTheServiceIsHeard();
    void proxyFromTheLastItem();
    void gateways();
    void gatewayInTheRoster();
    void savedShow_data();
    void savedShow();

private:
    // A new account of the API on a scripted stream, its client started.
    Account *start(const QString &uuid, const QString &jid, FakeStream &s);
    KpxApi *api = nullptr;
};

void tst_AccountProvider::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    setInterfaceContext(this);
}

void tst_AccountProvider::cleanupTestCase()
{
    setInterfaceContext(nullptr);
    theApi = nullptr;
    delete api;
}

void tst_AccountProvider::init()
{
    FakeUi::reset();
}

Account *tst_AccountProvider::start(const QString &uuid, const QString &jid, FakeStream &s)
{
    api->setAccount(uuid, jid, "", "", "home", false);
    Account *a = api->registry()->findAccount(uuid);
    const XMPP::Jid j(jid);
    s.attach(a->client(), j.withResource("home"));
    a->client()->start(j.domain(), j.node(), "", "home");
    takeRequests(s); // the reads that activation starts
    FakeUi::reset();
    return a;
}

void tst_AccountProvider::queriesByFeature_data()
{
    const QString sv = JT_ServerVars::serverVarsNamespace();
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QStringList>("requests");
    QTest::newRow("service") << "me@example.com"
                             << "provider.example"
                             << QStringList { QString("tovi:liveupdate ") + Me,
                                    "tovi:chat-order provider.example", sv + ' ' + Me,
                                    QString("tovi:debug ") + Me };
    QTest::newRow("service with a resource: bare addresses")
        << "me@example.com"
        << "provider.example/desk"
        << QStringList { QString("tovi:liveupdate ") + Me, "tovi:chat-order provider.example",
               sv + ' ' + Me, QString("tovi:debug ") + Me };
    QTest::newRow("item with a node: only the chat order")
        << "me@example.com"
        << "svc@provider.example" << QStringList { "tovi:chat-order svc@provider.example" };
    QTest::newRow("item that is no address: nothing") << "me@example.com"
                                                      << "" << QStringList();
    QTest::newRow("account without an address: only the chat order")
        << ""
        << "provider.example" << QStringList { "tovi:chat-order provider.example" };
    QTest::newRow("account too long to be a node: only the chat order")
        << QString(1020, 'a') + "@example.com"
        << "provider.example" << QStringList { "tovi:chat-order provider.example" };
}

void tst_AccountProvider::queriesByFeature()
{
    QFETCH(QString, jid);
    QFETCH(QString, item);
    QFETCH(QStringList, requests);
    FakeStream s;
    Account *a = start("q", jid, s);
    QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
        Q_ARG(QString, item), Q_ARG(QString, "Services"), Q_ARG(QVariantList, {}),
        Q_ARG(QVariantList, allFeatures())));
    QCOMPARE(takeRequests(s), requests);
    // The item is reported whatever it started.
    QCOMPARE(notes("notify_serverItemInfoUpdated").size(), 1);
    api->removeAccount("q");
}

// Each query hears only the JID it asked: answers from the account's server,
// from the account itself, without a sender or from another node of the
// service are left alone. A failed query reports nothing and is not asked again.
void tst_AccountProvider::onlyTheServiceIsHeard()
{
    FakeStream s;
    Account *a = start("h", "me@example.com", s);
    QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
        Q_ARG(QString, "provider.example"), Q_ARG(QString, QString()), Q_ARG(QVariantList, {}),
        Q_ARG(QVariantList, allFeatures())));
    QList<QDomElement> sent;
    QCOMPARE(takeRequests(s, &sent).size(), 4);
    const QDomElement live = findRequest(sent, "tovi:liveupdate");
    const QDomElement order = findRequest(sent, "tovi:chat-order");
    const QDomElement vars = findRequest(sent, JT_ServerVars::serverVarsNamespace());
    const QDomElement debug = findRequest(sent, "tovi:debug");

    const QStringList wrong { QString(), "example.com", "me@example.com", "me@example.com/home",
        "other%example.com@provider.example", "provider.example/x" };
    for (const QString &from : wrong) {
        s.inject(answer(live, from, "result", "<url>https://evil.example/</url>"));
        s.inject(answer(order, from == "provider.example/x" ? "svc@provider.example" : from,
            "result", "<domain weight='99'>evil.example</domain>"));
        s.inject(answer(vars, from, "result", "<variable name='k1'>evil</variable>"));
        s.inject(answer(debug, from, "result", QString()));
    }
    drain();
    QCOMPARE(notes("notify_liveUpdateURLReceived").size(), 0);
    QCOMPARE(notes("notify_toviChatOrderReceived").size(), 0);
    QCOMPARE(notes("notify_serverVarsReceived").size(), 0);
    QCOMPARE(notes("notify_debuggerStatusChanged").size(), 0);

    s.inject(answer(live, Me, "result", "<url>https://updates.example/2</url>"));
    s.inject(answer(order, "provider.example", "result",
        "<domain weight='10'>a.example</domain><domain weight='x'>b.example</domain>"
        "<domain weight='3'>a.example</domain>"));
    s.inject(
        answer(vars, Me, "result", "<variable name='k1'>v1</variable><variable>anon</variable>"));
    s.inject(answer(debug, Me, "error", QString()));
    QCOMPARE(notes("notify_liveUpdateURLReceived"), one({ "h", "https://updates.example/2" }));
    const QVariantMap weights { { "a.example", 3 }, { "b.example", 0 } };
    QCOMPARE(notes("notify_toviChatOrderReceived"), one({ "h", weights }));
    const QVariantMap values { { "k1", "v1" }, { "", "anon" } };
    QCOMPARE(notes("notify_serverVarsReceived"), one({ "h", values }));
    QCOMPARE(notes("notify_debuggerStatusChanged"), one({ "h", false }));
    QCOMPARE(takeRequests(s), QStringList());

    // Failures: silent, and nothing is asked again.
    FakeUi::reset();
    QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
        Q_ARG(QString, "provider.example"), Q_ARG(QString, QString()), Q_ARG(QVariantList, {}),
        Q_ARG(QVariantList, allFeatures())));
    sent.clear();
    QCOMPARE(takeRequests(s, &sent).size(), 4);
    for (const QDomElement &req : sent) {
        const QString from = req.attribute("to");
        s.inject(QString("<iq type='error' id='%1' from='%2'><error type='cancel'>"
                         "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                         "</error></iq>")
                     .arg(req.attribute("id"), from));
    }
    QTest::qWait(100);
    QCOMPARE(takeRequests(s), QStringList());
    for (const char *m : { "notify_liveUpdateURLReceived", "notify_toviChatOrderReceived",
             "notify_serverVarsReceived", "notify_debuggerStatusChanged" })
        QCOMPARE(notes(m).size(), 0);
    api->removeAccount("h");
}

// The bytestream proxy is the last item that announced one, for this login
// and the next.
void tst_AccountProvider::proxyFromTheLastItem()
{
    FakeStream s;
    Account *a = start("p", "me@example.com", s);
    for (const char *item : { "proxy1.example", "conference.example", "proxy2.example" }) {
        const QVariantList features { QString(item).startsWith("proxy")
                ? "http://jabber.org/protocol/bytestreams"
                : "http://jabber.org/protocol/muc" };
        QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
            Q_ARG(QString, item), Q_ARG(QString, QString()), Q_ARG(QVariantList, {}),
            Q_ARG(QVariantList, features)));
    }
    QCOMPARE(a->dataTransferProxy(), QString("proxy2.example"));
    QVERIFY(QMetaObject::invokeMethod(a, "cleanup"));
    QCOMPARE(a->dataTransferProxy(), QString("proxy2.example"));
    api->removeAccount("p");
}

void tst_AccountProvider::gateways()
{
    FakeStream s;
    Account *a = start("g", "me@example.com", s);
    const QString password = "Gw-Secret-<&>-1";
    for (const char *jid : { "gw.example", "buddy@gw.example", "romeo@example.net" })
        s.inject(QString("<iq type='set' id='push-%1'><query xmlns='jabber:iq:roster'>"
                         "<item jid='%1' subscription='both'/></query></iq>")
                     .arg(jid));
    takeRequests(s);
    QVERIFY(api->registry()->findEntry(a, XMPP::Jid("buddy@gw.example"), false));

    const QVariantMap agents { { "gw.example",
                                   QVariantMap { { "name", "GW" }, { "transport", "" } } },
        { "news.example", QVariantMap { { "name", "News" } } },
        // No gateways: an agent without an address, the account's server and the account.
        { "", QVariantMap { { "transport", "" } } },
        { "example.com", QVariantMap { { "transport", "" } } },
        { "me@example.com", QVariantMap { { "transport", "" } } } };
    QList<QDomElement> sent;
    QVERIFY(
        QMetaObject::invokeMethod(a, "toviAgents_toviAgentsUpdated", Q_ARG(QVariantMap, agents)));
    QCOMPARE(takeRequests(s, &sent), QStringList { "jabber:iq:register gw.example" });
    QCOMPARE(notes("notify_toviAgentsUpdated"), one({ "g", agents }));
    const QDomElement firstCheck = sent.takeFirst();

    // Announced again: a new manager asks again; the old one's answer is dropped.
    QVERIFY(
        QMetaObject::invokeMethod(a, "toviAgents_toviAgentsUpdated", Q_ARG(QVariantMap, agents)));
    QCOMPARE(takeRequests(s, &sent), QStringList { "jabber:iq:register gw.example" });
    FakeUi::reset();
    s.inject(answer(firstCheck, "gw.example", "result", "<registered/><username>old</username>"));
    QCOMPARE(notes("notify_transportRegistrationStatusUpdated").size(), 0);
    s.inject(answer(sent.takeFirst(), "gw.example", "result",
        "<registered/><username>u1</username><password>" + password.toHtmlEscaped()
            + "</password>"));
    QCOMPARE(
        notes("notify_transportRegistrationStatusUpdated"), one({ "g", "gw.example", true, "u1" }));

    // Registration: the password goes to the gateway, and nowhere else.
    FakeUi::reset();
    QByteArray out;
    {
        StdoutCapture capture(StdoutCapture::Show);
        api->transportRegister("g", "news.example", "u2", password); // no transport
        for (const char *none : { "", "example.com", "me@example.com" })
            api->transportUnregister("g", none);
        api->transportRegister("g", "gw.example", "u2", password);
        QCOMPARE(takeRequests(s, &sent), QStringList { "jabber:iq:register gw.example" });
        s.inject(answer(sent.first(), "gw.example", "result", QString()));
        drain();
        out = capture.text();
    }
    QCOMPARE(sent.first().firstChildElement().firstChildElement("password").text(), password);
    QCOMPARE(
        notes("notify_transportRegistrationStatusUpdated"), one({ "g", "gw.example", true, "u2" }));
    const QString shown = trace();
    QVERIFY(shown.contains("jabber:iq:register"));
    for (const QString &form : { password, password.toHtmlEscaped(), QString("Gw-Secret") }) {
        QVERIFY2(!shown.contains(form), qPrintable(shown));
        QVERIFY(!out.contains(form.toUtf8()));
    }
    sent.clear();

    // The gateway comes online: checked again, reported logged in.
    FakeUi::reset();
    s.inject("<presence from='gw.example/registered'/>");
    QCOMPARE(takeRequests(s), QStringList { "jabber:iq:register gw.example" });
    QCOMPARE(notes("notify_transportLoggedInStatusUpdated"), one({ "g", "gw.example", true }));

    // Removal: the gateway and its users leave the roster, here and on the server.
    FakeUi::reset();
    api->transportUnregister("g", "gw.example");
    QCOMPARE(takeRequests(s, &sent), QStringList { "jabber:iq:register gw.example" });
    QVERIFY(!sent.first().firstChildElement().firstChildElement("remove").isNull());
    s.inject(answer(sent.first(), "gw.example", "result", QString()));
    QCOMPARE(
        notes("notify_transportRegistrationStatusUpdated"), one({ "g", "gw.example", false, "" }));
    QVERIFY(!api->registry()->findEntry(a, XMPP::Jid("gw.example"), false));
    QVERIFY(!api->registry()->findEntry(a, XMPP::Jid("buddy@gw.example"), false));
    QVERIFY(api->registry()->findEntry(a, XMPP::Jid("romeo@example.net"), false));
    QStringList removed;
    for (const QDomElement &x : s.sent) {
        const QDomElement item = x.firstChildElement().firstChildElement("item");
        if (item.attribute("subscription") == "remove")
            removed << item.attribute("jid");
    }
    removed.sort();
    QCOMPARE(removed, (QStringList { "buddy@gw.example", "gw.example" }));
    takeRequests(s);

    // The end of the login: unregistered and logged out; then no manager is left.
    FakeUi::reset();
    QVERIFY(QMetaObject::invokeMethod(a, "cleanup"));
    QCOMPARE(
        notes("notify_transportRegistrationStatusUpdated"), one({ "g", "gw.example", false, "" }));
    QCOMPARE(notes("notify_transportLoggedInStatusUpdated"), one({ "g", "gw.example", false }));
    s.attach(a->client(), XMPP::Jid(Own));
    for (const char *gw : { "gw.example", "", "example.com", "me@example.com" }) {
        api->transportRegister("g", gw, "u3", password);
        api->transportUnregister("g", gw);
    }
    QCOMPARE(takeRequests(s), QStringList());
    api->removeAccount("g");
}

// Once announced, the gateway's roster item asks for its presence, its
// subscription requests are granted without the interface, other
// subscription changes from it are dropped, and its coming and going (the
// last resource) is reported and checks the registration again.
void tst_AccountProvider::gatewayInTheRoster()
{
    FakeStream s;
    Account *a = start("r", "me@example.com", s);
    const QVariantMap agents { { "gw.example", QVariantMap { { "transport", "" } } } };
    QVERIFY(
        QMetaObject::invokeMethod(a, "toviAgents_toviAgentsUpdated", Q_ARG(QVariantMap, agents)));
    QCOMPARE(takeRequests(s), QStringList { "jabber:iq:register gw.example" });

    auto sentPresences = [&]() {
        drain();
        QStringList out;
        for (const QDomElement &x : s.sent)
            if (x.tagName() == "presence")
                out << x.attribute("type") + ' ' + x.attribute("to");
        s.sent.clear();
        return out;
    };
    s.inject("<iq type='set' id='push-gw'><query xmlns='jabber:iq:roster'>"
             "<item jid='gw.example' subscription='none'/></query></iq>");
    QCOMPARE(sentPresences(), QStringList { "subscribe gw.example" });
    FakeUi::reset();
    s.inject("<presence from='gw.example' type='subscribe'/>");
    s.inject("<presence from='gw.example' type='unsubscribed'/>");
    QCOMPARE(sentPresences(), QStringList { "subscribed gw.example" });
    QCOMPARE(notes("notify_authRequest").size(), 0);
    QCOMPARE(notes("notify_authLost").size(), 0);

    s.inject("<presence from='gw.example/a'/>");
    s.inject("<presence from='gw.example/b'/>");
    QCOMPARE(takeRequests(s),
        (QStringList { "jabber:iq:register gw.example", "jabber:iq:register gw.example" }));
    FakeUi::reset();
    s.inject("<presence from='gw.example/b' type='unavailable'/>");
    QCOMPARE(notes("notify_transportLoggedInStatusUpdated").size(), 0);
    s.inject("<presence from='gw.example/a' type='unavailable'/>");
    QCOMPARE(takeRequests(s), QStringList { "jabber:iq:register gw.example" });
    QCOMPARE(notes("notify_transportLoggedInStatusUpdated"), one({ "r", "gw.example", false }));
    api->removeAccount("r");
}

void tst_AccountProvider::savedShow_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("word");
    QTest::newRow("away") << int(Account::Online) << "away"
                          << "Away";
    QTest::newRow("xa") << int(Account::Online) << "xa"
                        << "ExtendedAway";
    QTest::newRow("dnd while away") << int(Account::Away) << "dnd"
                                    << "DoNotDisturb";
    QTest::newRow("nothing saved") << int(Account::Online) << ""
                                   << "Online";
    QTest::newRow("chat") << int(Account::DoNotDisturb) << "chat"
                          << "Online";
    QTest::newRow("invisible, dnd saved") << int(Account::Invisible) << "dnd"
                                          << "Invisible";
    QTest::newRow("invisible, nothing saved") << int(Account::Invisible) << ""
                                              << "Invisible";
}

// Only the account's own storage is believed: a stranger's answer with the
// read's id would set the saved status.
void tst_AccountProvider::savedShow()
{
    QFETCH(int, status);
    QFETCH(QString, saved);
    QFETCH(QString, word);
    api->setAccount("s", "me@example.com", "", "", "home", false);
    Account *a = api->registry()->findAccount("s");
    a->applyStatus(status, "text", false, false); // stored only: not online
    FakeStream s;
    s.attach(a->client(), XMPP::Jid(Own));
    a->client()->start("example.com", "me", "", "home");
    QList<QDomElement> sent;
    takeRequests(s, &sent);
    const QDomElement read = findRequest(sent, "jabber:iq:private");
    QVERIFY(!read.firstChildElement().firstChildElement("x").isNull());
    const QString body = "<x xmlns='tovi:remote:options'><mod_presence><var_status>%1"
                         "</var_status><var_show>%2</var_show></mod_presence></x>";
    s.inject(answer(read, "mallory@example.net", "result", body.arg("forged", "away")));
    QCOMPARE(notes("notify_savedStatusReceived").size(), 0);
    s.inject(answer(read, QString(), "result", body.arg("lunch", saved)));
    QCOMPARE(notes("notify_savedStatusReceived"), one({ "s", word, "lunch" }));
    api->removeAccount("s");
}

QTEST_GUILESS_MAIN(tst_AccountProvider)
#include "tst_accountprovider.moc"
