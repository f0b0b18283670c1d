// A finished task that is still in the tree (auto-delete waits for the next
// turn) still takes an answer with its id; it does not finish again.
#include "iqrequesttask.h"

namespace XMPP {

IqRequestTask::IqRequestTask(Task *parent)
    : Task(parent)
{
}

IqRequestTask::~IqRequestTask() = default;

bool IqRequestTask::take(const QDomElement &x)
{
    if (!iqVerify(x, requestTo(), id()))
        return false;
    if (x.attribute(QStringLiteral("type")) == QLatin1String("result"))
        onResult(x);
    else
        onError(x);
    return true;
}

void IqRequestTask::onError(const QDomElement &x)
{
    setError(x);
}

} // namespace XMPP
