// SPDX-License-Identifier: GPL-3.0-or-later
// The translator answers from the inserted bundle and shows missing keys.

#include "Exception.h"
#include <kwt/Translator.h>

#include <QTest>

namespace
{
// Builds a bundle from text in memory. The module is fixed to "demo", so the header line of each
// content must name that module, and its lang must agree with the code passed here.
std::shared_ptr<LangBundle> bundle(const QByteArray &content, const QString &code)
{
    return LangBundle::parse(content, QStringLiteral("demo"), code, QStringLiteral("fixture"));
}
} // namespace

// Drives the process-wide Translator with small bundles parsed from memory. What one test inserts
// stays in place for the next, so the order of the slots matters for the first of them, and the
// later ones insert what they need before asking. A key without a text comes back between two "#"
// signs.
class TestTranslator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs first: the translator is process-wide and starts without a bundle.
    void testBeforeAnyBundle()
    {
        QCOMPARE(Translator::getInstance()->string(QStringLiteral("Shutdown")), QStringLiteral("#Shutdown#"));
    }

    void testNullBundleRejected()
    {
        QVERIFY_THROWS_EXCEPTION(Exception, Translator::getInstance()->insertBundle(nullptr));
    }

    void testAnswers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::addRow("placeholders intact") << QStringLiteral("Failure") << QStringLiteral("[%1] failed: %2 (%3)");
        // Only the first "=" of a line separates key from text: "Param=[%1=%2]" gives the key
        // "Param" and the text "[%1=%2]".
        QTest::addRow("text holding '='") << QStringLiteral("Param") << QStringLiteral("[%1=%2]");
        QTest::addRow("UTF-8 text") << QStringLiteral("Stop") << QString::fromUtf8("Arrêt");
        // A key that is present with no text answers with an empty string, not with "#Blank#";
        // only an absent key gets the signs.
        QTest::addRow("empty text") << QStringLiteral("Blank") << QString();
        QTest::addRow("missing key") << QStringLiteral("Absent") << QStringLiteral("#Absent#");
        QTest::addRow("key case matters") << QStringLiteral("stop") << QStringLiteral("#stop#");
        // The signs are put around whatever was asked, so an empty key gives the two signs alone.
        QTest::addRow("empty key") << QString() << QStringLiteral("##");
    }

    void testAnswers()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // Inserted again for each row, so a row also passes when it is run alone.
        Translator::getInstance()->insertBundle(bundle(QByteArrayLiteral("module=demo;lang=en_US\n"
                                                                         "Failure=[%1] failed: %2 (%3)\n"
                                                                         "Param=[%1=%2]\n"
                                                                         "Stop=Arr\xC3\xAAt\n"
                                                                         "Blank=\n"),
                                                       QStringLiteral("en_US")));
        QCOMPARE(Translator::getInstance()->string(key), expected);
    }

    void testReplacedBundle()
    {
        Translator *translator = Translator::getInstance();
        translator->insertBundle(bundle(QByteArrayLiteral("module=demo;lang=en_US\nYes=Yes\nOnly=first\n"),
                                        QStringLiteral("en_US")));
        // The second bundle differs in language and lacks "Only", which shows whether inserting
        // replaces the earlier texts or merges with them.
        translator->insertBundle(bundle(QByteArrayLiteral("module=demo;lang=fr_FR\nYes=Oui\n"), QStringLiteral("fr_FR")));
        QCOMPARE(translator->string(QStringLiteral("Yes")), QStringLiteral("Oui"));
        // Nothing of the earlier bundle lingers.
        QCOMPARE(translator->string(QStringLiteral("Only")), QStringLiteral("#Only#"));
    }
};

QTEST_GUILESS_MAIN(TestTranslator)
#include "tst_translator.moc"
