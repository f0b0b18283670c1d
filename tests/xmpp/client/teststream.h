// The smallest stream that stanzas can be bound to, plus the way the message
// push task sees a received stanza: read without namespace processing (the
// client's attribute-namespace form), then given real namespaces.
#ifndef TESTSTREAM_H
#define TESTSTREAM_H

#include "stream.h"
#include "xmlcommon.h"
#include "xmlcompare.h"

class TestStream : public XMPP::Stream
{
public:
    mutable QDomDocument d;
    QDomDocument &doc() const override { return d; }
    QString baseNS() const override { return "jabber:client"; }
    bool isLegacy() const override { return false; }
    void close() override { }
    bool stanzaAvailable() const override { return false; }
    XMPP::Stanza read() override { return XMPP::Stanza(); }
    void write(const XMPP::Stanza &) override { }
    int errorCondition() const override { return 0; }
    QString errorText() const override { return QString(); }
    QDomElement errorAppSpec() const override { return QDomElement(); }

    // A received stanza in this stream's document.
    XMPP::Stanza received(const QString &xml)
    {
        QDomDocument tmp;
        const QDomElement plain = xmlcompare::parse(tmp, xml, false);
        const QDomElement mine = d.importNode(plain, true).toElement();
        return createStanza(makeNamespacedCopy(mine));
    }

    // Drops the document, as a stream reset does.
    void reset() { d = QDomDocument(); }
};

#endif
