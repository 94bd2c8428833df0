// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

class TestChm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pages_data();
    void pages();
};

void TestChm::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
}

void TestChm::pages_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");

    // Each page a member, read by the HTML plugin; the help file's own indexes are no pages.
    QTest::addRow("pages compiled by chmcmd")
        << u"chm/help.chm"_s
        << QStringList{u"--- annexe.html"_s, u"Le système Linux est une plateforme informatique très performante"_s, u"--- marsh.html"_s, u"The bittern booms from the reed beds at dusk."_s}
        << QStringList{u"#SYSTEM"_s, u"README"_s, u"<p>"_s};
    // Its one topic holds a program's bytes: named, with no text.
    // Found by the fuzz target: a reset table whose block length libchm would allocate whole.
    QTest::addRow("fuzz finding: block length of 2.4 GB")
        << u"chm/findings/block-length.chm"_s << QStringList{} << QStringList{};
    // Found by the fuzz target: a chain of listing chunks that libchm would follow for ever.
    QTest::addRow("fuzz finding: listing chunks in a loop")
        << u"chm/findings/listing-loop.chm"_s << QStringList{} << QStringList{};
    // Found by the fuzz target: control data that makes libchm divide by zero while it opens the file.
    QTest::addRow("fuzz finding: no blocks between resets")
        << u"chm/findings/zero-reset-blocks.chm"_s << QStringList{} << QStringList{};
    QTest::addRow("HTML Help Workshop's, one topic of bytes")
        << u"chm/clam.chm"_s << QStringList{u"--- clam.exe.txt"_s} << QStringList{u"clam.chm.hhc"_s, u"This program"_s, u"MZ"_s};
}

void TestChm::pages()
{
    QFETCH(QString, file);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(file)), u"help.chm"_s, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QString why;
    QVERIFY2(wordsInOrder(result.text, words, absent, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestChm)
#include "tst_chm.moc"
