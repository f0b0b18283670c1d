// Received stanzas through the value readers: the message codec, vCards, data
// forms, roster items and group-chat items, on whatever XML a peer sends.
#include <QCoreApplication>
#include <QDomDocument>

#include "fuzzapp.h"
#include "inertstream.h"
#include "message.h"
#include "muc.h"
#include "rosteritem.h"
#include "vcard.h"
#include "xdata.h"
#include "xmlcommon.h"

namespace {

// The readers run on the root whatever element it is, and the results are not compared: what
// counts is that reading and writing back finish on odd input. The same card is read twice, so the
// second read meets fields already filled by the first.
void readAll(const QDomElement &root)
{
    XMPP::VCard card;
    card.fromXml(root);
    card.fromXml(findChildElement(root, "vCard"));
    XMPP::VCard copy = card;
    QDomDocument out;
    copy.toXml(&out);

    XMPP::XData form;
    const QDomNodeList xs = root.elementsByTagName("x");
    // One form takes up to eight elements in turn, so each read starts from what the last one
    // left; the caps here and on the items bound the time one input can take.
    for (int i = 0; i < xs.count() && i < 8; ++i)
        form.fromXml(xs.item(i).toElement());
    form.isValid();
    form.toXml(&out, false);

    const QDomNodeList items = root.elementsByTagName("item");
    for (int i = 0; i < items.count() && i < 32; ++i) {
        XMPP::RosterItem r;
        r.fromXml(items.item(i).toElement());
        XMPP::MUCItem m(items.item(i).toElement());
        m.toXml(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDomDocument plain;
    // Namespace processing is off, so prefixes stay part of the tag names; input that is not well
    // formed ends here.
    if (!plain.setContent(bytes, false))
        return 0;

    InertStream stream;
    const XMPP::Stanza s = stream.adopt(plain.documentElement());
    XMPP::Message m;
    if (m.fromStanza(s, 2)) {
        XMPP::Message copy = m;
        stream.d = QDomDocument();
        copy.html().toString("body");
        copy.toStanza(&stream);
    }
    readAll(plain.documentElement());
    return 0;
}
