// In-band registration (XEP-0077). Each request operation builds its iq at
// once; onGo only sends it. JT_UnRegister runs two registration tasks, one
// per step, since a finished task cannot finish a second time.
#include "jt_register.h"

#include "client.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Registers, changes or removes an account, and fetches or submits registration forms. Each
// operation sets the target and a request kind, builds iq through makeRequest and leaves the
// sending to onGo; only the reply to requestForm is parsed, the others just report success.
// JT_UnRegister chains two JT_Register tasks: the first fetches the form, the second sends the
// removal with the form's key, and its outcome becomes that of JT_UnRegister.
class JT_Register::Private
{
public:
    Form form;
    XData dataForm;
    bool hasDataForm = false;
    Jid jid;
    int type = -1;
};

JT_Register::JT_Register(Task *parent)
    : IqRequestTask(parent)
    , d(new Private)
{
}

JT_Register::~JT_Register() = default;

// Reads the member to, so callers set that first. The returned query is already inside iq, and
// since QDomElement handles share their node, children added to it afterwards are part of what
// onGo sends.
QDomElement JT_Register::makeRequest(const QString &type)
{
    iq = makeIqElement(doc(), type, to.full(), id());
    QDomElement query = doc()->createElement("query");
    query.setAttribute("xmlns", NS::Register);
    iq.appendChild(query);
    return query;
}

void JT_Register::registerUser(const Jid &j, const QString &user, const QString &pass)
{
    d->type = 0;
    // An empty JID falls back to the client's own host.
    to = j.isEmpty() ? Jid(client()->host()) : j;
    QDomElement query = makeRequest("set");
    query.appendChild(makeTextElement(doc(), "username", user));
    query.appendChild(makeTextElement(doc(), "password", pass));
}

void JT_Register::changePassword(const QString &pass)
{
    d->type = 1;
    to = Jid(client()->host());
    QDomElement query = makeRequest("set");
    query.appendChild(makeTextElement(doc(), "username", client()->user()));
    query.appendChild(makeTextElement(doc(), "password", pass));
}

void JT_Register::unregister(const Jid &j)
{
    d->type = 2;
    to = j.isEmpty() ? Jid(client()->host()) : j;
    QDomElement query = makeRequest("set");
    // The key is there only if a form was loaded before, by requestForm on this task or by
    // JT_UnRegister copying one in.
    if (!d->form.key().isEmpty())
        query.appendChild(makeTextElement(doc(), "key", d->form.key()));
    query.appendChild(doc()->createElement("remove"));
}

void JT_Register::requestForm(const Jid &j)
{
    d->type = 3;
    to = j;
    makeRequest("get");
}

void JT_Register::submitForm(const Form &form)
{
    d->type = 4;
    to = form.jid();
    QDomElement query = makeRequest("set");
    if (!form.key().isEmpty())
        query.appendChild(makeTextElement(doc(), "key", form.key()));
    for (const FormField &f : form)
        query.appendChild(makeTextElement(doc(), f.tagName(), f.value()));
}

void JT_Register::submitForm(const Jid &j, const XData &form)
{
    d->type = 4;
    to = j;
    QDomElement query = makeRequest("set");
    query.appendChild(form.toXml(doc(), true));
}

const Form &JT_Register::registrationForm() const
{
    return d->form;
}

bool JT_Register::hasDataForm() const
{
    return d->hasDataForm;
}

const XData &JT_Register::dataForm() const
{
    return d->dataForm;
}

void JT_Register::onGo()
{
    send(iq);
}

Jid JT_Register::requestTo() const
{
    return to;
}

void JT_Register::onResult(const QDomElement &x)
{
    if (d->type == 3) {
        d->form.clear();
        // The form remembers who replied, because submitForm(const Form &) takes its destination
        // from form.jid().
        d->form.setJid(Jid(x.attribute("from")));

        const QDomElement q = findQueryElement(x);
        for (QDomNode n = q.firstChild(); !n.isNull(); n = n.nextSibling()) {
            const QDomElement i = n.toElement();
            if (i.isNull())
                continue;
            if (i.tagName() == QLatin1String("instructions")) {
                d->form.setInstructions(firstTextNodeData(i));
            } else if (i.tagName() == QLatin1String("key")) {
                d->form.setKey(firstTextNodeData(i));
            } else if (i.tagName() == QLatin1String("x")
                && i.attribute("xmlns") == QLatin1String(NS::Data)) {
                d->dataForm.fromXml(i);
                d->hasDataForm = true;
            } else {
                FormField f;
                // Any other tag is tried as a field; those that setType rejects are dropped.
                if (f.setType(i.tagName())) {
                    f.setValue(firstTextNodeData(i));
                    d->form += f;
                }
            }
        }
    }
    setSuccess();
}

class JT_UnRegister::Private
{
public:
    Jid j;
    JT_Register *jt_reg = nullptr;
};

JT_UnRegister::JT_UnRegister(Task *parent)
    : Task(parent)
    , d(new Private)
{
}

JT_UnRegister::~JT_UnRegister()
{
    // The pointer is null before the start and after the last step, and deleting null does
    // nothing.
    delete d->jt_reg;
}

void JT_UnRegister::setTarget(const Jid &j)
{
    d->j = j;
}

void JT_UnRegister::onGo()
{
    delete d->jt_reg;
    d->jt_reg = new JT_Register(this);
    d->jt_reg->requestForm(d->j);
    // Connected before go, so that even a finish during go reaches the slot.
    connect(d->jt_reg, &Task::finished, this, &JT_UnRegister::getFormFinished);
    d->jt_reg->go(false);
}

void JT_UnRegister::getFormFinished()
{
    // The form task is inside its own finished() here: it is let go later,
    // and the removal runs on a fresh task that carries the form's key.
    JT_Register *formTask = d->jt_reg;
    formTask->disconnect(this);

    d->jt_reg = new JT_Register(this);
    // The key has to be in place before unregister, which builds the stanza at once. The form is
    // copied because the original belongs to formTask, which is let go below. The outcome of the
    // form request is not tested: if there is no key, the removal goes out without one.
    d->jt_reg->d->form = formTask->registrationForm();
    d->jt_reg->unregister(d->j);
    connect(d->jt_reg, &Task::finished, this, &JT_UnRegister::unregFinished);
    formTask->safeDelete();
    d->jt_reg->go(false);
}

void JT_UnRegister::unregFinished()
{
    JT_Register *t = d->jt_reg;
    // Cleared so that neither the destructor nor a new onGo deletes a task already handed to
    // safeDelete. The result is copied into locals before that call, so setSuccess or setError can
    // come last without touching the old task.
    d->jt_reg = nullptr;
    const bool ok = t->success();
    const int code = t->statusCode();
    const QString str = t->statusString();
    t->safeDelete();
    if (ok)
        setSuccess();
    else
        setError(code, str);
}

} // namespace XMPP
