// ServSock: a TCP listener that hands over each accepted socket descriptor by
// a signal, without making a socket object for it. ServSockSignal is the
// QTcpServer underneath; the two travel together, so they share this header.
#ifndef SERVSOCK_H
#define SERVSOCK_H

#include <QHostAddress>
#include <QTcpServer>
#include <memory>

class ServSock : public QObject
{
    Q_OBJECT
public:
    explicit ServSock(QObject *parent = nullptr);
    ~ServSock() override;

    bool isActive() const;
    bool listen(quint16 port);
    void stop();
    int port() const;
    QHostAddress address() const;

signals:
    void connectionReady(int);

private slots:
    void sss_connectionReady(int);

private:
    class Private;
    std::unique_ptr<Private> d;
};

class ServSockSignal : public QTcpServer
{
    Q_OBJECT
public:
    explicit ServSockSignal(QObject *parent = nullptr);

signals:
    void connectionReady(int);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};

#endif
