// XMPP::JT_Search: fetches a search form and submits it ("jabber:iq:search").
#ifndef XMPP_JT_SEARCH_H
#define XMPP_JT_SEARCH_H

#include <QList>
#include <memory>

#include "iqrequesttask.h"
#include "jid.h"
#include "xmppform.h"

namespace XMPP {

// Runs one directory request per task, either get() or set(), and keeps what the reply held for
// form() or results() to return by reference.
class JT_Search : public IqRequestTask
{
    Q_OBJECT
public:
    explicit JT_Search(Task *parent);
    ~JT_Search() override;

    void get(const Jid &);
    void set(const Form &);

    const Form &form() const;
    const QList<SearchResult> &results() const;

protected:
    void onGo() override;
    Jid requestTo() const override;
    void onResult(const QDomElement &x) override;

private:
    QDomElement iq;
    // 0 after get(), 1 after set(), -1 before either.
    int type = -1;

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace XMPP

#endif
