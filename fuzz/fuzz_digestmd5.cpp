// DIGEST-MD5 challenges as a server may send them: the parser must stay inside
// the bytes and accept only a list with exactly one nonce and one algorithm,
// leaving the list as it was otherwise. (The response itself needs QCA's MD5,
// whose provider keeps allocations LeakSanitizer would report here.)
#include <cstdint>
#include <cstdlib>

#include "simplesasl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const QByteArray bytes = QByteArray(reinterpret_cast<const char *>(data), int(size));

    XMPP::PropList list;
    list.set("before", "x");
    const bool ok = list.fromString(bytes);
    if (ok != (list.varCount("nonce") == 1 && list.varCount("algorithm") == 1))
        std::abort();
    if (!ok && (list.size() != 1 || list.get("before") != "x"))
        std::abort();
    for (const XMPP::Prop &p : qAsConst(list)) {
        if (p.var.contains('='))
            std::abort(); // a name never runs past its "="
        if (ok && p.var.size() + p.val.size() > bytes.size())
            std::abort();
        if ((p.var == "qop" || p.var == "cipher")
            && (p.val.isEmpty() || p.val.contains(',') || p.val.contains(' ')))
            std::abort(); // list values come one token a pair
    }
    (void)list.toString();
    return 0;
}
