// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Tests text extraction from Gnumeric workbooks. sheets() calls the plugin directly on workbooks
// in two formats and checks cell text, order and metadata; throughWorker() sends the bytes of one
// workbook through a TextExtractor under several file names and expects the same type each time.
// initTestCase() first puts the worker's path in the environment, which the second route depends
// on.
class TestGnumeric : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sheets_data();
    void sheets();
    void throughWorker_data();
    void throughWorker();
};

void TestGnumeric::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
}

void TestGnumeric::sheets_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");

    using P = KFileMetaData::Property::Property;
    // The absent words are formula sources and markup: a cell has to give its value, as in
    // "Savings 0", and not the expression behind it.
    QTest::addRow("v10 format, two sheets")
        << u"gnumeric/loan.gnumeric"_s
        << QStringList{u"Loan Data"_s, u"White fields are optional worksheet values."_s, u"Savings 0 Old Home Value 0"_s,
                       u"Amortization Table"_s}
        << QStringList{u"=sum("_s, u"=C9"_s, u"show_horizontal_scrollbar"_s, u"<gnm:"_s} << Properties{};
    // Cells stored in no order come out row by row.
    QTest::addRow("older format")
        << u"gnumeric/invoice.gnumeric"_s << QStringList{u"Company Name"_s, u"Invoice # 100"_s, u"Unit Price"_s}
        << QStringList{u"=if("_s} << Properties{{P::Title, u"Invoice"_s}, {P::Author, u"LinuxOffice - Adam Geitgey"_s}};
}

void TestGnumeric::sheets()
{
    QFETCH(QString, file);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    QFETCH(Properties, properties);

    KFileMetaData::ExtractorPlugin *extractor = plugin(u"quorlex_gnumericextractor"_s);
    // Checked before use, since the next call dereferences the plugin; a failed QVERIFY returns
    // from the function.
    QVERIFY(extractor);
    KFileMetaData::PropertyMultiMap found;
    const QString text = extract(extractor, fixture(file), u"application/x-gnumeric"_s, &found);
    QString why;
    QVERIFY2(wordsInOrder(text, words, absent, &why), qPrintable(why));
    for (const auto &[property, value] : std::as_const(properties)) {
        QCOMPARE(found.value(property).toString(), value);
    }
}

void TestGnumeric::throughWorker_data()
{
    QTest::addColumn<QString>("fileName");

    QTest::addRow("named .gnumeric") << u"loan.gnumeric"_s;
    // A gzip file by content; what it holds says it is a workbook, not one compressed member.
    QTest::addRow("no telling name") << u"attachment"_s;
    // The suffix alone would say plain gzip, yet throughWorker() still expects
    // application/x-gnumeric, so the content has to outweigh the name.
    QTest::addRow("named .gz") << u"loan.gz"_s;
}

void TestGnumeric::throughWorker()
{
    QFETCH(QString, fileName);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(u"gnumeric/loan.gnumeric"_s)), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, u"application/x-gnumeric"_s);
    QString why;
    // "--- " opens the heading of an archive member. Its absence shows that the workbook was read
    // as a document and not unpacked as a gzip file with one member.
    QVERIFY2(wordsInOrder(result.text, {u"Loan Data"_s, u"Deposit on New Home"_s}, {u"--- "_s, u"<?xml"_s}, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestGnumeric)
#include "tst_gnumeric.moc"
