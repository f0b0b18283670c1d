// ChatRoomsBrowser: the rooms of a conference host and the information of
// each room, by service discovery, for one login of an account.
#ifndef CHATROOMSBROWSER_H
#define CHATROOMSBROWSER_H

#include <QObject>
#include <QString>
#include <QVariant>

namespace XMPP {
class Task;
}

class ChatRoomsBrowser : public QObject
{
    Q_OBJECT
public:
    explicit ChatRoomsBrowser(XMPP::Task *parent);
    ~ChatRoomsBrowser() override;

    void fetchChatRoomsListOnHost(const QString &host);
    void fetchChatRoomInfo(const QString &roomJid);

signals:
    void chatRoomsListReceived(const QString &host, const QVariantList &rooms);
    void chatRoomInfoReceived(const QString &room_jid, const QVariantMap &info);

private slots:
    void chatRoomsList_discoItems_finished();
    void chatRooms_discoInfo_finished();

private:
    using Slot = void (ChatRoomsBrowser::*)();
    void startDiscoItems(const QString &jid, Slot slot);
    void startDiscoInfo(const QString &jid, Slot slot);

    XMPP::Task *parentTask;
};

#endif
