// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Runs OpenDocument files through the extractor plugin in this process, and one of them again
// through the worker. Each row of parts_data() names a file, its type, the words wanted, the words
// refused and some properties; parts() fetches these by column name and compares them with what
// extract() returns. Both ways start from initTestCase(), which Qt Test calls first: it loads the
// plugin that parts() uses and sets the worker's path for throughWorker().
class TestOpenDocument : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void parts_data();
    void parts();
    void throughWorker();

private:
    KFileMetaData::ExtractorPlugin *m_plugin = nullptr;
};

void TestOpenDocument::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    // A failed check here keeps Qt Test from running the other functions, so parts() can use
    // m_plugin without a null check.
    m_plugin = plugin(u"quorlex_opendocumentextractor"_s);
    QVERIFY(m_plugin);
}

void TestOpenDocument::parts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");
    // Words that would show a wrong reading: the cell shown as 1,250.50 must not come out as
    // 1250.5, nor a footnote's number stick to the word before it, as in comet.1.
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");

    using P = KFileMetaData::Property::Property;
    // The formulas are embedded objects of their own (Formula-0/content.xml): read where they stand; the footnote where it is called.
    QTest::addRow("text with embedded formula objects and a footnote")
        << u"office/formula.odt"_s << u"application/vnd.oasis.opendocument.text"_s
        << QStringList{u"The period follows"_s, u"μ"_s, u"for the comet. Halley measured it from three returns."_s, u"perihelion"_s,
                       u"aphelion"_s}
        << QStringList{u"sqrt"_s, u"%pi"_s, u"comet.1"_s} << Properties{{P::Title, u"Orbital Notes"_s}};
    // The page header first and the footer last; repeated empty cells and rows are not repeated; each sheet's name, the comment after its row.
    QTest::addRow("spreadsheet: sheets, cells as shown, a comment")
        << u"office/sheets.ods"_s << u"application/vnd.oasis.opendocument.spreadsheet"_s
        << QStringList{u"Quay office ledgers"_s, u"Sheet1"_s, u"this it"_s, u"is an xlsx file cannot be read"_s, u"Harbour ledger"_s,
                       u"Crates 1,250.50"_s, u"Gilbert White: Counted twice at the quay"_s, u"Kept by the harbour master"_s}
        << QStringList{u"1789"_s, u"1250.5"_s} << Properties{{P::Title, u"Harbour Ledger"_s}, {P::Author, u"Gilbert White"_s}};
    // The empty list has to stay: values fill the columns in order, and without it the properties
    // would land in the absent column, which has another type.
    QTest::addRow("text by LibreOffice")
        << u"../extractor/document.odt"_s << u"application/vnd.oasis.opendocument.text"_s
        << QStringList{u"Surveyors measured the glacier retreating eleven metres."_s} << QStringList{}
        << Properties{{P::Title, u"Glacier Survey Notes"_s}};
    QTest::addRow("presentation")
        << u"../extractor/presentation.odp"_s << u"application/vnd.oasis.opendocument.presentation"_s
        << QStringList{u"Volcano slides for the geology class"_s} << QStringList{}
        << Properties{{P::Title, u"Volcano Lecture"_s}, {P::Author, u"Alfred Wegener"_s}};
}

void TestOpenDocument::parts()
{
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    QFETCH(Properties, properties);

    QVERIFY(m_plugin->mimetypes().contains(mimeType));
    KFileMetaData::PropertyMultiMap found;
    const QString text = extract(m_plugin, fixture(file), mimeType, &found);
    QString why;
    QVERIFY2(wordsInOrder(text, words, absent, &why), qPrintable(why));
    // Just the listed properties are compared, so a file may yield more. A missing one gives an
    // empty string here, which fails against each of the titles and authors listed.
    for (const auto &[property, value] : std::as_const(properties)) {
        QCOMPARE(found.value(property).toString(), value);
    }
}

void TestOpenDocument::throughWorker()
{
    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(u"office/formula.odt"_s)), u"orbit.odt"_s, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QString why;
    QVERIFY2(wordsInOrder(result.text, {u"The period follows"_s, u"perihelion"_s}, {u"--- "_s}, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestOpenDocument)
#include "tst_opendocument.moc"
