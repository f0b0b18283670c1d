// The descriptor is handed on as it is: the receiver adopts it (BSocket).
#include "servsock.h"

#include <QNetworkProxy>

class ServSock::Private
{
public:
    // Null while not listening; isActive(), port() and address() all go by this pointer.
    ServSockSignal *serv = nullptr;
};

ServSock::ServSock(QObject *parent)
    : QObject(parent)
    , d(new Private)
{
}

ServSock::~ServSock()
{
    stop();
}

bool ServSock::isActive() const
{
    return d->serv != nullptr;
}

bool ServSock::listen(quint16 port)
{
    stop();
    d->serv = new ServSockSignal(this);
    if (!d->serv->listen(QHostAddress::AnyIPv4, port)) {
        // A failed bind leaves no half-made server behind, so isActive() stays false and port()
        // gives -1.
        delete d->serv;
        d->serv = nullptr;
        return false;
    }
    connect(d->serv, &ServSockSignal::connectionReady, this, &ServSock::sss_connectionReady);
    return true;
}

void ServSock::stop()
{
    // Deleting null is harmless, so repeated stops are fine; clearing the pointer keeps a later
    // stop() from deleting twice.
    delete d->serv;
    d->serv = nullptr;
}

int ServSock::port() const
{
    return d->serv ? d->serv->serverPort() : -1;
}

QHostAddress ServSock::address() const
{
    return d->serv ? d->serv->serverAddress() : QHostAddress();
}

void ServSock::sss_connectionReady(int s)
{
    emit connectionReady(s);
}

ServSockSignal::ServSockSignal(QObject *parent)
    : QTcpServer(parent)
{
    // Overrides an application-wide proxy, so the listener binds on this machine itself.
    setProxy(QNetworkProxy::NoProxy);
    setMaxPendingConnections(16);
}

void ServSockSignal::incomingConnection(qintptr socketDescriptor)
{
    emit connectionReady(int(socketDescriptor));
}
