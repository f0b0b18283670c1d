// The client negotiation machine on server bytes, driven as the client stream
// drives it: every need is answered at once, the input arrives in reads whose
// size the first byte picks, and every write is confirmed. It must neither
// crash nor loop, whatever the server sends.
#include <cstdint>
#include <cstdlib>

#include <QCoreApplication>

#include "coreprotocol.h"
#include "fuzzapp.h"

using XMPP::BasicProtocol;
using XMPP::CoreProtocol;

namespace {

// Runs the machine until it waits for data or stops; false when it stopped.
bool drive(CoreProtocol &p)
{
    for (int i = 0; i < 10000; ++i) {
        if (p.advance()) {
            switch (p.eventKind) {
            case BasicProtocol::EventSend: {
                const QByteArray out = p.takeOutgoing();
                p.confirmWritten(out.size());
                break;
            }
            case BasicProtocol::EventStanzaReady:
                (void)p.renderElement(p.takeStanza());
                break;
            case BasicProtocol::EventError:
            case BasicProtocol::EventPeerClosed:
            case BasicProtocol::EventClosed:
                return false;
            default:
                break;
            }
            for (const auto &item : p.transferItems) {
                if (!item.isText)
                    (void)p.renderElement(item.element);
            }
            continue;
        }
        switch (p.needKind) {
        case BasicProtocol::NeedWait:
            return true;
        case BasicProtocol::NeedSaslStart:
            p.setSaslFirst(QStringLiteral("PLAIN"), QByteArray("\0u\0p", 4));
            break;
        case BasicProtocol::NeedSaslStep:
            p.setSaslNext(p.saslData().left(16));
            break;
        case BasicProtocol::NeedPassword:
            p.setPassword(QStringLiteral("pw"));
            break;
        default: // TLS, compression and the SASL layer: the bytes go on as they are
            p.addIncoming(p.leftover);
            break;
        }
    }
    std::abort(); // a machine that never waits or stops is looping
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();
    if (size < 2 || size > (1u << 18))
        return 0;
    const int chunk = 1 + data[0] % 64;
    const bool legacy = data[1] & 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 2, int(size - 2));

    CoreProtocol p;
    p.reset();
    p.startClient(XMPP::Jid(QStringLiteral("user@example.com/res")), legacy, false, true, true);
    p.setAllowPlain(data[1] & 2);
    if (!drive(p))
        return 0;
    for (int i = 0; i < bytes.size(); i += chunk) {
        p.addIncoming(bytes.mid(i, chunk));
        if (!drive(p))
            break;
    }
    return 0;
}
