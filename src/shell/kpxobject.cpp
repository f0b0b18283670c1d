// Record codec of the bridge. A record is a 4-byte big-endian length, the type
// name and the record name (Latin-1, each ending in 0x00) and the payload;
// "sequence" and "map" payloads are a 4-byte count followed by child records.
//
// The bytes come from the interface library and are not trusted: the parser
// works on a bounded view, does its length arithmetic in 64 bits, takes no
// count at its word (it stops at the first child that does not fit) and stops
// descending at KpxObject::MaxDepth. What it cannot read it leaves out.
#include "kpxobject.h"

#include <cstring>

namespace {

const QLatin1String typeInt("int");
const QLatin1String typeString("string");
const QLatin1String typeBool("bool");
const QLatin1String typeBytes("bytearray");
const QLatin1String typeSequence("sequence");
const QLatin1String typeMap("map");

quint32 readBe32(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

void appendBe(QByteArray &out, quint64 v, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xff));
}

void patchBe32(QByteArray &out, int at, quint32 v)
{
    char *p = out.data() + at;
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

bool isContainer(const QString &type)
{
    return type == typeSequence || type == typeMap;
}

} // namespace

struct KpxRecordCodec
{
    static void write(QByteArray &out, const KpxObject &o)
    {
        const int start = out.size();
        out.append(4, '\0');
        out.append(o.m_type.toLatin1());
        out.append('\0');
        out.append(o.m_name.toLatin1());
        out.append('\0');
        if (isContainer(o.m_type)) {
            appendBe(out, quint32(o.m_children.size()), 4);
            for (const KpxObject &child : o.m_children)
                write(out, child);
        } else if (o.m_type == typeInt) {
            const qint64 v = o.m_value.toLongLong();
            int width = 8;
            if (v >= -32768 && v <= 32767)
                width = 2;
            else if (v >= -2147483647 - 1 && v <= 2147483647)
                width = 4;
            appendBe(out, quint64(v), width);
        } else if (o.m_type == typeString) {
            out.append(o.m_value.toString().toUtf8());
        } else if (o.m_type == typeBool) {
            out.append(o.m_value.toBool() ? '\x01' : '\x00');
        } else if (o.m_type == typeBytes) {
            out.append(o.m_value.toByteArray());
        }
        patchBe32(out, start, quint32(out.size() - start - 4));
    }

    // p/n is exactly one record: the top level runs to the end of the bytes,
    // a child is cut to its own length by its parent.
    static KpxObject parse(const uchar *p, qint64 n, int depth)
    {
        KpxObject o;
        if (n < 4)
            return o;
        const uchar *end = p + n;
        const uchar *typeStart = p + 4;
        const uchar *typeEnd
            = static_cast<const uchar *>(std::memchr(typeStart, 0, end - typeStart));
        if (!typeEnd)
            return o;
        const uchar *nameStart = typeEnd + 1;
        const uchar *nameEnd
            = static_cast<const uchar *>(std::memchr(nameStart, 0, end - nameStart));
        if (!nameEnd)
            return o;
        o.m_type = QString::fromLatin1(
            reinterpret_cast<const char *>(typeStart), int(typeEnd - typeStart));
        o.m_name = QString::fromLatin1(
            reinterpret_cast<const char *>(nameStart), int(nameEnd - nameStart));
        const uchar *payload = nameEnd + 1;
        const qint64 size = end - payload;

        if (isContainer(o.m_type)) {
            if (size < 4 || depth >= KpxObject::MaxDepth)
                return o;
            const quint32 count = readBe32(payload);
            if (count & 0x80000000u)
                return o;
            qint64 at = 4;
            for (quint32 i = 0; i < count; ++i) {
                if (size - at < 4)
                    break;
                const qint64 total = qint64(readBe32(payload + at)) + 4;
                if (total > size - at)
                    break;
                o.m_children.append(parse(payload + at, total, depth + 1));
                at += total;
            }
        } else if (o.m_type == typeInt) {
            if (size == 2)
                o.m_value = int(qint16((quint16(payload[0]) << 8) | payload[1]));
            else if (size == 4)
                o.m_value = int(qint32(readBe32(payload)));
            else if (size == 8)
                o.m_value = qlonglong((quint64(readBe32(payload)) << 32) | readBe32(payload + 4));
        } else if (o.m_type == typeString) {
            const void *nul = std::memchr(payload, 0, size_t(size));
            const qint64 len = nul ? static_cast<const uchar *>(nul) - payload : size;
            o.m_value = QString::fromUtf8(reinterpret_cast<const char *>(payload), int(len));
        } else if (o.m_type == typeBool) {
            o.m_value = size > 0 && payload[0] != 0;
        } else if (o.m_type == typeBytes) {
            o.m_value = QByteArray(reinterpret_cast<const char *>(payload), int(size));
        }
        return o;
    }
};

KpxObject::KpxObject(const QString &type, const QString &name, const QVariant &value)
    : m_type(type)
    , m_name(name)
    , m_value(value)
{
}

QByteArray KpxObject::toByteArray() const
{
    QByteArray out;
    KpxRecordCodec::write(out, *this);
    return out;
}

KpxObject KpxObject::fromByteArray(const QByteArray &bytes)
{
    return KpxRecordCodec::parse(
        reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), 0);
}

KpxObject KpxObject::fromVariant(const QVariant &value, const QString &name)
{
    switch (value.userType()) {
    case QMetaType::QVariantList: {
        KpxObject o(typeSequence, name, QVariant());
        const QVariantList list = value.toList();
        for (const QVariant &v : list)
            o.m_children.append(fromVariant(v, QString()));
        return o;
    }
    case QMetaType::QVariantMap: {
        KpxObject o(typeMap, name, QVariant());
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            o.m_children.append(fromVariant(it.value(), it.key()));
        return o;
    }
    case QMetaType::Bool:
        return KpxObject(typeBool, name, value);
    case QMetaType::Int:
    case QMetaType::LongLong:
        return KpxObject(typeInt, name, value);
    case QMetaType::QString:
        return KpxObject(typeString, name, value);
    case QMetaType::QByteArray:
        return KpxObject(typeBytes, name, value);
    default:
        return KpxObject();
    }
}

QVariant KpxObject::toVariant() const
{
    if (m_type == typeSequence) {
        QVariantList list;
        for (const KpxObject &child : m_children)
            list.append(child.toVariant());
        return list;
    }
    if (m_type == typeMap) {
        QVariantMap map;
        for (const KpxObject &child : m_children)
            map.insert(child.m_name, child.toVariant());
        return map;
    }
    return m_value;
}

QByteArray KpxArgumentList::toByteArray() const
{
    KpxObject list(typeSequence, QString(), QVariant());
    for (const KpxArgument &arg : *this)
        list.appendChild(KpxObject::fromVariant(arg.value, arg.name));
    return list.toByteArray();
}

KpxArgumentList KpxArgumentList::fromByteArray(const QByteArray &bytes)
{
    KpxArgumentList args;
    const KpxObject record = KpxObject::fromByteArray(bytes);
    const QList<KpxObject> children = record.children();
    for (const KpxObject &child : children)
        args.append(KpxArgument(child.name(), child.toVariant()));
    return args;
}
