// CapsSpec: one entity-capabilities announcement (node, version, extensions)
// and the flattened caps triples it stands for; the key of the capabilities maps.
#ifndef CAPS_H
#define CAPS_H

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

class CapsSpec
{
public:
    CapsSpec() = default;
    CapsSpec(const QString &node, const QString &version, const QString &extensions);

    const QString &node() const { return node_; }
    const QString &version() const { return version_; }
    const QString &extensions() const { return extensions_; }

    // The base caps triple (node, version, version), then (node, version, name) for
    // each extension name in announcement order.
    QList<CapsSpec> flatten() const;

    bool operator==(const CapsSpec &) const;
    bool operator!=(const CapsSpec &) const;
    bool operator<(const CapsSpec &) const;

private:
    QString node_;
    QString version_;
    QString extensions_;
};

inline uint qHash(const CapsSpec &s, uint seed = 0)
{
    uint h = qHash(s.node(), seed);
    h = h * 31 + qHash(s.version(), seed);
    return h * 31 + qHash(s.extensions(), seed);
}

Q_DECLARE_METATYPE(CapsSpec)

#endif
