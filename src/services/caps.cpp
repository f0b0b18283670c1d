// A flattened caps triple is asked at node#third-field: the base caps triple at node#version,
// each extension at node#name.
#include "caps.h"

#include <QStringList>

CapsSpec::CapsSpec(const QString &node, const QString &version, const QString &extensions)
    : node_(node)
    , version_(version)
    , extensions_(extensions)
{
}

QList<CapsSpec> CapsSpec::flatten() const
{
    QList<CapsSpec> list;
    // Without extensions this is the sole entry, so a default CapsSpec flattens to one equal to
    // CapsSpec(), which CapsManager::unlist skips.
    list += CapsSpec(node_, version_, version_);
    // Doubled or trailing spaces yield no empty name; repeated names stay.
    const QStringList names = extensions_.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &name : names)
        list += CapsSpec(node_, version_, name);
    return list;
}

bool CapsSpec::operator==(const CapsSpec &o) const
{
    // Extensions compare as text: "a b" and "b a" differ.
    return node_ == o.node_ && version_ == o.version_ && extensions_ == o.extensions_;
}

bool CapsSpec::operator!=(const CapsSpec &o) const
{
    return !(*this == o);
}

// QMap keys rely on this: leaving out a field would merge distinct specs into one entry.
bool CapsSpec::operator<(const CapsSpec &o) const
{
    if (node_ != o.node_)
        return node_ < o.node_;
    if (version_ != o.version_)
        return version_ < o.version_;
    return extensions_ < o.extensions_;
}
