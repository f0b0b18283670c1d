/*
 * Checks the confirm element of an HTTP authentication request, first as written from method, URL
 * and id, then as read back. The two slots are independent and build their own documents.
 */
#include <QtTest>

#include "httpauthrequest.h"
#include "xmlcompare.h"

using XMPP::HttpAuthRequest;

class tst_HttpAuthRequest : public QObject
{
    Q_OBJECT
private slots:
    void write();
    void read();
};

void tst_HttpAuthRequest::write()
{
    QDomDocument doc;
    QVERIFY(HttpAuthRequest("", "").toXml(doc).isNull());
    QVERIFY(HttpAuthRequest("", "").isEmpty());
    XML_COMPARE(HttpAuthRequest("GET", "https://a/").toXml(doc),
        "<confirm xmlns='http://jabber.org/protocol/http-auth' method='GET' url='https://a/'/>");
    HttpAuthRequest r("POST", "");
    // An empty id still counts as set, so it is written as id=''.
    r.setId("");
    QVERIFY(r.hasId());
    const QDomElement e = r.toXml(doc);
    XML_COMPARE(
        e, "<confirm xmlns='http://jabber.org/protocol/http-auth' id='' method='POST' url=''/>");
    // One namespace declaration when written out.
    QString text;
    QTextStream ts(&text);
    e.save(ts, 0);
    QCOMPARE(text.count("xmlns"), 1);
}

void tst_HttpAuthRequest::read()
{
    QDomDocument doc;
    HttpAuthRequest r("GET", "u", "old-id");
    QVERIFY(r.fromXml(xmlcompare::parse(doc,
        "<confirm xmlns='http://jabber.org/protocol/http-auth' method='POST' url='https://b/'/>")));
    // Reading an element without an id clears the flag but keeps the old string, so hasId() must
    // be asked before id().
    QVERIFY(!r.hasId());
    QCOMPARE(r.id(), QString("old-id"));
    QCOMPARE(r.method(), QString("POST"));
    QCOMPARE(r.url(), QString("https://b/"));

    QDomDocument d2;
    // A confirm element without the namespace is read too.
    HttpAuthRequest w(xmlcompare::parse(d2, "<confirm id='7' method='GET' url='x'/>"));
    QVERIFY(w.hasId());
    QCOMPARE(w.id(), QString("7"));
    HttpAuthRequest keep("GET", "x");
    // A refused element leaves the earlier values in place.
    QVERIFY(!keep.fromXml(xmlcompare::parse(d2, "<other method='POST'/>")));
    QCOMPARE(keep.method(), QString("GET"));
}

QTEST_GUILESS_MAIN(tst_HttpAuthRequest)
#include "tst_httpauthrequest.moc"
