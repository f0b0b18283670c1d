// vCards and avatars against a real Prosody: a slixmpp peer publishes a vCard
// with a photo and announces its SHA-1 in presence; our account fetches the
// card once, caches card and picture, and after a restart shows the picture
// again without fetching anything.
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtCrypto>

#include "avatarfactory.h"
#include "liveaccount.h"
#include "testbed.h"
#include "vcardfactory.h"

using namespace live;

class tst_AvatarLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fetchedOnceCachedAndShownAfterRestart();

private:
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
    QProcess romeo;
    QTemporaryDir tmp;
    QByteArray photo;
};

namespace {

// One run of the back end's account services over a logged-in client.
struct Run
{
    Account account { "alice", "alice-secret", "desk" };
    VCardFactory vcards { &account.client };
    AvatarFactory avatars { &account.client, &vcards };
    QStringList changed;
    int vcardFetches = 0;

    explicit Run(const QString &root)
    {
        vcards.setVCardsDir(root + "/vCards-u");
        avatars.setAvatarDirs(root + "/Custom Avatars-u", root + "/Cached Avatars-u");
        avatars.loadCachedHashes();
        QObject::connect(&avatars, &AvatarFactory::avatarChanged, &avatars,
            [this](const Jid &j) { changed += j.bare(); });
        QObject::connect(&account.client, &Client::xmlOutgoing, &avatars, [this](const QString &x) {
            if (x.contains("vcard-temp") && x.contains("romeo@localhost"))
                ++vcardFetches;
        });
        account.login();
    }
};

} // namespace

void tst_AvatarLive::initTestCase()
{
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    preferBuiltinSasl();
    prosody.info = testbed::run({ "prosody", "--trust", "--modules", "vcard", "--user",
        "alice:alice-secret", "--user", "romeo:romeo-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");

    QImage image(48, 30, QImage::Format_RGB32);
    image.fill(Qt::green);
    QBuffer b(&photo);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    QFile f(tmp.path() + "/photo.png");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(photo);
    f.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", testbed::sourceDir() + "/tests/testbed");
    romeo.setProcessEnvironment(env);
    romeo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString ready = tmp.path() + "/romeo.ready";
    romeo.start("/usr/bin/python3",
        { testbed::sourceDir() + "/tests/services/avatarpeer.py", "romeo@localhost/phone",
            "romeo-secret", prosody.str("ca"), f.fileName(), ready });
    QVERIFY(waitFor([&] { return QFile::exists(ready); }, 20000));
}

void tst_AvatarLive::cleanupTestCase()
{
    if (romeo.state() != QProcess::NotRunning) {
        romeo.terminate();
        if (!romeo.waitForFinished(5000))
            romeo.kill();
        romeo.waitForFinished(2000);
    }
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

void tst_AvatarLive::fetchedOnceCachedAndShownAfterRestart()
{
    const QString hash
        = QString::fromLatin1(QCryptographicHash::hash(photo, QCryptographicHash::Sha1).toHex());
    const QString root = tmp.path() + "/caches";
    {
        Run run(root);
        QVERIFY(waitFor([&] { return run.account.rosterDone; }, 15000));
        // Subscribing brings Romeo's presence with its photo hash.
        run.account.client.sendSubscription(Jid("romeo@localhost"), "subscribe");
        QVERIFY2(waitFor([&] { return QFile::exists(root + "/Cached Avatars-u/" + hash); }, 15000),
            qPrintable(run.changed.join(", ")));
        QVERIFY(run.changed.contains("romeo@localhost"));
        QCOMPARE(run.vcardFetches, 1);
        QCOMPARE(run.avatars.getAvatar(Jid("romeo@localhost/phone")).size(), QSize(48, 48));

        // The card itself, from memory and from its file.
        const VCard *card = run.vcards.vcard(Jid("romeo@localhost"));
        QVERIFY(card);
        QCOMPARE(card->fullName(), QString("Romeo Montague"));
        QCOMPARE(card->photo(), photo);
        QVERIFY(QFile::exists(root + "/vCards-u/romeo_at_localhost.xml"));
        run.avatars.saveCachedHashes();
    }

    // A restart: the roster and the presence bring the same hash; nothing is fetched.
    Run run(root);
    QVERIFY(waitFor([&] { return run.account.rosterDone; }, 15000));
    QVERIFY(waitFor([&] { return run.changed.contains("romeo@localhost"); }, 10000));
    QTest::qWait(500); // room for a fetch that must not come
    QCOMPARE(run.vcardFetches, 0);
    QCOMPARE(run.avatars.getAvatar(Jid("romeo@localhost")).size(), QSize(48, 48));
    QCOMPARE(run.vcards.vcard(Jid("romeo@localhost"))->photo(), photo);
}

QTEST_GUILESS_MAIN(tst_AvatarLive)
#include "tst_avatarlive.moc"
