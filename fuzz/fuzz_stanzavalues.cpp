// Received stanzas through the value readers: the message codec, vCards, data
// forms, roster items and group-chat items, on whatever XML a peer sends.
#include <QCoreApplication>
#include <QDomDocument>

#include "message.h"
#include "muc.h"
#include "rosteritem.h"
#include "stream.h"
#include "vcard.h"
#include "xdata.h"
#include "xmlcommon.h"

namespace {

class FuzzStream : public XMPP::Stream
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
};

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
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDomDocument plain;
    if (!plain.setContent(bytes, false))
        return 0;

    FuzzStream stream;
    const QDomElement mine = stream.d.importNode(plain.documentElement(), true).toElement();
    const XMPP::Stanza s = stream.createStanza(makeNamespacedCopy(mine));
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
