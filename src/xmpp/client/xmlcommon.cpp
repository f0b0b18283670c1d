// XML helpers shared by the tasks and the value codecs. They keep no state.
// makeNamespacedCopy turns an "xmlns"-attribute tree (as tasks build them)
// into one whose elements carry real DOM namespaces.
#include "xmlcommon.h"

#include "stanza.h"
#include "xmppns.h"

#include <QColor>
#include <QRect>
#include <QRegularExpression>
#include <QSize>

// Builds, searches and decodes QDom elements for code that writes requests and reads replies. The
// make functions return new elements not yet attached to a tree. The readers look up a direct
// child by name through findChildElement and write their output only if the child is there, so a
// value preset by the caller acts as the default. Number lists and booleans use the same text
// format in both directions. makeNamespacedCopy rebuilds a tree with DOM namespaces, and
// OwnedElement gives an element a document of its own.
QDomElement makeIqElement(
    QDomDocument *doc, const QString &type, const QString &to, const QString &id)
{
    QDomElement iq = doc->createElement("iq");
    // An empty argument leaves its attribute out entirely instead of writing an empty one.
    if (!type.isEmpty())
        iq.setAttribute("type", type);
    if (!to.isEmpty())
        iq.setAttribute("to", to);
    if (!id.isEmpty())
        iq.setAttribute("id", id);
    return iq;
}

QDomElement makeElement(QDomDocument *doc, const QString &tagName)
{
    return doc->createElement(tagName);
}

QDomElement makeTextElement(QDomDocument *doc, const QString &tagName, const QString &text)
{
    QDomElement e = doc->createElement(tagName);
    // As a text node, the string may hold markup characters; QDom escapes them on writing.
    e.appendChild(doc->createTextNode(text));
    return e;
}

// Looks at direct children only and returns the first match. Namespaces are not compared. Without
// a match the result is a null element; found may be null if the caller does not need to know.
QDomElement findChildElement(const QDomElement &e, const QString &tagName, bool *found)
{
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement c = n.toElement();
        if (!c.isNull() && c.tagName() == tagName) {
            if (found)
                *found = true;
            return c;
        }
    }
    if (found)
        *found = false;
    return QDomElement();
}

QDomElement findQueryElement(const QDomElement &e)
{
    return findChildElement(e, "query");
}

QDomElement firstDescendant(const QDomElement &e, const QString &tagName)
{
    // Searches at every depth, unlike findChildElement.
    return e.elementsByTagName(tagName).item(0).toElement();
}

QString queryElementNamespace(const QDomElement &e)
{
    bool found = false;
    QDomElement q = findChildElement(e, "query", &found);
    if (!found)
        return QString("");
    // Reads the plain attribute, so a query element that has only a DOM namespace gives an empty
    // string.
    return q.attribute("xmlns", "");
}

// Stops at the first direct text node: for "<a>one<b/>two</a>" the result is "one".
QString firstTextNodeData(const QDomElement &e)
{
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isText()) // CDATA sections are text nodes too
            return n.toText().data();
    }
    return QString("");
}

// A null result means there is no such child, while an empty child gives an empty string. Unlike
// firstTextNodeData, this gathers all the text below the child.
QString childElementText(const QDomElement &e, const QString &tagName)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    if (!found)
        return QString();
    return c.text();
}

bool parseTimestamp(const QString &s, QDateTime *dt)
{
    // The layout is fixed, as in "20020910T23:08:25": date digits at 0 to 7, then hour at 9,
    // minute at 12 and second at 15. The offsets below rely on this length.
    if (s.length() != 17)
        return false;
    const int year = s.midRef(0, 4).toInt();
    const int month = s.midRef(4, 2).toInt();
    const int day = s.midRef(6, 2).toInt();
    const int hour = s.midRef(9, 2).toInt();
    const int minute = s.midRef(12, 2).toInt();
    const int second = s.midRef(15, 2).toInt();
    const QDate date(year, month, day);
    if (!date.isValid())
        return false;
    const QTime time(hour, minute, second);
    if (!time.isValid())
        return false;
    // Written only after both parts proved valid, so a failure leaves *dt alone. setDate and
    // setTime keep the time zone setting that *dt already has; the caller chooses it.
    dt->setDate(date);
    dt->setTime(time);
    return true;
}

bool parseDateTime(const QString &s, QDateTime *utc)
{
    // Groups 1 to 6 are date and time, 7 is "Z", and 8 to 10 are the sign, hours and minutes of a
    // numeric offset. One of the two zone forms is mandatory; fractions of a second are matched
    // but dropped.
    static const QRegularExpression re(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})"
                       "(?:\\.\\d+)?(?:(Z)|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch m = re.match(s);
    if (!m.hasMatch())
        return false;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // With "Z" these groups are empty, and toInt turns them into 0, so no shift is applied.
    const int offHours = m.captured(9).toInt(), offMinutes = m.captured(10).toInt();
    if (!date.isValid() || !time.isValid() || offHours > 23 || offMinutes > 59)
        return false;
    // The offset is how far local time is ahead of UTC, so it is subtracted. For
    // "2002-09-10T17:08:25-06:00" it is -21600 seconds, and subtracting that gives 23:08:25 UTC.
    int offset = offHours * 3600 + offMinutes * 60;
    if (m.captured(8) == QLatin1String("-"))
        offset = -offset;
    *utc = QDateTime(date, time, Qt::UTC).addSecs(-offset);
    return true;
}

// Writes the date and time as they stand, without zone conversion, in the layout that
// parseTimestamp reads. Convert to UTC beforehand if the receiver expects it.
QString formatTimestamp(const QDateTime &dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    return QString::asprintf("%04d%02d%02dT%02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(),
        t.minute(), t.second());
}

// Without an "error" child neither output is touched, so callers should preset them. Either
// pointer may be null.
void readStanzaError(const QDomElement &e, const QString &baseNS, int *code, QString *msg)
{
    bool found = false;
    QDomElement tag = findChildElement(e, "error", &found);
    if (!found)
        return;
    XMPP::Stanza::Error err(XMPP::Stanza::Error::Cancel, XMPP::Stanza::Error::UndefinedCondition,
        QString(), QDomElement());
    err.fromXml(tag, baseNS);
    if (code)
        *code = err.code();
    if (msg) {
        const QPair<QString, QString> desc = err.description();
        // The message is the first part of the description with a full stop, the second part on
        // the next line, then the error's own text if it has one.
        QString text = desc.first + ".\n" + desc.second;
        if (!err.text.isEmpty())
            text += "\n" + err.text;
        *msg = text;
    }
}

// The nearest declared namespace: an "xmlns" attribute, or the DOM namespace of
// an element that was made namespace-aware (such as a data form), which would
// otherwise take the namespace of the query it sits in.
static QString inheritedNamespace(const QDomElement &e)
{
    // Starts at the element itself and climbs through its parents; the client namespace applies
    // only if none of them declares one.
    for (QDomNode n = e; !n.isNull(); n = n.parentNode()) {
        QDomElement p = n.toElement();
        if (p.isNull())
            continue;
        // Checked by presence, so an empty xmlns also ends the climb and removes the inherited
        // namespace.
        if (p.hasAttribute("xmlns"))
            return p.attribute("xmlns");
        if (!p.namespaceURI().isEmpty())
            return p.namespaceURI();
    }
    return QString(XMPP::NS::Client);
}

// Recursive deep copy. The namespace of each element is worked out from the source tree, whose
// parent links stay intact, and not from the half-built copy. The result belongs to the same
// document but is not attached to it.
QDomElement makeNamespacedCopy(const QDomElement &e)
{
    QDomDocument doc = e.ownerDocument();
    QString ns = inheritedNamespace(e);
    if (ns.isEmpty())
        ns = QString(); // null means no namespace to QDom
    QDomElement out = doc.createElementNS(ns, e.tagName());

    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        QDomAttr a = attrs.item(i).toAttr();
        // Its value already went into the element's DOM namespace; copying it too would declare it
        // twice on output.
        if (a.name() == "xmlns")
            continue;
        // The prefix xml is bound to the XML namespace by definition; a tree
        // read without namespace processing holds "xml:lang" as a plain name.
        if (a.namespaceURI().isEmpty() && a.name().startsWith("xml:")) {
            out.setAttributeNS(XMPP::NS::Xml, a.name(), a.value());
            continue;
        }
        // Cloned so that the source element keeps its own attribute nodes.
        out.setAttributeNode(a.cloneNode(true).toAttr());
    }

    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isElement())
            out.appendChild(makeNamespacedCopy(n.toElement()));
        else
            out.appendChild(n.cloneNode(true));
    }
    return out;
}

bool hasChildElement(const QDomElement &e, const QString &tagName)
{
    bool found = false;
    findChildElement(e, tagName, &found);
    return found;
}

QDomElement makeIntElement(QDomDocument *doc, const QString &tagName, int x)
{
    return makeTextElement(doc, tagName, QString::number(x));
}

QDomElement makeBoolElement(QDomDocument *doc, const QString &tagName, bool b)
{
    // The same lower-case words that readChildBool and readBoolAttribute compare with.
    return makeTextElement(doc, tagName, b ? "true" : "false");
}

QDomElement makeSizeElement(QDomDocument *doc, const QString &tagName, const QSize &s)
{
    return makeTextElement(doc, tagName, QString::asprintf("%d,%d", s.width(), s.height()));
}

// Writes position and size, not two corners, in the order that readChildRect passes to the QRect
// constructor.
QDomElement makeRectElement(QDomDocument *doc, const QString &tagName, const QRect &r)
{
    return makeTextElement(
        doc, tagName, QString::asprintf("%d,%d,%d,%d", r.x(), r.y(), r.width(), r.height()));
}

// An empty list still produces the outer element, so readChildStringList reads back an empty list
// instead of keeping the old one.
QDomElement makeStringListElement(
    QDomDocument *doc, const QString &tagName, const QStringList &list)
{
    QDomElement e = doc->createElement(tagName);
    for (const QString &s : list)
        e.appendChild(makeTextElement(doc, "item", s));
    return e;
}

// Taking e by value still changes the caller's element, since a QDomElement is a handle to a
// shared node.
void setBoolAttribute(QDomElement e, const QString &name, bool b)
{
    e.setAttribute(name, b ? "true" : "false");
}

// A missing attribute keeps the old value. Any text other than "true", including "1", gives false.
void readBoolAttribute(const QDomElement &e, const QString &name, bool *v)
{
    if (e.hasAttribute(name))
        *v = e.attribute(name) == "true";
}

// A child that is present but has no text sets an empty string.
void readChildString(const QDomElement &e, const QString &tagName, QString *v)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    if (found)
        *v = firstTextNodeData(c);
}

void readChildInt(const QDomElement &e, const QString &tagName, int *v)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    // Text that is not a number becomes 0, not the preset value.
    if (found)
        *v = firstTextNodeData(c).toInt();
}

void readChildBool(const QDomElement &e, const QString &tagName, bool *v)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    if (found)
        *v = firstTextNodeData(c) == "true";
}

// found must not be null here, because it is read after the lookup.
static QStringList childParts(const QDomElement &e, const QString &tagName, bool *found)
{
    QDomElement c = findChildElement(e, tagName, found);
    if (!*found)
        return QStringList();
    // Empty parts are dropped before the callers count them: "10,,20" counts as two.
    return firstTextNodeData(c).split(',', Qt::SkipEmptyParts);
}

void readChildSize(const QDomElement &e, const QString &tagName, QSize *v)
{
    bool found = false;
    const QStringList parts = childParts(e, tagName, &found);
    // Any other number of parts leaves *v as it was.
    if (found && parts.count() == 2)
        *v = QSize(parts[0].toInt(), parts[1].toInt());
}

void readChildRect(const QDomElement &e, const QString &tagName, QRect *v)
{
    bool found = false;
    const QStringList parts = childParts(e, tagName, &found);
    // "10,20,300,200" becomes a rectangle at 10,20 that is 300 wide and 200 high.
    if (found && parts.count() == 4)
        *v = QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
}

void readChildColor(const QDomElement &e, const QString &tagName, QColor *v)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    if (!found)
        return;
    const QColor color(firstTextNodeData(c));
    // Text that QColor cannot interpret keeps the previous colour.
    if (color.isValid())
        *v = color;
}

// Replaces the list instead of adding to it, and skips children not named "item".
void readChildStringList(const QDomElement &e, const QString &tagName, QStringList *v)
{
    bool found = false;
    QDomElement c = findChildElement(e, tagName, &found);
    if (!found)
        return;
    QStringList list;
    for (QDomNode n = c.firstChild(); !n.isNull(); n = n.nextSibling()) {
        QDomElement i = n.toElement();
        if (!i.isNull() && i.tagName() == "item")
            list += firstTextNodeData(i);
    }
    *v = list;
}

namespace XMPP {

void OwnedElement::set(const QDomElement &e)
{
    if (e.isNull()) {
        doc = QDomDocument();
        el = QDomElement();
        return;
    }
    // A new document is made instead of emptying the old one: copies of an OwnedElement share
    // their nodes, as QDom handles do, and must keep their element.
    doc = QDomDocument();
    el = doc.importNode(e, true).toElement();
    doc.appendChild(el);
}

} // namespace XMPP
