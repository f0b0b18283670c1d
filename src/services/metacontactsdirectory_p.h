// JT_StorageMetacontacts: reads or writes the "storage:metacontacts" element
// of the account's private XML storage.
#ifndef METACONTACTSDIRECTORY_P_H
#define METACONTACTSDIRECTORY_P_H

#include <QList>
#include <QMap>
#include <QString>

#include "iqrequesttask.h"

class JT_StorageMetacontacts : public XMPP::IqRequestTask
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

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return XMPP::Jid(); }
    void onResult(const QDomElement &x) override;
    void onError(const QDomElement &x) override;

private:
    QString type_;
    QDomElement iq_;
    Entries entries_;
    bool answered_ = false;
};

#endif
