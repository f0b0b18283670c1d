// XMPP::Status: one presence as the protocol layer knows it.
#ifndef XMPP_STATUS_H
#define XMPP_STATUS_H

#include "muc.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace XMPP {

// A plain value whose optional parts need a check before use: flags mark the group-chat entries
// and photo hashes, and -1 marks unset numbers.
class Status
{
public:
    // The numbers matter: setType(const QString &) turns a word's table index into one of these,
    // so a new or moved value must be matched there.
    enum Type { Offline, Online, Away, XA, DND, Invisible, FFC };

    // All arguments have defaults, so this is also the default constructor: an available presence,
    // type Online, with priority 0.
    Status(const QString &show = QString(), const QString &status = QString(), int priority = 0,
        bool available = true);
    // Takes no show word, as the type decides it; a Type as first argument selects this overload.
    Status(Type type, const QString &status = QString(), int priority = 0);
    ~Status();

    int priority() const;
    Type type() const;
    // The word for type(), not the show word: Online gives "online" although show() is empty.
    QString typeString() const;
    const QString &show() const;
    const QString &status() const;
    QDateTime timeStamp() const;
    const QString &keyID() const;
    bool isAvailable() const;
    bool isAway() const;
    bool isInvisible() const;
    bool hasError() const;
    int errorCode() const;
    const QString &errorString() const;

    const QString &nickname() const;
    const QString &xsigned() const;
    const QString &songTitle() const;
    const QString &capsNode() const;
    const QString &capsVersion() const;
    const QString &capsExt() const;

    bool isMUC() const;
    bool hasMUCItem() const;
    const MUCItem &mucItem() const;
    bool hasMUCDestroy() const;
    const MUCDestroy &mucDestroy() const;
    bool hasMUCStatus() const;
    // Returns -1 when there is no code.
    int mucStatus() const;
    // Every status code of the presence in document order; mucStatus() is the last.
    const QList<int> &mucStatuses() const;
    bool hasMUCStatus(int code) const;
    const QString &mucPassword() const;
    bool hasMUCHistory() const;
    int mucHistoryMaxChars() const;
    int mucHistoryMaxStanzas() const;
    int mucHistorySeconds() const;

    const QString &photoHash() const;
    bool hasPhotoHash() const;
    const QString &toviPhotoHash() const;
    bool hasToviPhotoHash() const;

    void setPriority(int);
    void setType(Type);
    void setType(const QString &);
    void setShow(const QString &);
    void setStatus(const QString &);
    void setTimeStamp(const QDateTime &);
    void setKeyID(const QString &);
    void setIsAvailable(bool);
    void setIsInvisible(bool);
    void setError(int, const QString &);
    void setCapsNode(const QString &);
    void setCapsVersion(const QString &);
    void setCapsExt(const QString &);

    void setIsMUC();
    void setMUCItem(const MUCItem &);
    void setMUCDestroy(const MUCDestroy &);
    void setMUCStatus(int);
    // Use this one for a presence with several codes; setMUCStatus() would keep only the last.
    void addMUCStatus(int);
    void setMUCPassword(const QString &);
    void setMUCHistory(int maxchars, int maxstanzas, int seconds);

    void setNickname(const QString &);
    void setXSigned(const QString &);
    void setSongTitle(const QString &);
    void setPhotoHash(const QString &);
    void setToviPhotoHash(const QString &);

private:
    int v_priority;
    QString v_show, v_status, v_key;
    QDateTime v_timeStamp; // when set explicitly
    qint64 v_madeAt; // ms since the epoch; -1 once a stamp was set
    bool v_isAvailable;
    bool v_isInvisible;
    QString v_nickname;
    QString v_photoHash;
    // Needed beside the hash because an empty hash is a valid value.
    bool v_hasPhotoHash;
    QString v_toviPhotoHash;
    bool v_hasToviPhotoHash;
    QString v_xsigned;
    QString v_songTitle;
    QString v_capsNode, v_capsVersion, v_capsExt;
    // v_isMUC records only the explicit call; isMUC() also considers the password and the history
    // limits.
    bool v_isMUC, v_hasMUCItem, v_hasMUCDestroy;
    // Meaningful only while v_hasMUCItem is true; v_mucDestroy depends on v_hasMUCDestroy in the
    // same way.
    MUCItem v_mucItem;
    MUCDestroy v_mucDestroy;
    // Must stay equal to the last entry of v_mucStatuses, or -1 when that is empty, so change the
    // two together.
    int v_mucStatus;
    QList<int> v_mucStatuses;
    QString v_mucPassword;
    // Each limit is independent of the others, and a negative one is unset.
    int v_mucHistoryMaxChars, v_mucHistoryMaxStanzas, v_mucHistorySeconds;
    // The value -1 means no error; estr has meaning only with another code.
    int ecode;
    QString estr;
};

} // namespace XMPP

#endif
