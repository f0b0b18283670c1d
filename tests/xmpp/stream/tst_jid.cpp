/*
 * Checks how JID text is split and prepared, and how prepared parts are cached. Jid cuts the text
 * into node, domain and resource, and StringPrepCache calls libidn's stringprep() for a part when
 * it has no stored result. A function of the same name in this program sits in front of the
 * library and counts the calls, so a count that stands still proves a cache hit. The cache
 * outlives the single test, so a test that expects a first preparation needs a text that no
 * earlier test has used.
 */
#include <QtTest>

#include <dlfcn.h>
#include <stringprep.h>

#include "jid.h"
#include "stringprepcache.h"

using XMPP::Jid;

// Counts calls into libidn, so the tests can tell a cache hit from a fresh
// preparation. The executable's definition wins over the shared library's.
static int g_stringprepCalls = 0;

// Name, parameters and C linkage must match libidn's declaration, or the calls would go past this
// function to the library. Failed preparations count too, because the counter goes up before the
// result is known.
extern "C" int stringprep(
    char *in, size_t maxlen, Stringprep_profile_flags flags, const Stringprep_profile *profile)
{
    using Fn = int (*)(char *, size_t, Stringprep_profile_flags, const Stringprep_profile *);
    // RTLD_NEXT skips this definition and finds the library's; an ordinary lookup could return
    // this function and recurse without end. The static keeps the address, so the lookup runs
    // once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "stringprep"));
    ++g_stringprepCalls;
    return real(in, maxlen, flags, profile);
}

class tst_Jid : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void profiles_data();
    void profiles();
    void partLimit_data();
    void partLimit();
    void cachedResults();
    void cacheBounded();
    void setters();
    void compare();
    void latin1Constructor();
};

// In these rows null is the opposite of valid: text with a part that cannot be prepared ends up
// equal to empty text.
void tst_Jid::parse_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("null");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("bare");
    QTest::addColumn<QString>("full");

    QTest::newRow("full") << "user@example.com/res" << true << false << "user"
                          << "example.com"
                          << "res"
                          << "user@example.com"
                          << "user@example.com/res";
    QTest::newRow("node and domain fold, resource keeps case")
        << "UsEr@ExAmple.COM/ReSource" << true << false << "user"
        << "example.com"
        << "ReSource"
        << "user@example.com"
        << "user@example.com/ReSource";
    QTest::newRow("domain only") << "example.com" << true << false << ""
                                 << "example.com"
                                 << ""
                                 << "example.com"
                                 << "example.com";
    // The slash decides first, so an @ behind it belongs to the resource and the node stays empty.
    QTest::newRow("slash before at: rest is resource") << "example.com/a@b" << true << false << ""
                                                       << "example.com"
                                                       << "a@b"
                                                       << "example.com"
                                                       << "example.com/a@b";
    QTest::newRow("second at stays in domain") << "a@b@c" << true << false << "a"
                                               << "b@c"
                                               << ""
                                               << "a@b@c"
                                               << "a@b@c";
    QTest::newRow("trailing slash gives bare") << "u@example.com/" << true << false << "u"
                                               << "example.com"
                                               << ""
                                               << "u@example.com"
                                               << "u@example.com";
    QTest::newRow("empty text") << "" << false << true << ""
                                << ""
                                << ""
                                << ""
                                << "";
    // An empty node is dropped together with its @. In the next row it is the domain that is
    // empty, and there the @ stays.
    QTest::newRow("leading at") << "@example.com" << true << false << ""
                                << "example.com"
                                << ""
                                << "example.com"
                                << "example.com";
    QTest::newRow("node and at only") << "user@" << true << false << "user"
                                      << ""
                                      << ""
                                      << "user@"
                                      << "user@";
    QTest::newRow("slash and resource only") << "/res" << true << false << ""
                                             << ""
                                             << "res"
                                             << ""
                                             << "/res";
    // One bad part empties all of them. Domain and resource would pass by themselves, but no
    // half-filled JID is left behind.
    QTest::newRow("prohibited in node empties") << "us\"er@example.com/r" << false << true << ""
                                                << ""
                                                << ""
                                                << ""
                                                << "";
    QTest::newRow("prohibited in resource empties")
        << QString("u@example.com/a") + QChar(0x0007) << false << true << ""
        << ""
        << ""
        << ""
        << "";
    // A C string ends at the NUL, so without a check the domain would pass as exam.
    QTest::newRow("NUL in domain is refused, not cut short")
        << QString("u@exam") + QChar(0) + QString("ple.com") << false << true << ""
        << ""
        << ""
        << ""
        << "";
    // U+2168 is a single character, the Roman numeral nine. NFKC turns it into the two letters IX,
    // which stay upper case because a resource is not folded.
    QTest::newRow("nfkc in resource") << QString("u@d/") + QChar(0x2168) << true << false << "u"
                                      << "d"
                                      << "IX"
                                      << "u@d"
                                      << "u@d/IX";
    QTest::newRow("non-ascii domain folds")
        << QString::fromUtf8("u@ÄÖ.example") << true << false << "u"
        << QString::fromUtf8("äö.example") << "" << QString::fromUtf8("u@äö.example")
        << QString::fromUtf8("u@äö.example");
}

void tst_Jid::parse()
{
    QFETCH(QString, in);
    QFETCH(bool, valid);
    QFETCH(bool, null);
    QFETCH(QString, node);
    QFETCH(QString, domain);
    QFETCH(QString, resource);
    QFETCH(QString, bare);
    QFETCH(QString, full);

    const Jid j(in);
    QCOMPARE(j.isValid(), valid);
    QCOMPARE(j.node(), node);
    QCOMPARE(j.domain(), domain);
    QCOMPARE(j.resource(), resource);
    QCOMPARE(j.bare(), bare);
    QCOMPARE(j.full(), full);
    QCOMPARE(j.isEmpty(), full.isEmpty());
    // null shows through compare(): only null values equal the default value
    QCOMPARE(j.compare(Jid()), null);
}

// The same text gives different results in the three profiles.
void tst_Jid::profiles_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<bool>("nameOk");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("nodeOk");
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("resOk");
    QTest::addColumn<QString>("res");

    QTest::newRow("mixed case") << "AbC" << true << "abc" << true << "abc" << true << "AbC";
    // Case folding turns ß into ss in names and nodes. The resource profile does not fold, so it
    // keeps the letter.
    QTest::newRow("sharp s") << QString::fromUtf8("Straße") << true << "strasse" << true
                             << "strasse" << true << QString::fromUtf8("Straße");
    QTest::newRow("at sign") << "a@b" << true << "a@b" << false << "" << true << "a@b";
    QTest::newRow("apostrophe") << "o'neil" << true << "o'neil" << false << "" << true << "o'neil";
    QTest::newRow("space") << "a b" << true << "a b" << false << "" << true << "a b";
    // Mapping comes before the check for prohibited characters, so this ends like the row above: a
    // name and a resource get a plain space, and a node is refused.
    QTest::newRow("no-break space normalises to space")
        << QString("a") + QChar(0x00A0) + "b" << true << "a b" << false << "" << true << "a b";
    QTest::newRow("control character")
        << QString("a") + QChar(0x0085) << false << "" << false << "" << false << "";
    QTest::newRow("soft hyphen maps to nothing")
        << QString("a") + QChar(0x00AD) + "b" << true << "ab" << true << "ab" << true << "ab";
    // A Latin and a Hebrew letter in one text break stringprep's rule for right-to-left text,
    // which holds in all three profiles.
    QTest::newRow("bidi mixed") << QString("a") + QChar(0x05D0) << false << "" << false << ""
                                << false << "";
}

void tst_Jid::profiles()
{
    QFETCH(QString, in);
    QFETCH(bool, nameOk);
    QFETCH(QString, name);
    QFETCH(bool, nodeOk);
    QFETCH(QString, node);
    QFETCH(bool, resOk);
    QFETCH(QString, res);

    // A failed preparation must leave the output as it was, which this marker shows. It is set
    // again before each call, or the result of the profile before would show through.
    QString out = "untouched";
    QCOMPARE(StringPrepCache::nameprep(in, 1024, &out), nameOk);
    QCOMPARE(out, nameOk ? name : QString("untouched"));
    out = "untouched";
    QCOMPARE(StringPrepCache::nodeprep(in, 1024, &out), nodeOk);
    QCOMPARE(out, nodeOk ? node : QString("untouched"));
    out = "untouched";
    QCOMPARE(StringPrepCache::resourceprep(in, 1024, &out), resOk);
    QCOMPARE(out, resOk ? res : QString("untouched"));
}

// The limit is 1023 bytes of UTF-8 for a node or resource, counted after preparation. The row with
// 40 soft hyphens starts with 1023 + 40 * 2 = 1103 bytes, and since the hyphens map to nothing,
// 1023 are left.
void tst_Jid::partLimit_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<bool>("valid");

    const QString ok(1023, 'a');
    const QString over(1024, 'a');
    // two-byte UTF-8 letters: 511 of them plus one ASCII byte is 1023 bytes
    const QString ok2 = QString(511, QChar(0x00E4)) + "a";
    const QString over2 = QString(512, QChar(0x00E4));
    QTest::newRow("node 1023 bytes") << ok << "" << true;
    QTest::newRow("node 1024 bytes") << over << "" << false;
    QTest::newRow("resource 1023 bytes") << "" << ok << true;
    QTest::newRow("resource 1024 bytes") << "" << over << false;
    QTest::newRow("resource 1023 bytes of two-byte letters") << "" << ok2 << true;
    QTest::newRow("resource 1024 bytes of two-byte letters") << "" << over2 << false;
    // the input is longer than the buffer but prepares to 1023 bytes: not cut
    QTest::newRow("long input mapping to 1023 bytes")
        << QString(ok).insert(500, QString(40, QChar(0x00AD))) << "" << true;
    // a cut input would have prepared to a short valid node: it must fail whole
    QTest::newRow("long input is not truncated to fit") << QString(1100, 'a') << "" << false;
    // The 1020 letters and two ß fold to 1020 + 2 * 2 = 1024 bytes, one over the limit.
    QTest::newRow("mapping grows past the limit")
        << QString(1020, 'a') + QChar(0x00DF) + QChar(0x00DF) << "" << false;
}

void tst_Jid::partLimit()
{
    QFETCH(QString, node);
    QFETCH(QString, resource);
    QFETCH(bool, valid);

    QString text = "example.com";
    if (!node.isEmpty())
        text = node + "@" + text;
    if (!resource.isEmpty())
        text += "/" + resource;
    const Jid j(text);
    QCOMPARE(j.isValid(), valid);
    // Each valid row has one part of exactly 1023 bytes, so this also shows that nothing was cut
    // off. After a failure even the good domain is gone.
    if (valid)
        QVERIFY(j.node().toUtf8().size() == 1023 || j.resource().toUtf8().size() == 1023);
    else
        QVERIFY(j.full().isEmpty() && j.domain().isEmpty());
}

void tst_Jid::cachedResults()
{
    // This node must not occur in an earlier test, or its failure would already be stored and the
    // first check would see no call.
    const QString bad = "cache\"test@example.com";
    const QString good = "CacheTest@Example.com/R";

    int before = g_stringprepCalls;
    QVERIFY(!Jid(bad).isValid());
    // Not an exact number, because example.com may already be stored by the tests that ran before.
    QVERIFY(g_stringprepCalls > before);
    before = g_stringprepCalls;
    QVERIFY(!Jid(bad).isValid());
    QCOMPARE(g_stringprepCalls, before); // the failure came from the cache

    QVERIFY(Jid(good).isValid());
    before = g_stringprepCalls;
    const Jid j(good);
    // All three parts come from the cache. They are found by the text as typed, before folding, so
    // another spelling of the same JID would be prepared anew.
    QCOMPARE(g_stringprepCalls, before);
    QCOMPARE(j.full(), QString("cachetest@example.com/R"));

    // an empty part never reaches the library
    before = g_stringprepCalls;
    QString out = "x";
    QVERIFY(StringPrepCache::nodeprep(QString(), 1024, &out));
    QVERIFY(out.isEmpty());
    QCOMPARE(g_stringprepCalls, before);
}

// Outside input (peers' resources) must not grow the cache without end, and
// a very long text is prepared every time instead of being kept.
void tst_Jid::cacheBounded()
{
    QString out;
    // Ten entries more than the limit force the dictionary to be dropped on the way; texts added
    // after that go into a fresh one.
    for (int i = 0; i < StringPrepCache::MaxEntries + 10; ++i)
        QVERIFY(StringPrepCache::resourceprep(QString("flood%1").arg(i), 1024, &out));
    // the oldest entries went with the dictionary it was dropped: prepared again
    int before = g_stringprepCalls;
    QVERIFY(StringPrepCache::resourceprep("flood0", 1024, &out));
    QCOMPARE(g_stringprepCalls, before + 1);
    QCOMPARE(out, QString("flood0"));
    // while a recent one is still a hit
    before = g_stringprepCalls;
    QVERIFY(StringPrepCache::resourceprep(
        QString("flood%1").arg(StringPrepCache::MaxEntries + 9), 1024, &out));
    QCOMPARE(g_stringprepCalls, before);

    // One character too long to be kept. The text must still fit into 1023 bytes to be prepared at
    // all, so the test relies on MaxKeyLength being at most 1022.
    const QString longText(StringPrepCache::MaxKeyLength + 1, 'L');
    QVERIFY(StringPrepCache::resourceprep(longText, 1024, &out));
    before = g_stringprepCalls;
    QVERIFY(StringPrepCache::resourceprep(longText, 1024, &out));
    QCOMPARE(g_stringprepCalls, before + 1);
    QCOMPARE(out, longText);
}

void tst_Jid::setters()
{
    Jid j("user@example.com/res");
    j.setResource("Other");
    QCOMPARE(j.full(), QString("user@example.com/Other"));
    j.setNode("NODE");
    QCOMPARE(j.full(), QString("node@example.com/Other"));
    j.setDomain("EXAMPLE.org");
    QCOMPARE(j.full(), QString("node@example.org/Other"));
    QCOMPARE(j.withResource("").full(), QString("node@example.org"));
    QCOMPARE(j.withNode("x").full(), QString("x@example.org/Other"));
    QCOMPARE(j.full(), QString("node@example.org/Other")); // with* leave the value alone

    // a failing setter empties the whole value
    Jid k = j;
    k.setNode("bad\"node");
    QVERIFY(!k.isValid());
    QVERIFY(k.domain().isEmpty() && k.resource().isEmpty() && k.full().isEmpty());
    QVERIFY(k.compare(Jid()));

    // setters on an invalid value do nothing
    Jid inv("bad\"@example.com");
    // The parts given here are good ones, but an invalid JID cannot be repaired piece by piece. It
    // takes set() or an assignment to give it a new value.
    inv.setResource("r");
    inv.setNode("n");
    inv.setDomain("d");
    QVERIFY(!inv.isValid());
    QVERIFY(inv.full().isEmpty());
    QVERIFY(!inv.withResource("r").isValid());

    // removing every part invalidates the value
    Jid only("example.com");
    only.setDomain("");
    QVERIFY(!only.isValid());
    QVERIFY(only.full().isEmpty());

    Jid three;
    // The order is domain, node, resource, unlike in the text form. A set() that fails, as below,
    // also empties the value that was there before.
    three.set("EXAMPLE.com", "Node", "Res");
    QCOMPARE(three.full(), QString("node@example.com/Res"));
    three.set("example.com", "bad\"", "Res");
    QVERIFY(!three.isValid());
}

void tst_Jid::compare()
{
    const Jid a("u@example.com/one"), b("U@EXAMPLE.COM/two"), c("u@example.com/one");
    QVERIFY(!a.compare(b));
    // With false the resource is left out of the comparison. Upper case makes no difference,
    // because node and domain were folded when b was built.
    QVERIFY(a.compare(b, false));
    QVERIFY(a.compare(c));
    QVERIFY(Jid().compare(Jid("")));
    // a valid value never equals an invalid one
    QVERIFY(!a.compare(Jid()));
    QVERIFY(!Jid().compare(a));
    Jid copy = a;
    QVERIFY(copy.compare(a));
}

void tst_Jid::latin1Constructor()
{
    // A lone byte 0xe4 is not valid UTF-8, so the right node appears only if the char pointer is
    // read as Latin-1. The assignment from a literal below must read it the same way.
    const Jid j("j\xe4rvi@example.com"); // Latin-1 a-umlaut
    QVERIFY(j.isValid());
    QCOMPARE(j.node(), QString::fromUtf8("järvi"));
    Jid k;
    k = "x\xe4@example.com";
    QCOMPARE(k.node(), QString::fromUtf8("xä"));
}

QTEST_GUILESS_MAIN(tst_Jid)
#include "tst_jid.moc"
