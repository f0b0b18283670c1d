// The inert stream plus the way the message push task sees a received stanza:
// read without namespace processing (the client's attribute-namespace form),
// then given real namespaces.
#ifndef TESTSTREAM_H
#define TESTSTREAM_H

#include "inertstream.h"
#include "xmlcompare.h"

class TestStream : public InertStream
{
public:
    // A received stanza in this stream's document.
    XMPP::Stanza received(const QString &xml)
    {
        QDomDocument tmp;
        return adopt(xmlcompare::parse(tmp, xml, false));
    }

    // Drops the document, as a stream reset does.
    void reset() { d = QDomDocument(); }
};

#endif
