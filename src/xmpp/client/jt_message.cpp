// Message tasks. The message codec works on namespaced stanzas, the tasks on
// the attribute form the client uses for its tree: the reader takes the
// client's namespaced form of the message; the sender hands its namespaced
// stanza straight to the client, which would otherwise turn the attribute
// form back into it.
#include "jt_message.h"

#include "client.h"
#include "stream.h"
#include "xmlcommon.h"

namespace XMPP {

QDomElement makeXmlnsAttributeCopy(const QDomElement &e)
{
    QDomNode ancestor = e.parentNode();
    while (!ancestor.isNull() && ancestor.namespaceURI().isNull())
        ancestor = ancestor.parentNode();
    const bool showNS = ancestor.isNull() || ancestor.namespaceURI() != e.namespaceURI();

    QDomDocument owner = e.ownerDocument();
    QDomElement out = owner.createElement(e.tagName());
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i)
        out.setAttributeNode(attrs.item(i).cloneNode(true).toAttr());
    if (showNS)
        out.setAttribute("xmlns", e.namespaceURI());

    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isElement())
            out.appendChild(makeXmlnsAttributeCopy(n.toElement()));
        else
            out.appendChild(n.cloneNode(true));
    }
    return out;
}

JT_Message::JT_Message(Task *parent, const Message &msg)
    : Task(parent)
    , m(msg)
{
}

JT_Message::~JT_Message() = default;

void JT_Message::onGo()
{
    if (Stream *s = client()->stream())
        client()->sendStanza(m.toStanza(s, id()));
    setSuccess();
}

JT_PushMessage::JT_PushMessage(Task *parent)
    : Task(parent)
{
}

JT_PushMessage::~JT_PushMessage() = default;

bool JT_PushMessage::take(const QDomElement &e)
{
    if (e.tagName() != QLatin1String("message"))
        return false;
    Stream *stream = client()->stream();
    if (!stream)
        return false;

    const QDomElement copy = client()->namespacedForm(e);
    const Stanza s = stream->createStanza(copy);
    if (s.isNull())
        return false;

    Message m;
    if (!m.fromStanza(s, client()->timeZoneOffset()))
        return false;

    emit message(m);
    return true;
}

} // namespace XMPP
