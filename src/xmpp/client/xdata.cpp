// Data forms. The written "x" element carries its namespace as a DOM
// namespace only: adding an explicit "xmlns" attribute as well makes QDom
// write the declaration twice, which strict parsers (and the user interface,
// which gets this text for room configuration) reject.
#include "xdata.h"

#include "jid.h"
#include "xmlcommon.h"
#include "xmppns.h"

namespace XMPP {

// Holds the content of a data form and converts it to and from DOM elements. XData::fromXml reads
// an "x" element into the shared Private: each "field" child goes to Field::fromXml, while
// "reported" and "item" children become the columns and rows of a result table. XData::toXml
// writes the fields back through Field::toXml but leaves the result table out. Validation is a
// separate step: neither reading nor writing calls isValid, so a caller that cares must do so
// itself.
class XData::Private : public QSharedData
{
public:
    QString title;
    QString instructions;
    int type = XData::Data_Form;
    FieldList fields;
    QList<ReportField> report;
    QList<ReportItem> reportItems;
};

// Indexed by Field::Type, so both lists must keep the same order: entry 0, "boolean", is
// Field_Boolean and entry 9, "text-single", is Field_TextSingle. A new type also needs the loop
// bound in Field::fromXml and the range check in Field::toXml adjusted.
static const char *const fieldTypeNames[] = { "boolean", "fixed", "hidden", "jid-multi",
    "jid-single", "list-multi", "list-single", "text-multi", "text-private", "text-single" };

XData::Field::Field()
    : _required(false)
    , _type(Field_TextSingle)
{
}

bool XData::Field::isValid() const
{
    // This catches the types that accept an empty value list below, such as list-single, when the
    // field is required.
    if (_required && _values.isEmpty())
        return false;

    switch (_type) {
    case Field_Fixed:
    case Field_Hidden:
        return true;
    case Field_Boolean: {
        // Exactly one value is needed, in one of these lower-case spellings; the comparison is
        // case-sensitive, so "True" fails.
        if (_values.count() != 1)
            return false;
        static const QStringList ok { "0", "1", "true", "false", "yes", "no" };
        return ok.contains(_values.first());
    }
    case Field_TextSingle:
    case Field_TextPrivate:
        return _values.count() == 1;
    // The number of values is not limited here, and list values are not compared with the options
    // offered.
    case Field_TextMulti:
    case Field_ListSingle:
    case Field_ListMulti:
        return true;
    case Field_JidSingle:
        return _values.count() == 1 && Jid(_values.first()).isValid();
    case Field_JidMulti:
        // One bad JID rejects the field. With no values the loop does not run, so an optional
        // field passes empty.
        for (const QString &v : _values) {
            if (!Jid(v).isValid())
                return false;
        }
        return true;
    // setType takes any int, so codes outside the enum end up here.
    default:
        return false;
    }
}

// Replaces the whole content of the field, so an object can be read into again. An element with
// another tag name leaves it untouched.
void XData::Field::fromXml(const QDomElement &e)
{
    if (e.tagName() != "field")
        return;

    _var = e.attribute("var");
    _label = e.attribute("label");

    const QString type = e.attribute("type");
    // A missing or unknown type attribute stays text-single. A known one becomes its table index:
    // "list-single" is found at 6, which is Field_ListSingle.
    _type = Field_TextSingle;
    for (int i = 0; i < 10; ++i) {
        if (type == fieldTypeNames[i]) {
            _type = i;
            break;
        }
    }

    // The loop below only sets or appends, so anything not cleared here would survive from an
    // earlier read.
    _required = false;
    _desc = QString();
    _options.clear();
    _values.clear();

    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement c = n.toElement();
        if (c.isNull())
            continue;
        const QString tag = c.tagName();
        if (tag == "required") {
            _required = true;
        } else if (tag == "desc") {
            _desc = c.text().simplified();
        } else if (tag == "option") {
            Option o;
            o.label = c.attribute("label");
            bool found = false;
            QDomElement v = findChildElement(c, "value", &found);
            // An option without a "value" child is still kept, with an empty value.
            o.value = found ? v.text() : QString("");
            _options += o;
        } else if (tag == "value") {
            // An empty "value" element adds an empty string, which counts as one value and
            // satisfies a required field.
            _values += c.text();
        }
    }
}

// A submitted field carries only var, type and values; label, required, desc and options are
// written only when the form itself is being described. The element is returned detached for the
// caller to append.
QDomElement XData::Field::toXml(QDomDocument *doc, bool submitForm) const
{
    QDomElement f = doc->createElement("field");
    if (!_var.isEmpty())
        f.setAttribute("var", _var);
    if (!submitForm && !_label.isEmpty())
        f.setAttribute("label", _label);
    // Keeps the table index in bounds. The test can stop at Field_TextPrivate (8) because the next
    // code, 9, is the fallback itself; a stray 42 is also written as "text-single".
    const int t = (_type >= 0 && _type <= Field_TextPrivate) ? _type : int(Field_TextSingle);
    f.setAttribute("type", fieldTypeNames[t]);

    if (!submitForm) {
        if (_required)
            f.appendChild(makeElement(doc, "required"));
        if (!_desc.isEmpty())
            f.appendChild(makeTextElement(doc, "desc", _desc));
        for (const Option &o : _options) {
            QDomElement oe = doc->createElement("option");
            oe.appendChild(makeTextElement(doc, "value", o.value));
            if (!o.label.isEmpty())
                oe.setAttribute("label", o.label);
            f.appendChild(oe);
        }
    }
    for (const QString &v : _values)
        f.appendChild(makeTextElement(doc, "value", v));
    return f;
}

XData::XData()
    : d(new Private)
{
}
// Defaulted here and not in the header, because QSharedDataPointer needs the complete Private to
// copy or delete it.
XData::XData(const XData &) = default;
XData &XData::operator=(const XData &) = default;
XData::~XData() = default;

QString XData::title() const
{
    return d->title;
}
void XData::setTitle(const QString &s)
{
    d->title = s;
}
QString XData::instructions() const
{
    return d->instructions;
}
void XData::setInstructions(const QString &s)
{
    d->instructions = s;
}
int XData::type() const
{
    return d->type;
}
void XData::setType(int t)
{
    d->type = t;
}
XData::FieldList XData::fields() const
{
    return d->fields;
}
void XData::setFields(const FieldList &f)
{
    d->fields = f;
}
const QList<XData::ReportField> &XData::report() const
{
    return d->report;
}
const QList<XData::ReportItem> &XData::reportItems() const
{
    return d->reportItems;
}

// Checks the fields whatever the form type is; a form with no fields is valid.
bool XData::isValid() const
{
    for (const Field &f : d->fields) {
        if (!f.isValid())
            return false;
    }
    return true;
}

void XData::fromXml(const QDomElement &e)
{
    // A parsed form may show its namespace as a plain attribute, while one built by toXml has only
    // the DOM namespace, so either is accepted. If neither matches, the old content stays.
    if (e.attribute("xmlns") != NS::Data && e.namespaceURI() != NS::Data)
        return;

    // A missing or unrecognised type is read as a plain form.
    const QString type = e.attribute("type");
    if (type == "result")
        d->type = Data_Result;
    else if (type == "submit")
        d->type = Data_Submit;
    else if (type == "cancel")
        d->type = Data_Cancel;
    else
        d->type = Data_Form;

    d->title = childElementText(e, "title");
    // childElementText gives a null string for a missing child; it is turned into an empty,
    // non-null one.
    if (d->title.isNull())
        d->title = QString("");
    d->instructions = childElementText(e, "instructions");
    if (d->instructions.isNull())
        d->instructions = QString("");

    d->fields.clear();

    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement c = n.toElement();
        if (c.isNull())
            continue;
        const QString tag = c.tagName();
        if (tag == "field") {
            Field f;
            f.fromXml(c);
            d->fields += f;
        } else if (tag == "reported") {
            // A "reported" header starts a new table and discards rows read before it, so it has
            // to come ahead of its items.
            d->report.clear();
            d->reportItems.clear();
            for (QDomNode m = c.firstChild(); !m.isNull(); m = m.nextSibling()) {
                QDomElement r = m.toElement();
                if (!r.isNull() && r.tagName() == "field")
                    d->report += ReportField(r.attribute("label"), r.attribute("var"));
            }
        } else if (tag == "item") {
            ReportItem row;
            for (QDomNode m = c.firstChild(); !m.isNull(); m = m.nextSibling()) {
                QDomElement r = m.toElement();
                if (r.isNull() || r.tagName() != "field")
                    continue;
                bool found = false;
                QDomElement v = findChildElement(r, "value", &found);
                // Rows are keyed by the field's var, the same string that a ReportField holds as
                // its name. Two fields with the same var in one item leave the last value; a field
                // without "value" stores a null string.
                row[r.attribute("var", "")] = found ? v.text() : QString();
            }
            d->reportItems += row;
        }
    }
}

// submitForm selects which parts are written, but the type attribute comes from setType alone. A
// reply therefore needs setType(Data_Submit) first, or it goes out as "form".
QDomElement XData::toXml(QDomDocument *doc, bool submitForm) const
{
    QDomElement x = doc->createElementNS(NS::Data, "x");

    QString type = "form";
    if (d->type == Data_Result)
        type = "result";
    else if (d->type == Data_Submit)
        type = "submit";
    else if (d->type == Data_Cancel)
        type = "cancel";
    x.setAttribute("type", type);

    if (!submitForm) {
        if (!d->title.isEmpty())
            x.appendChild(makeTextElement(doc, "title", d->title));
        if (!d->instructions.isEmpty())
            x.appendChild(makeTextElement(doc, "instructions", d->instructions));
    }

    for (const Field &f : d->fields) {
        // Without a var the receiver could not tell which field the values answer, so such fields
        // are left out of a submission.
        if (submitForm && f.var().isEmpty())
            continue;
        x.appendChild(f.toXml(doc, submitForm));
    }
    return x;
}

} // namespace XMPP
