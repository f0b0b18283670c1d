// vCards (XEP-0054). The server answers for the own account, so a request for
// the own bare JID takes its reply from the server host.
#include "jt_vcard.h"

#include "client.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Fetches or publishes a vCard. get(), getOwn() and set() each build the full request and choose
// type, and onGo() sends it as it is. The jid they leave behind decides through requestTo() whose
// reply counts, and onResult() stores the first card in a fetch reply that parses.
class JT_VCard::Private
{
public:
    QDomElement iq;
    Jid jid;
    VCard vcard;
};

JT_VCard::JT_VCard(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_VCard::~JT_VCard() = default;

namespace {

QDomElement emptyCard(QDomDocument *doc)
{
    QDomElement v = doc->createElement("vCard");
    v.setAttribute("xmlns", NS::VCard);
    v.setAttribute("version", "2.0");
    v.setAttribute("prodid", "-//Tamwick//NONSGML dUro v1.0//EN");
    return v;
}

} // namespace

void JT_VCard::get(const Jid &jid)
{
    type = 0;
    d->jid = jid;
    d->iq = makeIqElement(doc(), "get", d->jid.full(), id());
    d->iq.appendChild(emptyCard(doc()));
}

void JT_VCard::getOwn()
{
    type = 0;
    // The request has no "to"; the own address is kept so that requestTo() can map it to the
    // server host.
    d->jid = client()->jid();
    d->iq = doc()->createElement("iq");
    d->iq.setAttribute("type", "get");
    d->iq.setAttribute("from", d->jid.full());
    d->iq.setAttribute("id", id());
    d->iq.appendChild(emptyCard(doc()));
}

void JT_VCard::set(const VCard &card)
{
    type = 1;
    d->vcard = card;
    // Publishing has no target, so jid() is empty afterwards.
    d->jid = Jid();
    d->iq = doc()->createElement("iq");
    d->iq.setAttribute("type", "set");
    d->iq.setAttribute("from", client()->jid().full());
    d->iq.setAttribute("id", id());
    d->iq.appendChild(card.toXml(doc()));
}

const Jid &JT_VCard::jid() const
{
    return d->jid;
}

const VCard &JT_VCard::vcard() const
{
    return d->vcard;
}

void JT_VCard::onGo()
{
    send(d->iq);
}

Jid JT_VCard::requestTo() const
{
    // The false leaves the resource out of the comparison, so a full own JID such as the one
    // getOwn() stores matches as well.
    if (d->jid.compare(Jid(client()->jid().bare()), false))
        return Jid(client()->host());
    return d->jid;
}

void JT_VCard::onResult(const QDomElement &x)
{
    if (type != 0) {
        setSuccess();
        return;
    }

    for (QDomNode n = x.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QDomElement q = n.toElement();
        // The tag is compared in upper case, so vCard and VCARD both pass.
        if (q.isNull() || q.tagName().toUpper() != QLatin1String("VCARD"))
            continue;
        VCard card;
        if (card.fromXml(q)) {
            d->vcard = card;
            setSuccess();
            return;
        }
    }
    // A result without a card that reads is a failure all the same.
    setError(1, tr("No VCard available"));
}

} // namespace XMPP
