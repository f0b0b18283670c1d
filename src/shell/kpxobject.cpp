// Record codec of the bridge. A record is a 4-byte big-endian length, the type
// name and the record name (Latin-1, each ending in 0x00) and the payload;
// "sequence" and "map" payloads are a 4-byte count followed by child records.
//
// The bytes come from the interface library and are not trusted: the parser
// works on a bounded view, does its length arithmetic in 64 bits, takes no
// count at its word (it stops at the first child that does not fit) and stops
// descending at KpxObject::MaxDepth. What it cannot read it leaves out.
//
// Argument lists are read and written straight from and to variants, without
// a KpxObject tree in between: a tree costs a heap object and a type string per
// record on top of the variants, several times the size of the bytes. The tree
// form (KpxObject) reads and writes the same bytes.
#include "kpxobject.h"

#include <algorithm>
#include <cstring>

namespace {

const QLatin1String typeInt("int");
const QLatin1String typeString("string");
const QLatin1String typeBool("bool");
const QLatin1String typeBytes("bytearray");
const QLatin1String typeSequence("sequence");
const QLatin1String typeMap("map");

// The smallest child record: a length field of 0.
constexpr qint64 MinChildSize = 4;

enum class Kind { Other, Int, String, Bool, Bytes, Sequence, Map };

Kind kindOf(const char *type, qint64 len)
{
    const auto is = [type, len](QLatin1String name) {
        return len == name.size() && std::memcmp(type, name.data(), size_t(len)) == 0;
    };
    if (is(typeInt))
        return Kind::Int;
    if (is(typeString))
        return Kind::String;
    if (is(typeBool))
        return Kind::Bool;
    if (is(typeBytes))
        return Kind::Bytes;
    if (is(typeSequence))
        return Kind::Sequence;
    if (is(typeMap))
        return Kind::Map;
    return Kind::Other;
}

Kind kindOf(const QString &type)
{
    if (type == typeInt)
        return Kind::Int;
    if (type == typeString)
        return Kind::String;
    if (type == typeBool)
        return Kind::Bool;
    if (type == typeBytes)
        return Kind::Bytes;
    if (type == typeSequence)
        return Kind::Sequence;
    if (type == typeMap)
        return Kind::Map;
    return Kind::Other;
}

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

// One record split into its parts, without copying anything.
struct RecordView
{
    const char *type = nullptr;
    qint64 typeLen = 0;
    const char *name = nullptr;
    qint64 nameLen = 0;
    const uchar *payload = nullptr;
    qint64 size = 0;
    Kind kind = Kind::Other;
};

// p/n is exactly one record: the top level runs to the end of the bytes, a
// child is cut to its own length by its parent. False when a terminator is
// missing: such a record has neither type nor name.
bool splitRecord(const uchar *p, qint64 n, RecordView &r)
{
    if (n < 4)
        return false;
    const uchar *end = p + n;
    const uchar *typeStart = p + 4;
    const auto *typeEnd = static_cast<const uchar *>(std::memchr(typeStart, 0, end - typeStart));
    if (!typeEnd)
        return false;
    const uchar *nameStart = typeEnd + 1;
    const auto *nameEnd = static_cast<const uchar *>(std::memchr(nameStart, 0, end - nameStart));
    if (!nameEnd)
        return false;
    r.type = reinterpret_cast<const char *>(typeStart);
    r.typeLen = typeEnd - typeStart;
    r.name = reinterpret_cast<const char *>(nameStart);
    r.nameLen = nameEnd - nameStart;
    r.payload = nameEnd + 1;
    r.size = end - r.payload;
    r.kind = kindOf(r.type, r.typeLen);
    return true;
}

QString nameOf(const RecordView &r)
{
    return QString::fromLatin1(r.name, int(r.nameLen));
}

// The element count of a container payload, 0 when it has none to read. No
// count is taken at its word: at most as many children as the bytes can hold.
// Nothing reserves room by it either: nested containers that each claim what
// their bytes could hold would reserve that many times over.
qint64 childCount(const RecordView &r, int depth)
{
    if (r.size < 4 || depth >= KpxObject::MaxDepth)
        return 0;
    const quint32 count = readBe32(r.payload);
    if (count & 0x80000000u)
        return 0;
    return std::min<qint64>(count, (r.size - 4) / MinChildSize);
}

// Calls f(child, length) for each child that fits, in record order.
template <typename F> void forEachChild(const RecordView &r, qint64 count, F &&f)
{
    qint64 at = 4;
    for (qint64 i = 0; i < count; ++i) {
        if (r.size - at < 4)
            break;
        const qint64 total = qint64(readBe32(r.payload + at)) + 4;
        if (total > r.size - at)
            break;
        f(r.payload + at, total);
        at += total;
    }
}

QVariant leafValue(Kind kind, const uchar *payload, qint64 size)
{
    switch (kind) {
    case Kind::Int:
        if (size == 2)
            return int(qint16((quint16(payload[0]) << 8) | payload[1]));
        if (size == 4)
            return int(qint32(readBe32(payload)));
        if (size == 8)
            return qlonglong((quint64(readBe32(payload)) << 32) | readBe32(payload + 4));
        return QVariant();
    case Kind::String: {
        const void *nul = std::memchr(payload, 0, size_t(size));
        const qint64 len = nul ? static_cast<const uchar *>(nul) - payload : size;
        return QString::fromUtf8(reinterpret_cast<const char *>(payload), int(len));
    }
    case Kind::Bool:
        return size > 0 && payload[0] != 0;
    case Kind::Bytes:
        return QByteArray(reinterpret_cast<const char *>(payload), int(size));
    default:
        return QVariant();
    }
}

// The variant of one record; its name only when asked for (map keys and
// arguments), since the elements of a sequence drop theirs.
QVariant decodeValue(const uchar *p, qint64 n, int depth, QString *name)
{
    RecordView r;
    if (!splitRecord(p, n, r))
        return QVariant();
    if (name)
        *name = nameOf(r);
    if (r.kind == Kind::Sequence) {
        QVariantList list;
        forEachChild(r, childCount(r, depth), [&list, depth](const uchar *child, qint64 len) {
            list.append(decodeValue(child, len, depth + 1, nullptr));
        });
        return list;
    }
    if (r.kind == Kind::Map) {
        QVariantMap map;
        forEachChild(r, childCount(r, depth), [&map, depth](const uchar *child, qint64 len) {
            QString key;
            const QVariant value = decodeValue(child, len, depth + 1, &key);
            map.insert(key, value);
        });
        return map;
    }
    return leafValue(r.kind, r.payload, r.size);
}

// s as toLatin1() has it ('?' for what Latin-1 lacks), written in place: a
// temporary array per record would cost more than the record.
void appendLatin1(QByteArray &out, const QString &s)
{
    const int n = s.size();
    const int at = out.size();
    out.resize(at + n);
    char *p = out.data() + at;
    const QChar *c = s.constData();
    for (int i = 0; i < n; ++i) {
        const ushort u = c[i].unicode();
        p[i] = u > 0xff ? '?' : char(u);
    }
}

// s in UTF-8; plain ASCII (most strings) is written in place.
void appendUtf8(QByteArray &out, const QString &s)
{
    const int n = s.size();
    const int at = out.size();
    out.resize(at + n);
    char *p = out.data() + at;
    const QChar *c = s.constData();
    for (int i = 0; i < n; ++i) {
        const ushort u = c[i].unicode();
        if (u >= 0x80) {
            out.resize(at);
            out.append(s.toUtf8());
            return;
        }
        p[i] = char(u);
    }
}

// The record type a variant of that QMetaType id is written as; empty for a
// type that has no record.
QLatin1String recordTypeName(int metaType)
{
    switch (metaType) {
    case QMetaType::QVariantList:
        return typeSequence;
    case QMetaType::QVariantMap:
        return typeMap;
    case QMetaType::Bool:
        return typeBool;
    case QMetaType::Int:
    case QMetaType::LongLong:
        return typeInt;
    case QMetaType::QString:
        return typeString;
    case QMetaType::QByteArray:
        return typeBytes;
    default:
        return QLatin1String("");
    }
}

// Writes the length placeholder, the type and the name; returns where the
// record starts, for finishRecord.
int beginRecord(QByteArray &out, QLatin1String type, const QString &name)
{
    const int start = out.size();
    out.append(4, '\0');
    out.append(type.data(), type.size());
    out.append('\0');
    appendLatin1(out, name);
    out.append('\0');
    return start;
}

// The same for a record of that variant type (a QMetaType id); a type that
// has no record keeps neither type nor name.
int beginRecordOf(QByteArray &out, int metaType, const QString &name)
{
    const QLatin1String type = recordTypeName(metaType);
    return type.size() == 0 ? beginRecord(out, type, QString()) : beginRecord(out, type, name);
}

void finishRecord(QByteArray &out, int start)
{
    patchBe32(out, start, quint32(out.size() - start - 4));
}

void appendInt(QByteArray &out, qint64 v)
{
    int width = 8;
    if (v >= -32768 && v <= 32767)
        width = 2;
    else if (v >= -2147483647 - 1 && v <= 2147483647)
        width = 4;
    appendBe(out, quint64(v), width);
}

void writeVariant(QByteArray &out, const QVariant &value, const QString &name)
{
    const int start = beginRecordOf(out, value.userType(), name);
    switch (value.userType()) {
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        appendBe(out, quint32(list.size()), 4);
        for (const QVariant &v : list)
            writeVariant(out, v, QString());
        break;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        appendBe(out, quint32(map.size()), 4);
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            writeVariant(out, it.value(), it.key());
        break;
    }
    case QMetaType::Bool:
        out.append(value.toBool() ? '\x01' : '\x00');
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
        appendInt(out, value.toLongLong());
        break;
    case QMetaType::QString:
        appendUtf8(out, value.toString());
        break;
    case QMetaType::QByteArray:
        out.append(value.toByteArray());
        break;
    default:
        break;
    }
    finishRecord(out, start);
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
        switch (kindOf(o.m_type)) {
        case Kind::Sequence:
        case Kind::Map:
            appendBe(out, quint32(o.m_children.size()), 4);
            for (const KpxObject &child : o.m_children)
                write(out, child);
            break;
        case Kind::Int:
            appendInt(out, o.m_value.toLongLong());
            break;
        case Kind::String:
            out.append(o.m_value.toString().toUtf8());
            break;
        case Kind::Bool:
            out.append(o.m_value.toBool() ? '\x01' : '\x00');
            break;
        case Kind::Bytes:
            out.append(o.m_value.toByteArray());
            break;
        case Kind::Other:
            break;
        }
        finishRecord(out, start);
    }

    static KpxObject parse(const uchar *p, qint64 n, int depth)
    {
        KpxObject o;
        RecordView r;
        if (!splitRecord(p, n, r))
            return o;
        o.m_type = QString::fromLatin1(r.type, int(r.typeLen));
        o.m_name = nameOf(r);
        if (r.kind == Kind::Sequence || r.kind == Kind::Map) {
            forEachChild(r, childCount(r, depth), [&o, depth](const uchar *child, qint64 len) {
                o.m_children.append(parse(child, len, depth + 1));
            });
        } else {
            o.m_value = leafValue(r.kind, r.payload, r.size);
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
    const QLatin1String type = recordTypeName(value.userType());
    if (type.size() == 0)
        return KpxObject();
    if (type == typeSequence) {
        KpxObject o(type, name, QVariant());
        const QVariantList list = value.toList();
        for (const QVariant &v : list)
            o.m_children.append(fromVariant(v, QString()));
        return o;
    }
    if (type == typeMap) {
        KpxObject o(type, name, QVariant());
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            o.m_children.append(fromVariant(it.value(), it.key()));
        return o;
    }
    return KpxObject(type, name, value);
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
    KpxRecordWriter w(size());
    for (const KpxArgument &arg : *this)
        w.addValue(arg.name, arg.value);
    return w.finish();
}

namespace {

// The buffer of the last record written on this thread, taken up again by the
// next: most records are sent and dropped at once, and a fresh kilobyte for
// each cost more than writing it. One still held elsewhere is copied on write.
QByteArray &spareBuffer()
{
    thread_local QByteArray spare;
    return spare;
}

} // namespace

KpxRecordWriter::KpxRecordWriter(int count)
{
    out.swap(spareBuffer());
    out.resize(0);
    if (out.capacity() < 1024)
        out.reserve(1024); // a typical notification fits without growing
    beginRecord(out, typeSequence, QString());
    appendBe(out, quint32(count), 4);
}

KpxRecordWriter::~KpxRecordWriter()
{
    // A large one (a picture) is not kept for the small ones that follow.
    if (out.capacity() <= 64 * 1024)
        out.swap(spareBuffer());
}

int KpxRecordWriter::begin(const QByteArray &head)
{
    const int start = out.size();
    out.append(4, '\0');
    out.append(head);
    return start;
}

void KpxRecordWriter::end(int start)
{
    finishRecord(out, start);
}

void KpxRecordWriter::add(const QByteArray &head, qlonglong value)
{
    const int start = begin(head);
    appendInt(out, value);
    end(start);
}

void KpxRecordWriter::add(const QByteArray &head, bool value)
{
    const int start = begin(head);
    out.append(value ? '\x01' : '\x00');
    end(start);
}

void KpxRecordWriter::add(const QByteArray &head, const QString &value)
{
    const int start = begin(head);
    appendUtf8(out, value);
    end(start);
}

void KpxRecordWriter::add(const QByteArray &head, const QByteArray &value)
{
    const int start = begin(head);
    out.append(value);
    end(start);
}

void KpxRecordWriter::add(const QByteArray &head, const QVariantMap &value)
{
    const int start = begin(head);
    appendBe(out, quint32(value.size()), 4);
    for (auto it = value.cbegin(); it != value.cend(); ++it)
        writeVariant(out, it.value(), it.key());
    end(start);
}

void KpxRecordWriter::add(const QByteArray &head, const QVariantList &value)
{
    const int start = begin(head);
    appendBe(out, quint32(value.size()), 4);
    for (const QVariant &v : value)
        writeVariant(out, v, QString());
    end(start);
}

void KpxRecordWriter::addValue(const QString &name, const QVariant &value)
{
    writeVariant(out, value, name);
}

QByteArray KpxRecordWriter::finish()
{
    finishRecord(out, 0);
    return out;
}

QByteArray KpxRecordWriter::head(int type, const QString &name)
{
    QByteArray out;
    beginRecordOf(out, type, name);
    return out.mid(4);
}

KpxArgumentList KpxArgumentList::fromByteArray(const QByteArray &bytes)
{
    KpxArgumentList args;
    RecordView r;
    if (!splitRecord(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), r))
        return args;
    if (r.kind != Kind::Sequence && r.kind != Kind::Map)
        return args;
    forEachChild(r, childCount(r, 0), [&args](const uchar *child, qint64 len) {
        // Decoded in place: a copy of each value into the list cost as much
        // as decoding it.
        args.append(KpxArgument());
        KpxArgument &a = args.last();
        a.value = decodeValue(child, len, 1, &a.name);
    });
    return args;
}
