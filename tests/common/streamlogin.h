// One login of an XMPP::ClientStream for the live stream tests: connector,
// optional TLS trusting the system store, the owner's answers, and every
// signal recorded in order.
#ifndef STREAMLOGIN_H
#define STREAMLOGIN_H

#include <QRegularExpression>
#include <QtCrypto>
#include <memory>

#include "builtinsasl.h"
#include "clientstream.h"
#include "connector.h"
#include "qcatlshandler.h"

using XMPP::ClientStream;
using XMPP::Jid;
using XMPP::Stanza;

// One login: connector, optional TLS, stream, and the owner's answers.
struct StreamLogin : public QObject
{
    XMPP::AdvancedConnector conn;
    // Stays null without useTls; otherwise this object owns it and the destructor deletes it.
    QCA::TLS *tls = nullptr;
    XMPP::QCATLSHandler *handler = nullptr;
    std::unique_ptr<ClientStream> cs;
    QString user, password, domain;
    QList<int> warnings;
    QList<int> layers;
    QList<QString> outXml, inXml;
    QList<QString> events; // signals in order
    QList<Stanza> received;
    // -1 stands for no error so far; finished() relies on it.
    int errorCode = -1;
    int authParams = 0;
    bool authed = false, closed = false, delayedClosed = false;
    bool holdWarnings = false; // the owner does not answer them
    // Starts at a failing value, so a login that never reached a TLS handshake cannot look like
    // one with a valid peer.
    QCA::TLS::IdentityResult identity = QCA::TLS::InvalidCertificate;

    StreamLogin(quint16 port, bool useTls, bool directTls, const QString &u, const QString &p,
        const QString &dom = QStringLiteral("localhost"))
        : user(u)
        , password(p)
        , domain(dom)
    {
        // The address to dial is set apart from domain, which start() puts in the JID, so a test
        // can log in to any domain name on a loopback server.
        conn.setOptHostPort(QStringLiteral("127.0.0.1"), port);
        conn.setOptSSL(directTls);
        if (useTls) {
            tls = new QCA::TLS;
            tls->setTrustedCertificates(QCA::systemStore());
            handler = new XMPP::QCATLSHandler(tls);
            // The handshake goes on whatever the result is; a test that cares must check identity
            // itself.
            connect(handler, &XMPP::QCATLSHandler::tlsHandshaken, this, [this] {
                identity = tls->peerIdentityResult();
                handler->continueAfterHandshake();
            });
        }
        cs.reset(new ClientStream(&conn, handler));
        cs->setLang(QStringLiteral("en"));
        cs->setAllowPlain(ClientStream::AllowPlain);
        // Recorded before the stream goes on, so the warning precedes whatever follows from
        // continuing. With holdWarnings the stream waits until the test continues it.
        connect(cs.get(), &ClientStream::warning, this, [this](int w) {
            warnings << w;
            events << QStringLiteral("warning%1").arg(w);
            if (!holdWarnings)
                cs->continueAfterWarning();
        });
        // Answers just what is asked for, and the event keeps the three flags as digits: user name
        // and password but no realm gives "needAuthParams110".
        connect(cs.get(), &ClientStream::needAuthParams, this, [this](bool nu, bool np, bool nr) {
            ++authParams;
            events << QStringLiteral("needAuthParams%1%2%3").arg(int(nu)).arg(int(np)).arg(int(nr));
            if (nu)
                cs->setUsername(user);
            if (np)
                cs->setPassword(password);
            if (nr)
                cs->setRealm(domain);
            cs->continueAfterParams();
        });
        // Layers, like the XML traces below, go to their own list and leave no entry in events.
        connect(
            cs.get(), &ClientStream::securityLayerActivated, this, [this](int l) { layers << l; });
        connect(cs.get(), &ClientStream::authenticated, this, [this] {
            authed = true;
            events << QStringLiteral("authenticated");
        });
        connect(cs.get(), &XMPP::Stream::error, this, [this](int e) {
            errorCode = e;
            events << QStringLiteral("error%1").arg(e);
        });
        connect(cs.get(), &XMPP::Stream::connectionClosed, this, [this] {
            closed = true;
            events << QStringLiteral("closed");
        });
        connect(cs.get(), &XMPP::Stream::delayedCloseFinished, this, [this] {
            delayedClosed = true;
            events << QStringLiteral("delayedCloseFinished");
        });
        connect(cs.get(), &XMPP::Stream::readyRead, this, [this] {
            // One signal may stand for several stanzas, so the queue is drained, with one event
            // for each.
            while (cs->stanzaAvailable()) {
                received << cs->read();
                events << QStringLiteral("stanza");
            }
        });
        connect(
            cs.get(), &ClientStream::outgoingXml, this, [this](const QString &s) { outXml << s; });
        connect(
            cs.get(), &ClientStream::incomingXml, this, [this](const QString &s) { inXml << s; });
    }

    ~StreamLogin() override
    {
        // The stream was given pointers to conn and handler, so it goes first, while conn and tls
        // still exist.
        cs.reset();
        delete tls;
    }

    void start(const QString &resource = QStringLiteral("test"))
    {
        cs->connectToServer(Jid(user + '@' + domain + '/' + resource));
    }

    // Stays true once authenticated, so it cannot be used to wait for a later error or close.
    bool finished() const { return authed || errorCode != -1 || closed; }

    // Takes the first match in sending order; empty if no mechanism was sent.
    QString sentMechanism() const
    {
        for (const QString &x : outXml) {
            const int i = x.indexOf(QLatin1String("mechanism="));
            // "mechanism=" has 10 characters and the eleventh is the opening quote: from
            // mechanism='PLAIN' the rest is PLAIN' and the cut at the next quote of either kind
            // leaves PLAIN.
            if (i != -1)
                return x.mid(i + 11).section(QRegularExpression("['\"]"), 0, 0);
        }
        return QString();
    }
};

#endif
