// The one blanker that keeps secrets out of every trace of XML: the client
// stream's standard-output lines and XML trace, and the client's XML trace
// and debug text.
#ifndef XMPP_SECRETBLANKER_H
#define XMPP_SECRETBLANKER_H

#include <QByteArray>
#include <QString>

namespace XMPP {

// Blanks the content of password elements (text, CDATA or entities), the
// values of secret data-form fields (type "text-private", or a well-known
// secret such as a room secret or a registration password submitted without
// a type) and authentication payloads (SASL data, a legacy password or
// digest). A stream read in pieces is blanked piece by piece: a secret that
// one piece opens is still blanked in the next.
class SecretBlanker
{
public:
    SecretBlanker();

    QByteArray blank(const QByteArray &piece);
    // Whether the last piece held authentication payload.
    bool heldAuthPayload() const { return held; }
    // A piece as a standard-output line shows it: blanked, or only its
    // length when it held authentication payload.
    QByteArray traceForm(const QByteArray &piece);
    // Forgets what the last piece left open (a new connection).
    void reset();

    // One complete text of XML.
    static QString blankXml(const QString &xml);

private:
    enum Mode { Text, Markup, Comment, CData };

    bool passesUnchanged(const QByteArray &piece);
    void markupDone(QByteArray *out);
    bool inSecret() const { return secretDepth >= 0; }

    Mode mode;
    QByteArray markup; // the markup being read, from its '<'
    char quote;
    int depth;
    int secretDepth; // depth of the open element whose content is dropped, or -1
    bool secretIsAuth;
    int fieldDepth; // depth of an open secret data-form field, or -1
    int authQueryDepth; // depth of an open legacy login query, or -1
    int run; // closing characters of a comment or CDATA seen in a row
    bool held;
};

} // namespace XMPP

#endif
