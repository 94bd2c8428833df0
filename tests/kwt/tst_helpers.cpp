// SPDX-License-Identifier: GPL-3.0-or-later
// Console streams, timestamps, label justification and the notice line in both languages.

#include <kwt/Helpers.h>
#include <kwt/Translator.h>
#include "ConsoleCapture.h"

#include <QTest>
#include <QTimeZone>

// Checks the console, label, timestamp and notice helpers, mostly by tables of input and expected
// output. The stream tests write through FileHelper and read the bytes back from a ConsoleCapture.
// The timestamp and label tests pass in all that the result depends on, so their expected values
// are fixed. The notice tests first pin the wording for each language code, then use those results
// to check the call without a code, which depends on the bundle held by the shared Translator.
// That last test changes the Translator for the rest of the process, so a test added after it
// would start with its bundle in use.
class TestHelpers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Compares addresses, not contents: repeated calls must return the same stream object, and
    // output and error must be two distinct ones.
    void testStreamsAreShared()
    {
        QTextStream &out = FileHelper::out();
        QTextStream &err = FileHelper::err();
        QCOMPARE(&FileHelper::out(), &out);
        QCOMPARE(&FileHelper::err(), &err);
        QVERIFY(&out != &err);
    }

    void testStreams_data()
    {
        QTest::addColumn<int>("fd");
        QTest::addRow("standard output") << 1;
        QTest::addRow("standard error") << 2;
    }

    // Each stream reaches its own descriptor, in UTF-8, as soon as the line ends.
    void testStreams()
    {
        QFETCH(int, fd);
        // Must exist before the line is written, or the text would go to the real console and the
        // capture would miss it.
        ConsoleCapture capture;
        QTextStream &stream = fd == 1 ? FileHelper::out() : FileHelper::err();
        stream << QString::fromUtf8("Arrêt — ok") << Qt::endl;
        // The bytes are spelled out so that the check does not depend on a decoder: "ê" is C3 AA
        // and the long dash is E2 80 94. Qt::endl is the only flush asked for before reading.
        QCOMPARE(fd == 1 ? capture.outBytes() : capture.errBytes(), QByteArray("Arr\xC3\xAAt \xE2\x80\x94 ok\n"));
    }

    // The width counts the label, one blank and the fill: "Port" in 10 columns is 4 + 1 + 5 dots.
    // Right alignment puts the same parts in reverse order.
    void testJustifyLabel_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("leftAlign");
        QTest::addColumn<QChar>("fill");
        QTest::addColumn<QString>("expected");

        const QChar dot(u'.');
        QTest::addRow("left aligned") << QStringLiteral("Port") << 10 << true << dot << QStringLiteral("Port .....");
        QTest::addRow("right aligned") << QStringLiteral("Port") << 10 << false << dot << QStringLiteral("..... Port");
        QTest::addRow("room for one fill") << QStringLiteral("Port") << 6 << true << dot << QStringLiteral("Port .");
        // With 4 + 1 = 5 columns used there is no room for a fill character, so the blank is
        // dropped too and the result is 4 characters long, shorter than the width.
        QTest::addRow("room for the blank only") << QStringLiteral("Port") << 5 << true << dot << QStringLiteral("Port");
        QTest::addRow("label as wide as the column") << QStringLiteral("Port") << 4 << true << dot << QStringLiteral("Port");
        QTest::addRow("label wider than the column, never cut")
            << QStringLiteral("Database server") << 8 << true << dot << QStringLiteral("Database server");
        QTest::addRow("zero width") << QStringLiteral("Port") << 0 << false << dot << QStringLiteral("Port");
        // A negative width acts like one that is too small: the label comes back unchanged.
        QTest::addRow("negative width") << QStringLiteral("Port") << -3 << true << dot << QStringLiteral("Port");
        // The blank stays even without a label, so 4 columns give one blank and 3 dots.
        QTest::addRow("empty label") << QString() << 4 << true << dot << QStringLiteral(" ...");
        QTest::addRow("other fill") << QStringLiteral("Id") << 6 << true << QChar(u'-') << QStringLiteral("Id ---");
        // "Délai" is 5 characters but 6 bytes in UTF-8. Counting characters leaves 9 - 5 - 1 = 3
        // dots; counting bytes would leave 2.
        QTest::addRow("accented label counts characters")
            << QString::fromUtf8("Délai") << 9 << true << dot << QString::fromUtf8("Délai ...");
        // 16 characters of label, one blank and 63 dots make the 80 columns.
        QTest::addRow("summary column")
            << QStringLiteral("Database account") << 80 << true << dot
            << QStringLiteral("Database account ") + QString(63, dot);
    }

    void testJustifyLabel()
    {
        QFETCH(QString, label);
        QFETCH(int, width);
        QFETCH(bool, leftAlign);
        QFETCH(QChar, fill);
        QFETCH(QString, expected);
        QCOMPARE(Text::justifyLabel(label, width, leftAlign, fill), expected);
    }

    // The two locales differ in day and month order, in the digits of the year and in the leading
    // zero of the hour. Day 15 cannot be taken for a month, so a swapped order shows.
    void testTimestamp_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("expectedStart");
        QTest::addRow("French") << QLocale(QLocale::French, QLocale::France) << QStringLiteral("15/12/2026 03:24:16");
        QTest::addRow("English") << QLocale(QLocale::English, QLocale::UnitedStates) << QStringLiteral("12/15/26 3:24:16");
    }

    // Short date, a blank, long time: the seconds and the zone are shown.
    void testTimestamp()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, expectedStart);
        // Fixed in UTC, so the result does not depend on the zone of the machine that runs the
        // test.
        const QDateTime moment(QDate(2026, 12, 15), QTime(3, 24, 16), QTimeZone::UTC);
        const QString stamp = TimestampHelper::timestampShortLong(moment, locale);
        QVERIFY2(stamp.startsWith(expectedStart), qPrintable(stamp));
        // Something must follow the seconds. Its exact text is left open, because the day-period
        // marker and the zone name come from Qt's locale data.
        QVERIFY2(stamp.size() > expectedStart.size(), qPrintable(stamp));
    }

    // Both calls get the same moment, so a difference can only come from the locale. The year
    // alone is enough, with four digits in French and two in English.
    void testTimestampFollowsLocale()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString french = TimestampHelper::timestampShortLong(now, QLocale(QLocale::French));
        const QString english = TimestampHelper::timestampShortLong(now, QLocale(QLocale::English));
        QVERIFY(!french.isEmpty());
        QVERIFY(!english.isEmpty());
        QVERIFY2(french != english, qPrintable(french + QStringLiteral(" / ") + english));
    }

    // Looks only for words that both languages share, so it holds whichever language the
    // Translator is in. The notice must also fit on one line.
    void testNotice()
    {
        const QString notice = Kwt::defaultCopyright();
        QVERIFY(notice.startsWith(QStringLiteral("Copyright")));
        QVERIFY(notice.contains(QStringLiteral("quorlex")));
        QVERIFY(notice.contains(QStringLiteral("GPL")));
        QVERIFY(!notice.contains(QLatin1Char('\n')));
    }

    // The region does not matter for French, so fr_CA and plain fr give the same text as fr_FR.
    // German and an empty code fall back to English.
    void testNoticeLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        const QString english = QStringLiteral(
            "Copyright (C) 2026 the quorlex developers. Free software under the GNU GPL, version 3 or later; "
            "it comes with ABSOLUTELY NO WARRANTY.");
        const QString french = QStringLiteral(
            "Copyright (C) 2026 les développeurs de quorlex. Logiciel libre sous licence GNU GPL, version 3 ou "
            "ultérieure ; il est fourni SANS AUCUNE GARANTIE.");
        QTest::addRow("English") << QStringLiteral("en_US") << english;
        QTest::addRow("French") << QStringLiteral("fr_FR") << french;
        QTest::addRow("French of Canada") << QStringLiteral("fr_CA") << french;
        QTest::addRow("French, language alone") << QStringLiteral("fr") << french;
        QTest::addRow("another language") << QStringLiteral("de_DE") << english;
        QTest::addRow("a language whose code starts with fr") << QStringLiteral("fur_IT") << english;
        QTest::addRow("no language") << QString() << english;
    }

    // English or French as the service's language selection picked.
    void testNoticeLanguage()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(Kwt::defaultCopyright(code), expected);
    }

    void testNoticeFollowsTranslator_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addRow("French bundle") << QStringLiteral("fr_FR");
        QTest::addRow("English bundle") << QStringLiteral("en_US");
    }

    // Without a code, the notice takes the language of the bundle in use.
    void testNoticeFollowsTranslator()
    {
        QFETCH(QString, code);
        // The smallest useful bundle: a header naming the row's code and a single message, since
        // only the language matters here.
        const QByteArray content = "module=quorlex;lang=" + code.toUtf8() + "\nShutdown=-\n";
        Translator::getInstance()->insertBundle(
            LangBundle::parse(content, QStringLiteral("quorlex"), code, QStringLiteral("test")));
        // Confirms that the inserted bundle is the one in use before the notice is judged by it.
        // The English row depends on this, as it runs after the French one.
        QCOMPARE(Translator::getInstance()->language(), code);
        QCOMPARE(Kwt::defaultCopyright(), Kwt::defaultCopyright(code));
    }
};

QTEST_GUILESS_MAIN(TestHelpers)
#include "tst_helpers.moc"
