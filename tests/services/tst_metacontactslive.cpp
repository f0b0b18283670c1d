// Metacontacts end to end on a real Prosody: a list that an earlier run left
// in private storage (written by slixmpp) is read when the account becomes
// active, merged with this run's changes, and slixmpp reads the merge back.
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include "capspeer.h"
#include "liveaccount.h"
#include "metacontactsdirectory.h"
#include "testbed.h"

using namespace XMPP;

// Runs the directory against a real Prosody with private storage, with slixmpp as a second client
// of the same account. The server is started once for the class. The test seeds a stored list
// through the peer, makes a change before login, lets the directory read and merge, and adds
// another change. Only after the save is reported does the peer read the storage back.
class tst_MetacontactsLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void earlierListKept();

private:
    QJsonObject peer(const QString &mode, const QStringList &extra = {});
    QCA::Initializer *qca = nullptr;
    testbed::Peer prosody;
};

void tst_MetacontactsLive::initTestCase()
{
    // QCA has to be initialized before the accounts use its cryptography, and cleanupTestCase()
    // deletes it last, after the server has been stopped.
    qca = new QCA::Initializer;
    TESTBED_REQUIRE_NETNS();
    live::preferBuiltinSasl();
    prosody.info = testbed::run(
        { "prosody", "--trust", "--modules", "private", "--user", "alice:alice-secret" });
    QVERIFY2(prosody.ok(), "prosody did not start");
}

void tst_MetacontactsLive::cleanupTestCase()
{
    testbed::stop(prosody.info);
    prosody.info = QJsonObject();
    delete qca;
}

// Starts a peer process for one command, waits for the single JSON line it prints and stops it
// again. It needs the CA from the server's start data, so initTestCase() must have run. Its
// resource differs from the one the test account uses.
QJsonObject tst_MetacontactsLive::peer(const QString &mode, const QStringList &extra)
{
    std::unique_ptr<QProcess> p = capspeer::start(mode,
        QStringList { "--jid", "alice@localhost/slix", "--password", "alice-secret", "--ca",
            prosody.str("ca") }
            + extra);
    const QJsonObject out = capspeer::readLine(p.get());
    capspeer::stop(p.get());
    return out;
}

void tst_MetacontactsLive::earlierListKept()
{
    QVERIFY(peer("storage-set",
        { "--xml",
            "<storage xmlns='storage:metacontacts'>"
            "<meta jid='old@localhost' tag='t-old' order='1'/>"
            "<meta jid='bob@localhost' tag='t-bob-old' order='3'/></storage>" })
                .value("ok")
                .toBool());

    live::Account alice("alice", "alice-secret", "tovi");
    MetacontactsDirectory dir(&alice.client);
    QSignalSpy read(&dir, &MetacontactsDirectory::finishedUpdateFromServer);
    QSignalSpy saved(&dir, &MetacontactsDirectory::finishedSaveToServer);
    QStringList changes;
    connect(&dir, &MetacontactsDirectory::metacontactInfoForJIDDidChange, this,
        [&](const QString &jid, const QString &tag, int order) {
            changes << QString("%1 %2 %3").arg(jid, tag).arg(order);
        });
    // The first change of the run, made before the stored list is known.
    dir.setTagAndOrderForJID("bob@localhost", "t-bob", 2);
    alice.login();
    QVERIFY(live::waitFor([&] { return read.count() == 1; }, 20000));
    QCOMPARE(read[0][0].toBool(), true);
    // bob appears once, from the call above, and never with his stored values; only old@localhost
    // is news from the read.
    QCOMPARE(changes, (QStringList { "bob@localhost t-bob 2", "old@localhost t-old 1" }));
    dir.setTagForJID("carol@localhost", "t-carol");
    // Setting carol restarts the save timer, so a single report covers bob's earlier change too.
    QVERIFY(live::waitFor([&] { return saved.count() == 1; }, 10000));
    QCOMPARE(saved[0][0].toBool(), true);

    const QJsonObject back = peer("storage-get");
    QVERIFY(back.value("ok").toBool());
    QStringList stored;
    for (const QJsonValue &v : back.value("meta").toArray()) {
        const QJsonObject m = v.toObject();
        // A missing order would show as "-", so the 0 expected for carol proves that an order was
        // really stored.
        stored << m.value("jid").toString() + " " + m.value("tag").toString() + " "
                + m.value("order").toString("-");
    }
    QCOMPARE(stored,
        (QStringList {
            "bob@localhost t-bob 2", "carol@localhost t-carol 0", "old@localhost t-old 1" }));
}

QTEST_GUILESS_MAIN(tst_MetacontactsLive)
#include "tst_metacontactslive.moc"
