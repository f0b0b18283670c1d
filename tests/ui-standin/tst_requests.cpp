// Why a request was refused, as the stand-in tells it: the request line is
// encoded by the stand-in's codec (or given as raw bytes) and explained from
// the request table.
#include <QtTest>

#include "json.h"
#include "recordcodec.h"
#include "requests.h"

namespace {

// The JSON text is a list of [name, value] pairs, so argument order survives the parse. Parsing
// has to succeed before encoding starts, and a failure in either aborts the whole program through
// qFatal: a broken fixture must not look like a refusal.
std::string encoded(const char *argsJson)
{
    standin::Json args;
    std::string error, bytes;
    if (!standin::parseJson(argsJson, args, error) || !standin::encodeArguments(args, bytes, error))
        qFatal("bad arguments in fixture: %s", error.c_str());
    return bytes;
}

// The full signature as a reason quotes it. Rows splice it in with arg(), so it has to equal the
// request table's own text down to the spaces.
const char *const SetStatus = "setStatus(QString accountUUID, QString show, QString status, bool "
                              "saveToServer, bool alsoSaveStatusMessage)";

} // namespace

// The two tests depend on each other's subject: reason() expects messages built from the table,
// and table() holds that table to its own signature text and to the pinned file. QtTest calls
// reason() once for each row of reason_data(), and the whole message is compared, not parts of it.
class tst_Requests : public QObject
{
    Q_OBJECT
private slots:
    void table();
    void reason_data();
    void reason();
};

// Needs TOVI_SOURCE_DIR in the environment. Without it the path begins at "/tests" and opening the
// pinned file is what fails, not the table.
void tst_Requests::table()
{
    // Each entry reads back as the text it was written from, once per name.
    QSet<QString> names;
    for (const standin::RequestSlot &r : standin::requestSlots()) {
        QString text = QString::fromStdString(r.name) + "(";
        // The separator goes before each parameter but the first. For rosterGroupAdd, with QString
        // name, int pos and the result int, the loop and the lines after it give
        // "rosterGroupAdd(QString name, int pos) -> int".
        for (size_t i = 0; i < r.params.size(); ++i)
            text += QString::fromStdString(
                (i ? ", " : "") + r.params[i].type + " " + r.params[i].name);
        text += ")";
        // An empty result stands for a slot that returns nothing, and its signature has no arrow.
        if (!r.result.empty())
            text += " -> " + QString::fromStdString(r.result);
        QCOMPARE(text, QString::fromStdString(r.signature));
        // The part before the bracket is the bare name. A second overload of one name would fail
        // here, so the table can hold only one of them.
        QVERIFY2(!names.contains(text.section('(', 0, 0)), qPrintable(text));
        names.insert(text.section('(', 0, 0));
    }
    // Adding or dropping a request means changing this count as well as the pinned file.
    QCOMPARE(names.size(), 74);

    // The same names and parameter types as the pinned slot table, in order.
    QFile golden(
        qEnvironmentVariable("TOVI_SOURCE_DIR") + "/tests/accounts/slot-signatures.golden");
    QVERIFY(golden.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList pinned;
    bool requests = false;
    // Lines ahead of systemQuit() are skipped. The flag is set before it is tested, so that line
    // itself is taken, and it stays set for the rest of the file.
    for (const QString &line : QString::fromUtf8(golden.readAll()).split('\n')) {
        requests = requests || line == "systemQuit()";
        // The list holds a name and then its full line, in turn. Looking up the bare name
        // therefore finds an earlier overload, and later ones are passed over: the first declared
        // wins, as in the table.
        if (requests && !line.isEmpty() && !pinned.contains(line.section('(', 0, 0)))
            pinned << line.section('(', 0, 0) << line;
    }
    QStringList ours;
    for (const standin::RequestSlot &r : standin::requestSlots()) {
        QStringList types;
        for (const standin::RequestParam &p : r.params)
            types << QString::fromStdString(p.type);
        // Built in the same alternating form, with types joined by a comma and no space, such as
        // "rosterGroupAdd(QString,int)". Parameter names and the result are not part of this
        // comparison.
        ours << QString::fromStdString(r.name)
             << QString::fromStdString(r.name) + "(" + types.join(',') + ")";
    }
    QCOMPARE(ours, pinned);
    QVERIFY(standin::findRequest("systemQuit"));
    // A notification travels from the back end to the user interface, so the lookup must not find
    // it among the requests.
    QVERIFY(!standin::findRequest("notify_statusUpdated"));
}

void tst_Requests::reason_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // The byte array is made from pointer and size because encoded arguments contain zero bytes,
    // at which a plain C string would be cut.
    const auto row
        = [](const char *tag, const char *method, const std::string &bytes, const QString &reason) {
              QTest::newRow(tag) << method << QByteArray(bytes.data(), int(bytes.size())) << reason;
          };
    // An empty argument list, for the rows where the method name alone decides the reason.
    const std::string none = encoded("[]");

    row("unknown", "noSuchThing", none, "no request \"noSuchThing\"");
    // One letter short of a real name, so the reason suggests it with its full signature.
    // "noSuchThing" above is close to nothing and gets no suggestion.
    row("typo", "setStatu", none,
        QString("no request \"setStatu\"; did you mean %1?").arg(SetStatus));
    row("case", "systemquit", none, "no request \"systemquit\"; did you mean systemQuit()?");
    row("notification", "notify_statusUpdated", none,
        "\"notify_statusUpdated\" is a notification: the back end sends it, it is not a request");
    // Close to rosterGroupAdd in spelling, but the reason explains the direction of the call
    // instead of suggesting that name.
    row("reply", "rosterGroupAdd_ret", none,
        "\"rosterGroupAdd_ret\" is a reply: the back end sends it, it is not a request");
    // The two arguments given agree with the slot in name and type, so only the three absent ones
    // are listed.
    row("too few", "setStatus", encoded(R"([["accountUUID","main"],["show","Away"]])"),
        QString("2 of 5 arguments; missing \"status\", \"saveToServer\", "
                "\"alsoSaveStatusMessage\"; the slot is %1")
            .arg(SetStatus));
    // The overload declared first is the one compared.
    row("overload", "rosterContactRemove", encoded(R"([["contact_id",3]])"),
        "1 of 2 arguments; missing \"modify_server_roster\"; the slot is "
        "rosterContactRemove(int contact_id, bool modify_server_roster)");
    // Arguments are counted from 1, so saveToServer is number 4. The empty status before it is
    // still a string and draws no complaint.
    row("wrong type", "setStatus",
        encoded(R"([["accountUUID","main"],["show","Away"],["status",""],)"
                R"(["saveToServer","no"],["alsoSaveStatusMessage",false]])"),
        QString("argument 4 \"saveToServer\" is a string, the slot takes a bool (true or false); "
                "the slot is %1")
            .arg(SetStatus));
    // Name and type are judged separately at each position, so one swap yields four complaints.
    // The type complaint uses the slot's name: the int at position 1 was sent as "pos" but is
    // reported as "name".
    row("swapped", "rosterGroupAdd", encoded(R"([["pos",-1],["name","Work"]])"),
        "argument 1 is named \"pos\", the slot's \"name\"; argument 1 \"name\" is an int, the "
        "slot takes a string; argument 2 is named \"name\", the slot's \"pos\"; argument 2 "
        "\"pos\" is a string, the slot takes an int (an integer within 32 bits); the slot is "
        "rosterGroupAdd(QString name, int pos) -> int");
    // The value 5 would fit in 32 bits; the width it is written in is what makes it the wrong
    // type.
    row("8-byte int", "rosterGroupRemove", encoded(R"([["group_id",{"int":5,"width":8}]])"),
        "argument 1 \"group_id\" is a 64-bit int (beyond 32 bits, or written 8 bytes wide), the "
        "slot takes an int (an integer within 32 bits); the slot is rosterGroupRemove(int "
        "group_id)");
    // 4294967296 is 2 to the power of 32, so it does not fit and is encoded wide without being
    // asked to.
    row("int beyond 32 bits", "rosterGroupRemove", encoded(R"([["group_id",4294967296]])"),
        "argument 1 \"group_id\" is a 64-bit int (beyond 32 bits, or written 8 bytes wide), the "
        "slot takes an int (an integer within 32 bits); the slot is rosterGroupRemove(int "
        "group_id)");
    // An encoded null loses its name along with its value, which is why the reason complains of
    // both.
    row("null", "infoPublish", encoded(R"([["accountUUID","main"],["info",null]])"),
        "argument 2 is named \"\", the slot's \"info\"; argument 2 \"info\" is no value (null, "
        "or a record the back end cannot read), the slot takes a map (an object); the slot is "
        "infoPublish(QString accountUUID, QVariantMap info) -> int");
    row("list for bytes", "avatarPublish", encoded(R"([["type","image/png"],["data",[1]]])"),
        "argument 2 \"data\" is a list, the slot takes bytes ({\"bytes\":BASE64}); the slot is "
        "avatarPublish(QString type, QByteArray data)");
    // The length is given because this is raw data, not text. Bytes that cannot be read as a list
    // count as zero arguments and get no message of their own.
    row("raw bytes that hold no list", "rosterGroupRemove", std::string("\xff", 1),
        "0 of 1 arguments; missing \"group_id\"; the slot is rosterGroupRemove(int group_id)");
    // The literal has zero bytes inside, so its length of 30 must be passed and kept in step with
    // any change. The name byte e9 comes out in the reason as the two UTF-8 bytes c3 a9.
    row("a name in Latin-1", "rosterGroupRename",
        std::string("\0\0\0\x1asequence\0\0\0\0\0\x01\0\0\0\x08int\0\xe9\0\0\x01", 30),
        "argument 1 is named \"\xc3\xa9\", the slot's \"group_id\"; 1 of 2 arguments; missing "
        "\"name\"; the slot is rosterGroupRename(int group_id, QString name)");
    row("matches", "rosterGroupAdd", encoded(R"([["name","Work"],["pos",-1]])"),
        "the argument types match rosterGroupAdd(QString name, int pos) -> int, yet the back "
        "end refused the call: its call queue is full, or it has quit");
    // A differing name alone is not given as the reason. It is mentioned only beside a wrong type
    // or count, as in the swapped row.
    row("types match, a name differs", "rosterGroupAdd",
        encoded(R"([["title","Work"],["pos",-1]])"),
        "the argument types match rosterGroupAdd(QString name, int pos) -> int, yet the back "
        "end refused the call: its call queue is full, or it has quit");
    // Values are never shown, only names and types.
    row("secret", "setAccount",
        encoded(R"([["uuid","a"],["jid","a@b"],["host",""],["pass",7],["resource","hunter2"]])"),
        "argument 4 \"pass\" is an int, the slot takes a string; 5 of 6 arguments; missing "
        "\"use_ssl\"; the slot is setAccount(QString uuid, QString jid, QString host, QString "
        "pass, QString resource, bool use_ssl)");
}

void tst_Requests::reason()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    // Passing the size carries zero bytes through to refusalReason(), which needs them to read the
    // arguments as they were encoded.
    QCOMPARE(QString::fromStdString(standin::refusalReason(
                 method.toStdString(), std::string(bytes.constData(), size_t(bytes.size())))),
        reason);
}

QTEST_GUILESS_MAIN(tst_Requests)
#include "tst_requests.moc"
