// A real XMPP::Client logged in to a test-bed server the way the account
// object does it (stream, session, start, roster request, initial presence),
// with what it reports recorded; shared by the end-to-end task tests.
#ifndef LIVEACCOUNT_H
#define LIVEACCOUNT_H

#include <QPair>
#include <QTest>
#include <QtCrypto>
#include <functional>
#include <memory>

#include "answerlogin.h"
#include "builtinsasl.h"
#include "client.h"
#include "clientstream.h"
#include "connector.h"
#include "jt_session.h"
#include "qcatlshandler.h"
#include "simplesasl.h"
#include "waitoutcome.h"
#include "xmlcommon.h"

namespace live {

using namespace XMPP;

using ::preferBuiltinSasl;

// The default limit is ten seconds, and the result tells a met condition from one that never came
// true in time.
inline bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    return waitUntil(cond, ms);
}

// Sends one iq given as text and takes its reply from the addressee.
class RawIq : public Task
{
public:
    // Builds the whole iq up front, always of type "set", with the task's own id so that take()
    // can match the reply; nothing is sent until onGo(). child is the text of one element,
    // including its xmlns.
    RawIq(Task *parent, const QString &to, const QString &child)
        : Task(parent)
        , to(to)
    {
        QDomDocument tmp;
        tmp.setContent(child);
        iq = makeIqElement(doc(), "set", to, id());
        // The parsed element belongs to tmp, which ends with this constructor, so a deep copy goes
        // into the client's document.
        iq.appendChild(doc()->importNode(tmp.documentElement(), true));
    }
    bool take(const QDomElement &x) override
    {
        // Both sender and id must match; returning false leaves the stanza for other tasks.
        if (!iqVerify(x, Jid(to), id()))
            return false;
        if (x.attribute("type") == "result")
            setSuccess();
        else
            setError(x);
        return true;
    }
    void onGo() override { send(iq); }

    // Runs it and waits; true on a result.
    static bool run(Client *c, const QString &to, const QString &child)
    {
        auto t = new RawIq(c->rootTask(), to, child);
        // The outcome is copied out in the handler because go(true) lets the task delete itself
        // once finished, so t must not be read after the wait.
        bool done = false, ok = false;
        QObject::connect(t, &Task::finished, [&] {
            done = true;
            ok = t->success();
        });
        t->go(true);
        // False covers both an error reply and no reply in time.
        return waitFor([&] { return done; }) && ok;
    }

private:
    QString to;
    QDomElement iq;
};

// One account logged in the way the account object does it: stream, session,
// start, roster request, initial presence.
struct Account : public QObject
{
    // Declared before cs, which holds a pointer to it, so it is destroyed later.
    AdvancedConnector conn;
    QCA::TLS *tls = nullptr;
    QCATLSHandler *handler = nullptr;
    std::unique_ptr<ClientStream> cs;
    Client client;
    QString user, pass, domain = "localhost", resource;
    bool sessionOk = false, rosterDone = false;
    QList<Message> messages;
    QStringList subscriptions; // "type from nick"
    QStringList added, updated, removed;
    QStringList rooms; // "joined JID", "error JID CODE", "left JID"
    QList<QPair<Jid, Status>> roomPresences;

    Account(const QString &u, const QString &p, const QString &r, quint16 port = 5222)
        : user(u)
        , pass(p)
        , resource(r)
    {
        conn.setOptHostPort("127.0.0.1", port);
        tls = new QCA::TLS;
        tls->setTrustedCertificates(QCA::systemStore());
        handler = new QCATLSHandler(tls);
        // Only a Valid identity continues the handshake. With any other result nobody answers the
        // handler, so the login stalls and sessionOk stays false.
        connect(handler, &QCATLSHandler::tlsHandshaken, this, [this] {
            if (tls->peerIdentityResult() == QCA::TLS::Valid)
                handler->continueAfterHandshake();
        });
        cs.reset(new ClientStream(&conn, handler));
        cs->setAllowPlain(ClientStream::AllowPlainOverTLS);
        cs->setLang("en");
        // The members are passed, not u and p: the prompts are answered after this constructor has
        // returned, through references to these strings.
        answerLoginPrompts(cs.get(), this, user, pass);
        connect(cs.get(), &ClientStream::authenticated, this, &Account::authenticated);
        connect(&client, &Client::rosterRequestFinished, this,
            [this](bool ok, int, const QString &) { rosterDone = ok; });
        connect(
            &client, &Client::messageReceived, this, [this](const Message &m) { messages += m; });
        connect(&client, &Client::subscription, this,
            [this](const Jid &j, const QString &type, const QString &nick, const QString &) {
                // An empty nick leaves a trailing space, as in "subscribe bob@localhost ".
                subscriptions += type + " " + j.full() + " " + nick;
            });
        connect(&client, &Client::groupChatJoined, this,
            [this](const Jid &j) { rooms += "joined " + j.full(); });
        connect(&client, &Client::groupChatLeft, this,
            [this](const Jid &j) { rooms += "left " + j.full(); });
        connect(&client, &Client::groupChatError, this,
            [this](const Jid &j, int code, const QString &) {
                rooms += QString("error %1 %2").arg(j.full()).arg(code);
            });
        connect(&client, &Client::groupChatPresence, this,
            [this](const Jid &j, const Status &st) { roomPresences += qMakePair(j, st); });
        connect(&client, &Client::rosterItemAdded, this,
            [this](const RosterItem &i) { added += i.jid().full(); });
        connect(&client, &Client::rosterItemUpdated, this,
            [this](const RosterItem &i) { updated += i.jid().full(); });
        connect(&client, &Client::rosterItemRemoved, this,
            [this](const RosterItem &i) { removed += i.jid().full(); });
    }
    // The order matters: the client closes while its stream still exists, then the stream goes,
    // and last the TLS object that its handler works on.
    ~Account() override
    {
        client.close();
        cs.reset();
        delete tls;
    }

    Jid jid() const { return Jid(user + "@" + domain + "/" + resource); }

    // Returns before the login is done; wait on sessionOk or rosterDone. The client is attached
    // first so that it misses nothing from the stream.
    void login()
    {
        client.attachStream(cs.get(), jid());
        cs->connectToServer(jid());
    }

    void authenticated()
    {
        auto s = new JT_Session(client.rootTask());
        // Roster and presence wait for the session. If it fails, neither is sent and rosterDone
        // stays false.
        connect(s, &Task::finished, this, [this, s] {
            sessionOk = s->success();
            if (!sessionOk)
                return;
            client.start(domain, user, pass, resource);
            client.rosterRequest();
            // Goes out without waiting for the roster reply, so rosterDone may still be false at
            // this point.
            client.setPresence(Status(QString(), QString(), 0, true));
        });
        s->go(true);
    }

    // The last chat body from a peer that starts with "reply: ", or empty.
    QString lastReply(const QString &from) const
    {
        for (int i = messages.count() - 1; i >= 0; --i) {
            // The prefix is seven characters long, so "reply: done" yields "done".
            if (messages[i].from().compare(Jid(from)) && messages[i].body().startsWith("reply: "))
                return messages[i].body().mid(7);
        }
        return QString();
    }

    void tell(const QString &to, const QString &body)
    {
        Message m { Jid(to) };
        m.setType("chat");
        m.setBody(body);
        client.sendMessage(m);
    }

    // Sends a command to a peer and waits for its reply.
    QString ask(const QString &to, const QString &command, int ms = 10000)
    {
        // Taken before sending, so earlier replies don't count: with 3 messages recorded, only
        // index 3 onwards can end the wait.
        const int before = messages.count();
        tell(to, command);
        const bool got = waitFor(
            [&] {
                for (int i = before; i < messages.count(); ++i)
                    if (messages[i].from().compare(Jid(to))
                        && messages[i].body().startsWith("reply: "))
                        return true;
                return false;
            },
            ms);
        // The newest reply wins if several came. An empty string means a timeout or a reply with
        // no text.
        return got ? lastReply(to) : QString();
    }

    // Matches the bare JID as exact text, null when absent. The pointer refers to the client's own
    // roster entry, so look it up again after roster changes.
    const LiveRosterItem *item(const QString &bare) const
    {
        for (const LiveRosterItem &i : client.roster())
            if (i.jid().bare() == bare)
                return &i;
        return nullptr;
    }
};

} // namespace live

#endif
