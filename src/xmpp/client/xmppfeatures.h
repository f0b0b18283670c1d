// XMPP::Features: the feature namespaces of an entity, with tests for the
// (Prefixed with xmpp: features.h and form.h are system header names.)
// namespaces this client knows.
#ifndef XMPP_XMPPFEATURES_H
#define XMPP_XMPPFEATURES_H

#include <QString>
#include <QStringList>

namespace XMPP {

class Features
{
public:
    Features();
    Features(const QStringList &);
    Features(const QString &);
    ~Features();

    QStringList list() const;
    void setList(const QStringList &);
    void addFeature(const QString &);

    bool canRegister() const;
    bool canSearch() const;
    bool canGroupchat() const;
    bool canDisco() const;
    bool isGateway() const;
    bool haveVCard() const;
    bool canCommand() const;
    bool canExtendedAddressing() const;
    bool canChatState() const;
    bool canVoice() const;

    enum FeatureID {
        FID_Invalid = -1,
        FID_None,
        FID_Register,
        FID_Search,
        FID_Groupchat,
        FID_Disco,
        FID_Gateway,
        FID_VCard,
        FID_AHCommand,
        FID_Add = 8
    };

    long id() const;
    QString name() const;

    static long nameToId(const QString &);
    static QString name(long id);
    static QString name(const QString &feature);
    static QString feature(long id);

    bool test(const QStringList &) const;

    class FeatureName;

private:
    QStringList _list;
};

} // namespace XMPP

#endif
