// Pictures and packs for the icon tests, made in the test: PNG through Qt, GIF
// (which Qt reads but does not write) and zip packs byte by byte, so a pack can
// carry exactly the forged name, size or checksum a case needs.
#ifndef ICONFIXTURES_H
#define ICONFIXTURES_H

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QList>
#include <zlib.h>

namespace IconFixtures {

inline QByteArray png(const QImage &image)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    return out;
}

inline QImage filled(int w, int h, QColor c)
{
    QImage i(w, h, QImage::Format_ARGB32);
    i.fill(c);
    return i;
}

// A strip of square frames of side h, coloured in turn from colours.
inline QImage strip(int frames, int h, const QList<QColor> &colours)
{
    QImage i(frames * h, h, QImage::Format_ARGB32);
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < h; ++x)
                i.setPixelColor(f * h + x, y, colours.at(f % colours.size()));
        }
    }
    return i;
}

inline void le16(QByteArray *b, int v)
{
    *b += char(v & 0xff);
    *b += char((v >> 8) & 0xff);
}

inline void le32(QByteArray *b, quint32 v)
{
    le16(b, int(v & 0xffff));
    le16(b, int(v >> 16));
}

// Palette of the GIFs: 0 black, 1 red, 2 green, 3 blue.
inline QColor gifColour(int index)
{
    static const QColor c[] = { Qt::black, Qt::red, Qt::green, Qt::blue };
    return c[index];
}

// An animated GIF of w x h frames, frame i filled with palette entry
// colours[i] and shown delaysCs[i] hundredths of a second; loop < 0 writes no
// loop extension. The LZW data are literals only, with a clear code before
// every second pixel, so the code width never grows past three bits.
inline QByteArray gif(int w, int h, const QList<int> &colours, const QList<int> &delaysCs, int loop)
{
    QByteArray b("GIF89a");
    le16(&b, w);
    le16(&b, h);
    b += char(0x81); // global palette of 4 entries
    b += char(0);
    b += char(0);
    for (int i = 0; i < 4; ++i) {
        const QColor c = gifColour(i);
        b += char(c.red());
        b += char(c.green());
        b += char(c.blue());
    }
    if (loop >= 0) {
        b += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
        le16(&b, loop);
        b += char(0);
    }
    for (int f = 0; f < colours.size(); ++f) {
        b += QByteArray("\x21\xf9\x04\x00", 4);
        le16(&b, delaysCs.at(f));
        b += char(0);
        b += char(0);
        b += char(0x2c);
        le16(&b, 0);
        le16(&b, 0);
        le16(&b, w);
        le16(&b, h);
        b += char(0);
        b += char(2); // minimum code size: clear 4, end 5
        QByteArray data;
        quint32 acc = 0;
        int bits = 0;
        auto put = [&](int code) {
            acc |= quint32(code) << bits;
            bits += 3;
            while (bits >= 8) {
                data += char(acc & 0xff);
                acc >>= 8;
                bits -= 8;
            }
        };
        for (int i = 0; i < w * h; ++i) {
            if (i % 2 == 0)
                put(4);
            put(colours.at(f));
        }
        put(5);
        if (bits)
            data += char(acc & 0xff);
        for (int i = 0; i < data.size(); i += 255) {
            const QByteArray part = data.mid(i, 255);
            b += char(part.size());
            b += part;
        }
        b += char(0);
    }
    b += char(0x3b);
    return b;
}

inline QByteArray rawDeflate(const QByteArray &data)
{
    z_stream z {};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.truncate(int(z.total_out));
    deflateEnd(&z);
    return out;
}

// A zip pack written member by member. Sizes and checksum are the member's own
// unless a case forges them.
class ZipWriter
{
public:
    struct Member
    {
        QByteArray name;
        QByteArray data;
        bool deflate = true;
        qint64 declaredSize = -1; // the uncompressed size the headers claim
        bool breakChecksum = false;
        bool encrypted = false;
        // Precompressed bytes of data, when the case has them already.
        QByteArray compressed;
    };

    void add(const QByteArray &name, const QByteArray &data, bool deflate = true)
    {
        Member m;
        m.name = name;
        m.data = data;
        m.deflate = deflate;
        add(m);
    }

    void add(const Member &m)
    {
        const QByteArray stored
            = m.deflate ? (m.compressed.isEmpty() ? rawDeflate(m.data) : m.compressed) : m.data;
        quint32 crc = quint32(
            crc32(0, reinterpret_cast<const Bytef *>(m.data.constData()), uInt(m.data.size())));
        if (m.breakChecksum)
            crc ^= 0x5a5a5a5a;
        const quint32 size = quint32(m.declaredSize >= 0 ? m.declaredSize : m.data.size());
        const int flags = m.encrypted ? 1 : 0;
        const int method = m.deflate ? 8 : 0;
        const quint32 offset = quint32(body_.size());

        // From "version needed" to the extra field's length, both headers
        // say the same.
        auto common = [&](QByteArray *b) {
            le16(b, 20);
            le16(b, flags);
            le16(b, method);
            le16(b, 0);
            le16(b, 0x21);
            le32(b, crc);
            le32(b, quint32(stored.size()));
            le32(b, size);
            le16(b, m.name.size());
            le16(b, 0);
        };
        le32(&body_, 0x04034b50);
        common(&body_);
        body_ += m.name;
        body_ += stored;

        le32(&central_, 0x02014b50);
        le16(&central_, 20); // version made by
        common(&central_);
        le16(&central_, 0);
        le16(&central_, 0);
        le16(&central_, 0);
        le32(&central_, 0);
        le32(&central_, offset);
        central_ += m.name;
        ++count_;
    }

    QByteArray bytes() const
    {
        QByteArray out = body_ + central_;
        le32(&out, 0x06054b50);
        le16(&out, 0);
        le16(&out, 0);
        le16(&out, count_);
        le16(&out, count_);
        le32(&out, quint32(central_.size()));
        le32(&out, quint32(body_.size()));
        le16(&out, 0);
        return out;
    }

private:
    QByteArray body_, central_;
    int count_ = 0;
};

} // namespace IconFixtures

#endif
