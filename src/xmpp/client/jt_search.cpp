// Searching a user directory with the fixed-field form of "jabber:iq:search".
#include "jt_search.h"

#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Asks a directory for its search form, sends the filled-in form back and collects the matches.
// get() or set() builds the whole request and records in type which of the two it is; onGo() only
// sends it, and onResult() reads the reply as a form when type is 0 and as a list of items
// otherwise. The address kept by either call is also what requestTo() returns. The key read into
// the form goes out again when that form is given to set().
class JT_Search::Private
{
public:
    Jid jid;
    Form form;
    QList<SearchResult> resultList;
};

JT_Search::JT_Search(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_Search::~JT_Search() = default;

void JT_Search::get(const Jid &jid)
{
    type = 0;
    d->jid = jid;
    iq = makeIqElement(doc(), "get", d->jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Search);
    iq.appendChild(query);
}

void JT_Search::set(const Form &form)
{
    type = 1;
    d->jid = form.jid();
    iq = makeIqElement(doc(), "set", d->jid.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Search);
    iq.appendChild(query);

    // The key is echoed only when the form has one; the fields follow in the form's own order,
    // each under its own tag name.
    if (!form.key().isEmpty())
        query.appendChild(makeTextElement(doc(), "key", form.key()));
    for (const FormField &f : form)
        query.appendChild(makeTextElement(doc(), f.tagName(), f.value()));
}

const Form &JT_Search::form() const
{
    return d->form;
}

const QList<SearchResult> &JT_Search::results() const
{
    return d->resultList;
}

void JT_Search::onGo()
{
    send(iq);
}

Jid JT_Search::requestTo() const
{
    return d->jid;
}

void JT_Search::onResult(const QDomElement &x)
{
    const QDomElement q = findQueryElement(x);
    if (type == 0) {
        d->form.clear();
        d->form.setJid(Jid(x.attribute("from")));
        for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
            const QDomElement i = n.toElement();
            if (i.isNull())
                continue;
            if (i.tagName() == QLatin1String("instructions")) {
                d->form.setInstructions(firstTextNodeData(i));
            } else if (i.tagName() == QLatin1String("key")) {
                d->form.setKey(firstTextNodeData(i));
            } else {
                FormField f;
                // setType() doubles as the filter: a tag it does not accept adds no field to the
                // form.
                if (f.setType(i.tagName())) {
                    f.setValue(firstTextNodeData(i));
                    d->form += f;
                }
            }
        }
    } else {
        d->resultList.clear();
        for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
            const QDomElement i = n.toElement();
            if (i.isNull() || i.tagName() != QLatin1String("item"))
                continue;
            SearchResult r(Jid(i.attribute("jid")));
            bool found = false;
            // findChildElement() reports through found whether the tag is there, so a missing one
            // leaves that member of the result unset, and the item is still listed.
            QDomElement tag = findChildElement(i, "nick", &found);
            if (found)
                r.setNick(firstTextNodeData(tag));
            tag = findChildElement(i, "first", &found);
            if (found)
                r.setFirst(firstTextNodeData(tag));
            tag = findChildElement(i, "last", &found);
            if (found)
                r.setLast(firstTextNodeData(tag));
            tag = findChildElement(i, "email", &found);
            if (found)
                r.setEmail(firstTextNodeData(tag));
            d->resultList += r;
        }
    }
    setSuccess();
}

} // namespace XMPP
