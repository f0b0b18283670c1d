// JT_StorageMetacontacts: reads or writes the "storage:metacontacts" element
// of the account's private XML storage.
#ifndef METACONTACTSDIRECTORY_P_H
#define METACONTACTSDIRECTORY_P_H

#include <QList>
#include <QMap>
#include <QString>

#include "task.h"

class JT_StorageMetacontacts : public XMPP::Task
{
    Q_OBJECT
public:
    typedef QList<QMap<QString, QString>> Entries;

    explicit JT_StorageMetacontacts(XMPP::Task *parent);
    ~JT_StorageMetacontacts() override;

    void get();
    void set(const Entries &entries);
    const Entries &entries() const;
    // Whether the server answered (a failure without an answer is a lost
    // connection).
    bool answered() const;

    bool take(const QDomElement &) override;

protected:
    void onGo() override;

private:
    QString type_;
    QDomElement iq_;
    Entries entries_;
    bool answered_ = false;
};

#endif
