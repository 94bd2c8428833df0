// SPDX-License-Identifier: GPL-3.0-or-later
// The library logger: accepted languages, the filter and what reaches stderr.

#include <kwt/Log.h>
#include "ConsoleCapture.h"

#include <QScopeGuard>
#include <QTest>

// Exercises two kinds of logger: the shared one reached through Log::getInstance(), and fresh
// Logger objects built inside a test. The shared filter outlives a test function, so the one test
// that changes it also puts it back. The filter table runs one row at a time and compares the
// answer of isEnabled() with the bytes that log() really sends to stderr.
class TestLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testLanguages()
    {
        QCOMPARE(Log::languages(), QStringList({QStringLiteral("en_US"), QStringLiteral("fr_FR")}));
    }

    // One logger for the process: a filter set through one call holds for the next.
    void testOneLogger()
    {
        const std::shared_ptr<Logger> logger = Log::getInstance()->logger();
        QVERIFY(logger);
        const LoggerLevel::LogLevel previous = logger->filter();
        // A failed QCOMPARE returns from the function early, so the restore sits in a guard rather
        // than on a last line.
        const auto restore = qScopeGuard([&] { Log::getInstance()->logger()->setFilter(previous); });
        // Two different levels: a setter that did nothing could match the filter already in place
        // once, but not twice.
        for (const LoggerLevel::LogLevel level : {LoggerLevel::Trace, LoggerLevel::Fatal}) {
            Log::getInstance()->logger()->setFilter(level);
            QCOMPARE(Log::getInstance()->logger()->filter(), level);
        }
    }

    void testDefaultAndProgramFilter()
    {
        Logger logger;
        QCOMPARE(logger.filter(), LoggerLevel::Warning);
        // The program passes the bare value 4.
        logger.setFilter(static_cast<LoggerLevel::LogLevel>(4));
        QCOMPARE(logger.filter(), LoggerLevel::Error);
    }

    void testFilter_data()
    {
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("written");
        QTest::addRow("warning under an error filter") << int(LoggerLevel::Error) << int(LoggerLevel::Warning) << false;
        QTest::addRow("error at an error filter") << int(LoggerLevel::Error) << int(LoggerLevel::Error) << true;
        QTest::addRow("fatal above an error filter") << int(LoggerLevel::Error) << int(LoggerLevel::Fatal) << true;
        QTest::addRow("trace at a trace filter") << int(LoggerLevel::Trace) << int(LoggerLevel::Trace) << true;
        QTest::addRow("fatal with logging off") << int(LoggerLevel::Off) << int(LoggerLevel::Fatal) << false;
        // Off is a filter value only; a message sent at that level is dropped even under the
        // widest filter.
        QTest::addRow("message level off") << int(LoggerLevel::Trace) << int(LoggerLevel::Off) << false;
    }

    void testFilter()
    {
        QFETCH(int, filter);
        QFETCH(int, level);
        QFETCH(bool, written);

        Logger logger;
        logger.setFilter(static_cast<LoggerLevel::LogLevel>(filter));
        QCOMPARE(logger.isEnabled(static_cast<LoggerLevel::LogLevel>(level)), written);

        ConsoleCapture capture;
        logger.log(static_cast<LoggerLevel::LogLevel>(level), QString::fromUtf8("base injoignable: réessai"));
        const QByteArray output = capture.errBytes();
        if (!written) {
            QCOMPARE(output, QByteArray());
            return;
        }
        // One timestamped line: "[stamp] LEVEL: message".
        QVERIFY2(output.startsWith('['), output.constData());
        // The literal is split after \xA9 because the next letter, "e", is a hex digit and would
        // be read as part of the escape.
        QVERIFY2(output.endsWith("base injoignable: r\xC3\xA9" "essai\n"), output.constData());
        QCOMPARE(output.count('\n'), 1);
        // An empty stamp, "[] ", would put the match at index 1, so anything above 1 proves there
        // is text between the brackets.
        QVERIFY2(output.indexOf("] ") > 1, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
