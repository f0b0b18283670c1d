// The browser keeps nothing between requests: every room of a list is asked
// for its information at once, and each answer is reported as it comes.
// Failed requests are not reported.
#include "chatroomsbrowser.h"

#include "chatrooms_discoinfo.h"
#include "discoitem.h"
#include "jt_discoitems.h"

// Turns service discovery answers into plain Qt lists and maps that listeners receive by signal. A
// host query ends in the list slot, which starts one information request per room and then emits
// the list, so rooms and their details arrive through separate signals. A direct room query joins
// the same path at the information slot. Both slots find their request through sender(), and the
// tasks are made under the parent given here, which the browser borrows and does not delete.
ChatRoomsBrowser::ChatRoomsBrowser(XMPP::Task *parent)
    : QObject(nullptr)
    , parentTask(parent)
{
}

ChatRoomsBrowser::~ChatRoomsBrowser() = default;

void ChatRoomsBrowser::fetchChatRoomsListOnHost(const QString &host)
{
    startDiscoItems(host, &ChatRoomsBrowser::chatRoomsList_discoItems_finished);
}

void ChatRoomsBrowser::fetchChatRoomInfo(const QString &roomJid)
{
    startDiscoInfo(roomJid, &ChatRoomsBrowser::chatRooms_discoInfo_finished);
}

void ChatRoomsBrowser::startDiscoItems(const QString &jid, Slot slot)
{
    auto *t = new XMPP::JT_DiscoItems(parentTask);
    // Connected before go(), so that an early finish is not missed. The slot reads sender(), so it
    // works only when this signal calls it.
    connect(t, &XMPP::Task::finished, this, slot);
    t->get(XMPP::Jid(jid), QString());
    t->go(true);
}

void ChatRoomsBrowser::startDiscoInfo(const QString &jid, Slot slot)
{
    auto *t = new ChatRooms_DiscoInfo(parentTask);
    connect(t, &XMPP::Task::finished, this, slot);
    t->get(XMPP::Jid(jid), QString(), XMPP::DiscoItem::Identity());
    t->go(true);
}

void ChatRoomsBrowser::chatRoomsList_discoItems_finished()
{
    auto *t = qobject_cast<XMPP::JT_DiscoItems *>(sender());
    if (!t || !t->success())
        return;
    const QList<XMPP::DiscoItem> &items = t->items();
    // The host is the one the answer names, not the one asked.
    const QString host = items.isEmpty() ? QString() : items.first().jid().domain();
    QVariantList rooms;
    for (const XMPP::DiscoItem &item : items) {
        QVariantMap room;
        room.insert(QStringLiteral("name"), item.name());
        room.insert(QStringLiteral("jid"), item.jid().full());
        rooms.append(room);
        startDiscoInfo(item.jid().full(), &ChatRoomsBrowser::chatRooms_discoInfo_finished);
    }
    emit chatRoomsListReceived(host, rooms);
}

void ChatRoomsBrowser::chatRooms_discoInfo_finished()
{
    auto *t = qobject_cast<ChatRooms_DiscoInfo *>(sender());
    if (!t || !t->success())
        return;
    const XMPP::DiscoItem &item = t->item();
    const XMPP::DiscoItem::Identities &ids = item.identities();
    QVariantMap info;
    // Without an identity the name, category and type keys are still set, to empty strings; with
    // several, the first one speaks for the room.
    info.insert(QStringLiteral("name"), ids.isEmpty() ? QString() : ids.first().name);
    info.insert(QStringLiteral("jid"), item.jid().full());
    info.insert(QStringLiteral("category"), ids.isEmpty() ? QString() : ids.first().category);
    info.insert(QStringLiteral("type"), ids.isEmpty() ? QString() : ids.first().type);
    QVariantList features;
    for (const QString &f : item.features().list())
        features.append(f);
    info.insert(QStringLiteral("features"), features);
    // Later fields replace earlier keys of the same name, fixed ones included.
    for (const XMPP::XData::Field &f : t->form.fields()) {
        QString key = f.var();
        key.replace(QLatin1String("muc#"), QLatin1String("muc_"));
        const QStringList values = f.values();
        // A field without values becomes an empty string, and one with several keeps its first.
        const QString text = values.isEmpty() ? QString("") : values.first();
        bool isInt = false;
        // Text that fits an int is stored as a number: "12" becomes 12 and "007" becomes 7, while
        // "3000000000" overflows and stays text.
        const int n = text.toInt(&isInt, 10);
        info.insert(key, isInt ? QVariant(n) : QVariant(text));
    }
    emit chatRoomInfoReceived(item.jid().full(), info);
}
