// Feature lists. The id table serves display purposes only; several
// namespaces (the old and new group-chat ones, the three disco forms) share
// one id.
#include "xmppfeatures.h"

#include "xmppfeatures_p.h"
#include "xmppns.h"

#include <QCoreApplication>
#include <QPointer>

namespace XMPP {

// Keeps the feature namespaces of an entity and answers questions about them. The can, is and have
// queries hand their namespaces to test(), where one match is enough. id() turns a list holding a
// single namespace into a numeric id, and name() and feature() look ids up in the FeatureName
// tables, which are built on first use. The static overloads taking a string wrap it in a
// one-entry Features and follow the same path.
Features::Features() { }
Features::Features(const QStringList &l)
    : _list(l)
{
}
Features::Features(const QString &s)
    : _list(QStringList { s })
{
}
Features::~Features() { }

QStringList Features::list() const
{
    return _list;
}
void Features::setList(const QStringList &l)
{
    _list = l;
}
void Features::addFeature(const QString &s)
{
    // Duplicates are kept, and adding the same namespace twice is enough to make id() return
    // FID_Invalid.
    _list += s;
}

// Whole strings are compared, case-sensitively. An empty ns gives false.
bool Features::test(const QStringList &ns) const
{
    for (const QString &s : ns) {
        if (_list.contains(s))
            return true;
    }
    return false;
}

bool Features::canRegister() const
{
    return test({ NS::Register });
}
bool Features::canSearch() const
{
    return test({ NS::Search });
}
bool Features::canGroupchat() const
{
    return test({ NS::Muc, NS::IqConference });
}
bool Features::isGateway() const
{
    return test({ NS::Gateway });
}
bool Features::canDisco() const
{
    return test({ NS::Disco, NS::DiscoInfo, NS::DiscoItems });
}
bool Features::haveVCard() const
{
    return test({ NS::VCard });
}
bool Features::canCommand() const
{
    return test({ NS::Commands });
}
bool Features::canExtendedAddressing() const
{
    return test({ NS::Address });
}
bool Features::canChatState() const
{
    return test({ NS::ChatStates });
}
bool Features::canVoice() const
{
    return test({ NS::Voice });
}

long Features::id() const
{
    // An id stands for one namespace, so a longer list has none. An empty list passes this check,
    // fails the tests below and yields FID_None.
    if (_list.count() > 1)
        return FID_Invalid;
    if (canRegister())
        return FID_Register;
    if (canSearch())
        return FID_Search;
    if (canGroupchat())
        return FID_Groupchat;
    if (isGateway())
        return FID_Gateway;
    if (canDisco())
        return FID_Disco;
    if (haveVCard())
        return FID_VCard;
    if (canCommand())
        return FID_AHCommand;
    if (test({ NS::ZebAdd }))
        return FID_Add;
    // Also reached by features that have a query but no id, such as chat states, voice and
    // extended addressing.
    return FID_None;
}

QString Features::name() const
{
    return name(id());
}
long Features::nameToId(const QString &s)
{
    return Features(s).id();
}
QString Features::name(const QString &s)
{
    return Features(s).name();
}
QString Features::name(long id)
{
    // On a non-const QMap, operator[] adds an empty entry for an unknown id and returns it, so the
    // result is an empty string.
    return FeatureName::instance()->id2s[id];
}
QString Features::feature(long id)
{
    // FID_None and FID_Invalid have no namespace entry and give an empty string.
    return FeatureName::instance()->id2f[id];
}

Features::FeatureName::FeatureName()
    : QObject(QCoreApplication::instance())
{
    // tr() runs once, when the table is built, so a translator must be installed before the first
    // lookup for these names to be translated.
    id2s[FID_Invalid] = tr("ERROR: Incorrect usage of Features class");
    id2s[FID_None] = tr("None");
    id2s[FID_Register] = tr("Register");
    id2s[FID_Search] = tr("Search");
    id2s[FID_Groupchat] = tr("Groupchat");
    id2s[FID_Disco] = tr("Service Discovery");
    id2s[FID_Gateway] = tr("Gateway");
    id2s[FID_VCard] = tr("VCard");
    id2s[FID_AHCommand] = tr("Execute command");
    id2s[FID_Add] = tr("Add to roster");

    id2f[FID_Register] = NS::Register;
    id2f[FID_Search] = NS::Search;
    // Only one namespace fits per id. NS::Muc also maps to FID_Groupchat, but feature() returns
    // this one, so going from namespace to id and back can change the namespace.
    id2f[FID_Groupchat] = NS::IqConference;
    id2f[FID_Disco] = NS::Disco;
    id2f[FID_Gateway] = NS::Gateway;
    id2f[FID_VCard] = NS::VCard;
    id2f[FID_AHCommand] = NS::Commands;
    id2f[FID_Add] = NS::ZebAdd;
}

// Lives as long as the application object, its parent.
Features::FeatureName *Features::FeatureName::instance()
{
    // QPointer becomes null when the application object deletes its child, so a later call builds
    // a new table instead of using a dangling pointer.
    static QPointer<FeatureName> self;
    if (!self)
        self = new FeatureName;
    return self;
}

} // namespace XMPP
