// XMPP::Form: the fixed-field registration and search forms of
// (Prefixed with xmpp: features.h and form.h are system header names.)
// "jabber:iq:register" and "jabber:iq:search". XMPP::FormField (one field)
// and XMPP::SearchResult (one found user) travel with it and live here too.
#ifndef XMPP_XMPPFORM_H
#define XMPP_XMPPFORM_H

#include "jid.h"

#include <QList>
#include <QString>

namespace XMPP {

class FormField
{
public:
    enum {
        username,
        nick,
        password,
        name,
        first,
        last,
        email,
        address,
        city,
        state,
        zip,
        phone,
        url,
        date,
        misc
    };
    FormField(const QString &type = "", const QString &value = "");
    ~FormField();

    int type() const;
    QString tagName() const;
    QString displayName() const;
    QString value() const;
    bool isSecret() const;

    void setType(int);
    bool setType(const QString &);
    void setValue(const QString &);

private:
    static int tagNameToType(const QString &);
    static QString typeToTagName(int);

    int v_type;
    QString v_value;
};

class Form : public QList<FormField>
{
public:
    Form(const Jid &j = Jid());
    ~Form();

    Jid jid() const;
    QString instructions() const;
    QString key() const;

    void setJid(const Jid &);
    void setInstructions(const QString &);
    void setKey(const QString &);

private:
    Jid v_jid;
    QString v_instructions, v_key;
};

class SearchResult
{
public:
    SearchResult(const Jid &jid = Jid());
    ~SearchResult();

    const Jid &jid() const;
    const QString &nick() const;
    const QString &first() const;
    const QString &last() const;
    const QString &email() const;

    void setJid(const Jid &);
    void setNick(const QString &);
    void setFirst(const QString &);
    void setLast(const QString &);
    void setEmail(const QString &);

private:
    Jid v_jid;
    QString v_nick, v_first, v_last, v_email;
};

} // namespace XMPP

#endif
