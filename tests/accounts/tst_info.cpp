// Contact information, avatars and the SMS credit through one in-process API
// object. Account "A" (me@example.com) has a scripted stream and an active
// client whose own vCard fetch of the activation is answered in each case;
// its roster holds friend@example.com. Account "B" has no stream.
#include <QBuffer>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include "account.h"
#include "avatarfactory.h"
#include "client.h"
#include "fakestream.h"
#include "fakeui.h"
#include "kpxapi.h"
#include "kpxapi_p.h"
#include "kpxobject.h"
#include "planted.h"
#include "tovismscreditmanager.h"
#include "twoaccounts.h"
#include "vcard.h"
#include "vcardfactory.h"

namespace {

const QString friendJid = QStringLiteral("friend@example.com");

void drain()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QByteArray png(int width, int height, QColor color = Qt::red)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    return out;
}

QString sha1(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QString photoElement(const QByteArray &data)
{
    return "<PHOTO><TYPE>image/png</TYPE><BINVAL>" + QString::fromLatin1(data.toBase64())
        + "</BINVAL></PHOTO>";
}

// The arguments of every notification of that name since the last reset.
QList<QVariantMap> notified(const char *method)
{
    drain();
    QList<QVariantMap> out;
    for (const FakeUi::Message &m : FakeUi::invocations()) {
        if (m.method != QLatin1String(method))
            continue;
        QVariantMap args;
        for (const KpxArgument &a : KpxArgumentList::fromByteArray(m.args))
            args.insert(a.name, a.value);
        out << args;
    }
    return out;
}

int countOf(const QStringList &methods)
{
    drain();
    int n = 0;
    for (const FakeUi::Message &m : FakeUi::invocations())
        n += methods.contains(m.method);
    return n;
}

} // namespace

class tst_Info : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void infoGet_data();
    void infoGet();
    void infoGetTransactions();
    void transactionsGoWithTheAccount();
    void infoPublish_data();
    void infoPublish();
    void infoPublishWaitsForTheOwnCard();
    void selfVCardReported();
    void avatarReportedOnceAsPng();
    void avatarPublish();
    void smsCredit();
    void sendSMS();
    void cachedAvatarAfterRestart();
    void plantedFifosDoNotHangTheLogin();
    void presenceFloodFetchesBoundedly();
    void noDiskCacheWithoutAbsoluteFolder_data();
    void noDiskCacheWithoutAbsoluteFolder();

private:
    void inject(const QString &xml);
    // The next stanza sent, which must be an iq get of a vCard; its id.
    QString takeVCardGet(const QString &to);
    void answerOwnCard(const QString &card);
    void addFriend(Account *account, FakeStream *s);

    KpxApi *api = nullptr;
    KpxApi::Private *d = nullptr;
    FakeStream *stream = nullptr;
    Account *a = nullptr;
    Account *b = nullptr;
    int friendContact = -1, friendEntry = -1;
};

void tst_Info::initTestCase()
{
    api = new KpxApi;
    theApi = api;
    d = api->registry();
    FakeUi::reset();
    api->rosterStart();
    drain();
}

void tst_Info::cleanupTestCase()
{
    theApi = nullptr;
    delete api;
}

void tst_Info::init()
{
    const TwoAccounts t = TwoAccounts::start(api);
    a = t.a;
    b = t.b;
    stream = t.stream;
    addFriend(a, stream);
    FakeUi::reset();
}

void tst_Info::cleanup()
{
    api->removeAccount("A");
    api->removeAccount("B");
    delete stream;
    stream = nullptr;
    for (int id : d->contactsById.keys())
        api->rosterContactRemove(id, false);
    Account::setCachesFolder(QString());
    drain();
    FakeUi::reset();
}

void tst_Info::addFriend(Account *account, FakeStream *s)
{
    QVERIFY(s->inject("<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
                      "<item jid='friend@example.com' name='Friend' subscription='both'/>"
                      "</query></iq>"));
    drain();
    ContactEntry *e = d->findEntry(account, XMPP::Jid(friendJid), false);
    QVERIFY(e && e->contact);
    friendEntry = e->id;
    friendContact = e->contact->id;
    // The own vCard fetch of the activation and the push's acknowledgement.
    s->sent.clear();
}

void tst_Info::inject(const QString &xml)
{
    QVERIFY2(stream->inject(xml), qPrintable(xml));
    drain();
}

QString tst_Info::takeVCardGet(const QString &to)
{
    const QDomElement iq = stream->takeSent();
    const QDomElement card = iq.firstChildElement("vCard");
    if (iq.attribute("type") != "get" || card.namespaceURI() != "vcard-temp"
        || iq.attribute("to") != to)
        return QString();
    return iq.attribute("id");
}

// The own card as the reload of the activation asks for it again.
void tst_Info::answerOwnCard(const QString &card)
{
    a->vCardFactory()->reloadSelfVCard();
    const QString id = takeVCardGet(QString());
    QVERIFY(!id.isEmpty());
    inject("<iq type='result' id='" + id + "'>" + card + "</iq>");
    QVERIFY(a->vCardFactory()->isSelfVCardKnown());
}

void tst_Info::infoGet_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QString>("message");

    const QString card = "<vCard xmlns='vcard-temp'><FN>Fiona Friend</FN><NICKNAME>fi</NICKNAME>"
                         "<EMAIL><INTERNET/><USERID>first@example.com</USERID></EMAIL>"
                         "<EMAIL><WORK/><USERID>second@example.com</USERID></EMAIL>"
                         "<ADR><HOME/><EXTADR>Flat 2</EXTADR><LOCALITY>Town</LOCALITY></ADR>"
                         "<ORG><ORGNAME>Works</ORGNAME></ORG></vCard>";
    QVariantMap full { { "fullname", "Fiona Friend" }, { "given", "" }, { "family", "" },
        { "nickname", "fi" }, { "bday", "" }, { "email", "first@example.com" }, { "url", "" },
        { "street1", "" }, { "street2", "Flat 2" }, { "locality", "Town" }, { "region", "" },
        { "postal", "" }, { "country", "" }, { "orgname", "Works" }, { "title", "" },
        { "role", "" }, { "desc", "" } };
    QTest::newRow("card: first e-mail only, all six address keys")
        << "<iq type='result' from='friend@example.com' id='ID'>" + card + "</iq>"
        << "notify_infoReady" << full << "";
    QTest::newRow("no card in the answer")
        << "<iq type='result' from='friend@example.com' id='ID'/>"
        << "notify_infoError" << QVariantMap() << "No VCard available";
    QTest::newRow("error answer")
        << "<iq type='error' from='friend@example.com' id='ID'><error type='cancel' code='404'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
        << "notify_infoError" << QVariantMap() << "*";
    QTest::newRow("disconnect") << ""
                                << "notify_infoError" << QVariantMap() << "Disconnected";
}

void tst_Info::infoGet()
{
    QFETCH(QString, answer);
    QFETCH(QString, method);
    QFETCH(QVariantMap, info);
    QFETCH(QString, message);
    const int id = api->infoGet(friendContact);
    QVERIFY(id >= 0);
    const QString iqId = takeVCardGet(friendJid);
    QVERIFY(!iqId.isEmpty());
    if (answer.isEmpty())
        a->client()->close();
    else
        inject(answer.replace("ID", iqId));
    const QByteArray name = method.toLatin1();
    QTRY_VERIFY(!notified(name.constData()).isEmpty());
    const QList<QVariantMap> got = notified(name.constData());
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("trans_id").toInt(), id);
    if (method == "notify_infoReady") {
        QCOMPARE(got[0].value("info").toMap(), info);
    } else if (message == "*") {
        QVERIFY(!got[0].value("message").toString().isEmpty());
    } else {
        QCOMPARE(got[0].value("message").toString(), message);
    }
    QCOMPARE(countOf({ "notify_infoReady", "notify_infoError", "notify_infoPublished" }), 1);
    QVERIFY(d->transInfos.isEmpty());
}

// Each request is its own transaction, answered by its own notification in
// the order the answers come; an unknown contact asks nothing.
void tst_Info::infoGetTransactions()
{
    QCOMPARE(api->infoGet(4711), -1);
    QVERIFY(stream->sent.isEmpty());
    const int first = api->infoGet(friendContact);
    const int second = api->infoGet(friendContact);
    QVERIFY(first >= 0 && second > first);
    const QString id1 = takeVCardGet(friendJid);
    const QString id2 = takeVCardGet(friendJid);
    QVERIFY(!id1.isEmpty() && !id2.isEmpty() && id1 != id2);
    inject("<iq type='result' from='friend@example.com' id='" + id2
        + "'><vCard xmlns='vcard-temp'><FN>Two</FN></vCard></iq>");
    inject("<iq type='result' from='friend@example.com' id='" + id1
        + "'><vCard xmlns='vcard-temp'><FN>One</FN></vCard></iq>");
    const QList<QVariantMap> got = notified("notify_infoReady");
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].value("trans_id").toInt(), second);
    QCOMPARE(got[0].value("info").toMap().value("fullname").toString(), QString("Two"));
    QCOMPARE(got[1].value("trans_id").toInt(), first);
    QCOMPARE(got[1].value("info").toMap().value("fullname").toString(), QString("One"));
}

// A publication of an account that is removed before its answer goes with
// it: its task dies unfinished with the client, and a stale record would
// take the report of a later task that happens to get the same address.
void tst_Info::transactionsGoWithTheAccount()
{
    QVERIFY(api->infoPublish("B", { { "fullname", "Gone" } }) >= 0);
    QVERIFY(api->infoPublish("A", { { "fullname", "Stays" } }) >= 0);
    QCOMPARE(d->transInfos.size(), 2);
    api->removeAccount("B");
    b = nullptr;
    QCOMPARE(d->transInfos.size(), 1);
    QVERIFY(d->transInfos.first()->task);
    QCOMPARE(countOf({ "notify_infoReady", "notify_infoError", "notify_infoPublished" }), 0);
}

void tst_Info::infoPublish_data()
{
    QTest::addColumn<QString>("ownCard");
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QVariantMap>("published");
    QTest::addColumn<bool>("photoKept");

    const QString own = "<vCard xmlns='vcard-temp'><FN>Old Name</FN>" + photoElement(png(8, 8))
        + "<EMAIL><INTERNET/><USERID>me@mail.example</USERID></EMAIL>"
          "<TEL><CELL/><NUMBER>+100</NUMBER></TEL>"
          "<ADR><WORK/><STREET>Main St</STREET><LOCALITY>Old Town</LOCALITY></ADR>"
          "<ORG><ORGNAME>Works</ORGNAME><ORGUNIT>Lab</ORGUNIT></ORG><TITLE>Boss</TITLE></vCard>";
    const QVariantMap empty { { "fullname", "" }, { "given", "" }, { "family", "" },
        { "nickname", "" }, { "bday", "" }, { "url", "" }, { "orgname", "" }, { "title", "" },
        { "role", "" }, { "desc", "" } };
    const QVariantMap address { { "street1", "" }, { "street2", "" }, { "locality", "" },
        { "region", "" }, { "postal", "" }, { "country", "" } };

    // The information changes what the map names and keeps the photo.
    QVariantMap kept = empty;
    kept.insert(address);
    kept.insert({ { "fullname", "New Name" }, { "email", "me@mail.example" }, { "phone", "+100" },
        { "street1", "Main St" }, { "locality", "New Town" }, { "orgname", "Works" },
        { "orgunit", "Lab" }, { "title", "Boss" } });
    QTest::newRow("own card: only the given fields change")
        << own << QVariantMap { { "fullname", "New Name" }, { "locality", "New Town" } } << kept
        << true;

    QVariantMap fromNothing = empty;
    fromNothing.insert(address);
    fromNothing.insert({ { "fullname", "Ann" }, { "locality", "Town" } });
    QTest::newRow("no own card: fullname and locality")
        << "" << QVariantMap { { "fullname", "Ann" }, { "locality", "Town" } } << fromNothing
        << false;

    QVariantMap unit = empty;
    unit.insert("orgunit", "Lab");
    QTest::newRow("no own card: orgunit alone")
        << "" << QVariantMap { { "orgunit", "Lab" } } << unit << false;

    QVariantMap lists = empty;
    lists.insert({ { "email", "a@b.example" }, { "phone", "+1" }, { "bday", "1990" } });
    QTest::newRow("no own card: e-mail, phone, a number as text, unknown key")
        << ""
        << QVariantMap { { "email", "a@b.example" }, { "phone", "+1" }, { "bday", 1990 },
               { "shoe", "9" } }
        << lists << false;
}

void tst_Info::infoPublish()
{
    QFETCH(QString, ownCard);
    QFETCH(QVariantMap, info);
    QFETCH(QVariantMap, published);
    QFETCH(bool, photoKept);
    answerOwnCard(ownCard);
    FakeUi::reset();

    QCOMPARE(api->infoPublish("nobody", info), -1);
    QVERIFY(stream->sent.isEmpty());
    const int id = api->infoPublish("A", info);
    QVERIFY(id >= 0);
    const QDomElement iq = stream->takeSent();
    QCOMPARE(iq.attribute("type"), QString("set"));
    XMPP::VCard card;
    QVERIFY(card.fromXml(iq.firstChildElement("vCard")));
    QCOMPARE(vCardToInfoMap(card), published);
    QCOMPARE(card.photo(), photoKept ? png(8, 8) : QByteArray());
    if (info.contains("email"))
        QVERIFY(card.emails().first().internet);
    if (info.contains("phone"))
        QVERIFY(card.phones().first().home && card.phones().first().voice);
    if (info.contains("locality") && !photoKept)
        QVERIFY(card.addresses().first().home);

    // Once published, the own card is read back for the factory.
    inject("<iq type='result' id='" + iq.attribute("id") + "'/>");
    const QList<QVariantMap> got = notified("notify_infoPublished");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("trans_id").toInt(), id);
    QVERIFY(!takeVCardGet(QString()).isEmpty());
}

// Published while the own card is still on its way, the information waits
// for it rather than replacing the card (and its photo) with the map alone; a
// disconnect meanwhile ends the transaction and nothing goes out later.
void tst_Info::infoPublishWaitsForTheOwnCard()
{
    for (const bool disconnect : { false, true }) {
        a->vCardFactory()->reloadSelfVCard();
        const QString ownId = takeVCardGet(QString());
        QVERIFY(!ownId.isEmpty());
        const int id = api->infoPublish("A", { { "fullname", "New" } });
        QVERIFY(id >= 0);
        QVERIFY(stream->sent.isEmpty());
        if (disconnect) {
            a->client()->close();
            QTRY_COMPARE(notified("notify_infoError").size(), 1);
            QCOMPARE(notified("notify_infoError")[0].value("trans_id").toInt(), id);
            a->vCardFactory()->reloadSelfVCard();
            stream->sent.clear();
            QTRY_VERIFY(d->transInfos.isEmpty());
            QVERIFY(stream->sent.isEmpty());
            break;
        }
        inject("<iq type='result' id='" + ownId + "'><vCard xmlns='vcard-temp'><FN>Old</FN>"
            + photoElement(png(8, 8)) + "</vCard></iq>");
        const QDomElement iq = stream->takeSent();
        QCOMPARE(iq.attribute("type"), QString("set"));
        XMPP::VCard card;
        QVERIFY(card.fromXml(iq.firstChildElement("vCard")));
        QCOMPARE(card.fullName(), QString("New"));
        QCOMPARE(card.photo(), png(8, 8));
        inject("<iq type='result' id='" + iq.attribute("id") + "'/>");
        QCOMPARE(notified("notify_infoPublished").size(), 1);
        stream->sent.clear();
        FakeUi::reset();
    }
}

// The own card reaches the interface as a map, and its photo (a JPEG here)
// as the own avatar in PNG, as the notification says.
void tst_Info::selfVCardReported()
{
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "JPEG"));
    answerOwnCard("<vCard xmlns='vcard-temp'><FN>Me</FN><ORG><ORGUNIT>Lab</ORGUNIT></ORG>"
        + photoElement(jpeg) + "</vCard>");
    const QList<QVariantMap> own = notified("notify_selfAvatarChanged");
    QCOMPARE(own.size(), 1);
    QCOMPARE(own[0].value("type").toString(), QString("PNG"));
    const QByteArray data = own[0].value("data").toByteArray();
    QVERIFY(data.startsWith("\x89PNG"));
    QCOMPARE(QImage::fromData(data, "PNG").size(), QSize(30, 20));
    QCOMPARE(a->avatarFactory()->selfVCardAvatarHash(), sha1(jpeg));
    const QList<QVariantMap> got = notified("notify_selfVCardChanged");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("accountUUID").toString(), QString("A"));
    const QVariantMap card = got[0].value("vCard").toMap();
    QCOMPARE(card.value("fullname").toString(), QString("Me"));
    QCOMPARE(card.value("orgunit").toString(), QString("Lab"));
    QVERIFY(!card.contains("email"));
}

// A contact's picture: one fetch per announced hash, reported once per change
// as a squared PNG; a hash in a presence that is already shown reports nothing.
void tst_Info::avatarReportedOnceAsPng()
{
    const QByteArray photo = png(120, 60, Qt::blue);
    const QString presence = "<presence from='friend@example.com/home'>"
                             "<x xmlns='vcard-temp:x:update'><photo>"
        + sha1(photo) + "</photo></x></presence>";
    inject(presence);
    const QString id = takeVCardGet(friendJid);
    QVERIFY(!id.isEmpty());
    inject(presence);
    QVERIFY(stream->sent.isEmpty()); // the same hash is fetched once
    FakeUi::reset();
    inject("<iq type='result' from='friend@example.com' id='" + id + "'><vCard xmlns='vcard-temp'>"
        + photoElement(photo) + "</vCard></iq>");
    const QList<QVariantMap> got = notified("notify_avatarChanged");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("entry_id").toInt(), friendEntry);
    QCOMPARE(got[0].value("type").toString(), QString("PNG"));
    const QByteArray data = got[0].value("data").toByteArray();
    QVERIFY(data.startsWith("\x89PNG"));
    const QImage shown = QImage::fromData(data, "PNG");
    QCOMPARE(shown.size(), QSize(64, 64));
    QCOMPARE(qAlpha(shown.pixel(32, 8)), 0); // above the picture: transparent
    QCOMPARE(shown.pixelColor(32, 32), QColor(Qt::blue));

    FakeUi::reset();
    inject(presence);
    QVERIFY(stream->sent.isEmpty());
    QVERIFY(notified("notify_avatarChanged").isEmpty());
}

// The own picture goes to every account: scaled into the own card of an
// active one (the rest of the card kept), dropped by an inactive one; the
// card's answer reports it as the account's own avatar.
void tst_Info::avatarPublish()
{
    answerOwnCard("<vCard xmlns='vcard-temp'><FN>Me</FN></vCard>");
    FakeUi::reset();
    api->avatarPublish("PNG", png(200, 100, Qt::green));
    const QDomElement iq = stream->takeSent();
    QCOMPARE(iq.attribute("type"), QString("set"));
    XMPP::VCard card;
    QVERIFY(card.fromXml(iq.firstChildElement("vCard")));
    QCOMPARE(card.fullName(), QString("Me"));
    const QImage published = QImage::fromData(card.photo(), "PNG");
    QCOMPARE(published.size(), QSize(96, 48));
    QVERIFY(stream->sent.isEmpty());
    QVERIFY(b->avatarFactory()->selfVCardAvatarHash().isEmpty());

    inject("<iq type='result' id='" + iq.attribute("id") + "'/>");
    const QList<QVariantMap> got = notified("notify_selfAvatarChanged");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("accountUUID").toString(), QString("A"));
    QCOMPARE(got[0].value("type").toString(), QString("PNG"));
    QCOMPARE(got[0].value("data").toByteArray(), card.photo());
    QCOMPARE(a->avatarFactory()->selfVCardAvatarHash(), sha1(card.photo()));

    // Empty data remove the own avatar here and publish nothing.
    api->avatarPublish("PNG", QByteArray());
    QVERIFY(a->avatarFactory()->selfVCardAvatarHash().isEmpty());
    QVERIFY(stream->sent.isEmpty());
}

// The credit is asked of the service the server items announced and taken
// only from it; an answer or push from anyone else changes nothing.
void tst_Info::smsCredit()
{
    QVERIFY(QMetaObject::invokeMethod(a, "serverItemsInfo_serverItemInfoUpdated",
        Q_ARG(QString, "sms.example.com"), Q_ARG(QString, "SMS"), Q_ARG(QVariantList, {}),
        Q_ARG(QVariantList, QVariantList { "tovi:sms" })));
    QCOMPARE(a->smsService().full(), QString("sms.example.com"));
    QCOMPARE(a->smsCreditManager()->service().full(), QString("sms.example.com"));
    // (The metacontacts directory asks for its list meanwhile.)
    auto creditQuery = [this] {
        for (const QDomElement &x : stream->sent) {
            if (x.firstChildElement("query").namespaceURI() == "tovi:sms")
                return x;
        }
        return QDomElement();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!creditQuery().isNull(), 5000);
    const QDomElement query = creditQuery();
    QCOMPARE(query.attribute("to"), QString("sms.example.com"));
    QCOMPARE(query.firstChildElement("query").namespaceURI(), QString("tovi:sms"));
    const QString id = query.attribute("id");
    inject("<iq type='result' from='evil.example.com' id='" + id
        + "'><query xmlns='tovi:sms'><credit>999</credit></query></iq>");
    QVERIFY(notified("notify_smsCreditUpdated").isEmpty());
    inject("<iq type='result' from='sms.example.com' id='" + id
        + "'><query xmlns='tovi:sms'><credit>12</credit><monthsms>40</monthsms></query></iq>");
    QList<QVariantMap> got = notified("notify_smsCreditUpdated");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0],
        (QVariantMap { { "accountUUID", "A" }, { "credit", 12 }, { "free_msgs", -1 },
            { "total_sent_this_month", 40 } }));

    FakeUi::reset();
    inject("<iq type='set' from='evil.example.com' id='p1'><query xmlns='tovi:sms'>"
           "<credit>666</credit></query></iq>");
    QVERIFY(notified("notify_smsCreditUpdated").isEmpty());
    inject("<iq type='set' from='sms.example.com' id='p2'><query xmlns='tovi:sms'>"
           "<credit>lots</credit><free>2</free></query></iq>");
    got = notified("notify_smsCreditUpdated");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0],
        (QVariantMap { { "accountUUID", "A" }, { "credit", 0 }, { "free_msgs", 2 },
            { "total_sent_this_month", -1 } }));
}

// An SMS is a plain chat message to the entry; nothing goes for an unknown
// entry or while the client is not active.
void tst_Info::sendSMS()
{
    api->sendSMS(4711, "lost");
    QVERIFY(stream->sent.isEmpty());
    api->sendSMS(friendEntry, "hello there");
    QVERIFY(!stream->sent.isEmpty());
    stream->sent.first().removeAttribute("id");
    EXPECT_SENT(
        *stream, "<message type='chat' to='friend@example.com'><body>hello there</body></message>");
    a->client()->close();
    drain();
    stream->sent.clear();
    api->sendSMS(friendEntry, "offline");
    QVERIFY(stream->sent.isEmpty());
}

// The picture and its hash are kept in the account's caches: a new account
// of the same UUID (the next run) shows the contact's picture when the roster
// item arrives, before any presence, and fetches nothing.
void tst_Info::cachedAvatarAfterRestart()
{
    QTemporaryDir tmp;
    Account::setCachesFolder(tmp.path());
    const QByteArray photo = png(40, 40, Qt::yellow);
    const QString hash = sha1(photo);
    inject("<presence from='friend@example.com/home'><x xmlns='vcard-temp:x:update'><photo>" + hash
        + "</photo></x></presence>");
    const QString id = takeVCardGet(friendJid);
    QVERIFY(!id.isEmpty());
    inject("<iq type='result' from='friend@example.com' id='" + id + "'><vCard xmlns='vcard-temp'>"
        + photoElement(photo) + "</vCard></iq>");
    QFile cached(tmp.filePath("Cached Avatars-A/" + hash));
    QVERIFY(cached.open(QIODevice::ReadOnly));
    QCOMPARE(cached.readAll(), photo);
    QVERIFY(QFile::exists(tmp.filePath("vCards-A/friend_at_example.com.xml")));
    a->avatarFactory()->saveCachedHashes(); // what the logout does

    api->removeAccount("A");
    delete stream;
    for (int cid : d->contactsById.keys())
        api->rosterContactRemove(cid, false);
    drain();
    FakeUi::reset();
    api->setAccount("A", "me@example.com", "", "", "r", false);
    a = d->findAccount(QStringLiteral("A"));
    stream = new FakeStream;
    stream->attach(a->client(), XMPP::Jid("me@example.com/r"));
    a->client()->start("example.com", "me", "", "r");
    QVERIFY(stream->inject("<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
                           "<item jid='friend@example.com' subscription='both'/></query></iq>"));
    drain();
    for (const QDomElement &x : stream->sent)
        QVERIFY2(x.attribute("to") != friendJid, qPrintable(xmlcompare::toText(x)));
    const ContactEntry *e = d->findEntry(a, XMPP::Jid(friendJid), false);
    QVERIFY(e);
    friendEntry = e->id;
    const QList<QVariantMap> got = notified("notify_avatarChanged");
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("entry_id").toInt(), friendEntry);
    QCOMPARE(QImage::fromData(got[0].value("data").toByteArray()).pixelColor(20, 20),
        QColor(Qt::yellow));
}

// FIFOs planted as the picture a hash map names, as the contact's card file
// and as a hash map are never opened (opening one used to block the back end
// for good) while the folder is set and the roster arrives: the picture is
// fetched and replaces the FIFO.
void tst_Info::plantedFifosDoNotHangTheLogin()
{
    QTemporaryDir tmp;
    const QString romeo = QStringLiteral("romeo@example.com");
    const QByteArray photo = png(30, 30, Qt::cyan);
    const QString hash = sha1(photo);
    QVERIFY(QDir().mkdir(tmp.filePath("Cached Avatars-A")));
    QVERIFY(QDir().mkdir(tmp.filePath("vCards-A")));
    {
        QFile map(tmp.filePath("Cached Avatars-A/vCard_cached_hashes.map"));
        QVERIFY(map.open(QIODevice::WriteOnly));
        QDataStream out(&map);
        out.setVersion(QDataStream::Qt_4_0);
        out << qint32(1) << romeo << hash;
    }
    const Planted picture(Planted::Fifo, tmp.filePath("Cached Avatars-A/" + hash));
    const Planted card(Planted::Fifo, tmp.filePath("vCards-A/romeo_at_example.com.xml"));
    const Planted otherMap(
        Planted::Fifo, tmp.filePath("Cached Avatars-A/ToviPhoto_cached_hashes.map"));
    QVERIFY(picture.planted() && card.planted() && otherMap.planted());

    Account::setCachesFolder(tmp.path());
    QCOMPARE(a->avatarFactory()->vcardPhotoHashes().value(romeo), hash);
    inject("<iq type='set' id='push2'><query xmlns='jabber:iq:roster'>"
           "<item jid='romeo@example.com' subscription='both'/></query></iq>");
    const QString id = takeVCardGet(romeo); // not read from the FIFO: fetched
    QVERIFY(!id.isEmpty());
    stream->sent.clear(); // the push's acknowledgement
    inject("<iq type='result' from='romeo@example.com' id='" + id + "'><vCard xmlns='vcard-temp'>"
        + photoElement(photo) + "</vCard></iq>");
    const ContactEntry *e = d->findEntry(a, XMPP::Jid(romeo), false);
    QVERIFY(e);
    const QList<QVariantMap> got = notified("notify_avatarChanged");
    QVERIFY(!got.isEmpty());
    QCOMPARE(got.last().value("entry_id").toInt(), e->id);
    QCOMPARE(QImage::fromData(got.last().value("data").toByteArray()).pixelColor(15, 15),
        QColor(Qt::cyan));
    a->avatarFactory()->saveCachedHashes();
    QVERIFY(picture.untouched() && card.untouched() && otherMap.untouched());
    QVERIFY(picture.replacedByFile() && card.replacedByFile() && otherMap.replacedByFile());
}

// 2,000 presences announcing new hashes while the contact's card is asked for
// make one more fetch, for the last hash, not 2,000.
void tst_Info::presenceFloodFetchesBoundedly()
{
    auto presence = [](const QString &hash) {
        return "<presence from='friend@example.com/home'><x xmlns='vcard-temp:x:update'><photo>"
            + hash + "</photo></x></presence>";
    };
    const QByteArray photo = png(20, 20, Qt::magenta);
    for (int i = 0; i < 2000; ++i)
        QVERIFY(stream->inject(presence(QString("%1").arg(i, 40, 16, QLatin1Char('0')))));
    QVERIFY(stream->inject(presence(sha1(photo))));
    drain();
    int asked = 0;
    for (QString id; !(id = takeVCardGet(friendJid)).isEmpty(); ++asked)
        inject("<iq type='result' from='friend@example.com' id='" + id
            + "'><vCard xmlns='vcard-temp'>" + photoElement(photo) + "</vCard></iq>");
    QCOMPARE(asked, 1); // the answer already holds the last picture
    QVERIFY(stream->sent.isEmpty());
    const QList<QVariantMap> got = notified("notify_avatarChanged");
    QVERIFY(!got.isEmpty());
    QCOMPARE(QImage::fromData(got.last().value("data").toByteArray()).pixelColor(10, 10),
        QColor(Qt::magenta));
}

void tst_Info::noDiskCacheWithoutAbsoluteFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("none (not the root)") << "";
    QTest::newRow("relative") << "caches";
    QTest::newRow("dot") << ".";
    QTest::newRow("NUL in it") << QString("caches") + QChar(0) + "x";
}

// Without an absolute caches folder a fetched card and picture stay in
// memory: nothing lands in the working folder or at the root.
void tst_Info::noDiskCacheWithoutAbsoluteFolder()
{
    QFETCH(QString, folder);
    QTemporaryDir tmp;
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    Account::setCachesFolder(folder);
    QVERIFY(a->vCardFactory()->vcardsDir().isEmpty());
    QVERIFY(a->avatarFactory()->cachedAvatarsDir().isEmpty());
    QVERIFY(a->avatarFactory()->customAvatarsDir().isEmpty());
    const QByteArray photo = png(40, 40);
    inject("<presence from='friend@example.com/home'><x xmlns='vcard-temp:x:update'><photo>"
        + sha1(photo) + "</photo></x></presence>");
    const QString id = takeVCardGet(friendJid);
    QVERIFY(!id.isEmpty());
    inject("<iq type='result' from='friend@example.com' id='" + id + "'><vCard xmlns='vcard-temp'>"
        + photoElement(photo) + "</vCard></iq>");
    QCOMPARE(notified("notify_avatarChanged").size(), 1);
    a->avatarFactory()->saveCachedHashes();
    QDir::setCurrent(cwd);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QVERIFY(!QFile::exists("/Cached Avatars-A") && !QFile::exists("/vCards-A"));
}

QTEST_GUILESS_MAIN(tst_Info)
#include "tst_info.moc"
