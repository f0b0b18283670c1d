// Structural XML comparison for tests. QDom keeps attributes in a hash whose
// order changes from run to run, so element trees are compared as trees:
// tag, namespace, attributes as a set, children in order. Text nodes that are
// only white space between elements are ignored unless the element has no
// element children.
#ifndef XMLCOMPARE_H
#define XMLCOMPARE_H

#include <QDomDocument>
#include <QDomElement>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace xmlcompare {

// Parses text into an element of a document of its own (kept alive by the
// returned handle's owner document being held by the caller).
inline QDomElement parse(QDomDocument &doc, const QString &xml, bool namespaces = true)
{
    QString err;
    int line = 0, col = 0;
    if (!doc.setContent(xml, namespaces, &err, &line, &col)) {
        qWarning(
            "xmlcompare::parse: %s at %d:%d in %s", qPrintable(err), line, col, qPrintable(xml));
        return QDomElement();
    }
    return doc.documentElement();
}

namespace detail {

inline QMap<QString, QString> attributes(const QDomElement &e)
{
    QMap<QString, QString> out;
    const QDomNamedNodeMap attrs = e.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr a = attrs.item(i).toAttr();
        QString key = a.name();
        if (!a.namespaceURI().isEmpty())
            key = "{" + a.namespaceURI() + "}"
                + (a.localName().isEmpty() ? a.name() : a.localName());
        out.insert(key, a.value());
    }
    return out;
}

inline QList<QDomNode> children(const QDomElement &e)
{
    QList<QDomNode> out;
    bool hasElements = false;
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling())
        hasElements |= n.isElement();
    for (QDomNode n = e.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isComment() || n.isProcessingInstruction())
            continue;
        if (n.isText() && hasElements && n.toText().data().trimmed().isEmpty())
            continue;
        out += n;
    }
    return out;
}

inline QString localName(const QDomElement &e)
{
    return e.localName().isEmpty() ? e.tagName() : e.localName();
}

inline bool compare(const QDomElement &a, const QDomElement &b, const QString &path, QString *why)
{
    const QString here = path + "/" + localName(a);
    if (localName(a) != localName(b)) {
        *why = here + ": tag " + localName(a) + " != " + localName(b);
        return false;
    }
    if (a.namespaceURI() != b.namespaceURI()) {
        *why = here + ": namespace '" + a.namespaceURI() + "' != '" + b.namespaceURI() + "'";
        return false;
    }
    const auto aa = attributes(a), ba = attributes(b);
    if (aa != ba) {
        QStringList diff;
        for (auto it = aa.begin(); it != aa.end(); ++it) {
            if (!ba.contains(it.key()) || ba.value(it.key()) != it.value())
                diff += "-" + it.key() + "=" + it.value();
        }
        for (auto it = ba.begin(); it != ba.end(); ++it) {
            if (!aa.contains(it.key()) || aa.value(it.key()) != it.value())
                diff += "+" + it.key() + "=" + it.value();
        }
        *why = here + ": attributes " + diff.join(' ');
        return false;
    }
    const auto ac = children(a), bc = children(b);
    if (ac.count() != bc.count()) {
        *why = here + QString(": %1 children != %2").arg(ac.count()).arg(bc.count());
        return false;
    }
    for (int i = 0; i < ac.count(); ++i) {
        const QDomNode &x = ac[i], &y = bc[i];
        if (x.isElement() != y.isElement()) {
            *why = here + QString(": child %1 kinds differ").arg(i);
            return false;
        }
        if (x.isElement()) {
            if (!compare(x.toElement(), y.toElement(), here, why))
                return false;
        } else if (x.toCharacterData().data() != y.toCharacterData().data()) {
            *why = here + ": text '" + x.toCharacterData().data() + "' != '"
                + y.toCharacterData().data() + "'";
            return false;
        }
    }
    return true;
}

} // namespace detail

// True when both trees are the same; otherwise *why says where they differ.
inline bool equal(const QDomElement &a, const QDomElement &b, QString *why = nullptr)
{
    QString dummy;
    return detail::compare(a, b, QString(), why ? why : &dummy);
}

// The element as QDom writes it.
inline QString toText(const QDomElement &e)
{
    QString out;
    QTextStream ts(&out);
    e.save(ts, 0);
    return out;
}

// Compares an element, as it reads once written out (so "xmlns" attributes and
// DOM namespaces compare alike, as on the wire), with the tree that xml text
// describes. Both are parsed with namespace processing.
inline bool equalToText(const QDomElement &e, const QString &xml, QString *why)
{
    QDomDocument doc, mine;
    const QDomElement expected = parse(doc, xml);
    if (expected.isNull()) {
        *why = "expected text does not parse";
        return false;
    }
    const QString written = toText(e);
    const QDomElement actual = parse(mine, written);
    if (actual.isNull()) {
        *why = "written element does not parse: " + written;
        return false;
    }
    if (!equal(actual, expected, why)) {
        *why += "\n   written: " + written;
        return false;
    }
    return true;
}

} // namespace xmlcompare

// QVERIFY-style check that an element has the structure of an XML text.
#define XML_COMPARE(element, xml)                                                                  \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2(xmlcompare::equalToText((element), (xml), &why_), qPrintable(why_));              \
    } while (0)

#endif
