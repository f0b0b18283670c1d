/*
 * Checks the codec that turns values and argument lists into length-prefixed binary records and
 * back, through KpxObject, KpxArgumentList and KpxRecordWriter. A record body holds a type and a
 * name, each ended by NUL, then a payload; for sequences and maps the payload is a 32-bit count
 * followed by child records. The helpers build such bytes by hand, so what they produce does not
 * depend on the codec being tested. Table-driven tests pass their rows through the codec and
 * compare values, types or sizes, and the last tests require the list, tree and writer routes to
 * agree.
 */
#include <QtTest>

#include "kpxobject.h"

namespace {

// fromHex() skips characters that are not hex digits, so the spaces and the | marks in the test
// data only group the fields for the reader.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(QByteArray(h));
}

// A 4-byte big-endian length in front of the body.
QByteArray record(const QByteArray &body)
{
    QByteArray out(4, '\0');
    // The length counts the body only, not its own four bytes: the empty list has a 14-byte body
    // and so starts with 00 00 00 0E.
    const quint32 n = quint32(body.size());
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out + body;
}

// Used for child counts and for lengths that are wrong on purpose. The unsigned parameter lets
// values from 0x80000000 up through unchanged.
QByteArray be32(quint32 n)
{
    QByteArray out(4, '\0');
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out;
}

// type and name are C strings, so neither can hold a NUL here; the payload is a QByteArray and
// can. leaf("int", "a", 00 01) has a body of 4 + 2 + 2 = 8 bytes and takes 12 with its length.
QByteArray leaf(const char *type, const char *name, const QByteArray &payload)
{
    return record(QByteArray(type) + '\0' + QByteArray(name) + '\0' + payload);
}

// The count is written as given and never checked against the children, which lets the malformed
// rows claim more or fewer than there are. The outer length does match the bytes present.
QByteArray sequence(quint32 count, const QByteArray &children, const char *name = "")
{
    return record(QByteArray("sequence") + '\0' + QByteArray(name) + '\0' + be32(count) + children);
}

// Equal and of the same types all the way down (QVariant's == takes an int
// for a qlonglong of the same value).
bool sameVariant(const QVariant &a, const QVariant &b)
{
    // The type check comes first because the final == may convert between number types. Lists and
    // maps are walked by hand so that the same check reaches their elements too.
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QVariantList) {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (int i = 0; i < la.size(); ++i)
            if (!sameVariant(la[i], lb[i]))
                return false;
        return true;
    }
    if (a.userType() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        // With equal key lists the lookup in mb below finds an entry for each key, so a missing
        // one can't pass for an invalid value.
        if (ma.keys() != mb.keys())
            return false;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it)
            if (!sameVariant(it.value(), mb.value(it.key())))
                return false;
        return true;
    }
    return a == b;
}

// Follows the first element only, which is enough for the single-child chains built here. An empty
// list ends the walk without adding a level, so [[]] has depth 1 and [] has depth 0.
int depthOf(const QVariant &v)
{
    int depth = 0;
    QVariant cur = v;
    while (cur.userType() == QMetaType::QVariantList && !cur.toList().isEmpty()) {
        cur = cur.toList().first();
        ++depth;
    }
    return depth;
}

} // namespace

// QtTest runs the private slots as tests, apart from those ending in _data: such a slot fills a
// table first, and its namesake then runs once for each row. A new test has to be declared among
// these slots to run at all.
class tst_KpxObject : public QObject
{
    Q_OBJECT
private slots:
    void workedExamples_data();
    void workedExamples();
    void intWidths_data();
    void intWidths();
    void leafPayloads_data();
    void leafPayloads();
    void unsupportedVariants_data();
    void unsupportedVariants();
    void mapDuplicateKeysLaterWins();
    void trailingBytesIgnored();
    void nestedRoundTrip();
    void malformed_data();
    void malformed();
    void deepNestingIsCut();
    void fuzzCorpusSettles();
    void listAndTreeAgree_data();
    void listAndTreeAgree();
    void typedWriterAgrees();
};

void tst_KpxObject::workedExamples_data()
{
    QTest::addColumn<KpxArgumentList>("args");
    QTest::addColumn<QByteArray>("bytes");

    KpxArgumentList request;
    request << KpxArgument("name", QString("Work")) << KpxArgument("pos", -1);
    // The outer length 0x30 is 48: 10 bytes of type and name, 4 of count, 20 for the string record
    // and 14 for the int record. Each child's size includes its own 4-byte length. The value -1
    // fits 16 bits and so takes just FF FF.
    QTest::newRow("rosterGroupAdd request")
        << request
        << hex("00 00 00 30 | 73 65 71 75 65 6E 63 65 00 | 00 | 00 00 00 02 | 00 00 00 10 73 74 "
               "72 69 6E 67 00 6E 61 6D 65 00 57 6F 72 6B | 00 00 00 0A 69 6E 74 00 70 6F 73 00 "
               "FF FF");
    KpxArgumentList reply;
    reply << KpxArgument("ret", 2);
    QTest::newRow("rosterGroupAdd_ret reply")
        << reply
        << hex("00 00 00 1C 73 65 71 75 65 6E 63 65 00 00 00 00 00 01 00 00 00 0A 69 6E 74 00 72 "
               "65 74 00 00 02");
    QTest::newRow("empty list") << KpxArgumentList()
                                << hex("00 00 00 0E 73 65 71 75 65 6E 63 65 00 00 00 00 00 00");
}

void tst_KpxObject::workedExamples()
{
    QFETCH(KpxArgumentList, args);
    QFETCH(QByteArray, bytes);
    // Both directions are tested against the fixed bytes, not just against each other, so an error
    // made alike in writing and reading still shows.
    QCOMPARE(args.toByteArray().toHex(' '), bytes.toHex(' '));
    const KpxArgumentList back = KpxArgumentList::fromByteArray(bytes);
    QCOMPARE(back.size(), args.size());
    for (int i = 0; i < args.size(); ++i) {
        QCOMPARE(back[i].name, args[i].name);
        QCOMPARE(back[i].value, args[i].value);
        // Compared apart from the value, since QVariant's == can hold across different number
        // types.
        QCOMPARE(back[i].value.userType(), args[i].value.userType());
    }
}

// An int is written in the smallest of 2, 4 or 8 bytes that holds it as a signed number, so the
// rows sit on both sides of each limit. 32767 is 7F FF, but 32768 needs 00 00 80 00, as 80 00
// alone reads as -32768.
void tst_KpxObject::intWidths_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QVariant>("readBack");

    QTest::newRow("32767") << QVariant(32767) << hex("7F FF") << QVariant(32767);
    QTest::newRow("32768") << QVariant(32768) << hex("00 00 80 00") << QVariant(32768);
    QTest::newRow("-32768") << QVariant(-32768) << hex("80 00") << QVariant(-32768);
    QTest::newRow("-32769") << QVariant(-32769) << hex("FF FF 7F FF") << QVariant(-32769);
    QTest::newRow("2147483647") << QVariant(2147483647) << hex("7F FF FF FF")
                                << QVariant(2147483647);
    // The lowest int is built by subtraction because 2147483648 does not fit a 32-bit int, so
    // negating that literal would start from a wider type.
    QTest::newRow("-2147483648 int")
        << QVariant(int(-2147483647 - 1)) << hex("80 00 00 00") << QVariant(int(-2147483647 - 1));
    QTest::newRow("2147483648") << QVariant(qlonglong(2147483648LL))
                                << hex("00 00 00 00 80 00 00 00")
                                << QVariant(qlonglong(2147483648LL));
    QTest::newRow("-2147483649") << QVariant(qlonglong(-2147483649LL))
                                 << hex("FF FF FF FF 7F FF FF FF")
                                 << QVariant(qlonglong(-2147483649LL));
    // The width on the wire decides the type read back: 2 and 4 bytes give an int, 8 bytes a
    // qlonglong. A small qlonglong therefore loses its original type, which is why the table has a
    // separate readBack column.
    QTest::newRow("qlonglong 5 comes back as int")
        << QVariant(qlonglong(5)) << hex("00 05") << QVariant(5);
    QTest::newRow("qlonglong within 32 bits comes back as int")
        << QVariant(qlonglong(-100000)) << hex("FF FE 79 60") << QVariant(-100000);
    QTest::newRow("qlonglong max")
        << QVariant(std::numeric_limits<qlonglong>::max()) << hex("7F FF FF FF FF FF FF FF")
        << QVariant(std::numeric_limits<qlonglong>::max());
}

void tst_KpxObject::intWidths()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, payload);
    QFETCH(QVariant, readBack);
    const QByteArray bytes = KpxObject::fromVariant(value, "n").toByteArray();
    // The expected record is put together by leaf(), so the type, the name and the length are
    // checked along with the payload.
    QCOMPARE(bytes.toHex(' '), leaf("int", "n", payload).toHex(' '));
    const KpxObject back = KpxObject::fromByteArray(bytes);
    QCOMPARE(back.type(), QString("int"));
    QCOMPARE(back.name(), QString("n"));
    QCOMPARE(back.toVariant().userType(), readBack.userType());
    QCOMPARE(back.toVariant(), readBack);
}

void tst_KpxObject::leafPayloads_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVariant>("value");

    // Lengths other than 2, 4 and 8 give an invalid variant instead of a padded or shortened
    // number. The lengths here lie below, between and above the accepted ones.
    for (int len : { 0, 1, 3, 5, 6, 7, 9, 16 })
        QTest::addRow("int payload of %d bytes is invalid", len)
            << leaf("int", "x", QByteArray(len, '\x01')) << QVariant();
    QTest::newRow("bool 0x02 is true") << leaf("bool", "b", hex("02")) << QVariant(true);
    QTest::newRow("bool 0x00 is false") << leaf("bool", "b", hex("00")) << QVariant(false);
    QTest::newRow("empty bool is false") << leaf("bool", "b", QByteArray()) << QVariant(false);
    QTest::newRow("bool reads the first byte only")
        << leaf("bool", "b", hex("00 01")) << QVariant(false);
    // The explicit size keeps the bytes after the NUL; without it the QByteArray would end at "ab"
    // and the row would not test the cut.
    QTest::newRow("string cut at NUL")
        << leaf("string", "s", QByteArray("ab\0cd", 5)) << QVariant(QString("ab"));
    // An empty payload still gives a string, not an invalid variant; the type comparison in
    // leafPayloads() tells the two apart.
    QTest::newRow("empty string") << leaf("string", "s", QByteArray()) << QVariant(QString(""));
    QTest::newRow("string is UTF-8") << leaf("string", "s", hex("C3 A4 E2 82 AC"))
                                     << QVariant(QString::fromUtf8("\xC3\xA4\xE2\x82\xAC"));
    QTest::newRow("bytearray keeps NULs")
        << leaf("bytearray", "y", QByteArray("\0\1\0", 3)) << QVariant(QByteArray("\0\1\0", 3));
    // Type names are case-sensitive: "Int" is not "int", even though the payload would be a valid
    // number.
    QTest::newRow("unknown type has no value") << leaf("Int", "x", hex("00 01")) << QVariant();
    QTest::newRow("empty type has no value") << leaf("", "", QByteArray()) << QVariant();
}

void tst_KpxObject::leafPayloads()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QVariant, value);
    const QVariant got = KpxObject::fromByteArray(bytes).toVariant();
    // Checked before the value so that a row expecting an invalid variant can't be met by an empty
    // or zero value of some type.
    QCOMPARE(got.userType(), value.userType());
    QCOMPARE(got, value);
}

void tst_KpxObject::unsupportedVariants_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("string list") << QVariant(QStringList { "a" });
    QTest::newRow("double") << QVariant(1.5);
    QTest::newRow("unsigned int") << QVariant(7u);
    QTest::newRow("unsigned long long") << QVariant(qulonglong(7));
    QTest::newRow("invalid") << QVariant();
    QTest::newRow("hash") << QVariant(QVariantHash { { "a", 1 } });
}

void tst_KpxObject::unsupportedVariants()
{
    QFETCH(QVariant, value);
    // An unsupported value is written as a record with empty type and empty name, so the body is
    // just the two NULs and the length is 2. The name "key" is dropped.
    QCOMPARE(KpxObject::fromVariant(value, "key").toByteArray(), hex("00 00 00 02 00 00"));

    // Inside a map the key is lost too.
    const QVariantMap map { { "key", value } };
    const QVariantMap back
        = KpxObject::fromByteArray(KpxObject::fromVariant(map, "m").toByteArray())
              .toVariant()
              .toMap();
    // The entry stays in the map under an empty key. Checking the keys matters because value()
    // also returns an invalid variant for a key that is absent.
    QCOMPARE(back.keys(), QStringList { QString() });
    QVERIFY(!back.value(QString()).isValid());
}

void tst_KpxObject::mapDuplicateKeysLaterWins()
{
    // Put together by hand, as a QVariantMap can't hold the same key twice. The size 5 covers
    // "map", its NUL and the NUL of the empty name.
    const QByteArray bytes = record(QByteArray("map\0\0", 5) + be32(2)
        + leaf("int", "k", hex("00 01")) + leaf("int", "k", hex("00 02")));
    const QVariantMap map = KpxObject::fromByteArray(bytes).toVariant().toMap();
    QCOMPARE(map, (QVariantMap { { "k", 2 } }));
}

void tst_KpxObject::trailingBytesIgnored()
{
    KpxArgumentList args;
    args << KpxArgument("a", 1);
    // The count in front is still 1, so the reader has to stop after the first child whatever
    // follows.
    const QByteArray bytes = args.toByteArray() + hex("00 00 00 0A 69 6E 74 00 62 00 00 02");
    const KpxArgumentList back = KpxArgumentList::fromByteArray(bytes);
    QCOMPARE(back.size(), 1);
    QCOMPARE(back[0].value, QVariant(1));
}

void tst_KpxObject::nestedRoundTrip()
{
    QVariantMap inner { { "jid", QString("a@b") }, { "online", true }, { "n", 7 } };
    // Mixes a map, a string, an empty list and a lone NUL byte, cases where a reader could lose a
    // level, drop an element or cut a value short.
    QVariantList list { QVariant(inner), QString("x"), QVariant(QVariantList {}),
        QByteArray("\0", 1) };
    KpxArgumentList args;
    // 1 << 40 needs the 8-byte form, and the last name lies outside ASCII but inside Latin-1.
    args << KpxArgument("list", list) << KpxArgument("map", QVariantMap { { "l", list } })
         << KpxArgument("big", qlonglong(1) << 40) << KpxArgument(QString::fromUtf8("\xC3\xA4"), 1);
    const KpxArgumentList back = KpxArgumentList::fromByteArray(args.toByteArray());
    QCOMPARE(back.size(), args.size());
    for (int i = 0; i < args.size(); ++i) {
        QCOMPARE(back[i].value, args[i].value);
    }
    QCOMPARE(back[0].name, QString("list"));
    // Names travel as Latin-1.
    QCOMPARE(back[3].name, QString::fromUtf8("\xC3\xA4"));
}

// count is the number of arguments the reader must still deliver. Damage to the top record's type,
// name or count yields none, while damage further in keeps the children read before it.
void tst_KpxObject::malformed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("count");

    const QByteArray one = leaf("int", "a", hex("00 01"));
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("shorter than a length") << hex("00 00 00") << 0;
    QTest::newRow("length only") << hex("00 00 00 0E") << 0;
    QTest::newRow("type without terminator") << record("sequence") << 0;
    QTest::newRow("name without terminator") << record(QByteArray("sequence\0ab", 11)) << 0;
    // Only two bytes follow the type and the empty name, half of a count.
    QTest::newRow("sequence without count") << record(QByteArray("sequence\0\0\0\0", 12)) << 0;
    QTest::newRow("count beyond children") << sequence(5, one + one) << 2;
    // The count promises over two billion children and none follow, so the result has to depend on
    // the bytes present, not on the claim.
    QTest::newRow("count 0x7fffffff and no children") << sequence(0x7fffffff, QByteArray()) << 0;
    // 0x80000000 is negative as a signed 32-bit number. The list comes out empty even though a
    // whole child follows.
    QTest::newRow("negative count") << sequence(0x80000000u, one) << 0;
    QTest::newRow("child longer than the record") << sequence(2, one + be32(100) + "int") << 1;
    // Adding the 4 length bytes to 0xfffffffe gives 2 in 32-bit arithmetic, so an end computed
    // that way would seem to lie inside the data. Only the first child may be read.
    QTest::newRow("child length wraps in 32 bits")
        << sequence(2, one + be32(0xfffffffe) + one) << 1;
    QTest::newRow("child length 0xffffffff") << sequence(1, be32(0xffffffff) + one) << 0;
    QTest::newRow("child cut in its length field") << sequence(2, one + hex("00 00")) << 1;
    // A child whose bounds are valid counts even when its body has no type or name, so both
    // records are delivered. The next row shows the same for a body without NULs.
    QTest::newRow("child of zero length is untyped") << sequence(2, be32(0) + one) << 2;
    QTest::newRow("child without terminators") << sequence(1, record("intx")) << 1;
    // The first four bytes are replaced by FF FF FF FF and the child is still read: the end of the
    // data limits the top record, not its stated length.
    QTest::newRow("outer length ignored") << (hex("FF FF FF FF") + sequence(1, one).mid(4)) << 1;
    QTest::newRow("map as the top record") << record(QByteArray("map\0\0", 5) + be32(1) + one) << 1;
    QTest::newRow("leaf as the top record") << one << 0;
}

void tst_KpxObject::malformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, count);
    // Hand the parser an exact-size heap copy, so ASan sees any read past it.
    QByteArray exact(bytes.constData(), bytes.size());
    const KpxArgumentList args = KpxArgumentList::fromByteArray(exact);
    QCOMPARE(args.size(), count);
    // Whatever was read survives a second trip unchanged.
    const KpxArgumentList again = KpxArgumentList::fromByteArray(args.toByteArray());
    QCOMPARE(again.size(), args.size());
}

void tst_KpxObject::deepNestingIsCut()
{
    // 200000 nested sequences: a naive recursive parser overflows the stack.
    const int levels = 200000;
    // Ten bytes: "sequence", its NUL and the NUL of the empty name. With 4 bytes of length and 4
    // of count, a level adds 18.
    const QByteArray head("sequence\0\0", 10);
    // Written outside in: level i from the inside is 18 * (i + 1) bytes long.
    QByteArray body;
    body.reserve(levels * 18);
    // Appending from the outermost level keeps the work linear, where wrapping from the inside
    // would copy the whole body at each level. The length leaves out its own 4 bytes: the
    // innermost level (i = 0) states 14 and has count 0, the next states 32 and has count 1.
    for (int i = levels - 1; i >= 0; --i)
        body += be32(quint32(18 * (i + 1) - 4)) + head + be32(i > 0 ? 1 : 0);
    const KpxObject o = KpxObject::fromByteArray(body);
    const int depth = depthOf(o.toVariant());
    // Two bounds: the upper one shows that the nesting is cut, the lower one that it isn't cut
    // earlier than one level before the limit.
    QVERIFY2(depth <= KpxObject::MaxDepth, qPrintable(QString::number(depth)));
    QVERIFY(depth >= KpxObject::MaxDepth - 1);

    // Legitimate nesting well below the limit is kept in full.
    QVariant v = QVariantList {};
    for (int i = 0; i < 20; ++i)
        v = QVariantList { v };
    QCOMPARE(
        depthOf(KpxObject::fromByteArray(KpxObject::fromVariant(v, "").toByteArray()).toVariant()),
        20);
}

// The fuzz seeds (and the inputs the fuzzer once crashed on) hold in every
// build: what is read settles after two trips through the codec.
void tst_KpxObject::fuzzCorpusSettles()
{
    // The corpus is found through the TOVI_SOURCE_DIR environment variable. If it is unset or
    // wrong, the size check below fails, so the test can't pass without having read anything.
    const QDir dir(qEnvironmentVariable("TOVI_SOURCE_DIR") + "/fuzz/corpus/records");
    const QStringList files = dir.entryList(QDir::Files);
    QVERIFY(files.size() >= 10);
    for (const QString &name : files) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const KpxArgumentList args = KpxArgumentList::fromByteArray(bytes);
        const KpxArgumentList back = KpxArgumentList::fromByteArray(args.toByteArray());
        // The comparison starts from rewritten bytes, not from the file's, because the first trip
        // may change them: an int payload of 00 00 00 05 is read as 5 and written as 00 05.
        const QByteArray twice = back.toByteArray();
        QVERIFY2(back.size() == args.size(), qPrintable(name));
        QVERIFY2(KpxArgumentList::fromByteArray(twice).toByteArray() == twice, qPrintable(name));
    }
}

// Argument lists are read and written without a KpxObject tree; the tree form
// reads and writes the same: well-formed, malformed and fuzzed records alike.
void tst_KpxObject::listAndTreeAgree_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray one = leaf("int", "a", hex("00 01"));
    // The map has two entries named k with different types and a zero-length child, so both
    // readers must agree on which duplicate wins and on the untyped entry.
    const QByteArray map = record(QByteArray("map\0m\0", 6) + be32(3)
        + leaf("int", "k", hex("00 01")) + leaf("string", "k", "x") + be32(0));
    QTest::newRow("nested") << sequence(3, one + map + sequence(2, one + map, "s"));
    QTest::newRow("map on top") << record(QByteArray("map\0\0", 5) + be32(2) + one + one);
    QTest::newRow("leaf on top") << one;
    QTest::newRow("unknown types and empty children")
        << sequence(4, leaf("Int", "x", hex("00 01")) + be32(0) + leaf("", "", "") + one);
    QTest::newRow("children cut short") << sequence(3, one + be32(100) + "int");
    // The 22 bytes kept are the outer length (4), type and name (10), the count (4) and the
    // child's length (4); the child's body is cut off.
    QTest::newRow("sequence without count") << sequence(1, one).left(22);
    QByteArray deep = one;
    // Goes past MaxDepth by a few levels, so the two readers must also cut at the same place.
    for (int i = 0; i < KpxObject::MaxDepth + 3; ++i)
        deep = sequence(1, deep);
    QTest::newRow("deeper than the limit") << deep;

    const QDir dir(qEnvironmentVariable("TOVI_SOURCE_DIR") + "/fuzz/corpus/records");
    // Each corpus file becomes a row of its own, so a failure names the file. Without the
    // directory just the rows above run.
    for (const QString &name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            QTest::newRow(qPrintable("corpus " + name)) << f.readAll();
    }
}

void tst_KpxObject::listAndTreeAgree()
{
    QFETCH(QByteArray, bytes);
    const QByteArray exact(bytes.constData(), bytes.size());
    const KpxArgumentList args = KpxArgumentList::fromByteArray(exact);
    const QList<KpxObject> children = KpxObject::fromByteArray(exact).children();
    QCOMPARE(args.size(), children.size());
    KpxObject tree(QStringLiteral("sequence"), QString(), QVariant());
    for (int i = 0; i < args.size(); ++i) {
        QCOMPARE(args[i].name, children[i].name());
        // Uses sameVariant() because == would accept an int from one reader and a qlonglong from
        // the other.
        QVERIFY2(
            sameVariant(args[i].value, children[i].toVariant()), qPrintable(QString::number(i)));
        // The tree is rebuilt from the values in the list, so the last comparison tests the two
        // writers on the same input, apart from the readers.
        tree.appendChild(KpxObject::fromVariant(args[i].value, args[i].name));
    }
    QCOMPARE(args.toByteArray().toHex(), tree.toByteArray().toHex());
}

// The notifications' writer, typed values under heads made once, writes the
// bytes of the list of variants for every type a notification carries.
void tst_KpxObject::typedWriterAgrees()
{
    // Holds nested containers, a non-ASCII key, a number that needs 8 bytes and a double, which
    // has no record type and so is written without its key.
    const QVariantMap nested { { "a", QVariantList { 1, QString("x"), true } },
        { QString::fromUtf8("k\u00e9"), QVariantMap { { "in", QByteArray("\0\1", 2) } } },
        { "odd", 1.5 }, { "wide", qlonglong(1) << 40 } };
    KpxArgumentList list;
    // Matches the entries below: eleven through both() and one through addValue().
    KpxRecordWriter w(12);
    // Gives the same value to the list as a QVariant and to the writer in its static type. The
    // generic parameter keeps that type, so the add() call is resolved for each one, while the
    // head is made from the variant's type.
    const auto both = [&](const QString &name, const QVariant &v, auto typed) {
        list << KpxArgument(name, v);
        w.add(KpxRecordWriter::head(v.userType(), name), typed);
    };
    both("small", 7, 7);
    both("large", -70000, -70000);
    both("long", qlonglong(5000000000LL), qlonglong(5000000000LL));
    // A qlonglong that fits 16 bits: the writer has to choose the width by value, here FF FD, and
    // not by the C++ type.
    both("short long", qlonglong(-3), qlonglong(-3));
    both("flag", false, false);
    both("ascii", QString("plain"), QString("plain"));
    both("text", QString::fromUtf8("\u00e4 \u20ac \U0001F600"),
        QString::fromUtf8("\u00e4 \u20ac \U0001F600"));
    both("null", QString(), QString());
    both("bytes", QByteArray("\0\xff", 2), QByteArray("\0\xff", 2));
    both("map", nested, nested);
    both(
        "list", QVariantList { nested, QVariantList {} }, QVariantList { nested, QVariantList {} });
    // The first letter of this name is outside Latin-1, but a string list has no record type, so
    // neither route writes the name.
    list << KpxArgument(QString::fromUtf8("\u0141atin"), QVariant(QStringList { "no record" }));
    w.addValue(QString::fromUtf8("\u0141atin"), QVariant(QStringList { "no record" }));
    QCOMPARE(w.finish().toHex(), list.toByteArray().toHex());
    // For an unsupported type the head is two NULs, an empty type and an empty name, the same body
    // that unsupportedVariants() expects.
    QCOMPARE(KpxRecordWriter::head(QMetaType::Double, "x"), QByteArray("\0\0", 2));
}

// Runs the tests with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in a .cpp file and its meta-object code needs that definition.
QTEST_GUILESS_MAIN(tst_KpxObject)
#include "tst_kpxobject.moc"
