// SPDX-License-Identifier: GPL-3.0-or-later
#include "QuorlexConfig.h"

#include "ConsoleCapture.h"

#include <kwt/Helpers.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <thread>
#include <vector>

namespace
{
QString stamp()
{
    return TimestampHelper::timestampShortLong(QDateTime::currentDateTime(),
                                               QuorlexConfig::getInstance()->locale());
}

// The line must carry one of the timestamps taken around the call: the
// clock may tick between them.
void verifyLine(const QString &line, const QString &before, const QString &after, const QString &message)
{
    const QString tail = QStringLiteral("] ") + message + QLatin1Char('\n');
    const QString withBefore = QLatin1Char('[') + before + tail;
    const QString withAfter = QLatin1Char('[') + after + tail;
    QVERIFY2(line == withBefore || line == withAfter,
             qPrintable(QStringLiteral("got \"%1\", expected \"%2\"").arg(line, withBefore)));
}
} // namespace

class TestConfigTrace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void substitution_data();
    void substitution();
    void timestampLocale_data();
    void timestampLocale();
    void linesFromSeveralThreadsStayWhole();
};

void TestConfigTrace::substitution_data()
{
    QTest::addColumn<bool>("toErr");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<QString>>("params");
    QTest::addColumn<QString>("expected");

    struct Case {
        const char *name;
        QString text;
        int count;
        QList<QString> params;
        QString expected;
    };
    const QList<Case> cases = {
        {"count 0 leaves the placeholders", QStringLiteral("Extracting %1 and %2"), 0,
         {QStringLiteral("x"), QStringLiteral("y")}, QStringLiteral("Extracting %1 and %2")},
        {"empty list leaves the placeholders", QStringLiteral("Extracting %1"), 1, {},
         QStringLiteral("Extracting %1")},
        {"negative count leaves the placeholders", QStringLiteral("Extracting %1"), -1, {QStringLiteral("x")},
         QStringLiteral("Extracting %1")},
        {"count 2 with one parameter", QStringLiteral("[%1] %2"), 2, {QStringLiteral("x")},
         QStringLiteral("[x] %2")},
        {"count 1 with two parameters", QStringLiteral("[%1] %2"), 1, {QStringLiteral("x"), QStringLiteral("y")},
         QStringLiteral("[x] %2")},
        {"three placeholders out of order", QStringLiteral("%3 %2 %1"), 3,
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, QStringLiteral("c b a")},
        {"repeated placeholder", QStringLiteral("%1/%1"), 1, {QStringLiteral("x")}, QStringLiteral("x/x")},
        {"two-digit placeholder is %1 then a digit", QStringLiteral("%12"), 1, {QStringLiteral("x")},
         QStringLiteral("x2")},
        // Once chained (giving "aZb!"): a parameter is never read for placeholders again.
        {"first parameter holding %2 is not replaced again", QStringLiteral("%1!"), 2,
         {QStringLiteral("a%2b"), QStringLiteral("Z")}, QStringLiteral("a%2b!")},
        {"file name of %2 repeated 4,000 times", QStringLiteral("[%1]: %2"), 2,
         {QStringLiteral("%2").repeated(4000), QStringLiteral("the error")},
         QLatin1Char('[') + QStringLiteral("%2").repeated(4000) + QStringLiteral("]: the error")},
        {"placeholder at the very end", QStringLiteral("100%"), 1, {QStringLiteral("x")}, QStringLiteral("100%")},
        {"parameter holding %1 is not replaced again", QStringLiteral("<%1>"), 1, {QStringLiteral("%1%1")},
         QStringLiteral("<%1%1>")},
        {"lower placeholders only", QStringLiteral("%2 %1"), 1, {QStringLiteral("x")}, QStringLiteral("%2 x")},
        {"no locale-aware forms", QStringLiteral("%L1 %1"), 1, {QStringLiteral("x")}, QStringLiteral("%L1 x")},
        {"non-ASCII text and parameter", QStringLiteral("Pièce jointe : %1"), 1, {QStringLiteral("été €.pdf")},
         QStringLiteral("Pièce jointe : été €.pdf")},
        {"empty text", QString(), 0, {}, QString()},
    };
    for (const bool toErr : {false, true}) {
        for (const Case &c : cases) {
            QTest::addRow("%s: %s", toErr ? "stderr" : "stdout", c.name)
                << toErr << c.text << c.count << c.params << c.expected;
        }
    }
}

void TestConfigTrace::substitution()
{
    QFETCH(bool, toErr);
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QList<QString>, params);
    QFETCH(QString, expected);

    ConsoleCapture capture;
    const QString before = stamp();
    if (toErr) {
        QuorlexConfig::traceErr(text, count, params);
    } else {
        QuorlexConfig::traceOut(text, count, params);
    }
    const QString after = stamp();
    capture.restore();

    verifyLine(toErr ? capture.err() : capture.out(), before, after, expected);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(toErr ? capture.out() : capture.err(), QString());
}

void TestConfigTrace::timestampLocale_data()
{
    QTest::addColumn<QLocale>("locale");

    QTest::addRow("English, United States") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::addRow("French, France") << QLocale(QLocale::French, QLocale::France);
    QTest::addRow("German, Germany") << QLocale(QLocale::German, QLocale::Germany);
}

void TestConfigTrace::timestampLocale()
{
    QFETCH(QLocale, locale);

    // Read on every call: a locale set after start-up applies to the next line.
    QuorlexConfig::getInstance()->setLocale(locale);
    ConsoleCapture capture;
    const QString before = stamp();
    QuorlexConfig::traceOut(QStringLiteral("Shutdown"), 0, {});
    const QString after = stamp();
    capture.restore();
    QuorlexConfig::getInstance()->setLocale(QLocale());

    verifyLine(capture.out(), before, after, QStringLiteral("Shutdown"));
}

// The workers of a pass write from their own threads: each line arrives
// whole, whatever the others write meanwhile, on either stream.
void TestConfigTrace::linesFromSeveralThreadsStayWhole()
{
    constexpr int threads = 4;
    constexpr int linesEach = 400;
    const QString filler = QString(300, QLatin1Char('x'));
    ConsoleCapture capture;
    {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t, &filler] {
                for (int i = 0; i < linesEach; ++i) {
                    const QList<QString> params{QString::number(t), QString::number(i), filler};
                    if (i % 2) {
                        QuorlexConfig::traceErr(QStringLiteral("writer %1 line %2 %3"), 3, params);
                    } else {
                        QuorlexConfig::traceOut(QStringLiteral("writer %1 line %2 %3"), 3, params);
                    }
                }
            });
        }
        for (std::thread &writer : writers) {
            writer.join();
        }
    }
    capture.restore();

    const QRegularExpression whole(QStringLiteral("^\\[[^\\]]+\\] writer (\\d) line (\\d+) ") + filler + QLatin1Char('$'));
    QSet<QString> seen;
    for (const QString &text : {capture.out(), capture.err()}) {
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = whole.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line.left(200)));
            seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
        }
    }
    QCOMPARE(seen.size(), threads * linesEach);
}

QTEST_GUILESS_MAIN(TestConfigTrace)
#include "tst_configtrace.moc"
