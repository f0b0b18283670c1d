// SOCKS5 wire records (RFC 1928, RFC 1929): builders and incremental readers
// shared by SocksClient, SocksServer and SocksUDP. Readers work on the front of
// a receive buffer and leave it untouched until a whole record is there.
#ifndef SOCKSCLIENT_P_H
#define SOCKSCLIENT_P_H

#include <QByteArray>
#include <QHostAddress>
#include <QString>

struct SPCS_VERSION
{
    unsigned char version = 0;
    QByteArray methodList;
};

struct SPCS_AUTHUSERNAME
{
    QString user;
    QString pass;
};

struct SPS_CONNREQ
{
    unsigned char version = 0;
    unsigned char cmd = 0; // command in a request, reply code in a reply
    int address_type = 0;
    QString host;
    QHostAddress addr;
    quint16 port = 0;
};

namespace Socks {

enum ReadResult { Malformed = -1, Incomplete = 0, Complete = 1 };

// Host name bytes for address type 3: UTF-8, at most 255 bytes, cut at a
// character boundary.
QByteArray hostNameBytes(const QString &host);

QByteArray makeMethodOffer();
QByteArray makeAuthUsername(const QString &user, const QString &pass);
// A request (command) or a reply (code) for host and port.
QByteArray makeSocksRequest(unsigned char cmdOrCode, const QString &host, quint16 port);

// Request or reply. Malformed: an address type other than 1, 3 or 4.
int readSocksRequest(QByteArray *from, SPS_CONNREQ *s);
// Server role. Malformed: a version other than 5 or more than 16 methods.
int readMethodOffer(QByteArray *from, SPCS_VERSION *s);
// Server role. Malformed: a sub-negotiation version other than 1.
int readAuthUsername(QByteArray *from, SPCS_AUTHUSERNAME *s);

// UDP datagram header (RFC 1928 section 7) with address type 3.
QByteArray makeUdpDatagram(const QString &host, quint16 port, const QByteArray &payload);
// False for a datagram shorter than its header or with an unknown address type.
bool readUdpDatagram(const QByteArray &dgram, QString *host, quint16 *port, QByteArray *payload);

} // namespace Socks

#endif
