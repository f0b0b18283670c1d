// A scripted XMPP stream for tests of the client and its tasks: inject()
// hands the client received stanzas as the real stream does (namespaced
// elements, readyRead on a later turn), and every stanza the client writes is
// recorded for expect(), which compares structurally.
//
//   FakeStream s;  XMPP::Client c;  s.attach(&c, "juliet@example.com/balcony");
//   s.inject("<iq type='get' id='1' from='romeo@example.net/orchard'>...</iq>");
//   QVERIFY(s.expect("<iq type='error' id='1' to='romeo@example.net/orchard'>...</iq>"));
//
// Texts are read as if inside a "jabber:client" stream, so they need no xmlns.
#ifndef FAKESTREAM_H
#define FAKESTREAM_H

#include <QCoreApplication>
#include <QDomDocument>
#include <QList>
#include <QTest>

#include "client.h"
#include "stream.h"
#include "xmlcompare.h"

class FakeStream : public XMPP::Stream
{
public:
    mutable QDomDocument d;
    QList<XMPP::Stanza> incoming;
    QList<QDomElement> sent; // copies in sentDoc, oldest first
    QDomDocument sentDoc;
    bool active = true;
    int closed = 0;
    int errCond = 0;

    QDomDocument &doc() const override { return d; }
    QString baseNS() const override { return QStringLiteral("jabber:client"); }
    bool isLegacy() const override { return false; }
    void close() override { ++closed; }
    bool stanzaAvailable() const override { return !incoming.isEmpty(); }
    XMPP::Stanza read() override
    {
        return incoming.isEmpty() ? XMPP::Stanza() : incoming.takeFirst();
    }
    void write(const XMPP::Stanza &s) override
    {
        if (active)
            sent += sentDoc.importNode(s.element(), true).toElement();
    }
    int errorCondition() const override { return errCond; }
    QString errorText() const override { return QString(); }
    QDomElement errorAppSpec() const override { return QDomElement(); }

    void attach(XMPP::Client *c, const XMPP::Jid &j) { c->attachStream(this, j); }

    // Parses xml as one stanza of the stream, queues it and announces it;
    // the client reads it before inject() returns.
    bool inject(const QString &xml)
    {
        QDomDocument tmp;
        const QDomElement root = xmlcompare::parse(tmp,
            QStringLiteral("<stream xmlns='jabber:client'>") + xml + QStringLiteral("</stream>"));
        const QDomElement e = root.firstChildElement();
        if (e.isNull())
            return false;
        const XMPP::Stanza s = createStanza(d.importNode(e, true).toElement());
        if (s.isNull())
            return false;
        incoming += s;
        emit readyRead();
        return true;
    }

    // The oldest stanza sent and not yet expected; null when none.
    QDomElement takeSent() { return sent.isEmpty() ? QDomElement() : sent.takeFirst(); }

    // Whether the oldest unexpected stanza has the structure of xml; it is
    // consumed either way. The reason for a mismatch goes to *why.
    bool expect(const QString &xml, QString *why = nullptr)
    {
        QString dummy;
        QString &w = why ? *why : dummy;
        if (sent.isEmpty()) {
            w = QStringLiteral("nothing was sent");
            return false;
        }
        const QDomElement got = sent.takeFirst();
        QDomDocument a, b;
        const QDomElement expected = xmlcompare::parse(a,
            QStringLiteral("<stream xmlns='jabber:client'>") + xml + QStringLiteral("</stream>"));
        const QDomElement actual = xmlcompare::parse(b,
            QStringLiteral("<stream xmlns='jabber:client'>") + xmlcompare::toText(got)
                + QStringLiteral("</stream>"));
        if (!xmlcompare::equal(actual.firstChildElement(), expected.firstChildElement(), &w)) {
            w += QStringLiteral("\n   sent: ") + xmlcompare::toText(got);
            return false;
        }
        return true;
    }

    void fail(int code = 0) { emit error(code); }
};

// QVERIFY-style: the next stanza the fixture recorded has the structure of xml.
#define EXPECT_SENT(stream, xml)                                                                   \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2((stream).expect((xml), &why_), qPrintable(why_));                                 \
    } while (0)

#endif
