// The secret blanker on whole texts, on the same texts cut into pieces at
// every position and byte by byte (a secret split across reads), and on the
// standard-output form that shows authentication payloads as a length.
#include <QtTest>

#include "secretblanker.h"

using XMPP::SecretBlanker;

// blankXml() and splitPieces() share one table of rows, so a new row is tried both whole and cut.
// randomPieces() needs no table, as it compares the blanker with itself. The trace tests have
// their own rows because traceForm() may replace a whole chunk by its length.
class tst_SecretBlanker : public QObject
{
    Q_OBJECT
private slots:
    void blankXml_data();
    void blankXml();
    void splitPieces_data() { blankXml_data(); }
    void splitPieces();
    void randomPieces();
    void traceForm_data();
    void traceForm();
    void splitAuthPayload();
    void resetForgetsOpenSecret();
};

// Each row pairs a text with what may be shown of it. Only the content of a secret disappears; the
// tags around it stay byte for byte, quotes and spacing included.
void tst_SecretBlanker::blankXml_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("expected");
    const QString plain = "<message to='a@b'><body>hi &amp; bye</body></message>";
    QTest::newRow("plain stanza untouched") << plain << plain;
    QTest::newRow("registration password element")
        << "<iq type='set'><query xmlns='jabber:iq:register'><username>u</username>"
           "<password>hunter2</password></query></iq>"
        << "<iq type='set'><query xmlns='jabber:iq:register'><username>u</username>"
           "<password></password></query></iq>";
    // The field is picked by its var, here in double quotes, and only its value is emptied; the
    // username field beside it keeps "u".
    QTest::newRow("registration form submitted")
        << "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='submit'>"
           "<field var='username'><value>u</value></field>"
           "<field var=\"password\"><value>hunter2</value></field></x></query>"
        << "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='submit'>"
           "<field var='username'><value>u</value></field>"
           "<field var=\"password\"><value></value></field></x></query>";
    // Here the type marks the secret, whatever var says. The description in the same field is
    // kept, so only the value element is blanked.
    QTest::newRow("text-private field of a received form")
        << "<x xmlns='jabber:x:data' type='form'><field type='text-private' var='pin' "
           "label='PIN &gt; 3'><desc>four digits</desc><value>1234</value></field>"
           "<field type='text-single' var='nick'><value>n</value></field></x>"
        << "<x xmlns='jabber:x:data' type='form'><field type='text-private' var='pin' "
           "label='PIN &gt; 3'><desc>four digits</desc><value></value></field>"
           "<field type='text-single' var='nick'><value>n</value></field></x>";
    // The first field has "password" in its name but holds a mere flag, and its 1 must stay. Field
    // names are therefore not matched by searching for that word.
    QTest::newRow("room password form")
        << "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
           "type='submit'><field var='muc#roomconfig_passwordprotectedroom'><value>1</value>"
           "</field><field var='muc#roomconfig_roomsecret'><value>cauldron</value></field>"
           "</x></query>"
        << "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
           "type='submit'><field var='muc#roomconfig_passwordprotectedroom'><value>1</value>"
           "</field><field var='muc#roomconfig_roomsecret'><value></value></field>"
           "</x></query>";
    // The reference stands for "#", so the name has to be decoded before it is compared, while the
    // tag is still put out as it was written.
    QTest::newRow("field name as a character reference")
        << "<field var='muc&#35;roomconfig_roomsecret'><value>cauldron</value></field>"
        << "<field var='muc&#35;roomconfig_roomsecret'><value></value></field>";
    QTest::newRow("group-chat join password")
        << "<presence to='r@c/n'><x xmlns='http://jabber.org/protocol/muc'>"
           "<password>room pw</password></x></presence>"
        << "<presence to='r@c/n'><x xmlns='http://jabber.org/protocol/muc'>"
           "<password></password></x></presence>";
    // The content is "a<b>]]c": neither the tag inside it nor the first "]]", which has no ">"
    // after it, ends the section.
    QTest::newRow("password as CDATA")
        << "<x><password><![CDATA[a<b>]]c]]></password><y>kept</y></x>"
        << "<x><password></password><y>kept</y></x>";
    // Child elements inside a password vanish with their tags, and blanking lasts until the
    // password element itself is closed.
    QTest::newRow("password with entities and markup")
        << "<x><password>a&amp;b<i>c</i>&#100;</password></x>"
        << "<x><password></password></x>";
    // The prefix is ignored when the element name is compared, but kept in the output.
    QTest::newRow("prefixed password") << "<r:password xmlns:r='jabber:iq:register'>pw</r:password>"
                                       << "<r:password xmlns:r='jabber:iq:register'></r:password>";
    // A self-closing password must not open a secret, or the markup after it would be swallowed.
    QTest::newRow("empty password elements kept")
        << "<q><password/><password></password><password  /></q>"
        << "<q><password/><password></password><password  /></q>";
    // Only the last password is a real element. The others sit in an attribute value and in a
    // comment, or have a longer name, and a quoted ">" does not end its tag.
    QTest::newRow("quoted > in a tag, comment, lookalike names")
        << "<x a='>' b=\"<password>\"><!-- <password>shown --><passwords>shown</passwords>"
           "<password attr='>'>pw</password></x>"
        << "<x a='>' b=\"<password>\"><!-- <password>shown --><passwords>shown</passwords>"
           "<password attr='>'></password></x>";
    const QString longTag = "<x a='" + QString(10000, 'v') + "'/>";
    // The "/>" comes some 10000 characters after its "<". If it were missed, the x element would
    // seem to stay open, the closing password tag would not end the secret, and "kept" would be
    // lost.
    QTest::newRow("long self-closing tag inside a password")
        << "<q><password>" + longTag + "pw</password><u>kept</u></q>"
        << "<q><password></password><u>kept</u></q>";
    // A digest is a secret only under the jabber:iq:auth namespace, which it inherits from the
    // query; the next row shows the same element left alone elsewhere.
    QTest::newRow("legacy login blanked") << "<query xmlns='jabber:iq:auth'><username>u</username>"
                                             "<digest>abc</digest></query>"
                                          << "<query xmlns='jabber:iq:auth'><username>u</username>"
                                             "<digest></digest></query>";
    QTest::newRow("digest elsewhere kept") << "<x xmlns='urn:example'><digest>abc</digest></x>"
                                           << "<x xmlns='urn:example'><digest>abc</digest></x>";
    // The namespace decides here too: the second element finds it through its own prefix
    // declaration.
    QTest::newRow("sasl payloads blanked")
        << "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1i</response>"
           "<sasl:success xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl'>dj1y</sasl:success>"
        << "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'></response>"
           "<sasl:success xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl'></sasl:success>";
    // The row matters most in splitPieces(), where cuts fall between the bytes of one character;
    // the blanker must pass such halves on unchanged.
    QTest::newRow("unicode around a secret")
        << QString::fromUtf8(
               "<m><body>\xc3\xa4\xe2\x82\xac</body><password>\xc3\xb6</password></m>")
        << QString::fromUtf8("<m><body>\xc3\xa4\xe2\x82\xac</body><password></password></m>");
}

void tst_SecretBlanker::blankXml()
{
    QFETCH(QString, xml);
    QFETCH(QString, expected);
    QCOMPARE(SecretBlanker::blankXml(xml), expected);
}

// A secret cut by a read anywhere, the tags included, is blanked in both
// pieces: what the pieces show adds up to the blanked whole.
void tst_SecretBlanker::splitPieces()
{
    QFETCH(QString, xml);
    QFETCH(QString, expected);
    const QByteArray in = xml.toUtf8(), want = expected.toUtf8();
    // Both ends are included, so the blanker also gets an empty first piece and an empty second
    // one. For the long row of 10050 bytes the cuts from 301 to 9749 are thinned to multiples of
    // 97, that is 388 to 9700.
    for (int at = 0; at <= in.size(); ++at) {
        // A long row is cut everywhere near its ends, sparsely in between.
        if (in.size() > 2000 && at > 300 && at < in.size() - 300 && at % 97)
            continue;
        // A blanker remembers open tags and secrets between calls, so a new one is needed for
        // every cut.
        SecretBlanker b;
        QByteArray out = b.blank(in.left(at));
        out += b.blank(in.mid(at));
        QVERIFY2(
            out == want, qPrintable(QString("cut at %1: %2").arg(at).arg(QString::fromUtf8(out))));
    }
    SecretBlanker b;
    QByteArray out;
    for (const char c : in)
        out += b.blank(QByteArray(1, c));
    QCOMPARE(out, want);
}

// Malformed and random markup too: however a text is cut, the pieces show
// what the whole shows.
void tst_SecretBlanker::randomPieces()
{
    // Pieces that open, close or break the constructs the blanker follows. Drawn at random they
    // are mostly unbalanced, which the written rows hardly cover.
    const char *const tokens[] = { "<", ">", "/>", "'", "\"", " ", "x", "=", "&#35;", "password",
        "<password>", "</password>", "<![CDATA[", "]]>", "<!--", "-->", "<?", "?>",
        "<field type='text-private'>", "<field var='muc#roomconfig_roomsecret'>", "<value>",
        "</value>", "</field>", "<query xmlns='jabber:iq:auth'>", "</query>", "<digest>",
        "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>", "</auth>", "<a>", "</a>", "<b/>" };
    const int count = int(sizeof tokens / sizeof *tokens);
    // The seed is fixed, so a failing round comes back on the next run; the failure message holds
    // its input.
    QRandomGenerator rng(11);
    for (int round = 0; round < 400; ++round) {
        QByteArray in;
        for (int i = 0; i < 40; ++i)
            in += tokens[rng.bounded(count)];
        SecretBlanker whole;
        // The uncut result is the yardstick, so this test finds differences caused by cutting, not
        // secrets that are missed both ways.
        const QByteArray want = whole.blank(in);
        // Blanking only takes bytes away, so the output can never be longer than the input.
        QVERIFY(want.size() <= in.size());
        SecretBlanker b;
        QByteArray out;
        for (int at = 0; at < in.size();) {
            // bounded(12) yields 0 to 11, so a piece has 1 to 12 bytes and the loop always moves
            // on. The last piece may be shorter, as mid() stops at the end of the text.
            const int n = 1 + rng.bounded(12);
            out += b.blank(in.mid(at, n));
            at += n;
        }
        QVERIFY2(out == want, in.constData());
    }
}

// An expected value of "LEN" is a placeholder: traceForm() turns it into the length text, so the
// rows need no counted sizes.
void tst_SecretBlanker::traceForm_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain stanza untouched") << QByteArray("<message><body>hi</body></message>")
                                            << QByteArray("<message><body>hi</body></message>");
    QTest::newRow("sasl auth as length")
        << QByteArray("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' "
                      "mechanism='PLAIN'>AGFsaWNlAHNlY3JldA==</auth>")
        << QByteArray("LEN");
    QTest::newRow("sasl response as length")
        << QByteArray("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">Yz1iaXdz</response>")
        << QByteArray("LEN");
    QTest::newRow("sasl success with data as length")
        << QByteArray("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>dj1ybWY=</success>")
        << QByteArray("LEN");
    // Without a payload there is nothing to hide, so the element is shown as it is.
    QTest::newRow("empty sasl success shown")
        << QByteArray("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
        << QByteArray("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    // The whole stanza gives way to its length, user name and resource included, not just the
    // password.
    QTest::newRow("legacy password as length")
        << QByteArray("<iq type='set' id='auth_2'><query xmlns='jabber:iq:auth'><username>a"
                      "</username><password>pw</password><resource>r</resource></query></iq>")
        << QByteArray("LEN");
    QTest::newRow("legacy password as CDATA as length")
        << QByteArray("<iq type='set' id='auth_2'><query xmlns='jabber:iq:auth'>"
                      "<password><![CDATA[pw]]></password></query></iq>")
        << QByteArray("LEN");
    QTest::newRow("legacy digest as length") << QByteArray(
        "<iq type='set' id='auth_2'><query xmlns=\"jabber:iq:auth\"><digest>"
        "abc</digest></query></iq>") << QByteArray("LEN");
    // The server's list of wanted fields has the same element names but no content, so it stays
    // readable.
    QTest::newRow("legacy fields request shown")
        << QByteArray("<query xmlns='jabber:iq:auth'><username/><password/><digest/></query>")
        << QByteArray("<query xmlns='jabber:iq:auth'><username/><password/><digest/></query>");
    // Outside a login the secret alone is cut out, and the rest of the stanza remains of use in
    // the trace.
    QTest::newRow("registration password blanked")
        << QByteArray("<iq type='set'><query xmlns='jabber:iq:register'><username>u</username>"
                      "<password>hunter2</password></query></iq>")
        << QByteArray("<iq type='set'><query xmlns='jabber:iq:register'><username>u</username>"
                      "<password></password></query></iq>");
    // The secret has no closing tag yet; what has arrived of it must be held back all the same.
    QTest::newRow("chunk ending inside a password")
        << QByteArray("<x><password>hunt") << QByteArray("<x><password>");
}

void tst_SecretBlanker::traceForm()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, expected);
    // The size counts the full chunk with its tags: the "sasl response as length" row has 70 bytes
    // and expects "[70 bytes]".
    if (expected == "LEN")
        expected = "[" + QByteArray::number(chunk.size()) + " bytes]";
    SecretBlanker b;
    QCOMPARE(b.traceForm(chunk), expected);
}

// A SASL challenge read in two pieces is shown as two lengths, and the
// stanza after it as it is.
void tst_SecretBlanker::splitAuthPayload()
{
    const QByteArray first = "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>cmVh";
    SecretBlanker b;
    QCOMPARE(b.traceForm(first), "[" + QByteArray::number(first.size()) + " bytes]");
    QVERIFY(b.heldAuthPayload());
    // This piece has no tag at all, so only the state left by the first call tells that it is
    // payload.
    QCOMPARE(b.traceForm("bG09Im"), QByteArray("[6 bytes]"));
    // The end of the challenge still carries a payload byte, so it too is shown as a length; plain
    // output resumes with the next chunk.
    QCOMPARE(b.traceForm("x</challenge>"), QByteArray("[13 bytes]"));
    QCOMPARE(b.traceForm("<message/>"), QByteArray("<message/>"));
    QVERIFY(!b.heldAuthPayload());
}

// An open secret outlasts the call that met it, as the empty result for "ter2" shows. Before a new
// stream is read, reset() must drop that state, or the new stream would be taken for more of the
// old password.
void tst_SecretBlanker::resetForgetsOpenSecret()
{
    SecretBlanker b;
    QCOMPARE(
        b.blank("<stream><iq><query><password>hun"), QByteArray("<stream><iq><query><password>"));
    QCOMPARE(b.blank("ter2"), QByteArray());
    b.reset();
    QCOMPARE(b.blank("<stream>new</stream>"), QByteArray("<stream>new</stream>"));
}

QTEST_GUILESS_MAIN(tst_SecretBlanker)
#include "tst_secretblanker.moc"
