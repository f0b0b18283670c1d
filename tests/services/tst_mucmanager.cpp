// Room administration over the scripted stream: the iq each operation sends,
// how each answer becomes a signal, and the words and permission checks.
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "client.h"
#include "fakestream.h"
#include "mucmanager.h"

using namespace XMPP;

namespace {

// The full JID that attach() gives the client. Requests go to Room, so an answer with Room as its
// sender is the one the manager takes, as answerFromElsewhereNotTaken() checks.
const char *Own = "juliet@example.com/balcony";
const char *Room = "room@conference.example.com";

// Whether the next sent stanza has the structure of xml, where "%ID" is its id.
bool expectSent(FakeStream &s, QString xml, QString *why)
{
    // Calling first() on an empty list is an error in Qt, so the case where the operation sent
    // nothing ends here, with a reason that QVERIFY2 can print.
    if (s.sent.isEmpty()) {
        *why = "nothing was sent";
        return false;
    }
    // The id is made up at run time, so it is copied from the stanza into the pattern and the
    // comparison is left to judge everything else. requests() finds the list empty afterwards,
    // which relies on expect() taking the stanza off it.
    xml.replace("%ID", s.sent.first().attribute("id"));
    return s.expect(xml, why);
}

// Looks at the newest stanza without removing it, so it has to be called right after the operation
// in question and before another request goes out. With nothing sent the result is a null string.
QString lastId(FakeStream &s)
{
    return s.sent.isEmpty() ? QString() : s.sent.last().attribute("id");
}

using Op = std::function<void(MUCManager &)>;

} // namespace

// QTest keeps its columns, and QSignalSpy its arguments, in QVariant, which needs these
// declarations. They specialise a Qt template and so must stand at global scope, outside the
// unnamed namespace, and before the first addColumn, QFETCH or value() that uses the type.
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(XMPP::XData)
Q_DECLARE_METATYPE(XMPP::MUCItem::Affiliation)
Q_DECLARE_METATYPE(QList<XMPP::MUCItem>)

class tst_MUCManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void answers();
    void actionErrors_data();
    void actionErrors();
    void answerFromElsewhereNotTaken();
    void words();
    void predicates();
};

void tst_MUCManager::initTestCase()
{
    // QSignalSpy finds argument types by the name written in the signal, so the strings must match
    // that spelling. Without the registration a spy could not store the argument. QTest runs this
    // function once before the tests, so it is done before a spy is built.
    qRegisterMetaType<XData>("XMPP::XData");
    qRegisterMetaType<MUCItem::Affiliation>("XMPP::MUCItem::Affiliation");
    qRegisterMetaType<QList<MUCItem>>("QList<XMPP::MUCItem>");
    qRegisterMetaType<MUCManager::Action>("MUCManager::Action");
}

void tst_MUCManager::requests_data()
{
    QTest::addColumn<Op>("op");
    QTest::addColumn<QString>("xml");
    // Filled in two stages. The two-argument arg() puts the iq type at %1 and the content of the
    // query at %2 in one pass; "%ID" has no digit after the sign, so arg() leaves it for
    // expectSent(). For example, owner.arg("get", "") becomes a get with an empty query.
    const QString owner = "<iq type='%1' to='room@conference.example.com' id='%ID'>"
                          "<query xmlns='http://jabber.org/protocol/muc#owner'>%2</query></iq>";
    // The same pattern in the other namespace. The form and destroy rows use the owner query,
    // while lists and changes of role or affiliation use this one.
    const QString admin = "<iq type='%1' to='room@conference.example.com' id='%ID'>"
                          "<query xmlns='http://jabber.org/protocol/muc#admin'>%2</query></iq>";
    QTest::newRow("configuration get")
        << Op([](MUCManager &m) { m.getConfiguration(); }) << owner.arg("get", "");
    QTest::newRow("default configuration: empty submitted form")
        << Op([](MUCManager &m) { m.setDefaultConfiguration(); })
        << owner.arg("set", "<x xmlns='jabber:x:data' type='submit'/>");
    QTest::newRow("configuration set: submitted, unnamed fields left out")
        << Op([](MUCManager &m) {
               // The form is given a title, a label and a fixed field without a var, and none of
               // the three is in the expected XML: what is sent back is the var, type and values
               // of the named field. The form's own type is not set here either, so "submit" has
               // to come from the manager.
               XData f;
               XData::Field name, fixed;
               name.setVar("muc#roomconfig_roomname");
               name.setType(XData::Field::Field_TextSingle);
               name.setValues({ "Hall" });
               name.setLabel("Name");
               fixed.setType(XData::Field::Field_Fixed);
               fixed.setValues({ "Text" });
               f.setFields({ fixed, name });
               f.setTitle("Config");
               m.setConfiguration(f);
           })
        << owner.arg("set",
               "<x xmlns='jabber:x:data' type='submit'><field var='muc#roomconfig_roomname' "
               "type='text-single'><value>Hall</value></field></x>");
    QTest::newRow("destroy with venue and reason")
        << Op([](MUCManager &m) { m.destroy("Moving", Jid("hall@conference.example.com")); })
        << owner.arg("set",
               "<destroy jid='hall@conference.example.com'><reason>Moving</reason></destroy>");
    // A null reason and an empty Jid leave out both the reason child and the jid attribute.
    // Sending jid='' instead would fail this row.
    QTest::newRow("destroy bare") << Op([](MUCManager &m) { m.destroy(QString(), Jid()); })
                                  << owner.arg("set", "<destroy/>");
    QTest::newRow("list by affiliation")
        << Op([](MUCManager &m) { m.getItemsByAffiliation(MUCItem::Outcast); })
        << admin.arg("get", "<item affiliation='outcast'/>");
    // A kick is a change of role to "none" and names the occupant by nick. The ban and revoke
    // ownership rows change an affiliation and name the user by JID.
    QTest::newRow("kick with reason")
        << Op([](MUCManager &m) { m.kick("romeo", "Rude"); })
        << admin.arg("set", "<item nick='romeo' role='none'><reason>Rude</reason></item>");
    // The resource "orchard" is cut off before sending, since an affiliation belongs to the user
    // and not to one connection.
    QTest::newRow("ban: bare JID, no reason element")
        << Op([](MUCManager &m) { m.ban(Jid("romeo@example.net/orchard"), QString()); })
        << admin.arg("set", "<item jid='romeo@example.net' affiliation='outcast'/>");
    // The reason is "" here and a null string in the ban row; both must leave the reason element
    // out.
    QTest::newRow("revoke ownership leaves a member")
        << Op([](MUCManager &m) { m.revokeOwnershipPrivileges(Jid("romeo@example.net"), ""); })
        << admin.arg("set", "<item jid='romeo@example.net' affiliation='member'/>");
    QTest::newRow("revoke voice") << Op([](MUCManager &m) { m.revokeVoice("romeo", ""); })
                                  << admin.arg("set", "<item nick='romeo' role='visitor'/>");
    // Each item has one half unknown, and that half must not be written: a has no role attribute
    // and b has no affiliation attribute. Both travel in a single query, in list order.
    QTest::newRow("set items in order") << Op([](MUCManager &m) {
        MUCItem a(MUCItem::UnknownRole, MUCItem::Member);
        a.setJid(Jid("a@example.net"));
        MUCItem b(MUCItem::Moderator, MUCItem::UnknownAffiliation);
        b.setNick("bee");
        m.setItems({ a, b });
    })
                                        << admin.arg("set",
                                               "<item jid='a@example.net' affiliation='member'/>"
                                               "<item nick='bee' role='moderator'/>");
}

// Runs one row with a stream, client and manager of its own, so stanzas or open requests of one
// row cannot reach the next.
void tst_MUCManager::requests()
{
    QFETCH(Op, op);
    QFETCH(QString, xml);
    FakeStream s;
    Client c;
    // The client needs its stream and its own JID before the operation runs, because the operation
    // sends at once and expectSent() looks without waiting.
    s.attach(&c, Jid(Own));
    MUCManager m(&c, Jid(Room));
    op(m);
    QString why;
    QVERIFY2(expectSent(s, xml, &why), qPrintable(why));
    // The first stanza has been used up by the comparison, so whatever is left here would be a
    // second request from the same operation.
    QVERIFY(s.sent.isEmpty());
}

void tst_MUCManager::answers()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    MUCManager m(&c, Jid(Room));
    // The spies are connected before the first request and live through the whole function, so
    // each count is a running total, and index 0 is the first time that signal was emitted.
    QSignalSpy gotForm(&m, &MUCManager::getConfiguration_success);
    QSignalSpy formError(&m, &MUCManager::getConfiguration_error);
    QSignalSpy setOk(&m, &MUCManager::setConfiguration_success);
    QSignalSpy setError(&m, &MUCManager::setConfiguration_error);
    QSignalSpy list(&m, &MUCManager::getItemsByAffiliation_success);
    QSignalSpy destroyError(&m, &MUCManager::destroy_error);

    // Two requests at once; the answers come in the other order.
    m.getConfiguration();
    // This id has to be read before the second request goes out, since lastId() sees just the
    // latest stanza. The two ids are what lets the answers be told apart when they arrive in
    // reverse order.
    const QString getId = lastId(s);
    m.setDefaultConfiguration();
    const QString setId = lastId(s);
    QVERIFY(s.inject("<iq type='result' from='room@conference.example.com' id='" + setId + "'/>"));
    QCOMPARE(setOk.count(), 1);
    // The first x element has a foreign namespace and stands before the real form. A title of
    // "Config" below therefore shows that the form is chosen by namespace and not by position.
    QVERIFY(s.inject("<iq type='result' from='room@conference.example.com' id='" + getId
        + "'><query xmlns='http://jabber.org/protocol/muc#owner'>"
          "<x xmlns='urn:other'/>"
          "<x xmlns='jabber:x:data' type='form'><title>Config</title>"
          "<field var='muc#roomconfig_roomname' type='text-single'><value>Hall</value></field>"
          "</x></query></iq>"));
    QCOMPARE(gotForm.count(), 1);
    const XData form = gotForm[0][0].value<XData>();
    QCOMPARE(form.title(), QString("Config"));
    QCOMPARE(form.fields().size(), 1);
    QCOMPARE(form.fields()[0].values(), QStringList { "Hall" });

    // A refusal carries the legacy code and the text.
    m.getConfiguration();
    // This error has no text element, so the numeric code is the part that is compared; the next
    // refusal carries a text as well.
    QVERIFY(s.inject("<iq type='error' from='room@conference.example.com' id='" + lastId(s)
        + "'><error type='auth' code='403'><forbidden "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
    QCOMPARE(formError.count(), 1);
    QCOMPARE(formError[0][0].toInt(), 403);
    // A default-constructed form is enough to produce a request, and its answer is matched by the
    // new id, not by the content of the form.
    m.setConfiguration(XData());
    QVERIFY(s.inject("<iq type='error' from='room@conference.example.com' id='" + lastId(s)
        + "'><error type='modify' code='400'><bad-request "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Bad form</text></error></iq>"));
    QCOMPARE(setError.count(), 1);
    QCOMPARE(setError[0][0].toInt(), 400);
    // The message is a description, a newline and then the server's text. Just the end is compared
    // here; the kick row with code 403 in actionErrors_data() compares such a message in full.
    QVERIFY(setError[0][1].toString().endsWith("\nBad form")); // the stanza error's text

    // The signal hands back the affiliation that was asked for and then the items. The answer
    // lists b before a, so finding b at index 0 shows that the order of the server is kept and the
    // list is not sorted.
    m.getItemsByAffiliation(MUCItem::Member);
    QVERIFY(s.inject("<iq type='result' from='room@conference.example.com' id='" + lastId(s)
        + "'><query xmlns='http://jabber.org/protocol/muc#admin'>"
          "<item affiliation='member' jid='b@example.net'/>"
          "<item affiliation='member' jid='a@example.net' nick='A'/></query></iq>"));
    QCOMPARE(list.count(), 1);
    QCOMPARE(list[0][0].value<MUCItem::Affiliation>(), MUCItem::Member);
    const auto items = list[0][1].value<QList<MUCItem>>();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0].jid().full(), QString("b@example.net"));
    QCOMPARE(items[1].nick(), QString("A"));

    // A disconnect ends a request in flight as a failure.
    m.destroy("bye", Jid());
    s.takeSent();
    c.close();
    // The failure may arrive through the event loop after close() has returned, so this check
    // retries, unlike the ones after inject(), which look straight away.
    QTRY_COMPARE(destroyError.count(), 1);
    QCOMPARE(destroyError[0][1].toString(), QString("Disconnected"));
}

// Each row gives an operation, the action it reports, the code the server refuses with and the
// complete message. With 405 the message depends on the action; with another code it is built from
// the error stanza.
void tst_MUCManager::actionErrors_data()
{
    QTest::addColumn<Op>("op");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("kick refused 405")
        << Op([](MUCManager &m) { m.kick("romeo", ""); }) << int(MUCManager::Kick) << 405
        << "You are not allowed to kick this user.";
    QTest::newRow("ban refused 405")
        << Op([](MUCManager &m) { m.ban(Jid("r@example.net"), ""); }) << int(MUCManager::Ban) << 405
        << "You are not allowed to ban this user.";
    QTest::newRow("revoke ownership refused 405")
        << Op([](MUCManager &m) { m.revokeOwnershipPrivileges(Jid("r@example.net"), ""); })
        << int(MUCManager::RevokeOwnershipPrivileges) << 405
        << "You are not allowed to revoke ownership privileges from this user.";
    // Here the action is passed in by hand. The number 42 must come back unchanged in both
    // signals, while the message falls back to the general sentence.
    QTest::newRow("other action value refused 405") << Op([](MUCManager &m) {
        m.setRole("romeo", MUCItem::Visitor, "", MUCManager::Action(42));
    }) << 42 << 405 << "You are not allowed to perform this operation.";
    // The answer always carries the not-allowed condition, so the description is the one for
    // not-allowed although the code is 403. "Not yours", the text element of the same answer,
    // follows after the last newline.
    QTest::newRow("kick refused 403: the server's text")
        << Op([](MUCManager &m) { m.kick("romeo", ""); }) << int(MUCManager::Kick) << 403
        << "Failed to perform operation: Not allowed.\nThe recipient or server does not allow "
           "any entity to perform the action.\nNot yours";
}

void tst_MUCManager::actionErrors()
{
    QFETCH(Op, op);
    QFETCH(int, action);
    QFETCH(int, code);
    QFETCH(QString, message);
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    MUCManager m(&c, Jid(Room));
    QSignalSpy ok(&m, &MUCManager::action_success);
    QSignalSpy err(&m, &MUCManager::action_error);
    op(m);
    // The rows share this error and differ in the code alone. "Not yours" is thus present in the
    // 405 rows too, where the comparison of the whole message shows that it is not used.
    QVERIFY(s.inject(QString("<iq type='error' from='room@conference.example.com' id='%1'>"
                             "<error code='%2' type='cancel'><not-allowed "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Not yours</text>"
                             "</error></iq>")
                         .arg(lastId(s))
                         .arg(code)));
    QCOMPARE(ok.count(), 0);
    QCOMPARE(err.count(), 1);
    // Compared as int, because the column holds an int and so can carry 42 as well as the named
    // actions.
    QCOMPARE(int(err[0][0].value<MUCManager::Action>()), action);
    QCOMPARE(err[0][1].toInt(), code);
    QCOMPARE(err[0][2].toString(), message);

    // The same operation again on the same manager, this time accepted. It is a new request with a
    // new id, so lastId() is read again, and a refusal before it must not change how success is
    // reported.
    op(m);
    QVERIFY(
        s.inject("<iq type='result' from='room@conference.example.com' id='" + lastId(s) + "'/>"));
    QCOMPARE(ok.count(), 1);
    QCOMPARE(int(ok[0][0].value<MUCManager::Action>()), action);
}

void tst_MUCManager::answerFromElsewhereNotTaken()
{
    FakeStream s;
    Client c;
    s.attach(&c, Jid(Own));
    MUCManager m(&c, Jid(Room));
    QSignalSpy ok(&m, &MUCManager::setConfiguration_success);
    m.setDefaultConfiguration();
    // The id has to be saved before the list is cleared, as lastId() would return a null string
    // afterwards.
    const QString id = lastId(s);
    s.sent.clear();
    // The first answer has the right id from another room, the second the right room with an "x"
    // before the id. inject() returns true for both, so whether the manager took them shows in the
    // spy's count and not in this result.
    QVERIFY(s.inject("<iq type='result' from='other@conference.example.com' id='" + id + "'/>"));
    QVERIFY(s.inject("<iq type='result' from='room@conference.example.com' id='x" + id + "'/>"));
    QCOMPARE(ok.count(), 0);
    // The two ignored answers must leave the request open, so the real one still completes it, and
    // exactly once.
    QVERIFY(s.inject("<iq type='result' from='room@conference.example.com' id='" + id + "'/>"));
    QCOMPARE(ok.count(), 1);
}

void tst_MUCManager::words()
{
    // The second entry is the word with its article, the third without. NoRole and UnknownRole
    // both give an empty string, so a caller cannot tell them apart by the word.
    const QList<std::tuple<MUCItem::Role, QString, QString>> roles {
        { MUCItem::Moderator, "a moderator", "moderator" },
        { MUCItem::Participant, "a participant", "participant" },
        { MUCItem::Visitor, "a visitor", "visitor" },
        { MUCItem::NoRole, "", "" },
        { MUCItem::UnknownRole, "", "" },
    };
    for (const auto &[r, with, without] : roles) {
        QCOMPARE(MUCManager::roleToString(r, true), with);
        QCOMPARE(MUCManager::roleToString(r, false), without);
    }
    // Unlike NoRole, NoAffiliation has a word, and it takes no article, so both forms are the
    // same. Admin becomes "administrator" and not the shorter protocol word.
    const QList<std::tuple<MUCItem::Affiliation, QString, QString>> affiliations {
        { MUCItem::Owner, "an owner", "owner" },
        { MUCItem::Admin, "an administrator", "administrator" },
        { MUCItem::Member, "a member", "member" },
        { MUCItem::Outcast, "an outcast", "outcast" },
        { MUCItem::NoAffiliation, "unaffiliated", "unaffiliated" },
        { MUCItem::UnknownAffiliation, "", "" },
    };
    for (const auto &[a, with, without] : affiliations) {
        QCOMPARE(MUCManager::affiliationToString(a, true), with);
        QCOMPARE(MUCManager::affiliationToString(a, false), without);
    }
}

void tst_MUCManager::predicates()
{
    // Without a jid the item keeps an unset one, as for an occupant whose real address the room
    // does not show.
    auto item = [](MUCItem::Role r, MUCItem::Affiliation a, const char *jid = nullptr) {
        MUCItem i(r, a);
        if (jid)
            i.setJid(Jid(jid));
        return i;
    };
    const MUCItem owner = item(MUCItem::Moderator, MUCItem::Owner, "o@example.net");
    const MUCItem admin = item(MUCItem::Moderator, MUCItem::Admin, "a@example.net");
    // hidden and known have the same role and affiliation and differ in the JID alone, so a
    // different result for the two can come from nothing else.
    const MUCItem hidden = item(MUCItem::Participant, MUCItem::NoAffiliation);
    const MUCItem known = item(MUCItem::Participant, MUCItem::NoAffiliation, "p@example.net");
    const MUCItem visitor = item(MUCItem::Visitor, MUCItem::NoAffiliation);

    QVERIFY(MUCManager::allowedToKick(admin, known));
    // The first argument acts and the second is acted upon. Being a moderator is not enough here,
    // because the owner has the higher affiliation.
    QVERIFY(!MUCManager::allowedToKick(admin, owner));
    QVERIFY(!MUCManager::allowedToKick(known, visitor)); // not a moderator
    QVERIFY(MUCManager::allowedToGrantVoice(admin, visitor));
    // known is already a participant and so has voice; there is nothing to grant.
    QVERIFY(!MUCManager::allowedToGrantVoice(admin, known));
    QVERIFY(MUCManager::allowedToBan(admin, known));
    QVERIFY(!MUCManager::allowedToBan(admin, hidden)); // real JID unknown
    QVERIFY(MUCManager::allowedToGrantAdministrativePrivileges(owner, known));
    QVERIFY(!MUCManager::allowedToGrantAdministrativePrivileges(admin, known));
    // An owner may act on another owner here, while an admin may not lower a fellow admin, as the
    // last affiliation check shows.
    QVERIFY(MUCManager::allowedToRevokeOwnershipPrivileges(owner, owner));

    // Without a valid real JID, only the affiliation already held is allowed.
    QVERIFY(!MUCManager::allowedToSetAffiliation(owner, hidden, MUCItem::Member));
    // hidden already has NoAffiliation, so this asks for no change, and the missing JID does not
    // matter.
    QVERIFY(MUCManager::allowedToSetAffiliation(owner, hidden, MUCItem::NoAffiliation));
    QVERIFY(MUCManager::allowedToSetAffiliation(owner, known, MUCItem::Admin));
    QVERIFY(MUCManager::allowedToSetAffiliation(owner, admin, MUCItem::Member));
    QVERIFY(!MUCManager::allowedToSetAffiliation(admin, admin, MUCItem::Member));

    QVERIFY(MUCManager::allowedToSetRole(admin, visitor, MUCItem::Participant));
    QVERIFY(MUCManager::allowedToSetRole(admin, known, MUCItem::Visitor));
    QVERIFY(MUCManager::allowedToSetRole(owner, admin, MUCItem::Moderator)); // already held
    // Setting NoRole would remove the occupant, and even an owner is refused it by this check.
    // Removal has its own check in allowedToKick().
    QVERIFY(!MUCManager::allowedToSetRole(owner, known, MUCItem::NoRole));
}

// Starts the tests with a QCoreApplication, which gives them an event loop without a display. The
// moc include after it is needed because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(tst_MUCManager)
#include "tst_mucmanager.moc"
