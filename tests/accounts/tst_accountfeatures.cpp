// A feature added before the first account exists replaces the defaults for
// that account and every later one (a process of its own: the list is
// process-wide and fills once).
#include <QTest>

#include "account.h"
#include "client.h"

class tst_AccountFeatures : public QObject
{
    Q_OBJECT
private slots:
    void addedBeforeFirstAccount();
};

void tst_AccountFeatures::addedBeforeFirstAccount()
{
    Account::addCapsFeature("urn:example:only");
    Account a("one");
    QCOMPARE(a.client()->features().list(), QStringList { "urn:example:only" });
    Account::addCapsFeature("urn:example:more");
    Account b("two");
    const QStringList both { "urn:example:only", "urn:example:more" };
    QCOMPARE(a.client()->features().list(), both);
    QCOMPARE(b.client()->features().list(), both);
}

QTEST_GUILESS_MAIN(tst_AccountFeatures)
#include "tst_accountfeatures.moc"
