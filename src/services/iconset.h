// Iconset: a named set of icons with its descriptive fields; copies share the
// set until one changes it. A set made new registers itself with
// IconsetFactory, the process-wide registry, and every set leaves it when it is
// destroyed; the registry owns none of them. Iconset::load reads a set from an
// "icondef.xml" in a folder or in a "jisp" or "zip" pack.
#ifndef ICONSET_H
#define ICONSET_H

#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>

#include "zebicon.h"

class Iconset
{
public:
    Iconset();
    Iconset(const Iconset &);
    Iconset &operator=(const Iconset &);
    ~Iconset();

    void setIcon(const QString &name, const ZebIcon &icon);
    void removeIcon(const QString &name);
    void clear();
    void addIconset(const Iconset &);
    void setInformation(const Iconset &);
    bool load(const QString &dir);

    const ZebIcon *icon(const QString &name) const;
    QList<const ZebIcon *> icons() const;
    int count() const;

    QString name() const;
    QString version() const;
    QString description() const;
    QString creation() const;
    QString homeUrl() const;
    QString fileName() const;
    QStringList authors() const;
    QHash<QString, QString> info() const;
    void setName(const QString &);

private:
    struct Private;
    void detach();
    std::shared_ptr<Private> d;
};

class IconsetFactory
{
public:
    static void registerIconset(const Iconset *);
    static void unregisterIconset(const Iconset *);
    static const ZebIcon *icon(const QString &name);
    static ZebIcon iconCopy(const QString &name);
    // The icon's still picture, or the registry's empty picture.
    static const QImage &iconPixmap(const QString &name);
    static QStringList icons();
    static QList<const Iconset *> iconsets();
};

#endif
