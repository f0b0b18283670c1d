// answerLoginPrompts: a live test's client stream goes on past its warnings
// and answers the login prompts with user and pass, read when asked (the
// strings belong to context, which outlives the connections).
#ifndef TOVI_TEST_ANSWERLOGIN_H
#define TOVI_TEST_ANSWERLOGIN_H

#include <QObject>
#include <QString>

#include "clientstream.h"

inline void answerLoginPrompts(
    XMPP::ClientStream *cs, QObject *context, const QString &user, const QString &pass)
{
    QObject::connect(
        cs, &XMPP::ClientStream::warning, context, [cs](int) { cs->continueAfterWarning(); });
    QObject::connect(cs, &XMPP::ClientStream::needAuthParams, context,
        [cs, &user, &pass](bool nu, bool np, bool) {
            if (nu)
                cs->setUsername(user);
            if (np)
                cs->setPassword(pass);
            cs->continueAfterParams();
        });
}

#endif
