// The values that cross the bridge to the interface library and their record
// codec: KpxObject (one typed, named record), KpxArgument, KpxArgumentList and
// KpxCall. They always travel together, so they share this header.
#ifndef KPXOBJECT_H
#define KPXOBJECT_H

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

class KpxObject
{
public:
    // Records nested deeper than this are read without their children, so a
    // hostile blob cannot exhaust the stack of the thread that decodes it.
    enum { MaxDepth = 64 };

    KpxObject() = default;
    KpxObject(const QString &type, const QString &name, const QVariant &value);

    QString type() const { return m_type; }
    QString name() const { return m_name; }
    QVariant value() const { return m_value; }
    QList<KpxObject> children() const { return m_children; }

    void setType(const QString &type) { m_type = type; }
    void setName(const QString &name) { m_name = name; }
    void setValue(const QVariant &value) { m_value = value; }
    void appendChild(const KpxObject &child) { m_children.append(child); }

    QByteArray toByteArray() const;
    static KpxObject fromByteArray(const QByteArray &bytes);
    static KpxObject fromVariant(const QVariant &value, const QString &name);
    QVariant toVariant() const;

private:
    friend struct KpxRecordCodec;
    QString m_type;
    QString m_name;
    QVariant m_value;
    QList<KpxObject> m_children;
};

class KpxArgument
{
public:
    KpxArgument() = default;
    KpxArgument(const QString &name, const QVariant &value)
        : name(name)
        , value(value)
    {
    }

    QString name;
    QVariant value;
};

class KpxArgumentList : public QList<KpxArgument>
{
public:
    QByteArray toByteArray() const;
    static KpxArgumentList fromByteArray(const QByteArray &bytes);
};

// Writes an argument-list record straight from typed values, for senders that
// know each argument's name and type up front (the notifications): the bytes
// KpxArgumentList::toByteArray() writes for the same arguments, without a list
// of variants in between. Each value comes with its record's head, the type
// and the name each followed by 0x00, made once by head().
class KpxRecordWriter
{
public:
    explicit KpxRecordWriter(int count);
    ~KpxRecordWriter();
    KpxRecordWriter(const KpxRecordWriter &) = delete;
    KpxRecordWriter &operator=(const KpxRecordWriter &) = delete;

    void add(const QByteArray &head, int value) { add(head, qlonglong(value)); }
    void add(const QByteArray &head, qlonglong value);
    void add(const QByteArray &head, bool value);
    void add(const QByteArray &head, const QString &value);
    void add(const QByteArray &head, const QByteArray &value);
    void add(const QByteArray &head, const QVariantMap &value);
    void add(const QByteArray &head, const QVariantList &value);
    // Any value, its head made from its type on the spot.
    void addValue(const QString &name, const QVariant &value);
    QByteArray finish();

    // The head of a record of the variant type (a QMetaType id) under that
    // name; a type that has no record keeps neither (two 0x00).
    static QByteArray head(int type, const QString &name);

private:
    int begin(const QByteArray &head);
    void end(int start);

    QByteArray out;
};

class KpxCall
{
public:
    QString method;
    KpxArgumentList args;
};

Q_DECLARE_METATYPE(KpxArgumentList)
Q_DECLARE_METATYPE(KpxCall)

#endif
