// XMPP::Stream: the abstract stream that stanzas refer to and the client reads
// and writes through; XMPP::ClientStream is its implementation.
#ifndef XMPP_STREAM_H
#define XMPP_STREAM_H

#include <QDomDocument>
#include <QObject>

#include "stanza.h"

namespace XMPP {

class Stream : public QObject
{
    Q_OBJECT
public:
    explicit Stream(QObject *parent = nullptr);
    ~Stream() override;

    virtual QDomDocument &doc() const = 0;
    virtual QString baseNS() const = 0;
    virtual bool isLegacy() const = 0;
    virtual void close() = 0;
    virtual bool stanzaAvailable() const = 0;
    virtual Stanza read() = 0;
    virtual void write(const Stanza &s) = 0;
    // Writes s, whose xmlToString() the caller already made (for a trace):
    // a stream that renders stanzas itself may send that text.
    virtual void writeRendered(const Stanza &s, const QString &text);
    virtual int errorCondition() const = 0;
    virtual QString errorText() const = 0;
    virtual QDomElement errorAppSpec() const = 0;

    Stanza createStanza(Stanza::Kind k, const Jid &to = Jid(), const QString &type = QString(),
        const QString &id = QString());
    Stanza createStanza(const QDomElement &e);

    static QString xmlToString(const QDomElement &e, bool clip = false);

signals:
    void connectionClosed();
    void delayedCloseFinished();
    void readyRead();
    void stanzaWritten();
    void error(int);
};

} // namespace XMPP

#endif
