// The smallest stream that stanzas can be bound to: it reads and writes
// nothing. A received element is adopted the way the message push task sees a
// stanza: taken into this stream's document, then given real namespaces.
#ifndef INERTSTREAM_H
#define INERTSTREAM_H

#include "stream.h"
#include "xmlcommon.h"

class InertStream : public XMPP::Stream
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

    // plain: read without namespace processing, in any document.
    XMPP::Stanza adopt(const QDomElement &plain)
    {
        const QDomElement mine = d.importNode(plain, true).toElement();
        return createStanza(makeNamespacedCopy(mine));
    }
};

#endif
