// What the account's files share: posting a notification on the one API
// object, when there is one.
#ifndef ACCOUNT_P_H
#define ACCOUNT_P_H

#include <utility>

#include "kpxapi.h"

namespace accountdetail {

template <typename... P, typename... A> void post(void (KpxApi::*slot)(P...), A &&...args)
{
    if (theApi)
        theApi->post(slot, std::forward<A>(args)...);
}

} // namespace accountdetail

#endif
