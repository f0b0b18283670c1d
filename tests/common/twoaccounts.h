// TwoAccounts: the set-up the account tests share: account "A"
// (me@example.com/r) on a fresh scripted stream, its client started, and
// account "B" (me@example.org) left offline beside it.
#ifndef TOVI_TEST_TWOACCOUNTS_H
#define TOVI_TEST_TWOACCOUNTS_H

#include "account.h"
#include "client.h"
#include "fakestream.h"
#include "kpxapi.h"
#include "kpxapi_p.h"

struct TwoAccounts
{
    Account *a = nullptr;
    Account *b = nullptr;
    FakeStream *stream = nullptr;

    static TwoAccounts start(KpxApi *api)
    {
        TwoAccounts t;
        api->setAccount("A", "me@example.com", "", "", "r", false);
        api->setAccount("B", "me@example.org", "", "", "r", false);
        t.a = api->registry()->findAccount(QStringLiteral("A"));
        t.b = api->registry()->findAccount(QStringLiteral("B"));
        t.stream = new FakeStream;
        t.stream->attach(t.a->client(), XMPP::Jid("me@example.com/r"));
        t.a->client()->start("example.com", "me", "", "r");
        return t;
    }
};

#endif
