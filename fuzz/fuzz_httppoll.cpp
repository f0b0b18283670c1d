// A polling server's replies through HttpPoll and its POST, over loopback: the
// input is the reply's bytes (header, cookie and body) that a server on this
// machine sends before it closes. Byte 0 picks the exchange: bit 0 answers the
// connect with a fixed good reply first, so the input is the reply to the next
// poll; bit 1 sends the input in two writes, cut at byte 1; bit 2 goes as
// through a proxy, with credentials. Whatever the poll then reads must be the
// tail of the reply: body bytes, nothing made up.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "fuzzapp.h"
#include "httppoll.h"

namespace {

const QByteArray Good = "HTTP/1.0 200 OK\r\nSet-Cookie: ID=7:1; path=/\r\n\r\n";

class Server : public QObject
{
public:
    QTcpServer listener;
    QList<QByteArray> replies; // one per request, in order
    int cut = -1;

    Server()
    {
        if (!listener.listen(QHostAddress::LocalHost)) {
            fputs("fuzz_httppoll: cannot listen on 127.0.0.1\n", stderr);
            std::abort();
        }
        connect(&listener, &QTcpServer::newConnection, this, &Server::accept);
    }

private:
    void accept()
    {
        while (QTcpSocket *s = listener.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { answer(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                requests.remove(s);
                s->deleteLater();
            });
            answer(s);
        }
    }

    // Answers once the whole request is in, so the close cannot cut it short.
    void answer(QTcpSocket *s)
    {
        QByteArray &seen = requests[s];
        seen += s->readAll();
        const int end = seen.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const int at = seen.toLower().indexOf("content-length:");
        const int length = at < 0 ? 0 : seen.mid(at + 15, end - at - 15).trimmed().toInt();
        if (seen.size() < end + 4 + length)
            return;
        requests.remove(s);
        const QByteArray reply = replies.isEmpty() ? QByteArray() : replies.takeFirst();
        if (cut >= 0 && cut < reply.size() && replies.isEmpty()) {
            s->write(reply.left(cut));
            s->flush();
            s->waitForBytesWritten(100);
            s->write(reply.mid(cut));
        } else {
            s->write(reply);
        }
        s->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> requests;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzApp();
    static Server *server = [] {
        // The polling classes trace every exchange on standard output.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        return new Server;
    }();

    if (size < 2 || size > (1u << 18))
        return 0;
    const bool second = data[0] & 1;
    const QByteArray reply(reinterpret_cast<const char *>(data + 2), int(size - 2));
    server->replies = second ? QList<QByteArray> { Good, reply } : QList<QByteArray> { reply };
    server->cut = (data[0] & 2) ? int(data[1]) * int(reply.size()) / 255 : -1;

    QByteArray got;
    {
        HttpPoll poll;
        QEventLoop loop;
        bool done = false;
        int syncs = 0;
        const int wanted = second ? 2 : 1;
        auto finish = [&] {
            done = true;
            loop.quit();
        };
        QObject::connect(&poll, &HttpPoll::connected, [&] {
            if (second)
                poll.write(QByteArrayLiteral("<presence/>"));
        });
        QObject::connect(&poll, &ByteStream::readyRead, [&] { got += poll.read(); });
        QObject::connect(&poll, &HttpPoll::syncFinished, [&] {
            if (++syncs == wanted)
                QTimer::singleShot(0, &loop, finish);
        });
        QObject::connect(&poll, &ByteStream::error, finish);
        QObject::connect(&poll, &ByteStream::connectionClosed, finish);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            fputs("fuzz_httppoll: no outcome within 20 s\n", stderr);
            std::abort();
        });
        guard.start(20000);
        const int port = server->listener.serverPort();
        if (data[0] & 4) {
            // as through a proxy, with credentials
            poll.setAuth("juliet", "pw");
            poll.connectToHost("127.0.0.1", port, "http://poll.example.com/x?y=1");
        } else {
            poll.connectToUrl(QStringLiteral("http://127.0.0.1:%1/poll").arg(port));
        }
        if (!done)
            loop.exec();
        // Replies after an early close (a body or a second answer never read).
        poll.close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    if (!got.isEmpty() && !reply.endsWith(got))
        std::abort();
    return 0;
}
