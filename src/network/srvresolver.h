// SrvResolver: finds where a service of a domain is offered. It asks DNS for
// the SRV records of "_service._protocol.domain", orders the targets and,
// unless only the records are wanted, looks up the address of the best target
// that resolves.
#ifndef SRVRESOLVER_H
#define SRVRESOLVER_H

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class SrvResolver : public QObject
{
    Q_OBJECT
public:
    // One SRV target.
    struct Server
    {
        QString name;
        quint16 priority = 0;
        quint16 weight = 0;
        quint16 port = 0;
    };

    explicit SrvResolver(QObject *parent = nullptr);
    ~SrvResolver() override;

    // Full resolution: the SRV records, then the address of the first target
    // that resolves. One resultsReady() follows.
    void resolve(const QString &server, const QString &service, const QString &protocol);
    // The ordered SRV records only (servers()). One resultsReady() follows.
    void resolveSrvOnly(const QString &server, const QString &service, const QString &protocol);
    // After a connection to the found address failed: the next target.
    void tryNextTarget();
    // Abandons everything; no signal follows.
    void stop();
    bool isBusy() const;

    QList<Server> servers() const;
    bool hasFailed() const;
    QHostAddress foundAddress() const;
    quint16 foundPort() const;

    // The limit on the SRV query (15000 ms unless changed); address lookups
    // have none.
    void setTimeout(int msecs);
    int timeout() const;

    // Ascending priority, then ascending weight; equal pairs keep their order.
    static QList<Server> sortServers(QList<Server> list);

signals:
    void resultsReady();

private slots:
    void qdns_done();
    void ndns_done();
    void t_timeout();

private:
    void start(
        const QString &server, const QString &service, const QString &protocol, bool srvOnly);
    void lookUpFirstTarget();

    class Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(SrvResolver::Server)

#endif
