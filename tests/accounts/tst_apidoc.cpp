// docs/api.md against the slot table: every request and notification has its
// heading there, with the arguments the bridge sees (record types, declared
// names, the names a notification really sends, the result), every handler
// slot is named, and the page names nothing in code type that is not a slot,
// an argument, a record type or a function of the bridge header.
#include <QFile>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include "kpxapi.h"
#include "sentnames.h"

namespace {

QString sourceFile(const QString &path)
{
    QFile f(qEnvironmentVariable("TOVI_SOURCE_DIR") + QLatin1Char('/') + path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// The page without its fenced blocks, which hold bytes, not names.
QString pageText()
{
    QString text = sourceFile(QStringLiteral("docs/api.md"));
    text.remove(QRegularExpression(QStringLiteral("^```.*?^```"),
        QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption));
    return text;
}

QStringList matches(const QString &text, const QString &pattern)
{
    QStringList out;
    auto it = QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(text);
    while (it.hasNext())
        out << it.next().captured(1);
    return out;
}

// The record type a value of this type crosses the bridge as.
QString recordType(int type)
{
    switch (type) {
    case QMetaType::Int:
        return QStringLiteral("int");
    case QMetaType::LongLong:
        return QStringLiteral("int64");
    case QMetaType::QString:
        return QStringLiteral("string");
    case QMetaType::Bool:
        return QStringLiteral("bool");
    case QMetaType::QByteArray:
        return QStringLiteral("bytearray");
    case QMetaType::QVariantList:
        return QStringLiteral("sequence");
    case QMetaType::QVariantMap:
        return QStringLiteral("map");
    default:
        // Shows in the failure as a heading nobody could have written.
        return QString::fromLatin1(QMetaType::typeName(type));
    }
}

// The parts of the slot table, as the bridge tells them apart by position.
struct SlotTable
{
    QList<QMetaMethod> handlers;
    QList<QMetaMethod> requests;
    QList<QMetaMethod> notifications;
};

SlotTable slotTable(const QMetaObject *mo)
{
    SlotTable t;
    bool inRequests = false;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() != QMetaMethod::Slot)
            continue;
        if (m.name() == "systemQuit")
            inRequests = true;
        if (m.name().startsWith("notify_"))
            t.notifications << m;
        else if (inRequests)
            t.requests << m;
        else
            t.handlers << m;
    }
    return t;
}

// The heading the page must carry for a request or a notification.
QString heading(QObject *api, const QMetaMethod &m)
{
    const bool notification = m.name().startsWith("notify_");
    const QStringList sent = notification ? sentArgumentNames(api, m) : QStringList();
    QStringList params;
    for (int p = 0; p < m.parameterCount(); ++p) {
        const QString declared = QString::fromLatin1(m.parameterNames().value(p));
        QString param = recordType(m.parameterType(p)) + QLatin1Char(' ') + declared;
        if (notification && sent.value(p) != declared)
            param += QStringLiteral(" (sent as ") + sent.value(p) + QLatin1Char(')');
        params << param;
    }
    QString h = QString::fromLatin1(m.name()) + QLatin1Char('(') + params.join(QStringLiteral(", "))
        + QLatin1Char(')');
    if (m.returnType() != QMetaType::Void)
        h += QStringLiteral(" ") + QChar(0x2192) + QLatin1Char(' ') + recordType(m.returnType());
    return h;
}

QString listed(const QStringList &names)
{
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral("\n  "));
}

} // namespace

class tst_ApiDoc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyRequestAndNotificationHasItsHeading();
    void handlerSlotsAreNamedInOrder();
    void statedCountsMatch();
    void namesInCodeExist();

private:
    QString page;
};

void tst_ApiDoc::initTestCase()
{
    page = pageText();
    QVERIFY2(!page.isEmpty(), "docs/api.md not found below TOVI_SOURCE_DIR");
}

void tst_ApiDoc::everyRequestAndNotificationHasItsHeading()
{
    KpxApi api;
    const SlotTable t = slotTable(api.metaObject());
    QStringList expected;
    for (const QMetaMethod &m : t.requests + t.notifications)
        expected << heading(&api, m);
    FakeUi::reset();
    QStringList found = matches(page, QStringLiteral("^#### `(.+)`\\s*$"));

    QStringList missing;
    for (const QString &h : qAsConst(expected)) {
        if (!found.removeOne(h))
            missing << h;
    }
    QVERIFY2(missing.isEmpty() && found.isEmpty(),
        qPrintable(
            QStringLiteral("docs/api.md does not follow the slot table.\nMissing headings:\n  ")
            + listed(missing) + QStringLiteral("\nHeadings of no slot:\n  ") + listed(found)));
}

void tst_ApiDoc::handlerSlotsAreNamedInOrder()
{
    KpxApi api;
    const SlotTable t = slotTable(api.metaObject());
    QVERIFY(!t.handlers.isEmpty());
    int last = -1;
    for (const QMetaMethod &m : t.handlers) {
        const QString span = QLatin1Char('`') + QString::fromLatin1(m.name()) + QLatin1Char('`');
        const int at = page.indexOf(span);
        QVERIFY2(at >= 0, qPrintable(span + " is not named"));
        QVERIFY2(at > last, qPrintable(span + " is named out of table order"));
        last = at;
    }
}

void tst_ApiDoc::statedCountsMatch()
{
    KpxApi api;
    const SlotTable t = slotTable(api.metaObject());
    static const QRegularExpression counts(
        QStringLiteral("(\\d+)\\s+handler\\s+slots,\\s+(\\d+)\\s+request\\s+slots\\s+and\\s+"
                       "(\\d+)\\s+notification\\s+slots"));
    const QRegularExpressionMatch table = counts.match(page);
    QVERIFY2(table.hasMatch(), "the sentence with the three counts is missing");
    QCOMPARE(table.captured(1).toInt(), t.handlers.size());
    QCOMPARE(table.captured(2).toInt(), t.requests.size());
    QCOMPARE(table.captured(3).toInt(), t.notifications.size());
    const QRegularExpressionMatch questions
        = QRegularExpression(QStringLiteral("(\\d+)\\s+questions")).match(page);
    QVERIFY2(questions.hasMatch(), "the number of start-up questions is missing");
    QCOMPARE(questions.captured(1).toInt(),
        t.handlers.size() + t.requests.size() + t.notifications.size());
}

// A name in code type that is a plain identifier is a slot, a reply, an
// argument, a record type or a name of the bridge header; anything else is a
// name the code does not have (a slot renamed or removed, say).
void tst_ApiDoc::namesInCodeExist()
{
    KpxApi api;
    const SlotTable t = slotTable(api.metaObject());
    QSet<QString> known { QStringLiteral("int"), QStringLiteral("int64"), QStringLiteral("string"),
        QStringLiteral("bool"), QStringLiteral("bytearray"), QStringLiteral("sequence"),
        QStringLiteral("map") };
    for (const QMetaMethod &m : t.handlers + t.requests + t.notifications) {
        const QString name = QString::fromLatin1(m.name());
        known << name;
        if (!name.startsWith(QLatin1String("notify_")))
            known << name + QStringLiteral("_ret");
        for (const QByteArray &p : m.parameterNames())
            known << QString::fromLatin1(p);
        if (name.startsWith(QLatin1String("notify_"))) {
            for (const QString &s : sentArgumentNames(&api, m))
                known << s;
        }
    }
    FakeUi::reset();
    const QString bridge = sourceFile(QStringLiteral("src/shell/bridge.h"));
    QVERIFY(!bridge.isEmpty());
    for (const QString &w : matches(bridge, QStringLiteral("\\b([A-Za-z_]\\w*)\\b")))
        known << w;

    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_]\\w*$"));
    QStringList unknown;
    for (const QString &span : matches(page, QStringLiteral("`([^`\\n]+)`"))) {
        if (identifier.match(span).hasMatch() && !known.contains(span) && !unknown.contains(span))
            unknown << span;
    }
    QVERIFY2(unknown.isEmpty(),
        qPrintable(QStringLiteral("docs/api.md names what the code does not have:\n  ")
            + listed(unknown)));
}

QTEST_GUILESS_MAIN(tst_ApiDoc)
#include "tst_apidoc.moc"
