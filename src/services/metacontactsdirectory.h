// MetacontactsDirectory: the metacontact tag and order of each bare JID of one
// account, kept in the account's private XML storage on its server.
#ifndef METACONTACTSDIRECTORY_H
#define METACONTACTSDIRECTORY_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace XMPP {
// Keeps metacontact tags and orders in two maps keyed by JID and brings them in line with the
// server. Setters announce a change at once by signal and leave the writing to a timer, while the
// read follows the client's activation. Reads and writes each report their end by a finished
// signal.
class Client;
}

class MetacontactsDirectory : public QObject
{
    Q_OBJECT
public:
    explicit MetacontactsDirectory(XMPP::Client *client);
    ~MetacontactsDirectory() override;

    void setTagAndOrderForJID(const QString &jid, const QString &tag, int order);
    void setTagForJID(const QString &jid, const QString &tag);
    void setOrderForJID(const QString &jid, int order);
    void clearMetacontactInfoForJID(const QString &jid);
    QString tagForJID(const QString &jid);
    int orderForJID(const QString &jid);
    void clear();

    void setSaveNeeded(bool);
    void setUpdateNeeded(bool);
    bool isSaveNeeded() const;
    bool isUpdateNeeded() const;
    // Whether the stored list has been read; saves wait for it.
    bool isUpdateDone() const;

    void saveToServer();
    void updateFromServer();

signals:
    void metacontactInfoForJIDDidChange(const QString &jid, const QString &tag, int order);
    // The list is filled on failure too; it then names changed JIDs that were not written.
    void finishedSaveToServer(bool success, const QList<QString> &savedJIDs);
    void finishedUpdateFromServer(bool success);

private slots:
    void saveTimerTimedOut();
    void updateTimerTimedOut();
    void storageMetacontacts_finishedSaveToServer();
    void storageMetacontacts_finishedUpdateFromServer();
    void clientActivated();

private:
    bool changeTag(const QString &jid, const QString &tag);
    bool changeOrder(const QString &jid, int order);
    void changed(const QString &jid, const QString &tag, int order);

    // Not owned; its root task is the parent of each request, so it must be valid whenever one
    // starts.
    XMPP::Client *client_;
    QMap<QString, QString> tags_;
    QMap<QString, int> orders_;
    bool saveNeeded_ = false;
    QTimer saveTimer_;
    bool updateNeeded_ = false;
    QTimer updateTimer_;
    // Filled by each change, emptied by a successful save or by clear(); the merge passes over
    // these JIDs.
    QSet<QString> changedJids_;
    bool updateDone_ = false;
    bool updating_ = false;
};

#endif
