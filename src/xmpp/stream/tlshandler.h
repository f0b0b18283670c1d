// XMPP::TLSHandler: the client stream's abstract access to TLS. The security
// layer stack wraps one as a layer; XMPP::QCATLSHandler is the implementation.
#ifndef XMPP_TLSHANDLER_H
#define XMPP_TLSHANDLER_H

#include <QByteArray>
#include <QObject>

namespace XMPP {

class TLSHandler : public QObject
{
    Q_OBJECT
public:
    explicit TLSHandler(QObject *parent = nullptr);
    ~TLSHandler() override;

    virtual void reset() = 0;
    virtual void startClient(const QString &host) = 0;
    virtual void write(const QByteArray &a) = 0;
    virtual void writeIncoming(const QByteArray &a) = 0;
    // Ends the TLS session with a close alert to the peer; false for a
    // handler that has no such close (the default).
    virtual bool close();

signals:
    void success();
    void fail();
    void closed();
    void readyRead(const QByteArray &a);
    void readyReadOutgoing(const QByteArray &a, int plainBytes);
};

} // namespace XMPP

#endif
