// Fixed-field forms: element names map to field codes exactly, so a form
// read from a service is written back with the names it was read with.
#include "xmppform.h"

#include <QObject>

namespace XMPP {

// Translates between the element names of fixed form fields and integer codes, and stores the
// values of forms and search results. The table below is the link: tagNameToType returns a
// position in it, typeToTagName reads that position back, and a FormField keeps just the code and
// its value. The FormField enumerators must therefore follow the table's order; isSecret, for
// example, relies on "password" being at the position of its enumerator. The Form and SearchResult
// methods simply store and return what they are given.
static const char *const fieldTags[] = { "username", "nick", "password", "name", "first", "last",
    "email", "address", "city", "state", "zip", "phone", "url", "date", "misc" };
// Must equal the number of entries in fieldTags, since both lookups use it as their bound. A new
// field also needs a case in displayName.
static const int fieldCount = 15;

// An empty or unknown type name falls back to misc without an error. The original name is not
// kept, so tagName() then returns "misc".
FormField::FormField(const QString &type, const QString &value)
    : v_type(misc)
{
    if (!type.isEmpty()) {
        const int x = tagNameToType(type);
        if (x != -1)
            v_type = x;
    }
    v_value = value;
}

FormField::~FormField() { }

int FormField::type() const
{
    return v_type;
}
QString FormField::tagName() const
{
    return typeToTagName(v_type);
}
QString FormField::value() const
{
    return v_value;
}
bool FormField::isSecret() const
{
    return v_type == password;
}
// Accepts any code unchecked. For one outside the table, tagName() and displayName() return an
// empty string.
void FormField::setType(int x)
{
    v_type = x;
}
void FormField::setValue(const QString &in)
{
    v_value = in;
}

// Unlike the constructor, an unknown name here returns false and keeps the current type.
bool FormField::setType(const QString &in)
{
    const int x = tagNameToType(in);
    if (x == -1)
        return false;
    v_type = x;
    return true;
}

QString FormField::displayName() const
{
    // Translated on each call, so the label follows the translator installed at that moment; the
    // tag name stays fixed.
    switch (v_type) {
    case username:
        return QObject::tr("Username");
    case nick:
        return QObject::tr("Nickname");
    case password:
        return QObject::tr("Password");
    case name:
        return QObject::tr("Name");
    case first:
        return QObject::tr("First Name");
    case last:
        return QObject::tr("Last Name");
    case email:
        return QObject::tr("E-mail");
    case address:
        return QObject::tr("Address");
    case city:
        return QObject::tr("City");
    case state:
        return QObject::tr("State");
    case zip:
        return QObject::tr("Zipcode");
    case phone:
        return QObject::tr("Phone");
    case url:
        return QObject::tr("URL");
    case date:
        return QObject::tr("Date");
    case misc:
        return QObject::tr("Misc");
    default:
        return "";
    }
}

// The match is exact and case-sensitive: "email" gives 6, "Email" gives -1.
int FormField::tagNameToType(const QString &in)
{
    for (int i = 0; i < fieldCount; ++i) {
        if (in == fieldTags[i])
            return i;
    }
    return -1;
}

QString FormField::typeToTagName(int type)
{
    // Guards the table access, because setType(int) can store a code beyond it.
    if (type < 0 || type >= fieldCount)
        return "";
    return fieldTags[type];
}

Form::Form(const Jid &j)
    : v_jid(j)
{
}
Form::~Form() { }
Jid Form::jid() const
{
    return v_jid;
}
QString Form::instructions() const
{
    return v_instructions;
}
QString Form::key() const
{
    return v_key;
}
void Form::setJid(const Jid &j)
{
    v_jid = j;
}
void Form::setInstructions(const QString &s)
{
    v_instructions = s;
}
void Form::setKey(const QString &s)
{
    v_key = s;
}

SearchResult::SearchResult(const Jid &jid)
    : v_jid(jid)
{
}
SearchResult::~SearchResult() { }
// This and the next four getters return references into the object; copy the value if it must
// outlast the object or a later setter call.
const Jid &SearchResult::jid() const
{
    return v_jid;
}
const QString &SearchResult::nick() const
{
    return v_nick;
}
const QString &SearchResult::first() const
{
    return v_first;
}
const QString &SearchResult::last() const
{
    return v_last;
}
const QString &SearchResult::email() const
{
    return v_email;
}
void SearchResult::setJid(const Jid &jid)
{
    v_jid = jid;
}
void SearchResult::setNick(const QString &nick)
{
    v_nick = nick;
}
void SearchResult::setFirst(const QString &first)
{
    v_first = first;
}
void SearchResult::setLast(const QString &last)
{
    v_last = last;
}
void SearchResult::setEmail(const QString &email)
{
    v_email = email;
}

} // namespace XMPP
