/*
 * Checks both directions of a record codec, JSON to length-prefixed binary records and back,
 * together with the JSON reader and a shortcut encoder for simple argument lists. Helpers at the
 * top build byte strings by hand, so the expected bytes do not come from the encoder under test
 * and a record can be malformed on purpose. The data-driven tests pass JSON text through parsed()
 * to the encoders, or bytes through decoded() to the strict reader, and compare hex or JSON text.
 * Fixture text that is compared after decoding must therefore be spelled exactly as toJson writes
 * it, without spaces. The tests share no state, each row starting from its own strings.
 */
#include <QtTest>

#include "json.h"
#include "recordcodec.h"

using standin::Json;

namespace {

std::string hexOf(const std::string &b)
{
    return standin::toHex(b.data(), b.size());
}

// A malformed fixture aborts the whole run through qFatal, so it cannot pass for a codec result.
std::string bytesOf(const char *hex)
{
    std::string out;
    if (!standin::fromHex(hex, out))
        qFatal("bad hex in fixture");
    return out;
}

// Big-endian, and just the low 32 bits of v are kept: be32(14) gives 00 00 00 0e.
std::string be32(size_t v)
{
    std::string s;
    for (int i = 3; i >= 0; --i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// Fixture records built by hand, so a broken one can be made on purpose.
std::string rec(const std::string &type, const std::string &name, const std::string &payload)
{
    // The terminators are added as single chars; a "\0" string literal would append nothing. For
    // type int, name pos and payload ff ff the body is 4 + 4 + 2 = 10 bytes.
    std::string body = type + '\0' + name + '\0' + payload;
    // The length counts the body without its own four bytes, so that int record starts with 00 00
    // 00 0a and takes 14 bytes in total.
    return be32(body.size()) + body;
}

// The default count, size_t(-1), stands for the real number of children. Passing another value
// writes a count that disagrees with the content, while the length field around it stays right.
std::string seq(const std::vector<std::string> &children, const char *type = "sequence",
    const std::string &name = std::string(), size_t count = size_t(-1))
{
    std::string payload = be32(count == size_t(-1) ? children.size() : count);
    for (const auto &c : children)
        payload += c;
    return rec(type, name, payload);
}

// For fixtures that must be valid JSON: a parse error ends the run. Texts meant to be refused by
// the parser go to parseJson directly, as in jsonReader.
Json parsed(const char *text)
{
    Json j;
    std::string error;
    if (!standin::parseJson(text, j, error))
        qFatal("bad JSON in fixture: %s", error.c_str());
    return j;
}

// Returns the decoded JSON even when the reader complained, because strictReading looks at both
// the text and the problems. Callers that leave out problemsOut lose the complaints.
QString decoded(const std::string &bytes, std::vector<std::string> *problemsOut = nullptr)
{
    std::vector<std::string> problems;
    Json j = standin::decodeArguments(bytes.data(), bytes.size(), problems);
    if (problemsOut)
        *problemsOut = problems;
    return QString::fromStdString(standin::toJson(j));
}

} // namespace

// Makes std::string usable as a test data column; strictReading_data needs one for raw bytes,
// which may contain zeros.
Q_DECLARE_METATYPE(std::string)

class tst_RecordCodec : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with its data slot by the _data suffix and runs it once per row, so the
    // two names must change together.
    void workedExamples_data();
    void workedExamples();
    void intWidths_data();
    void intWidths();
    void roundTrip_data();
    void roundTrip();
    void strictReading_data();
    void strictReading();
    void encodeRefusals_data();
    void encodeRefusals();
    void jsonReader_data();
    void jsonReader();
    void plainArguments_data();
    void plainArguments();
};

void tst_RecordCodec::workedExamples_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("hex");
    // Length 0x30 is 48: type and terminator 9, empty name 1, count 4, string record 4 + 16, int
    // record 4 + 10. The -1 takes two bytes, ff ff.
    QTest::newRow("rosterGroupAdd request") << R"([["name","Work"],["pos",-1]])"
                                            << "00000030"
                                               "73657175656e636500"
                                               "00"
                                               "00000002"
                                               "00000010737472696e67006e616d6500576f726b"
                                               "0000000a696e7400706f7300ffff";
    QTest::newRow("reply ret 2") << R"([["ret",2]])"
                                 << "0000001c73657175656e6365000000000001"
                                    "0000000a696e74007265740000"
                                    "02";
    QTest::newRow("empty list") << "[]"
                                << "0000000e73657175656e6365000000000000";
}

// Both directions: the stand-in writes these bytes and reads them back unflagged.
void tst_RecordCodec::workedExamples()
{
    QFETCH(QString, args);
    QFETCH(QString, hex);
    std::string out, error;
    QVERIFY(standin::encodeArguments(parsed(args.toUtf8().constData()), out, error));
    QCOMPARE(QString::fromStdString(hexOf(out)), hex);

    std::vector<std::string> problems;
    // Compares text, not values, so a fixture with an extra space would fail here although it
    // encodes correctly.
    QCOMPARE(decoded(bytesOf(hex.toLatin1().constData()), &problems), args);
    QVERIFY(problems.empty());
}

// An int gets the smallest of 2, 4 or 8 bytes that holds it in two's complement. The rows sit on
// both sides of each limit: 32767 fits in two bytes, 32768 needs four.
void tst_RecordCodec::intWidths_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("payload");
    QTest::newRow("32767") << "32767"
                           << "7fff";
    QTest::newRow("32768") << "32768"
                           << "00008000";
    QTest::newRow("-32768") << "-32768"
                            << "8000";
    // One below the two-byte minimum: ff ff 7f ff in four bytes.
    QTest::newRow("-32769") << "-32769"
                            << "ffff7fff";
    QTest::newRow("2147483647") << "2147483647"
                                << "7fffffff";
    QTest::newRow("2147483648") << "2147483648"
                                << "0000000080000000";
    QTest::newRow("-2147483649") << "-2147483649"
                                 << "ffffffff7fffffff";
    QTest::newRow("int64 min") << "-9223372036854775808"
                               << "8000000000000000";
    // The int/width form overrides the smallest-size rule, so records can be made that the strict
    // reader flags, such as 5 in four bytes.
    QTest::newRow("forced width 4") << R"({"int":5,"width":4})"
                                    << "00000005";
    QTest::newRow("forced width 3") << R"({"int":-1,"width":3})"
                                    << "ffffff";
    QTest::newRow("forced width 0") << R"({"int":7,"width":0})"
                                    << "";
}

void tst_RecordCodec::intWidths()
{
    QFETCH(QString, value);
    QFETCH(QString, payload);
    std::string out, error;
    QVERIFY(standin::encodeValue(parsed(value.toUtf8().constData()), "n", out, error));
    // The expected record is framed by rec(), so the length field is checked along with the
    // payload.
    QCOMPARE(QString::fromStdString(hexOf(out)),
        QString::fromStdString(hexOf(rec("int", "n", bytesOf(payload.toLatin1().constData())))));
}

void tst_RecordCodec::roundTrip_data()
{
    QTest::addColumn<QString>("args");
    QTest::newRow("text with NUL and non-ASCII")
        << QString::fromUtf8(R"([["s","a\u0000b ä € 😀"],["e",""]])");
    QTest::newRow("bools") << R"([["t",true],["f",false]])";
    // AAEC/w== is 00 01 02 ff, which covers a zero byte and a byte that is not valid UTF-8.
    QTest::newRow("bytes") << R"([["b",{"bytes":"AAEC/w=="}],["e",{"bytes":""}]])";
    // The map keys stand in ascending order because the reader flags any other order, and this
    // test demands no problems.
    QTest::newRow("nested sequence and map")
        << R"([["l",[1,"x",[true],{"k":{"bytes":"eA=="}}]],["m",{"a":-70000,"b":[]}]])";
    QTest::newRow("untyped record") << R"([["",null]])";
    // Written as a plain object, this map would be {"bytes":"x"} and read as a bytes tag. The
    // explicit list of pairs keeps the two apart; the next row does the same for the key map
    // itself.
    QTest::newRow("map shaped like a tag") << R"([["m",{"map":[["bytes","x"]]}]])";
    QTest::newRow("map with the key map") << R"([["m",{"map":[["map",1]]}]])";
    QTest::newRow("Latin-1 name") << QString::fromUtf8(R"([["größe",1]])");
    QTest::newRow("64-bit ints") << R"([["a",9223372036854775807],["b",-2147483649]])";
}

// Shows that reader and writer agree with each other, not that the bytes are right; an error made
// alike in both would pass here and is left to workedExamples and intWidths.
void tst_RecordCodec::roundTrip()
{
    QFETCH(QString, args);
    std::string out, error;
    QVERIFY2(
        standin::encodeArguments(parsed(args.toUtf8().constData()), out, error), error.c_str());
    std::vector<std::string> problems;
    QCOMPARE(decoded(out, &problems), args);
    QVERIFY(problems.empty());
}

void tst_RecordCodec::strictReading_data()
{
    QTest::addColumn<std::string>("bytes");
    // Left empty, the exact text is not compared, but strictReading still requires a record entry
    // in it.
    QTest::addColumn<QString>("json"); // expected, when given
    QTest::addColumn<QString>("problem"); // a part of the one expected complaint

    // The value 5 would fit in two bytes, so four break the smallest-size rule. The reader keeps
    // the whole record as hex, length field included.
    const std::string pos4 = rec("int", "pos", bytesOf("00000005"));
    QTest::newRow("int of 4 bytes that fits in 2")
        << seq({ pos4 })
        << QString(R"([["pos",{"record":{"type":"int","name":"pos","hex":"%1"}}]])")
               .arg(QString::fromStdString(hexOf(pos4)))
        << "pos: int of 4 bytes fits in 2";
    QTest::newRow("int of 8 bytes that fits in 4")
        << seq({ rec("int", "n", bytesOf("000000007fffffff")) }) << ""
        << "fits in 4";
    QTest::newRow("int of 3 bytes") << seq({ rec("int", "n", bytesOf("000001")) }) << ""
                                    << "int payload of 3 bytes";
    QTest::newRow("int without payload") << seq({ rec("int", "n", "") }) << ""
                                         << "int payload of 0 bytes";
    QTest::newRow("bool 0x02") << seq({ rec("bool", "b", "\2") }) << ""
                               << "bool payload";
    QTest::newRow("bool empty") << seq({ rec("bool", "b", "") }) << ""
                                << "bool payload";
    // 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot continue one.
    QTest::newRow("string not UTF-8") << seq({ rec("string", "s", "\xC3\x28") }) << ""
                                      << "not UTF-8";
    QTest::newRow("unknown type") << seq({ rec("float", "x", "") }) << ""
                                  << "unknown record type";
    QTest::newRow("untyped record with a name") << seq({ rec("", "x", "") }) << ""
                                                << "untyped record";
    // An empty list is 14 bytes after the length field; here 15 follow. The next row has the 14
    // bytes but claims 15.
    QTest::newRow("trailing byte after the list")
        << bytesOf("0000000e73657175656e636500000000000000") << ""
        << "length field says 14";
    QTest::newRow("length beyond the bytes")
        << bytesOf("0000000f73657175656e6365000000000000") << ""
        << "length field says 15";
    QTest::newRow("shorter than a length field") << bytesOf("000000") << ""
                                                 << "shorter";
    QTest::newRow("empty blob") << std::string() << ""
                                << "shorter";
    // The four body bytes are "seq" and one zero, which ends the type and leaves the name without
    // a terminator.
    QTest::newRow("no 0x00 after the name") << bytesOf("0000000473657100") << ""
                                            << "no 0x00 after the name";
    QTest::newRow("count above the children")
        << seq({ rec("int", "a", bytesOf("0001")) }, "sequence", "", 2) << ""
        << "count says 2 elements, 1 present";
    QTest::newRow("count below the children") << seq(
        { rec("int", "a", bytesOf("0001")), rec("int", "b", bytesOf("0002")) }, "sequence", "", 1)
                                              << ""
                                              << "bytes after the last element";
    // 0x80000000 has the top bit set, so it is negative when read as a signed 32-bit count.
    QTest::newRow("negative count") << seq({}, "sequence", "", 0x80000000u) << ""
                                    << "negative element count";
    // The inner sequence announces one child of 100 bytes but holds three more bytes. Its own
    // length and that of the outer list are right, so the child's length is the one fault.
    QTest::newRow("child runs past its parent")
        << rec("sequence", "", be32(1) + be32(100) + "int") << ""
        << "element runs past its container";
    QTest::newRow("map key twice") << seq(
        { seq({ rec("int", "k", bytesOf("0001")), rec("int", "k", bytesOf("0002")) }, "map", "m") })
                                   << ""
                                   << "map key given twice";
    QTest::newRow("map keys out of order") << seq(
        { seq({ rec("int", "b", bytesOf("0001")), rec("int", "a", bytesOf("0002")) }, "map", "m") })
                                           << ""
                                           << "out of ascending order";
    // Arguments directly in the outer list carry names; elements of a sequence inside it must not.
    QTest::newRow("named sequence element")
        << seq({ seq({ rec("int", "x", bytesOf("0001")) }, "sequence", "l") }) << ""
        << "sequence element with a name";
    QTest::newRow("list is a map") << seq({}, "map") << ""
                                   << "not an unnamed sequence";
    QTest::newRow("list has a name") << seq({}, "sequence", "args") << ""
                                     << "not an unnamed sequence";
    std::string deep = rec("int", "", bytesOf("0001"));
    // Each pass wraps the previous record in one more unnamed sequence, whose lengths and counts
    // are correct, so depth is the one thing to complain about.
    for (int i = 0; i < 100; ++i)
        deep = seq({ deep });
    QTest::newRow("nested 100 deep") << seq({ deep }) << ""
                                     << "nested too deep";
}

// Whatever the back end sends that breaks the format is flagged, once, in place.
void tst_RecordCodec::strictReading()
{
    QFETCH(std::string, bytes);
    QFETCH(QString, json);
    QFETCH(QString, problem);
    std::vector<std::string> problems;
    QString got = decoded(bytes, &problems);
    if (!json.isEmpty())
        QCOMPARE(got, json);
    QVERIFY(got.contains("\"record\":{"));
    // Must come before problems[0] is read: on failure QCOMPARE returns from the test, so an empty
    // list is never indexed. It also catches one fault being reported again by the enclosing
    // records.
    QCOMPARE(problems.size(), size_t(1));
    QVERIFY2(QString::fromStdString(problems[0]).contains(problem), problems[0].c_str());
}

// These texts must be valid JSON, or parsed() would abort before the encoder could refuse them.
// 9223372036854775808, for example, is one above the largest signed 64-bit integer, yet
// well-formed as a JSON number.
void tst_RecordCodec::encodeRefusals_data()
{
    QTest::addColumn<QString>("args");
    QTest::newRow("fraction") << R"([["x",1.5]])";
    QTest::newRow("integer beyond 64 bits") << R"([["x",9223372036854775808]])";
    QTest::newRow("bad base64") << R"([["x",{"bytes":"a*=="}]])";
    QTest::newRow("base64 length") << R"([["x",{"bytes":"abc"}]])";
    QTest::newRow("width 9") << R"([["x",{"int":1,"width":9}]])";
    QTest::newRow("name beyond Latin-1") << R"([["€",1]])";
    // A zero byte ends the name in a record, so one inside the name could not be read back.
    QTest::newRow("name with NUL") << R"([["a\u0000b",1]])";
    QTest::newRow("not a pair") << R"([["x"]])";
    QTest::newRow("args not a list") << R"({"x":1})";
}

void tst_RecordCodec::encodeRefusals()
{
    QFETCH(QString, args);
    std::string out, error;
    QVERIFY(!standin::encodeArguments(parsed(args.toUtf8().constData()), out, error));
    QVERIFY(!error.empty());
    // The reason never quotes a value.
    QVERIFY(error.find("1.5") == std::string::npos && error.find("a*") == std::string::npos);
}

void tst_RecordCodec::jsonReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("written"); // empty: must be refused
    // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the writer puts out the
    // character itself, not the escapes.
    QTest::newRow("surrogate pair")
        << QByteArray(R"(["\ud83d\ude00"])") << QString::fromUtf8("[\"😀\"]");
    QTest::newRow("escapes") << QByteArray(R"( {"a" : "\"\\\/\b\f\n\r\t\u001f"} )")
                             << R"({"a":"\"\\/\u0008\u000c\n\r\t\u001f"})";
    QTest::newRow("member order kept") << QByteArray(R"({"b":1,"a":2})") << R"({"b":1,"a":2})";
    QTest::newRow("unterminated") << QByteArray(R"({"call":"x")") << "";
    QTest::newRow("trailing text") << QByteArray("{} x") << "";
    QTest::newRow("trailing comma") << QByteArray("[1,]") << "";
    QTest::newRow("lone surrogate") << QByteArray(R"(["\ud83d"])") << "";
    // No raw literal here, so the text holds a real tab byte and not the permitted escape.
    QTest::newRow("raw control character") << QByteArray("[\"a\tb\"]") << "";
    QTest::newRow("invalid UTF-8") << QByteArray("[\"\xC3\x28\"]") << "";
    QTest::newRow("leading zero") << QByteArray("[01]") << "";
    QTest::newRow("single quotes") << QByteArray("['a']") << "";
    QTest::newRow("deep nesting") << QByteArray(300, '[') + QByteArray(300, ']') << "";
}

void tst_RecordCodec::jsonReader()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, written);
    Json j;
    std::string error;
    bool ok = standin::parseJson(text.toStdString(), j, error);
    QCOMPARE(ok, !written.isEmpty());
    if (ok)
        QCOMPARE(QString::fromStdString(standin::toJson(j)), written);
}

void tst_RecordCodec::plainArguments_data()
{
    QTest::addColumn<QString>("args");
    // Whether the shortcut must take the text. False does not mean invalid: the map and bytes rows
    // are good arguments for encodeArguments.
    QTest::addColumn<bool>("plain");
    QTest::newRow("chat message") << R"([["chat_id",3],["plain","m 5"],["xhtml",""],["urls",[]]])"
                                  << true;
    QTest::newRow("spaces, lists, literals")
        << R"( [ [ "a" , [ 1 , -70000 , [ true , false , null ] ] ] , ["b",-0] ] )" << true;
    QTest::newRow("empty list") << "[]" << true;
    // The shortcut's limit is the number of digits, not the value: 18 digits always fit in 64
    // bits, whereas the next row has 19 and is left alone although it fits too.
    QTest::newRow("18 digits") << R"([["n",-999999999999999999]])" << true;
    QTest::newRow("19 digits") << R"([["n",9223372036854775807]])" << false;
    QTest::newRow("escape") << R"([["s","a\"b"]])" << false;
    QTest::newRow("escaped non-ASCII") << R"([["s","\u00e4"]])" << false;
    // Unlike the row above, this is no raw literal, so the text contains the character itself
    // instead of a backslash escape.
    QTest::newRow("raw non-ASCII") << QString::fromUtf8("[[\"s\",\"\u00e4\"]]") << false;
    QTest::newRow("map") << R"([["m",{"a":1}]])" << false;
    QTest::newRow("bytes") << R"([["b",{"bytes":"AA=="}]])" << false;
    QTest::newRow("fraction") << R"([["n",1.5]])" << false;
    QTest::newRow("leading zero") << R"([["n",01]])" << false;
    QTest::newRow("pair of three") << R"([["n",1,2]])" << false;
    QTest::newRow("unclosed") << R"([["n",1])" << false;
}

// Plain arguments are read straight into records; anything else is left to
// the general way, and what is taken comes out as the general way writes it.
void tst_RecordCodec::plainArguments()
{
    QFETCH(QString, args);
    QFETCH(bool, plain);
    const QByteArray text = args.toUtf8();
    const char *p = text.constData();
    std::string out;
    // p is advanced past the text that was read, which the checks below rely on.
    const bool taken = standin::encodePlainArguments(p, p + text.size(), out);
    QCOMPARE(taken, plain);
    // Returning here also keeps the malformed rows, such as the unclosed one, away from parsed(),
    // which would abort on them.
    if (!taken)
        return;
    // Trailing spaces may be left unread, as in the row that ends with one; anything else left
    // over fails the check that follows.
    while (p != text.constData() + text.size() && *p == ' ')
        ++p;
    QCOMPARE(p, text.constData() + text.size());
    std::string general, error;
    QVERIFY(standin::encodeArguments(parsed(text.constData()), general, error));
    QCOMPARE(QString::fromStdString(hexOf(out)), QString::fromStdString(hexOf(general)));
}

// Runs without a GUI application, so no display is needed. The moc include has to stay below the
// class, since Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(tst_RecordCodec)
#include "tst_recordcodec.moc"
