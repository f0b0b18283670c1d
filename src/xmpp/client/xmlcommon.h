// Free helpers over QDom that every task uses to build requests and read
// replies. Elements are created in the document given and returned detached.
#ifndef XMPP_XMLCOMMON_H
#define XMPP_XMLCOMMON_H

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

class QColor;
class QRect;
class QSize;

QDomElement makeIqElement(
    QDomDocument *doc, const QString &type, const QString &to, const QString &id);
QDomElement makeElement(QDomDocument *doc, const QString &tagName);
QDomElement makeTextElement(QDomDocument *doc, const QString &tagName, const QString &text);
QDomElement findChildElement(const QDomElement &e, const QString &tagName, bool *found = nullptr);
QDomElement findQueryElement(const QDomElement &e);
// The first descendant element named tagName, in document order (null when
// there is none, or e is null).
QDomElement firstDescendant(const QDomElement &e, const QString &tagName);
QString queryElementNamespace(const QDomElement &e);
QString firstTextNodeData(const QDomElement &e);
QString childElementText(const QDomElement &e, const QString &tagName);
bool parseTimestamp(const QString &s, QDateTime *dt);
// A date-time of XEP-0082 ("2002-09-10T23:08:25Z", with optional fractions
// and a numeric offset), the stamp of the modern delay element: written as
// UTC.
bool parseDateTime(const QString &s, QDateTime *utc);
QString formatTimestamp(const QDateTime &dt);
void readStanzaError(
    const QDomElement &e, const QString &baseNS, int *code = nullptr, QString *msg = nullptr);
QDomElement makeNamespacedCopy(const QDomElement &e);

bool hasChildElement(const QDomElement &e, const QString &tagName);
QDomElement makeIntElement(QDomDocument *doc, const QString &tagName, int x);
QDomElement makeBoolElement(QDomDocument *doc, const QString &tagName, bool b);
QDomElement makeSizeElement(QDomDocument *doc, const QString &tagName, const QSize &s);
QDomElement makeRectElement(QDomDocument *doc, const QString &tagName, const QRect &r);
QDomElement makeStringListElement(
    QDomDocument *doc, const QString &tagName, const QStringList &list);
void setBoolAttribute(QDomElement e, const QString &name, bool b);
void readBoolAttribute(const QDomElement &e, const QString &name, bool *v);
void readChildString(const QDomElement &e, const QString &tagName, QString *v);
void readChildInt(const QDomElement &e, const QString &tagName, int *v);
void readChildBool(const QDomElement &e, const QString &tagName, bool *v);
void readChildSize(const QDomElement &e, const QString &tagName, QSize *v);
void readChildRect(const QDomElement &e, const QString &tagName, QRect *v);
void readChildColor(const QDomElement &e, const QString &tagName, QColor *v);
void readChildStringList(const QDomElement &e, const QString &tagName, QStringList *v);

namespace XMPP {

// A deep copy of an element in a document of its own. Values that keep an
// element taken from a received stanza hold one of these, so the node stays
// valid after the stream's document is reset or freed.
class OwnedElement
{
public:
    OwnedElement() = default;
    explicit OwnedElement(const QDomElement &e) { set(e); }
    void set(const QDomElement &e);
    const QDomElement &element() const { return el; }

private:
    QDomDocument doc;
    QDomElement el;
};

} // namespace XMPP

#endif
