// The process-wide table of feature ids, display names and namespaces.
#ifndef XMPP_XMPPFEATURES_P_H
#define XMPP_XMPPFEATURES_P_H

#include "xmppfeatures.h"

#include <QMap>
#include <QObject>

namespace XMPP {

class Features::FeatureName : public QObject
{
    Q_OBJECT
public:
    FeatureName();

    static FeatureName *instance();

    QMap<long, QString> id2s;
    QMap<long, QString> id2f;
};

} // namespace XMPP

#endif
