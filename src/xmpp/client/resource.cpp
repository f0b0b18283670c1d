// Resource lists keep the order in which resources arrived; the choice of the
// best resource lets a later one win only with a strictly higher priority.
#include "resource.h"

namespace XMPP {

Resource::Resource(const QString &name, const Status &stat)
    : v_name(name)
    , v_status(stat)
{
}
Resource::~Resource() { }
const QString &Resource::name() const
{
    return v_name;
}
// Read through from the stored presence, so setStatus() can also change which resource
// ResourceList::priority() picks.
int Resource::priority() const
{
    return v_status.priority();
}
const Status &Resource::status() const
{
    return v_status;
}
void Resource::setName(const QString &n)
{
    v_name = n;
}
void Resource::setStatus(const Status &s)
{
    v_status = s;
}

ResourceList::ResourceList() { }
ResourceList::~ResourceList() { }

// Shared by the const and non-const find(). The match is exact and case-sensitive, and with
// duplicate names the first in the list is returned.
template <typename It> static It findByName(It begin, It end, const QString &name)
{
    for (It it = begin; it != end; ++it) {
        if ((*it).name() == name)
            return it;
    }
    // The end iterator means "not found", so callers must compare before they dereference.
    return end;
}

template <typename It> static It highest(It begin, It end)
{
    // The end iterator doubles as "nothing chosen yet": an empty list returns it unchanged, and a
    // first resource with a negative priority is still accepted.
    It best = end;
    for (It it = begin; it != end; ++it) {
        // The end test must come first, as the end iterator cannot be dereferenced. Priorities 5,
        // 8, 8 give the second resource.
        if (best == end || (*it).priority() > (*best).priority())
            best = it;
    }
    return best;
}

ResourceList::Iterator ResourceList::find(const QString &name)
{
    return findByName(begin(), end(), name);
}

ResourceList::ConstIterator ResourceList::find(const QString &name) const
{
    return findByName(begin(), end(), name);
}

ResourceList::Iterator ResourceList::priority()
{
    return highest(begin(), end());
}
ResourceList::ConstIterator ResourceList::priority() const
{
    return highest(begin(), end());
}

} // namespace XMPP
