// XMPP::Task: the base of every request/response job and of every listener
// for stanzas that the other side starts. Tasks form a tree under the
// client's root task; each received stanza is offered to the tree until one
// task takes it.
#ifndef XMPP_TASK_H
#define XMPP_TASK_H

#include <QDomDocument>
#include <QDomElement>
#include <QObject>
#include <QString>
#include <memory>

#include "jid.h"

namespace XMPP {

class Client;

class Task : public QObject
{
    Q_OBJECT
public:
    enum { ErrDisc };

    explicit Task(Task *parent);
    explicit Task(Client *parent);
    ~Task() override;

    Task *parent() const;
    Client *client() const;
    QDomDocument *doc() const;
    QString id() const;

    bool success() const;
    int statusCode() const;
    const QString &statusString() const;

    void go(bool autoDelete = false);
    virtual bool take(const QDomElement &);
    void safeDelete();

signals:
    void finished();

protected:
    virtual void onGo();
    virtual void onDisconnect();
    void send(const QDomElement &);
    void setSuccess(int code = 0, const QString &str = QString());
    void setError(const QDomElement &);
    void setError(int code = 0, const QString &str = QString());
    void debug(const char *, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void debug(const QString &);
    bool iqVerify(
        const QDomElement &x, const Jid &to, const QString &id, const QString &xmlns = QString());

private slots:
    void clientDisconnected();
    void done();

private:
    void init();

    class TaskPrivate;
    std::unique_ptr<TaskPrivate> d;
};

} // namespace XMPP

#endif
