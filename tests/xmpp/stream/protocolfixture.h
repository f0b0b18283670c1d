// Drives a CoreProtocol the way the client stream does, without I/O: inject()
// feeds server XML, run() advances until the machine needs something, and what
// the machine sends is parsed back and kept as structural XML (sent), so
// transcripts compare independently of attribute order.
#pragma once

#include <QStringList>

#include "coreprotocol.h"
#include "parser.h"
#include "xmlcanon.h"

namespace testproto {

using XMPP::BasicProtocol;
using XMPP::CoreProtocol;
using XMPP::Parser;

// Builds the server's opening tag and leaves it unclosed, since the stream stays open for what
// follows. An empty version leaves the attribute out altogether.
inline QByteArray serverHead(const QByteArray &version = "1.0", const QByteArray &id = "c2s_123")
{
    QByteArray h = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                   "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='"
        + id + "'";
    if (!version.isEmpty())
        h += " version='" + version + "'";
    return h + ">";
}

// Uses the stream prefix without declaring it, so it parses only after a serverHead() has been
// injected.
inline QByteArray features(const QByteArray &inner)
{
    return "<stream:features>" + inner + "</stream:features>";
}

const QByteArray starttls
    = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
const QByteArray zlib
    = "<compression "
      "xmlns='http://jabber.org/features/compress'><method>zlib</method></compression>";
const QByteArray mechs
    = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>DIGEST-MD5</mechanism>"
      "<mechanism>PLAIN</mechanism></mechanisms>";
const QByteArray bind = "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";

// Structural form of an element written with explicit namespaces.
inline QString x(const QString &xml)
{
    return testxml::canonText(xml);
}

// Two parsers face each other here: the one inside p reads what the test injects, and out reads
// what p sends. Tests call start(), then alternate run() and inject(), and compare the collected
// lists.
class Driver
{
public:
    enum { Stopped = -1 };

    Driver() { p.reset(); }

    // Only prepares the machine; the opening header shows up in sent after the first run().
    void start(const XMPP::Jid &jid = XMPP::Jid(QStringLiteral("user@example.com/res")),
        bool legacyOnly = false, bool tlsActive = false, bool compression = true)
    {
        p.startClient(jid, legacyOnly, tlsActive, true, compression);
        p.setLang(QStringLiteral("en"));
    }

    // Only hands the bytes over; the events they cause appear in a later run() or advance().
    void inject(const QByteArray &bytes) { p.addIncoming(bytes); }

    // Advances until the machine returns false (gives its needKind) or reports
    // an error or the end of the stream (gives Stopped); bounded.
    int run()
    {
        for (int i = 0; i < 100; ++i) {
            const bool more = p.advance();
            // Done before the result is looked at, so items from a step that ends in a need are
            // kept too.
            collectItems();
            if (!more) {
                needs += p.needKind;
                if (p.needKind == BasicProtocol::NeedTls
                    || p.needKind == BasicProtocol::NeedSaslLayer
                    || p.needKind == BasicProtocol::NeedCompression)
                    out.reset(); // our next header opens a new document
                return p.needKind;
            }
            events += p.eventKind;
            switch (p.eventKind) {
            case BasicProtocol::EventSend: {
                const QByteArray b = p.takeOutgoing();
                wire += b;
                out.feed(b);
                // Reports the whole chunk as written at once. With autoConfirm off, the test has
                // to call confirmWritten() itself and decides when stanzas count as sent.
                if (autoConfirm)
                    p.confirmWritten(b.size());
                // One chunk may hold several parser events, so they are drained until a null one;
                // the limit stops a parser that keeps producing.
                for (int k = 0; k < 100; ++k) {
                    const Parser::Event e = out.nextEvent();
                    if (e.isNull())
                        break;
                    if (e.kind() == Parser::Event::StreamOpen) {
                        // Attributes are sorted as name=value strings, so the header compares the
                        // same in whatever order it was written.
                        QStringList atts;
                        for (int a = 0; a < e.attributes().count(); ++a)
                            atts += e.attributes().qName(a) + QLatin1Char('=')
                                + e.attributes().value(a);
                        atts.sort();
                        sent += QStringLiteral("open ") + atts.join(QLatin1Char(' '));
                    } else if (e.kind() == Parser::Event::TopElement) {
                        sent += testxml::canon(e.element());
                    } else if (e.kind() == Parser::Event::StreamClose) {
                        sent += QStringLiteral("close");
                    } else {
                        sent += QStringLiteral("unparsable output");
                    }
                }
                break;
            }
            case BasicProtocol::EventStanzaReady:
                stanzas += testxml::canon(p.takeStanza());
                break;
            case BasicProtocol::EventError:
            case BasicProtocol::EventPeerClosed:
            case BasicProtocol::EventClosed:
                // Leaves eventKind and the error fields as they are, for the test to inspect.
                return Stopped;
            default:
                break;
            }
        }
        // 100 steps without a need or an end: a value apart from Stopped, so a machine that loops
        // fails the comparison and does not hang the test.
        return -2;
    }

    // Empties the list as well, so the next call returns only what was sent in between.
    QStringList takeSent()
    {
        const QStringList s = sent;
        sent.clear();
        return s;
    }

    // Adds each item of the current step with its direction; elements are rendered by the protocol
    // itself, text is taken as it is.
    void collectItems()
    {
        for (const auto &i : p.transferItems)
            trace += (i.isSent ? QStringLiteral("out: ") : QStringLiteral("in: "))
                + (i.isText ? i.text : p.renderElement(i.element));
    }

    CoreProtocol p;
    Parser out;
    bool autoConfirm = true;
    // Raw bytes as sent, for checks that the parsed form in sent would hide.
    QByteArray wire;
    QStringList sent;
    QStringList stanzas;
    QStringList trace;
    // Each event run() saw, in order, including the one that ended it.
    QList<int> events;
    QList<int> needs;
};

} // namespace testproto
