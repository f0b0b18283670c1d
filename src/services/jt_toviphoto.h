// JT_ToviPhoto asks a contact's resource for its provider photo ("tovi:photo"),
// or reads or stores the own photo in private storage; JT_PushToviPhoto
// answers other clients' photo requests with the own photo.
#ifndef JT_TOVIPHOTO_H
#define JT_TOVIPHOTO_H

#include <QByteArray>
#include <QImage>

#include "iqrequesttask.h"

// The photo's Base64 text with a line feed before every 75 characters.
QString wrapBase64Lines(const QString &base64);

class JT_ToviPhoto : public XMPP::IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_ToviPhoto(XMPP::Task *parent);
    ~JT_ToviPhoto() override;

    void get(const XMPP::Jid &jid);
    void getOwn();
    void setOwn(const QByteArray &photo);
    void setOwnEncoded(const QString &text);

    const QByteArray &photo() const { return photo_; }

    // Only a result or an error answers; nothing is taken before a request.
    bool take(const QDomElement &x) override;

protected:
    void onGo() override;
    XMPP::Jid requestTo() const override { return target; }
    void onResult(const QDomElement &x) override;
    // Fails without the peer's reason.
    void onError(const QDomElement &) override { setError(0, QString()); }

private:
    int mode = -1;
    XMPP::Jid target;
    QString photoText;
    QByteArray photo_;
};

class JT_PushToviPhoto : public XMPP::Task
{
    Q_OBJECT
public:
    explicit JT_PushToviPhoto(XMPP::Task *parent);
    ~JT_PushToviPhoto() override;

    void setPhoto(const QByteArray &photo);
    // Sent as PNG.
    void setPhoto(const QImage &image);
    const QByteArray &photo() const { return photo_; }

    bool take(const QDomElement &x) override;

private:
    QByteArray photo_;
    QString photoText;
};

#endif
