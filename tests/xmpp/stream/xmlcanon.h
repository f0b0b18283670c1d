// Structural form of XML for comparisons: QDom keeps attributes in a seeded
// hash, so their order changes from run to run.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QStringList>

namespace testxml {

inline QString canon(const QDomNode &n)
{
    // white space between elements (the serializer's line breaks) is no content
    if (n.isText())
        return n.nodeValue().trimmed().isEmpty() ? QString() : n.nodeValue();
    if (!n.isElement())
        return QString();
    const QDomElement e = n.toElement();
    QStringList atts;
    const QDomNamedNodeMap map = e.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const QDomAttr a = map.item(i).toAttr();
        const QString name = a.localName().isEmpty() ? a.name() : a.localName();
        atts += QStringLiteral("{%1}%2=%3").arg(a.namespaceURI(), name, a.value());
    }
    atts.sort();
    QString s = QStringLiteral("<{%1}%2").arg(
        e.namespaceURI(), e.localName().isEmpty() ? e.tagName() : e.localName());
    for (const QString &a : atts)
        s += QLatin1Char(' ') + a;
    s += QLatin1Char('>');
    for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
        s += canon(c);
    return s + QStringLiteral("</>");
}

// Parses text (with namespaces) and gives the structural form of its root.
inline QString canonText(const QString &xml)
{
    QDomDocument doc;
    QString err;
    if (!doc.setContent(xml, true, &err))
        return QStringLiteral("PARSE ERROR: ") + err + QStringLiteral(" in ") + xml;
    return canon(doc.documentElement());
}

} // namespace testxml
