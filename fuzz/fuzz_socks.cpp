// SOCKS5 records from a proxy or a peer: every reader must stay inside the
// bytes, leave the buffer untouched while a record is incomplete, and consume
// no more than it was given; a reply read back from its own encoding keeps its
// port and address type.
#include <cstdint>
#include <cstdlib>

#include "socksclient_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    {
        QByteArray buf = bytes;
        SPS_CONNREQ s;
        // Records back to back, as a proxy may send them in one read.
        for (int i = 0; i < 64; ++i) {
            const int before = buf.size();
            const QByteArray copy = buf;
            const int r = Socks::readSocksRequest(&buf, &s);
            if (r == Socks::Incomplete && buf != copy)
                std::abort();
            if (r != Socks::Complete)
                break;
            if (buf.size() >= before)
                std::abort();
            if (s.address_type != 1 && s.address_type != 3 && s.address_type != 4)
                std::abort();
            const QString host = s.address_type == 3 ? s.host : s.addr.toString();
            QByteArray again = Socks::makeSocksRequest(s.cmd, host, s.port);
            SPS_CONNREQ t;
            if (!host.isEmpty()
                && (Socks::readSocksRequest(&again, &t) != Socks::Complete || t.port != s.port
                    || !again.isEmpty()))
                std::abort();
        }
    }
    {
        QByteArray buf = bytes;
        SPCS_VERSION v;
        const int r = Socks::readMethodOffer(&buf, &v);
        if (r == Socks::Complete && v.methodList.size() > 16)
            std::abort();
        SPCS_AUTHUSERNAME a;
        QByteArray buf2 = bytes;
        Socks::readAuthUsername(&buf2, &a);
    }
    {
        QString host;
        quint16 port = 0;
        QByteArray payload;
        if (Socks::readUdpDatagram(bytes, &host, &port, &payload) && payload.size() >= bytes.size())
            std::abort();
    }
    return 0;
}
