// The provider's four one-shot queries over the scripted stream: the
// requests, the reading of their answers, answers from anyone but the
// service asked, and failures that end the query without a retry.
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "client.h"
#include "fakestream.h"
#include "jt_servervars.h"
#include "jt_tovichatorder.h"
#include "jt_tovidebug.h"
#include "jt_toviliveupdate.h"

using namespace XMPP;

namespace {

const char *Own = "juliet@example.com/balcony";
const char *Service = "juliet%example.com@updates.example.com";

// Selects the task in make(), the namespace in ns() and the result in value(). A new kind needs a
// case in each of the three switches.
enum Kind { LiveUpdate, ChatOrder, ServerVars, Debug };

// Builds the task under the client's root task, which owns it, and does not start it. Three kinds
// take the address in the constructor; the debug task gets it through get().
Task *make(Kind k, Client *c, const Jid &to)
{
    switch (k) {
    case LiveUpdate:
        return new JT_ToviLiveUpdate(c->rootTask(), to);
    case ChatOrder:
        return new JT_ToviChatOrder(c->rootTask(), to);
    case ServerVars:
        return new JT_ServerVars(c->rootTask(), to);
    case Debug: {
        auto *t = new JT_ToviDebug(c->rootTask());
        t->get(to);
        return t;
    }
    }
    // Reached just for a value outside the enum. Run uses the pointer without a check, so each
    // kind needs its case above.
    return nullptr;
}

// Requests are compared with the constants of the classes, while answers_data() spells out three
// of the namespaces, so a changed constant would show there.
QString ns(Kind k)
{
    switch (k) {
    case LiveUpdate:
        return JT_ToviLiveUpdate::Namespace;
    case ChatOrder:
        return JT_ToviChatOrder::Namespace;
    case ServerVars:
        return JT_ServerVars::serverVarsNamespace();
    case Debug:
        return JT_ToviDebug::Namespace;
    }
    return QString();
}

// What a finished task read, as one value to compare.
QVariant value(Kind k, Task *t)
{
    // The casts are not checked at run time: k must be the kind that make() was given for this
    // task.
    switch (k) {
    case LiveUpdate:
        return static_cast<JT_ToviLiveUpdate *>(t)->url();
    case ChatOrder:
        return static_cast<JT_ToviChatOrder *>(t)->order();
    case ServerVars:
        return static_cast<JT_ServerVars *>(t)->variables();
    case Debug:
        return static_cast<JT_ToviDebug *>(t)->isDebugger();
    }
    return QVariant();
}

struct Run
{
    // Members are destroyed in reverse order, so the spy goes first, then the client with its
    // tasks, and the stream they write to last. The task pointer is not deleted here because the
    // root task owns it.
    FakeStream s;
    Client c;
    Task *t = nullptr;
    std::unique_ptr<QSignalSpy> done;
    QString id;
    Run(Kind k, const Jid &to = Jid(Service))
    {
        s.attach(&c, Jid(Own));
        t = make(k, &c, to);
        // Connected before the task starts, so a finish during go() would be counted too.
        done.reset(new QSignalSpy(t, &Task::finished));
        t->go(false); // kept after it finished: the checks read it

        // value(0) gives a default element when nothing was sent, which leaves the id empty where
        // first() would be an error. requests() checks for that.
        id = s.sent.value(0).attribute("id");
    }
    // Works on a copy, so the caller's text keeps its mark. The "%" in the Service address is
    // followed by "example" and not by "id", so it is left alone.
    bool answer(const QString &xml) { return s.inject(QString(xml).replace("%id", id)); }
};

} // namespace

Q_DECLARE_METATYPE(Kind)

class tst_ProviderQueries : public QObject
{
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void answers_data();
    void answers();
    void strangersNotTaken_data();
    void strangersNotTaken();
    void failuresEndTheQuery_data();
    void failuresEndTheQuery();
};

void tst_ProviderQueries::requests_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("attributes");
    QTest::newRow("live update") << LiveUpdate << "appbrand='TOVI' platform='MacOS'";
    QTest::newRow("chat order") << ChatOrder << "version='1'";
    QTest::newRow("server variables") << ServerVars << "appbrand='TOVI' version='1'";
    QTest::newRow("debug") << Debug << "version='1'";
}

void tst_ProviderQueries::requests()
{
    QFETCH(Kind, kind);
    QFETCH(QString, attributes);
    // A resource of the JID given is dropped.
    Run r(kind, Jid(QString(Service) + "/res"));
    // Checked first, so that a query that was not sent fails here and not as a difference in the
    // XML.
    QVERIFY(!r.id.isEmpty());
    EXPECT_SENT(r.s,
        "<iq type='get' to='" + QString(Service) + "' id='" + r.id + "'><query xmlns='" + ns(kind)
            + "' " + attributes + "/></iq>");
    QVERIFY(r.s.sent.isEmpty());
}

void tst_ProviderQueries::answers_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QVariant>("read");

    const QString head = "<iq type='result' from='" + QString(Service) + "' id='%id'>";
    const QString lu = head + "<query xmlns='tovi:liveupdate'>";
    // The entity &amp; is decoded to "&", and of the two url elements the first one counts.
    QTest::newRow("live update url")
        << LiveUpdate
        << lu + "<url>https://u.example/a?b=1&amp;c=2</url><url>second</url></query></iq>"
        << QVariant(QString("https://u.example/a?b=1&c=2"));
    // An answer with no url is still a success: the task finishes and its url is empty. The next
    // row expects the same when the query element itself is missing.
    QTest::newRow("live update without url")
        << LiveUpdate << lu + "</query></iq>" << QVariant(QString());
    QTest::newRow("live update without query")
        << LiveUpdate << head + "</iq>" << QVariant(QString());

    const QString co = head + "<query xmlns='tovi:chat-order' version='1'>";
    // a.example occurs with 10 and then 3, and the later weight wins. The weight "x" and the
    // missing weight both read as 0, -2 is kept as it is, and the element named other is skipped.
    QTest::newRow("chat order duplicates and a non-number")
        << ChatOrder
        << co
            + "<domain weight='10'>a.example</domain><domain weight='x'>b.example</domain>"
              "<other weight='5'>c.example</other><domain weight='3'>a.example</domain>"
              "<domain>d.example</domain><domain weight='-2'>e.example</domain></query></iq>"
        << QVariant(QVariantMap {
               { "a.example", 3 }, { "b.example", 0 }, { "d.example", 0 }, { "e.example", -2 } });
    QTest::newRow("chat order empty")
        << ChatOrder << co + "</query></iq>" << QVariant(QVariantMap());

    const QString sv = head + "<query xmlns='" + JT_ServerVars::serverVarsNamespace() + "'>";
    // k1 occurs twice and the later value wins. The variable without a name is kept under an empty
    // key, and the element named other is skipped.
    QTest::newRow("server variables")
        << ServerVars
        << sv
            + "<variable name='k1'>v1</variable><variable name='k2'>v2</variable>"
              "<variable>nameless</variable><variable name='k1'>again</variable>"
              "<other name='k3'>x</other></query></iq>"
        << QVariant(QVariantMap { { "k1", "again" }, { "k2", "v2" }, { "", "nameless" } });
    QTest::newRow("server variables without query")
        << ServerVars << head + "</iq>" << QVariant(QVariantMap());

    QTest::newRow("debugger") << Debug << head + "<query xmlns='tovi:debug'/></iq>"
                              << QVariant(true);
    // Here the error is an answer and not a failure: it carries the debug query back, so the task
    // succeeds with false. failuresEndTheQuery_data() has the same task given an error without
    // that query.
    QTest::newRow("not a debugger") << Debug
                                    << "<iq type='error' from='" + QString(Service)
            + "' id='%id'><query xmlns='tovi:debug'/><error type='auth'><forbidden "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
                                    << QVariant(false);
    // The debug query accepts an answer from a resource of the address it asked.
    QTest::newRow("debug answer from a resource") << Debug
                                                  << "<iq type='result' from='" + QString(Service)
            + "/x' id='%id'>"
              "<query xmlns='tovi:debug'/></iq>" << QVariant(true);
}

void tst_ProviderQueries::answers()
{
    QFETCH(Kind, kind);
    QFETCH(QString, answer);
    QFETCH(QVariant, read);
    Run r(kind);
    QVERIFY(r.answer(answer));
    QCOMPARE(r.done->count(), 1);
    // This holds for every row, including the debug refusal, so "no" and "failed" stay different
    // outcomes.
    QVERIFY(r.t->success());
    QCOMPARE(value(kind, r.t), read);
}

void tst_ProviderQueries::strangersNotTaken_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("from");
    const QList<QPair<const char *, Kind>> kinds { { "live update", LiveUpdate },
        { "chat order", ChatOrder }, { "server variables", ServerVars }, { "debug", Debug } };
    for (const auto &k : kinds) {
        // The six senders are another user's node at the same service, the service's bare domain,
        // the user's server, the user's bare and full JID, and no sender at all. With four kinds
        // that makes 24 rows.
        for (const char *from : { "mallory%example.com@updates.example.com", "updates.example.com",
                 "example.com", "juliet@example.com", Own, "" })
            QTest::addRow("%s from '%s'", k.first, from) << k.second << QString(from);
    }
}

void tst_ProviderQueries::strangersNotTaken()
{
    QFETCH(Kind, kind);
    QFETCH(QString, from);
    Run r(kind);
    // An empty sender means that the from attribute is left out, not that it is sent empty.
    const QString attr = from.isEmpty() ? QString() : " from='" + from + "'";
    // One body serves each kind: live update reads the url, chat order the domain and server
    // variables the variable, so a wrongly accepted answer would leave "evil" in the result.
    const QString query = "<query xmlns='" + ns(kind)
        + "'><url>evil</url><domain weight='9'>evil</domain><variable name='k'>evil</variable>"
          "</query>";
    QVERIFY(r.answer("<iq type='result'" + attr + " id='%id'>" + query + "</iq>"));
    QCOMPARE(r.done->count(), 0);
    // The service's own answer is still taken afterwards.
    QVERIFY(r.answer("<iq type='result' from='" + QString(Service) + "' id='%id'><query xmlns='"
        + ns(kind) + "'/></iq>"));
    QCOMPARE(r.done->count(), 1);
    QVERIFY(r.t->success());
    // Debug is left out because its value is true for an accepted answer whatever the body holds.
    // For the others, live update gives a string, which the first half checks, and the remaining
    // two give a map, which the second half checks.
    if (kind != Debug)
        QVERIFY(
            !value(kind, r.t).toString().contains("evil") && value(kind, r.t).toMap().isEmpty());
}

void tst_ProviderQueries::failuresEndTheQuery_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("answer"); // empty: the stream fails
    QTest::addColumn<int>("code");

    const QString err = "<iq type='error' from='" + QString(Service)
        + "' id='%id'><error type='cancel' code='503'><service-unavailable "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    // For these three kinds an error ends the query as failed and passes on its code, 503.
    for (Kind k : { LiveUpdate, ChatOrder, ServerVars })
        QTest::addRow("%s error", qPrintable(ns(k))) << k << err << 503;
    // The same error gives the debug task code 0: without its own query in the stanza, the error's
    // code is not taken over.
    QTest::newRow("debug without query") << Debug << err << 0;
    // A result by itself is not enough for the debug task; the query in it must have the debug
    // namespace.
    QTest::newRow("debug with another query") << Debug
                                              << "<iq type='result' from='" + QString(Service)
            + "' id='%id'><query xmlns='tovi:liveupdate'/></iq>"
                                              << 0;
    for (Kind k : { LiveUpdate, ChatOrder, ServerVars, Debug })
        QTest::addRow("%s cut off", qPrintable(ns(k))) << k << QString() << 0;
}

void tst_ProviderQueries::failuresEndTheQuery()
{
    QFETCH(Kind, kind);
    QFETCH(QString, answer);
    QFETCH(int, code);
    Run r(kind);
    // Removes the original request, so that anything found in the list at the end was sent after
    // the failure.
    r.s.sent.clear();
    if (answer.isEmpty()) {
        r.s.fail();
        // A broken stream may be reported through the event loop, so this count is retried, while
        // an injected answer is checked directly.
        QTRY_COMPARE(r.done->count(), 1);
        QCOMPARE(r.t->statusString(), QString("Disconnected"));
    } else {
        QVERIFY(r.answer(answer));
        QCOMPARE(r.done->count(), 1);
    }
    QVERIFY(!r.t->success());
    QCOMPARE(r.t->statusCode(), code);
    // Finished once, nothing asked again.
    QTest::qWait(50);
    // The 50 ms wait ran the event loop, so a second finish or a repeated request that was queued,
    // or set on a shorter timer, would show in these two checks.
    QCOMPARE(r.done->count(), 1);
    QVERIFY(r.s.sent.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ProviderQueries)
#include "tst_providerqueries.moc"
