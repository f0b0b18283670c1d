// SignalDepth: counts how deep an object is inside its own slots, so that a
// reset reached from one of them defers deleting what is still emitting.
#ifndef XMPP_SIGNALDEPTH_H
#define XMPP_SIGNALDEPTH_H

namespace XMPP {

struct SignalDepth
{
    explicit SignalDepth(int &n)
        : n(n)
    {
        ++n;
    }
    ~SignalDepth() { --n; }
    SignalDepth(const SignalDepth &) = delete;
    SignalDepth &operator=(const SignalDepth &) = delete;
    int &n;
};

} // namespace XMPP

#endif
