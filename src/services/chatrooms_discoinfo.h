// ChatRooms_DiscoInfo: a disco#info request that also reads the room
// information form (XEP-0045 muc#roominfo) of the answer.
#ifndef CHATROOMS_DISCOINFO_H
#define CHATROOMS_DISCOINFO_H

#include "jt_discoinfo.h"
#include "xdata.h"

class ChatRooms_DiscoInfo : public XMPP::JT_DiscoInfo
{
    Q_OBJECT
public:
    explicit ChatRooms_DiscoInfo(XMPP::Task *parent);
    ~ChatRooms_DiscoInfo() override;

    XMPP::XData form;

protected:
    void onResult(const QDomElement &x) override;
};

#endif
