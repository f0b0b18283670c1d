// The back end compares a request with the first slot of its name, parameter
// by parameter in order (types only; names are not compared, extra arguments
// are not looked at), and answers only yes or no. This table is what an
// interface is written against; tests/ui-standin/test_backend.py keeps it
// equal to the back end's slot table.
#include "requests.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace standin {
namespace {

// Of an overloaded request only the form declared first can be called.
const char *const Signatures[] = {
    "systemQuit()",
    "setClientInfo(QString client_name, QString client_version, QString os_name, QString "
    "caps_node, QString caps_version)",
    "setTimeZoneInfo(QString tz_name, int tz_offset)",
    "setCachesFolder(QString pathname)",
    "addCapsFeature(QString feature)",
    "setAccount(QString uuid, QString jid, QString host, QString pass, QString resource, bool "
    "use_ssl)",
    "removeAccount(QString uuid)",
    "setCustomDataTransferProxy(QString proxyJid)",
    "accountSendXml(QString accountUUID, QString xml)",
    "setStatus(QString accountUUID, QString show, QString status, bool saveToServer, bool "
    "alsoSaveStatusMessage)",
    "rosterStart()",
    "rosterGroupAdd(QString name, int pos) -> int",
    "rosterGroupRemove(int group_id)",
    "rosterGroupRename(int group_id, QString name)",
    "rosterGroupMove(int group_id, int pos)",
    "rosterGroupGetProps(int group_id) -> QVariantMap",
    "rosterContactAdd(int group_id, QString name, int pos) -> int",
    "rosterContactRemove(int contact_id, bool modify_server_roster)",
    "rosterContactRename(int contact_id, QString name)",
    "rosterContactSetAlt(int contact_id, QString name)",
    "rosterContactMove(int contact_id, int pos)",
    "rosterContactAddGroup(int contact_id, int group_id)",
    "rosterContactChangeGroup(int contact_id, int group_old_id, int group_new_id)",
    "rosterContactRemoveGroup(int contact_id, int group_id)",
    "rosterContactSetMetacontactOrder(int contact_id, QVariantList entry_ids)",
    "rosterContactGetProps(int contact_id) -> QVariantMap",
    "rosterEntryAdd(int contact_id, QString accountUUID, QString address, QString myNick, QString "
    "reason, int pos) -> int",
    "rosterEntryRemove(int entry_id, bool modify_server_roster)",
    "rosterEntryChangeContact(int entry_id, int contact_old_id, int contact_new_id)",
    "rosterEntryGetProps(int entry_id) -> QVariantMap",
    "rosterEntryGetFirstAvailableResource(int entry_id) -> QString",
    "rosterEntryGetResourceWithCapsFeature(int entry_id, QString feature) -> QString",
    "rosterEntryResourceHasCapsFeature(int entry_id, QString resource, QString feature) -> bool",
    "rosterEntryGetResourceList(int entry_id) -> QVariantList",
    "rosterEntryGetResourceCapsFeatures(int entry_id, QString resource) -> QVariantList",
    "rosterEntryGetResourceProps(int entry_id, QString resource) -> QVariantMap",
    "rosterEntryResourceClientInfoGet(int entry_id, QString resource)",
    "rosterSortGroups(QString mode)",
    "rosterSortContacts(QString mode)",
    "authRequest(int entry_id, QString nick, QString reason)",
    "authGrant(int entry_id, bool accept)",
    "chatStart(int contact_id, int entry_id) -> QVariantMap",
    "chatChangeEntry(int chat_id, int entry_id)",
    "chatEnd(int chat_id)",
    "chatMessageSend(int chat_id, QString plain, QString xhtml, QVariantList urls)",
    "chatAudibleSend(int chat_id, QString audibleResourceName, QString plainTextAlternative, "
    "QString htmlAlternative)",
    "chatSendInvalidAudibleError(int chat_id, QString errorMsg, QString audibleResourceName, "
    "QString originalMsgBody, QString originalMsgHTMLBody)",
    "chatTopicSet(int chat_id, QString topic)",
    "chatUserTyping(int chat_id, bool typing)",
    "fetchChatRoomsListOnHost(QString accountUUID, QString host)",
    "fetchChatRoomInfo(QString accountUUID, QString room_jid)",
    "groupChatJoin(QString accountUUID, QString room_name, QString nickname, QString password, "
    "bool request_history) -> int",
    "groupChatRetryJoin(int group_chat_id, QString nickname, QString password)",
    "groupChatChangeNick(int group_chat_id, QString nick)",
    "groupChatChangeTopic(int group_chat_id, QString topic)",
    "groupChatSetStatus(int group_chat_id, QString show, QString status)",
    "groupChatSendMessage(int group_chat_id, QString msg)",
    "groupChatEnd(int group_chat_id)",
    "groupChatInvite(QString accountUUID, QString jid, QString roomJid, QString reason)",
    "groupChatFetchConfigurationForm(int group_chat_id)",
    "submitGroupChatConfigurationForm(int group_chat_id, QString configurationForm)",
    "avatarSet(int contact_id, QString type, QByteArray data)",
    "avatarPublish(QString type, QByteArray data)",
    "fileStart(int entry_id, QString filesrc, QString desc) -> int",
    "fileCreatePending(int entry_id) -> int",
    "fileStartPending(int transfer_id, int entry_id, QString filesrc, QString desc)",
    "fileAccept(int file_id, QString filedest)",
    "fileCancel(int file_id)",
    "fileGetProps(int file_id) -> QVariantMap",
    "infoGet(int contact_id) -> int",
    "infoPublish(QString accountUUID, QVariantMap info) -> int",
    "sendSMS(int entry_id, QString text)",
    "transportRegister(QString accountUUID, QString host, QString username, QString password)",
    "transportUnregister(QString accountUUID, QString host)",
};

// Strips only spaces, not tabs or line ends, which is all the padding the signature table uses.
std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    // A text that is empty or all spaces gives npos for b, and substr at npos would throw, so that
    // case is answered first.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Takes one table line apart by its first '(' , its first ')' and its commas, so a signature must
// have both brackets and no type containing a comma. "rosterGroupAdd(QString name, int pos) ->
// int" gives the name rosterGroupAdd, the parameters {QString, name} and {int, pos}, and the
// result int.
RequestSlot parseSignature(const std::string &text)
{
    RequestSlot r;
    r.signature = text;
    const size_t open = text.find('('), close = text.find(')');
    r.name = text.substr(0, open);
    const std::string params = text.substr(open + 1, close - open - 1);
    size_t at = 0;
    // Empty brackets, as in "systemQuit()", leave params empty, so the loop never runs and the
    // slot takes no arguments.
    while (at < params.size()) {
        size_t comma = params.find(',', at);
        // The last parameter has no comma after it; taking the end of the text as its comma also
        // makes at pass the size and ends the loop.
        if (comma == std::string::npos)
            comma = params.size();
        const std::string p = trim(params.substr(at, comma - at));
        // The last space divides type from name, so each parameter in the table must be written
        // with both.
        const size_t space = p.rfind(' ');
        r.params.push_back({ p.substr(0, space), p.substr(space + 1) });
        at = comma + 1;
    }
    // Looked for only behind the closing bracket; without an arrow the result stays empty, which
    // marks a request without reply.
    const size_t arrow = text.find("->", close);
    if (arrow != std::string::npos)
        r.result = trim(text.substr(arrow + 2));
    return r;
}

// What the back end makes of one argument record, as it reads it: the value
// type a slot parameter is compared with.
struct ArgumentSeen
{
    // Empty as well when the record could not be split.
    std::string name;
    std::string type; // as RequestParam::type; empty: no value
};

uint32_t be32(const unsigned char *p)
{
    // Each byte is widened to unsigned before the shift: a byte of 0x80 or more shifted by 24 as a
    // plain int would run into the sign bit. The bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One record taken apart by split. The type and name are copies, but payload points into the
// caller's bytes and is valid only as long as they are.
struct Record
{
    std::string type, name;
    const unsigned char *payload = nullptr;
    size_t size = 0;
};

// The same tolerant split as the back end's: the record runs to the end of the
// bytes; no terminator after the type or the name: no record.
bool split(const unsigned char *p, size_t n, Record &r)
{
    // The layout is four length bytes, the type, a zero, the name, a zero, then the payload. The
    // length is skipped unread, since the caller has already cut n to fit. An "int" record named
    // "pos" with a 4-byte value takes 4 + 4 + 4 + 4 = 16 bytes, holds 12 in its length field, and
    // has its payload at offset 12.
    if (n < 4)
        return false;
    const unsigned char *end = p + n;
    const auto *typeEnd = static_cast<const unsigned char *>(std::memchr(p + 4, 0, n - 4));
    if (!typeEnd)
        return false;
    // When the type's zero is the last byte, the search length is 0 and nothing is found, so the
    // record fails here without a read past the end.
    const auto *nameEnd = static_cast<const unsigned char *>(
        std::memchr(typeEnd + 1, 0, size_t(end - typeEnd - 1)));
    if (!nameEnd)
        return false;
    r.type.assign(reinterpret_cast<const char *>(p + 4), typeEnd - (p + 4));
    r.name.assign(reinterpret_cast<const char *>(typeEnd + 1), nameEnd - typeEnd - 1);
    r.payload = nameEnd + 1;
    // May be 0: a record that ends right after its name still splits, and readers of the payload
    // must check the size themselves.
    r.size = size_t(end - r.payload);
    return true;
}

// Judges by the type word alone, except for "int", where the payload width decides: 2 or 4 bytes
// are an int, 8 a qlonglong, any other width no value. The payload's content is not examined, so
// even a small number written 8 bytes wide does not match an int parameter.
std::string valueType(const Record &r)
{
    if (r.type == "int")
        return r.size == 2 || r.size == 4 ? "int" : r.size == 8 ? "qlonglong" : "";
    if (r.type == "string")
        return "QString";
    if (r.type == "bool")
        return "bool";
    if (r.type == "bytearray")
        return "QByteArray";
    if (r.type == "sequence")
        return "QVariantList";
    if (r.type == "map")
        return "QVariantMap";
    return "";
}

// Lists the top record's children in order, one entry a child, so that an index here is the index
// of a slot parameter. If the top record is unreadable the list is empty, and refusalReason then
// reports all the slot's parameters as missing.
std::vector<ArgumentSeen> readArguments(const std::string &bytes)
{
    std::vector<ArgumentSeen> args;
    Record top;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // split must run first, as it fills top; the last test makes sure that the four count bytes
    // can be read.
    if (!split(p, bytes.size(), top) || (top.type != "sequence" && top.type != "map")
        || top.size < 4)
        return args;
    const uint32_t count = be32(top.payload);
    // A count with the top bit set would be negative as a signed 32-bit number; it is taken as no
    // arguments.
    if (count & 0x80000000u)
        return args;
    size_t at = 4;
    // The count is only an upper limit, as the bytes may run out earlier. The subtraction cannot
    // wrap, because at never passes top.size: each step is checked against what remains before it
    // is taken.
    for (uint32_t i = 0; i < count && top.size - at >= 4; ++i) {
        // The length field does not count its own four bytes, hence the 4. The sum is made in 64
        // bits because a length of 0xffffffff would wrap to 3 in 32 bits and pass the check below.
        const uint64_t total = uint64_t(be32(top.payload + at)) + 4;
        // A child that claims more bytes than remain ends the list; it and whatever follows are
        // not counted as arguments.
        if (total > top.size - at)
            break;
        Record child;
        // A child that does not split still takes a place, with empty name and type. Leaving it
        // out would shift the later arguments against their parameters and blame the wrong ones.
        if (split(top.payload + at, size_t(total), child))
            args.push_back({ child.name, valueType(child) });
        else
            args.push_back({ std::string(), std::string() });
        at += size_t(total);
    }
    return args;
}

// Each parameter type as a request line writes it, and as the back end saw it.
struct TypeWords
{
    const char *type;
    const char *wanted;
    const char *seen;
};

// Needs a row for each parameter type used in Signatures: for a type without one, words would say
// that the slot takes no value.
const TypeWords Types[] = {
    { "QString", "a string", "a string" },
    { "int", "an int (an integer within 32 bits)", "an int" },
    { "qlonglong", "a 64-bit int", "a 64-bit int (beyond 32 bits, or written 8 bytes wide)" },
    { "bool", "a bool (true or false)", "a bool (true or false)" },
    { "QByteArray", "bytes ({\"bytes\":BASE64})", "bytes" },
    { "QVariantList", "a list (an array)", "a list" },
    { "QVariantMap", "a map (an object)", "a map" },
};

// Picks the phrase for what the slot wants or for what arrived. The empty type from valueType
// matches no row and falls through to the last line.
std::string words(const std::string &type, bool wanted)
{
    for (const TypeWords &t : Types) {
        if (type == t.type)
            return wanted ? t.wanted : t.seen;
    }
    return "no value (null, or a record the back end cannot read)";
}

// A name as the back end read it (Latin-1), quoted for a message and cut short.
std::string quoted(const std::string &latin1)
{
    std::string out = "\"";
    size_t shown = 0;
    for (unsigned char c : latin1) {
        // Counts input bytes, not output bytes, so 64 characters are shown before the dots even if
        // each of them becomes two bytes.
        if (++shown > 64) {
            out += "...";
            break;
        }
        if (c < 0x20)
            out += '?';
        else if (c < 0x80)
            out += char(c);
        else {
            // Latin-1 codes equal the Unicode code points, so two UTF-8 bytes hold any of them:
            // 0xe9 becomes 0xc3 0xa9.
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out + "\"";
}

// Edit distance (insert, delete, replace, each costing 1) that ignores letter case, kept in a
// single row. Before round i, row[j] is the distance between the first i - 1 characters of a and
// the first j of b.
size_t distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, since the next column needs it as
            // its diagonal.
            const size_t up = row[j];
            const bool same
                = std::tolower((unsigned char)a[i - 1]) == std::tolower((unsigned char)b[j - 1]);
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1) });
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Explains a name that findRequest did not find. The two prefix and suffix tests come first, so
// that a name the back end itself sends is not answered with a spelling hint.
std::string unknownRequest(const std::string &method)
{
    const size_t n = method.size();
    if (method.compare(0, 7, "notify_") == 0)
        return quoted(method) + " is a notification: the back end sends it, it is not a request";
    // The length test keeps n - 4 from wrapping below zero, and a bare "_ret" does not count as a
    // reply.
    if (n > 4 && method.compare(n - 4, 4, "_ret") == 0)
        return quoted(method) + " is a reply: the back end sends it, it is not a request";
    std::string reason = "no request " + quoted(method);
    const RequestSlot *best = nullptr;
    size_t bestDistance = 3; // a typo, not another word
    // The distance costs time in proportion to both lengths, for each slot in the table, so an
    // overlong name gets no suggestion.
    if (n <= 64) {
        for (const RequestSlot &r : requestSlots()) {
            const size_t d = distance(method, r.name);
            // Strictly smaller, so at most two edits count and the earlier slot wins a tie.
            // "rosterstart" has distance 0 to rosterStart, as case is ignored, and is suggested
            // although the exact lookup failed.
            if (d < bestDistance) {
                best = &r;
                bestDistance = d;
            }
        }
    }
    if (best)
        reason += "; did you mean " + best->signature + "?";
    return reason;
}

} // namespace

const std::vector<RequestSlot> &requestSlots()
{
    // Built on first use, and only once even when several sender threads have requests refused
    // together. The vector never changes afterwards, so pointers to its slots stay valid.
    static const std::vector<RequestSlot> slots = [] {
        std::vector<RequestSlot> v;
        for (const char *s : Signatures)
            v.push_back(parseSignature(s));
        return v;
    }();
    return slots;
}

const RequestSlot *findRequest(const std::string &name)
{
    // The match is exact, including case; with two entries of one name the first would win.
    for (const RequestSlot &r : requestSlots()) {
        if (r.name == name)
            return &r;
    }
    return nullptr;
}

// Works the answer out anew from the request's bytes, because the back end's refusal carries no
// reason. Send calls it only after a refusal, possibly on a sender's thread.
std::string refusalReason(const std::string &method, const std::string &bytes)
{
    const RequestSlot *slot = findRequest(method);
    if (!slot)
        return unknownRequest(method);
    const std::vector<ArgumentSeen> args = readArguments(bytes);
    std::vector<std::string> problems;
    bool refusable = false; // what the back end checks: the types and their count
    // Arguments beyond the slot's parameters are left out, as they do not cause a refusal.
    const size_t common = std::min(args.size(), slot->params.size());
    for (size_t i = 0; i < common; ++i) {
        const RequestParam &want = slot->params[i];
        const std::string place = "argument " + std::to_string(i + 1);
        // Names alone never refuse a call, but differing ones show a mix-up.
        if (args[i].name != want.name)
            problems.push_back(
                place + " is named " + quoted(args[i].name) + ", the slot's " + quoted(want.name));
        if (args[i].type != want.type) {
            refusable = true;
            problems.push_back(place + " " + quoted(want.name) + " is " + words(args[i].type, false)
                + ", the slot takes " + words(want.type, true));
        }
    }
    if (args.size() < slot->params.size()) {
        refusable = true;
        std::string missing;
        // Arguments are matched by position, so the missing ones are the slot's last. For chatEnd
        // without arguments the line reads: 0 of 1 arguments; missing "chat_id"; the slot is
        // chatEnd(int chat_id).
        for (size_t i = args.size(); i < slot->params.size(); ++i)
            missing += (missing.empty() ? "" : ", ") + quoted(slot->params[i].name);
        problems.push_back(std::to_string(args.size()) + " of "
            + std::to_string(slot->params.size()) + " arguments; missing " + missing);
    }
    // With types and count in order the cause lies outside the arguments; differing names gathered
    // in problems are dropped here, since they cannot explain the refusal.
    if (!refusable)
        return "the argument types match " + slot->signature
            + ", yet the back end refused the call: its call queue is full, or it has quit";
    std::string reason;
    for (const std::string &p : problems)
        reason += p + "; ";
    return reason + "the slot is " + slot->signature;
}

} // namespace standin
