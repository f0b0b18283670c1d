// Stanza errors as a peer sends them, read the three ways the code reads them:
// Stanza::error() on a received stanza, the tasks' readStanzaError on the plain
// copy, and Error::fromXml on every <error> element in both forms. What is read
// must survive a trip through toXml: the same type and condition, and the same
// text when no application element could lend it its own.
#include <QCoreApplication>
#include <QDomDocument>
#include <QList>
#include <cstdint>
#include <cstdlib>

#include "fuzzapp.h"
#include "inertstream.h"
#include "stanza.h"
#include "xmlcommon.h"

using XMPP::Stanza;

namespace {

const QString BaseNS = QStringLiteral("jabber:client");

void roundTrip(const Stanza::Error &e)
{
    (void)e.description();
    QDomDocument out;
    Stanza::Error copy = e;
    copy.appSpec = QDomElement(); // toXml would move it out of the input
    const QDomElement x = copy.toXml(out, BaseNS);
    Stanza::Error back;
    if (!back.fromXml(x, BaseNS))
        std::abort();
    if (back.type != e.type || back.condition != e.condition || back.code() != e.code())
        std::abort();
    if (back.text != e.text)
        std::abort();
}

void readErrors(const QDomDocument &doc)
{
    QList<QDomElement> errors;
    const QDomNodeList found = doc.elementsByTagName("error");
    for (int i = 0; i < found.count() && i < 16; ++i)
        errors += found.item(i).toElement();
    for (const QDomElement &x : errors) {
        Stanza::Error e;
        if (e.fromXml(x, BaseNS))
            roundTrip(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();

    if (size > (1u << 16))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDomDocument plain, spaced;
    if (!plain.setContent(bytes, false))
        return 0;
    spaced.setContent(bytes, true);

    InertStream stream;
    const Stanza s = stream.adopt(plain.documentElement());
    if (!s.isNull())
        (void)s.error();

    int code = 0;
    QString msg;
    readStanzaError(plain.documentElement(), BaseNS, &code, &msg);

    readErrors(plain);
    readErrors(spaced);
    return 0;
}
