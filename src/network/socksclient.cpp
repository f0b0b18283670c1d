// The SOCKS5 stream in both roles over one inner BSocket. Negotiation bytes are
// counted in `pending` so that bytesWritten() reports only the user's data.
// Replies are parsed strictly: an address type other than 1, 3 or 4 is never
// read on as a port or as stream data.
#include "socksclient.h"
#include "socksclient_p.h"

#include "bsocket.h"
#include "socksudp.h"
#include "trace.h"

#include <QPointer>
#include <QTimer>

namespace {

void putPort(QByteArray *a, quint16 port)
{
    a->append(char(port >> 8));
    a->append(char(port & 0xff));
}

quint16 getPort(const QByteArray &a, int at)
{
    // Without the uchar casts a byte of 0x80 or more would be sign-extended where char is signed.
    // The caller must have checked that at + 1 lies inside the array.
    return quint16((uchar(a[at]) << 8) | uchar(a[at + 1]));
}

// Address, type and port of a request/reply or UDP header, starting at offset
// `at`. Returns the offset after the port, 0 when incomplete, -1 when the type
// is unknown.
int readAddress(
    const QByteArray &a, int at, int *type, QString *host, QHostAddress *addr, quint16 *port)
{
    // Lengths are checked before the bytes they cover are read, so a short buffer gives 0 and can
    // be tried again later. Outputs may be partly written by then, so callers pass locals and copy
    // them out only on success.
    if (a.size() < at + 1)
        return 0;
    *type = uchar(a[at]);
    int p;
    if (*type == 1) {
        if (a.size() < at + 5)
            return 0;
        quint32 ip4 = (quint32(uchar(a[at + 1])) << 24) | (quint32(uchar(a[at + 2])) << 16)
            | (quint32(uchar(a[at + 3])) << 8) | quint32(uchar(a[at + 4]));
        addr->setAddress(ip4);
        p = at + 5;
    } else if (*type == 3) {
        // Type 3 carries its own length byte. With at = 3 and an 11-byte name, the name starts at
        // 5, the port at 16, and 18 is returned.
        if (a.size() < at + 2)
            return 0;
        const int len = uchar(a[at + 1]);
        if (a.size() < at + 2 + len)
            return 0;
        *host = QString::fromLatin1(a.constData() + at + 2, len);
        p = at + 2 + len;
    } else if (*type == 4) {
        if (a.size() < at + 17)
            return 0;
        Q_IPV6ADDR ip6;
        memcpy(ip6.c, a.constData() + at + 1, 16);
        addr->setAddress(ip6);
        p = at + 17;
    } else {
        return -1;
    }
    if (a.size() < p + 2)
        return 0;
    *port = getPort(a, p);
    return p + 2;
}

// The version byte and the one-byte count after it that open both a method
// offer and a user name request; Complete once both have come.
int readHead(const QByteArray &a, uchar version, int *count)
{
    if (a.isEmpty())
        return Socks::Incomplete;
    // The version is judged on the first byte alone, so a wrong one is refused without waiting for
    // the count.
    if (uchar(a.at(0)) != version)
        return Socks::Malformed;
    if (a.size() < 2)
        return Socks::Incomplete;
    *count = uchar(a.at(1));
    return Socks::Complete;
}

} // namespace

namespace Socks {

QByteArray hostNameBytes(const QString &host)
{
    QByteArray h = host.toUtf8();
    if (h.size() > 255) {
        // h[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, cutting
        // there would split a character, so the cut moves back. With 254 ASCII letters and one
        // two-byte character, cut goes from 255 to 254 and the whole character is dropped.
        int cut = 255;
        while (cut > 0 && (uchar(h[cut]) & 0xc0) == 0x80)
            --cut;
        h.truncate(cut);
    }
    return h;
}

QByteArray makeMethodOffer()
{
    // The length is given because the literal contains a zero byte, at which a plain C string
    // would end.
    return QByteArray("\x05\x02\x00\x02", 4);
}

QByteArray makeAuthUsername(const QString &user, const QString &pass)
{
    const QByteArray u = user.toLatin1().left(255);
    const QByteArray p = pass.toLatin1().left(255);
    QByteArray a;
    a.append(char(0x01));
    a.append(char(u.size()));
    a.append(u);
    a.append(char(p.size()));
    a.append(p);
    return a;
}

QByteArray makeSocksRequest(unsigned char cmdOrCode, const QString &host, quint16 port)
{
    QByteArray a;
    a.append(char(0x05));
    a.append(char(cmdOrCode));
    a.append(char(0x00));
    QHostAddress addr;
    if (host.isEmpty()) {
        a.append(char(0x01));
        a.append(QByteArray(4, '\0'));
        port = 0;
    } else if (addr.setAddress(host) && addr.protocol() == QAbstractSocket::IPv4Protocol) {
        a.append(char(0x01));
        const quint32 ip4 = addr.toIPv4Address();
        a.append(char(ip4 >> 24));
        a.append(char((ip4 >> 16) & 0xff));
        a.append(char((ip4 >> 8) & 0xff));
        a.append(char(ip4 & 0xff));
    } else if (addr.protocol() == QAbstractSocket::IPv6Protocol) {
        a.append(char(0x04));
        const Q_IPV6ADDR ip6 = addr.toIPv6Address();
        a.append(reinterpret_cast<const char *>(ip6.c), 16);
    } else {
        // A name that is no address literal leaves addr without a protocol, so it lands here and
        // is sent unresolved for the other side to look up.
        const QByteArray h = hostNameBytes(host);
        a.append(char(0x03));
        a.append(char(h.size()));
        a.append(h);
    }
    putPort(&a, port);
    return a;
}

int readSocksRequest(QByteArray *from, SPS_CONNREQ *s)
{
    if (from->size() < 4)
        return Incomplete;
    SPS_CONNREQ r;
    r.version = uchar(from->at(0));
    r.cmd = uchar(from->at(1));
    const int end = readAddress(*from, 3, &r.address_type, &r.host, &r.addr, &r.port);
    if (end < 0)
        return Malformed;
    if (end == 0)
        return Incomplete;
    from->remove(0, end);
    *s = r;
    return Complete;
}

int readMethodOffer(QByteArray *from, SPCS_VERSION *s)
{
    int count = 0;
    const int head = readHead(*from, 0x05, &count);
    if (head != Complete)
        return head;
    if (count > 16)
        return Malformed;
    if (from->size() < count + 2)
        return Incomplete;
    s->version = 0x05;
    s->methodList = from->mid(2, count);
    from->remove(0, count + 2);
    return Complete;
}

int readAuthUsername(QByteArray *from, SPCS_AUTHUSERNAME *s)
{
    int ulen = 0;
    const int head = readHead(*from, 0x01, &ulen);
    if (head != Complete)
        return head;
    // The extra byte is the password length, right after the user name. With a 3-byte name and a
    // 2-byte password it sits at index 5, the password starts at 6, and 8 bytes are removed.
    if (from->size() < 2 + ulen + 1)
        return Incomplete;
    const int plen = uchar(from->at(2 + ulen));
    if (from->size() < 2 + ulen + 1 + plen)
        return Incomplete;
    s->user = QString::fromUtf8(from->constData() + 2, ulen);
    s->pass = QString::fromUtf8(from->constData() + 3 + ulen, plen);
    from->remove(0, 3 + ulen + plen);
    return Complete;
}

QByteArray makeUdpDatagram(const QString &host, quint16 port, const QByteArray &payload)
{
    const QByteArray h = hostNameBytes(host);
    QByteArray a;
    a.append("\x00\x00\x00\x03", 4);
    a.append(char(h.size()));
    a.append(h);
    putPort(&a, port);
    a.append(payload);
    return a;
}

bool readUdpDatagram(const QByteArray &dgram, QString *host, quint16 *port, QByteArray *payload)
{
    if (dgram.size() < 4)
        return false;
    int type = 0;
    QString h;
    QHostAddress addr;
    quint16 p = 0;
    const int end = readAddress(dgram, 3, &type, &h, &addr, &p);
    // Incomplete is a failure here too: a datagram arrives whole, so no later bytes can finish it.
    if (end <= 0)
        return false;
    *host = type == 3 ? h : addr.toString();
    *port = p;
    *payload = dgram.mid(end);
    return true;
}

} // namespace Socks

using namespace Socks;

// Handshake position, shared by both roles; StepAuth is skipped when no authentication is chosen.
// Once the request is granted, `active` decides how incoming bytes are treated, not the step.
enum { StepVersion, StepAuth, StepRequest };

class SocksClient::Private
{
public:
    BSocket sock { nullptr };
    QString host;
    int port = 0;
    QString user, pass;
    QString real_host;
    int real_port = 0;
    QByteArray recvBuf;
    bool active = false;
    int step = StepVersion;
    int authMethod = 0;
    bool incoming = false;
    // Server role: true until serve() runs and while the owner owes an answer. Bytes are then only
    // collected; the answering methods do nothing when it is false.
    bool waiting = false;
    QString rhost;
    int rport = 0;
    int pending = 0;
    // In UDP mode the TCP stream carries no user data: write() ignores it and sock_readyRead()
    // drops what comes in.
    bool udp = false;
    QString udpAddr;
    int udpPort = 0;
};

SocksClient::SocksClient(QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    init();
}

SocksClient::SocksClient(int descriptor, QObject *parent)
    : ByteStream(parent)
    , d(new Private)
{
    init();
    // These follow init(), whose resetConnection() clears waiting. Set before the socket is
    // adopted, waiting holds early bytes in recvBuf until serve() starts the parsing.
    d->incoming = true;
    d->waiting = true;
    d->sock.setSocket(descriptor);
}

void SocksClient::init()
{
    connect(&d->sock, &BSocket::connected, this, &SocksClient::sock_connected);
    connect(&d->sock, &ByteStream::connectionClosed, this, &SocksClient::sock_connectionClosed);
    connect(
        &d->sock, &ByteStream::delayedCloseFinished, this, &SocksClient::sock_delayedCloseFinished);
    connect(&d->sock, &ByteStream::readyRead, this, &SocksClient::sock_readyRead);
    connect(&d->sock, &ByteStream::bytesWritten, this, &SocksClient::sock_bytesWritten);
    connect(&d->sock, &ByteStream::error, this, &SocksClient::sock_error);
    resetConnection(true);
}

SocksClient::~SocksClient()
{
    resetConnection(true);
}

// Without clear, data already received stays readable, so an owner can still fetch the tail after
// connectionClosed(). The step, credentials and addresses are left alone; a new client connection
// sets the step in sock_connected().
void SocksClient::resetConnection(bool clear)
{
    if (d->sock.state() != 0)
        d->sock.close();
    if (clear)
        clearReadBuffer();
    d->recvBuf.clear();
    d->active = false;
    d->waiting = false;
    d->udp = false;
    d->pending = 0;
}

bool SocksClient::isIncoming() const
{
    return d->incoming;
}

void SocksClient::setAuth(const QString &user, const QString &pass)
{
    d->user = user;
    d->pass = pass;
}

void SocksClient::connectToHost(
    const QString &proxyHost, int proxyPort, const QString &host, int port, bool udpMode)
{
    // Must come before the assignments: it clears udp, so the requested mode would be lost if it
    // ran later.
    resetConnection(true);
    d->host = proxyHost;
    d->port = proxyPort;
    d->real_host = host;
    d->real_port = port;
    d->udp = udpMode;
    trace(QString::asprintf("SocksClient: Connecting to %s:%d", qPrintable(proxyHost), proxyPort)
        + "\n");
    d->sock.connectToHost(d->host, quint16(d->port));
}

bool SocksClient::isOpen() const
{
    return d->active;
}

void SocksClient::close()
{
    d->sock.close();
    // With bytes still queued, the reset is left to sock_delayedCloseFinished(), so that they can
    // go out first.
    if (d->sock.bytesToWrite() == 0)
        resetConnection();
}

void SocksClient::writeToProxy(const QByteArray &block)
{
    d->pending += block.size();
    d->sock.write(block);
}

void SocksClient::write(const QByteArray &data)
{
    // Data written before the stream is active is dropped, not queued; it would otherwise land in
    // the middle of the negotiation.
    if (d->active && !d->udp)
        d->sock.write(data);
}

QByteArray SocksClient::read(int bytes)
{
    return ByteStream::read(bytes);
}

int SocksClient::bytesAvailable() const
{
    return ByteStream::bytesAvailable();
}

int SocksClient::bytesToWrite() const
{
    return d->active ? d->sock.bytesToWrite() : 0;
}

QHostAddress SocksClient::peerAddress() const
{
    return d->sock.peerAddress();
}

quint16 SocksClient::peerPort() const
{
    return d->sock.peerPort();
}

QString SocksClient::udpAddress() const
{
    return d->udpAddr;
}

quint16 SocksClient::udpPort() const
{
    return quint16(d->udpPort);
}

SocksUDP *SocksClient::createUDP(
    const QString &host, int port, const QHostAddress &routeAddr, int routePort)
{
    return new SocksUDP(this, host, port, routeAddr, routePort);
}

void SocksClient::sock_connected()
{
    trace("SocksClient: Connected\n");
    d->step = StepVersion;
    writeToProxy(makeMethodOffer());
}

void SocksClient::sock_connectionClosed()
{
    // The last bytes go into the read buffer before a reset that leaves that buffer alone. A close
    // during the handshake has no stream data to save and is reported as a negotiation error.
    if (d->active) {
        if (!d->udp)
            appendRead(d->sock.read());
        resetConnection();
        emit connectionClosed();
    } else {
        resetConnection(true);
        emit error(ErrProxyNeg);
    }
}

void SocksClient::sock_delayedCloseFinished()
{
    if (d->active) {
        resetConnection();
        emit delayedCloseFinished();
    }
}

void SocksClient::sock_error(int x)
{
    if (d->active) {
        resetConnection();
        emit error(ErrOther);
    } else {
        resetConnection(true);
        // Before the stream is active these two codes concern the proxy itself; failures to reach
        // the target arrive in the proxy's reply, which receiveAsClient() handles.
        if (x == BSocket::ErrRefused || x == BSocket::ErrHostNotFound)
            emit error(ErrProxyConnect);
        else
            emit error(ErrProxyNeg);
    }
}

void SocksClient::sock_readyRead()
{
    const QByteArray block = d->sock.read();
    if (!d->active) {
        if (d->incoming)
            receiveAsServer(block);
        else
            receiveAsClient(block);
    } else if (!d->udp) {
        appendRead(block);
        emit readyRead();
    }
}

void SocksClient::sock_bytesWritten(int x)
{
    // Negotiation bytes go out before user data, so they are settled first. With pending 10 and x
    // 25, 15 is reported; with pending 10 and x 4, 6 remain and nothing is emitted.
    if (d->pending >= x) {
        d->pending -= x;
        return;
    }
    const int n = x - d->pending;
    d->pending = 0;
    emit bytesWritten(n);
}

void SocksClient::receiveAsClient(const QByteArray &block)
{
    // The step checks below run one after another, not as else-branches, so a block carrying
    // several replies is worked through in one call. A partial reply stays in recvBuf until the
    // next block.
    d->recvBuf += block;

    if (d->step == StepVersion) {
        if (d->recvBuf.size() < 2)
            return;
        const uchar ver = uchar(d->recvBuf[0]);
        const uchar method = uchar(d->recvBuf[1]);
        d->recvBuf.remove(0, 2);
        if (ver != 0x05 || method == 0xff) {
            trace("SocksClient: Method selection failed\n");
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
        if (method == 0x00) {
            d->authMethod = AuthNone;
            sendRequest();
        } else if (method == 0x02) {
            d->authMethod = AuthUsername;
            d->step = StepAuth;
            trace("SocksClient: Authenticating [Username] ...\n");
            writeToProxy(makeAuthUsername(d->user, d->pass));
        } else {
            trace(QString::asprintf(
                "SocksClient: Server wants to use unknown method '%02x'\n", method));
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
    }

    if (d->step == StepAuth) {
        if (d->recvBuf.size() < 2)
            return;
        const uchar ver = uchar(d->recvBuf[0]);
        const uchar status = uchar(d->recvBuf[1]);
        d->recvBuf.remove(0, 2);
        if (ver != 0x01) {
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
        if (status != 0x00) {
            resetConnection(true);
            emit error(ErrProxyAuth);
            return;
        }
        sendRequest();
    }

    if (d->step == StepRequest) {
        SPS_CONNREQ s;
        const int r = readSocksRequest(&d->recvBuf, &s);
        if (r == Incomplete)
            return;
        if (r == Malformed) {
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
        if (s.cmd != 0x00) {
            trace(QString::asprintf("SocksClient: client << Error >> [%02x]\n", s.cmd));
            resetConnection(true);
            if (s.cmd == 0x04)
                emit error(ErrHostNotFound);
            else if (s.cmd == 0x05)
                emit error(ErrConnectionRefused);
            else
                emit error(ErrProxyNeg);
            return;
        }
        trace("SocksClient: client << Success >>\n");
        if (d->udp) {
            d->udpAddr = s.address_type == 3 ? s.host : s.addr.toString();
            d->udpPort = s.port;
        }
        d->active = true;
        // A slot on connected() may delete this object; d is gone then and must not be touched.
        QPointer<SocksClient> self(this);
        emit connected();
        if (!self)
            return;
        // Bytes that came in the same block as the reply are already stream data; in UDP mode they
        // are dropped.
        if (!d->recvBuf.isEmpty()) {
            const QByteArray rest = d->recvBuf;
            d->recvBuf.clear();
            if (!d->udp) {
                appendRead(rest);
                emit readyRead();
            }
        }
    }
}

void SocksClient::sendRequest()
{
    trace("SocksClient: Requesting ...\n");
    d->step = StepRequest;
    writeToProxy(makeSocksRequest(d->udp ? 0x03 : 0x01, d->real_host, quint16(d->real_port)));
}

void SocksClient::serve()
{
    // Bytes that arrived before this call are held in recvBuf, so parsing starts right away
    // instead of at the next readyRead().
    d->waiting = false;
    d->step = StepVersion;
    continueAsServer();
}

void SocksClient::receiveAsServer(const QByteArray &block)
{
    d->recvBuf += block;
    // Nothing but the next small record is due before the owner answers: a
    // peer that keeps sending meanwhile is dropped, not buffered.
    if (d->recvBuf.size() > MaxPendingBytes) {
        trace("SocksClient: too much data before the reply\n");
        resetConnection(true);
        emit error(ErrProxyNeg);
        return;
    }
    if (!d->waiting)
        continueAsServer();
}

// Reads at most one record, then hands over to the owner. waiting is set before each signal
// because the owner may answer from inside the slot: the answering methods demand it, and
// chooseMethod() and authGrant() call back in here for the next buffered record. Each signal is
// therefore the last act of its branch; code added after it could find the step already changed.
void SocksClient::continueAsServer()
{
    if (d->step == StepVersion) {
        SPCS_VERSION s;
        const int r = readMethodOffer(&d->recvBuf, &s);
        if (r == Malformed) {
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
        if (r == Incomplete)
            return;
        // An offer of methods 0 and 2 gives 3. Other methods are left out, so 0 means the peer
        // offered neither of these.
        int methods = 0;
        if (s.methodList.contains(char(0x00)))
            methods |= AuthNone;
        if (s.methodList.contains(char(0x02)))
            methods |= AuthUsername;
        d->waiting = true;
        emit incomingMethods(methods);
    } else if (d->step == StepAuth) {
        SPCS_AUTHUSERNAME s;
        const int r = readAuthUsername(&d->recvBuf, &s);
        if (r == Malformed) {
            resetConnection(true);
            emit error(ErrProxyNeg);
            return;
        }
        if (r == Incomplete)
            return;
        d->waiting = true;
        emit incomingAuth(s.user, s.pass);
    } else if (d->step == StepRequest) {
        SPS_CONNREQ s;
        const int r = readSocksRequest(&d->recvBuf, &s);
        if (r == Incomplete)
            return;
        d->waiting = true;
        // requestDeny() works only while waiting is set, so it is set before this check.
        if (r == Malformed) {
            d->rhost.clear();
            d->rport = 0;
            requestDeny();
            return;
        }
        if (s.cmd == 0x01) {
            d->rhost = s.host.isEmpty() ? s.addr.toString() : s.host;
            d->rport = s.port;
            emit incomingConnectRequest(d->rhost, d->rport);
        } else if (s.cmd == 0x03) {
            emit incomingUDPAssociateRequest();
        } else {
            requestDeny();
        }
    }
}

void SocksClient::chooseMethod(int method)
{
    if (d->step != StepVersion || !d->waiting)
        return;
    unsigned char c;
    // Any value other than AuthNone selects user name and password. The step moves on before
    // continueAsServer(), so a record the peer sent ahead is parsed under the right step.
    if (method == AuthNone) {
        d->step = StepRequest;
        c = 0x00;
    } else {
        d->step = StepAuth;
        c = 0x02;
    }
    d->waiting = false;
    QByteArray a;
    a.append(char(0x05));
    a.append(char(c));
    writeToProxy(a);
    continueAsServer();
}

void SocksClient::authGrant(bool granted)
{
    if (d->step != StepAuth || !d->waiting)
        return;
    if (granted)
        d->step = StepRequest;
    d->waiting = false;
    QByteArray a;
    a.append(char(0x01));
    a.append(char(granted ? 0x00 : 0xff));
    writeToProxy(a);
    if (granted)
        continueAsServer();
    else
        resetConnection(true);
}

void SocksClient::writeReply(unsigned char code, const QString &host, int port)
{
    // A reply has the layout of a request, with the code in the command's place.
    writeToProxy(makeSocksRequest(code, host, quint16(port)));
}

void SocksClient::requestDeny()
{
    if (d->step != StepRequest || !d->waiting)
        return;
    d->waiting = false;
    writeReply(0x04, d->rhost, d->rport);
    resetConnection(true);
}

void SocksClient::grantConnect()
{
    if (d->step != StepRequest || !d->waiting)
        return;
    d->waiting = false;
    writeReply(0x00, d->rhost, d->rport);
    // Set only after the reply is queued, so user data cannot get ahead of it.
    d->active = true;
    trace("SocksClient: server << Success >>\n");
    // A peer may send stream data without waiting for the reply; what was collected becomes the
    // first data to read.
    if (!d->recvBuf.isEmpty()) {
        appendRead(d->recvBuf);
        d->recvBuf.clear();
        emit readyRead();
    }
}

void SocksClient::grantUDPAssociate(const QString &relayHost, int relayPort)
{
    if (d->step != StepRequest || !d->waiting)
        return;
    d->waiting = false;
    writeReply(0x00, relayHost, relayPort);
    d->udp = true;
    d->active = true;
    trace("SocksClient: server << Success >>\n");
    // The stream carries no data in UDP mode, so early bytes are dropped, not passed on as in
    // grantConnect().
    d->recvBuf.clear();
}
