// SPDX-License-Identifier: GPL-3.0-or-later
//
// Our PDF plugin against the KF6 one on the same files: the same words and
// the same properties, the input flags honoured, and a protected document
// named as such; then once through the worker, where it replaces the KF6 one.

#include "WordBag.h"

#include "TextExtractor.h"

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDateTime>
#include <QPluginLoader>
#include <QTest>

#include <memory>

using namespace KFileMetaData;

namespace
{
// Serves both as the type handed to each extraction and as the complete list the plugin must
// declare in initTestCase.
const QString pdfType = QStringLiteral("application/pdf");
constexpr auto allFlags = ExtractionResult::ExtractPlainText | ExtractionResult::ExtractMetaData;

// The macro has to expand to a string literal, since it is joined to the "/" at compile time; name
// is a path below that directory, such as pdf/manual.pdf.
QString fixture(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA_DIR "/") + name;
}
}

// The plugin and its KF6 counterpart are found once in initTestCase and then shared by the other
// slots. Qt Test runs the slots in the order they are declared and stops if initTestCase fails, so
// the tests use both pointers without checking them again.
class TestPdfExtractor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sameAsKf6_data();
    void sameAsKf6();
    void inputFlags_data();
    void inputFlags();
    void lineBreaks();
    void passwordProtected();
    void damaged();
    void readersAdditions_data();
    void readersAdditions();
    void ranges_data();
    void ranges();
    void throughWorker();
    void attachmentThroughWorker();
    void rangesThroughWorker();

private:
    // Kept as a member because its errorString explains a failed load. The plugin instance belongs
    // to the loaded library, so m_plugin is a borrowed pointer and is not deleted here.
    std::unique_ptr<QPluginLoader> m_loader;
    ExtractorPlugin *m_plugin = nullptr;
    // m_system points at an extractor fetched from this collection, so the collection has to live
    // as long as the tests do.
    ExtractorCollection m_collection;
    Extractor *m_system = nullptr;
};

// Loads our plugin straight from its build path and finds the KF6 one through the collection, so
// the comparisons call both directly, without the worker.
void TestPdfExtractor::initTestCase()
{
    m_loader = std::make_unique<QPluginLoader>(QStringLiteral(QUORLEX_PLUGIN_DIR "/quorlex_pdfextractor.so"));
    // instance() loads the library on its first call and gives null on failure. The cast passes
    // null through and also gives null for an object with another interface, so the next check
    // covers both cases.
    m_plugin = qobject_cast<ExtractorPlugin *>(m_loader->instance());
    QVERIFY2(m_plugin, qPrintable(m_loader->errorString()));
    // Compared as a whole list: one more type declared by the plugin fails here as surely as a
    // missing one.
    QCOMPARE(m_plugin->mimetypes(), QStringList{pdfType});
    const QList<Extractor *> extractors = m_collection.fetchExtractors(pdfType);
    for (Extractor *extractor : extractors) {
        // An extractor counts if it names application/pdf itself. Should several do so, the last
        // one in the list is the one compared.
        if (extractor->mimetypes().contains(pdfType)) {
            m_system = extractor;
        }
    }
    QVERIFY2(m_system, "no KF6 plugin serves application/pdf");
}

// The path is opened by both plugins; pages is the page count expected of ours; word must occur in
// our text, and an empty word turns that check off.
void TestPdfExtractor::sameAsKf6_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QString>("word");
    // The bookmark titles that end our text, which the KF6 plugin does not read.
    QTest::addColumn<QStringList>("outline");

    // The order matters: sameAsKf6 joins these titles with line breaks and expects the result as
    // the very end of our text.
    const QStringList manualOutline{QStringLiteral("Preface"), QStringLiteral("1 Introduction and preliminaries"),
                                    QStringLiteral("The R environment"), QStringLiteral("Related software and documentation"),
                                    QStringLiteral("R and statistics"), QStringLiteral("R and the window system"),
                                    QStringLiteral("Using R interactively")};
    QTest::addRow("English manual, full information") << fixture(QStringLiteral("pdf/manual.pdf")) << 3 << QStringLiteral("session")
                                                      << manualOutline;
    QTest::addRow("French page") << fixture(QStringLiteral("pdf/french.pdf")) << 1 << QStringLiteral("répertoire") << QStringList();
    QTest::addRow("Ghostscript document") << QStringLiteral(QUORLEX_TEST_DATA_DIR "/extractor/document.pdf") << 1
                                          << QStringLiteral("orchard") << QStringList();
    // No word is asked for here, so the row rests on the comparison with the KF6 plugin and on the
    // page count of 3.
    QTest::addRow("text page and scans") << fixture(QStringLiteral("ocr/mixed.pdf")) << 3 << QString() << QStringList();
}

// Runs both plugins on one file with the same flags, cuts our outline off, then compares words
// within a tolerance and properties exactly.
void TestPdfExtractor::sameAsKf6()
{
    QFETCH(QString, path);
    QFETCH(int, pages);
    QFETCH(QString, word);
    QFETCH(QStringList, outline);

    // A result gathers the text, properties and types it is given in memory, so each plugin gets
    // one of its own.
    SimpleExtractionResult ours(path, pdfType, allFlags);
    m_plugin->extract(&ours);
    SimpleExtractionResult theirs(path, pdfType, allFlags);
    m_system->extract(&theirs);

    // The outline ends our text, one title a line; the pages' text comes before it.
    QString ourPages = ours.text().trimmed();
    const QString titles = outline.join(QLatin1Char('\n'));
    // Without an outline the titles are an empty string: the text ends with it trivially and
    // chop(0) removes nothing, so the same steps serve those rows. On failure the last 400
    // characters are shown.
    QVERIFY2(ourPages.endsWith(titles), qPrintable(ourPages.right(400)));
    ourPages.chop(titles.size());

    // Ours joins words broken at a line end, the KF6 plugin keeps both halves:
    // the words are compared with those joined on both sides.
    const WordBag ourWords(ourPages, WordBag::JoinHyphenated);
    const WordBag theirWords(theirs.text(), WordBag::JoinHyphenated);
    // Had the KF6 plugin read nothing, there would be no words to miss and the comparison below
    // would say nothing.
    QVERIFY(theirWords.total() > 0);
    const double difference = theirWords.differenceFrom(ourWords);
    // The difference is a share, printed as a percentage: 0.01 lets one word in a hundred differ,
    // and the message lists the words that do.
    QVERIFY2(difference <= 0.01,
             qPrintable(QStringLiteral("words differ by %1 %: %2")
                            .arg(100 * difference)
                            .arg(theirWords.differing(ourWords).join(QStringLiteral(", ")))));
    // A word known to be in the file, so that agreement between the two plugins is not the sole
    // evidence that the text was read.
    if (!word.isEmpty()) {
        QVERIFY(ourWords.count(word) > 0);
    }

    // Compared as values: dates as instants, whatever zone each plugin gives them in.
    QCOMPARE(ours.properties().uniqueKeys(), theirs.properties().uniqueKeys());
    for (const Property::Property property : theirs.properties().uniqueKeys()) {
        // values() returns the whole list under a key, so a value given twice, or several values
        // added in another order, also fails.
        QCOMPARE(ours.properties().values(property), theirs.properties().values(property));
    }
    // Checked against the row's own number, so a wrong count shared by both plugins does not pass.
    QCOMPARE(ours.properties().value(Property::PageCount).toInt(), pages);
    QCOMPARE(ours.types(), theirs.types());
}

// The flags travel as int, and inputFlags turns them back into Flags. QFETCH needs exactly the
// type the column was declared with.
void TestPdfExtractor::inputFlags_data()
{
    QTest::addColumn<int>("flags");
    QTest::addRow("text and metadata") << int(allFlags);
    QTest::addRow("text only") << int(ExtractionResult::ExtractPlainText);
    QTest::addRow("metadata only") << int(ExtractionResult::ExtractMetaData);
    QTest::addRow("nothing") << int(ExtractionResult::ExtractNothing);
}

// One file under four sets of flags: what was asked for must come, and what was not asked for must
// stay away.
void TestPdfExtractor::inputFlags()
{
    QFETCH(int, flags);
    SimpleExtractionResult result(fixture(QStringLiteral("pdf/manual.pdf")), pdfType, ExtractionResult::Flags(flags));
    m_plugin->extract(&result);

    // An equality works both ways. With "text only" the text must be there and, on the next line,
    // the properties must be empty; with "nothing" both must be empty.
    QCOMPARE(!result.text().isEmpty(), bool(flags & ExtractionResult::ExtractPlainText));
    QCOMPARE(!result.properties().isEmpty(), bool(flags & ExtractionResult::ExtractMetaData));
    if (flags & ExtractionResult::ExtractMetaData) {
        const PropertyMultiMap properties = result.properties();
        QCOMPARE(properties.value(Property::Title).toString(), QStringLiteral("An Introduction to R"));
        QCOMPARE(properties.value(Property::Author).toString(), QStringLiteral("R Core Team"));
        QCOMPARE(properties.value(Property::Subject).toString(),
                 QStringLiteral("Notes on R, a programming environment for data analysis and graphics"));
        // The KF6 plugin leaves the keywords out, and so do we.
        QVERIFY(!properties.contains(Property::Keywords));
        // Compared by its beginning, which leaves the version number that follows open.
        QVERIFY(properties.value(Property::Generator).toString().startsWith(QLatin1String("GPL Ghostscript")));
        // The stored type is checked before the value, because a QVariant holding a date as a
        // string can also convert to a valid QDateTime.
        QCOMPARE(properties.value(Property::CreationDate).metaType(), QMetaType::fromType<QDateTime>());
        QVERIFY(properties.value(Property::CreationDate).toDateTime().isValid());
    }
}

void TestPdfExtractor::lineBreaks()
{
    SimpleExtractionResult result(fixture(QStringLiteral("pdf/manual.pdf")), pdfType, ExtractionResult::ExtractPlainText);
    m_plugin->extract(&result);
    // Empty parts are dropped so that blank lines between paragraphs do not help to reach the
    // count below.
    const QStringList lines = result.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three typeset pages: many lines, none of them a page's worth, no page break left over.
    QVERIFY2(lines.size() > 60, qPrintable(QString::number(lines.size())));
    for (const QString &line : lines) {
        QVERIFY2(line.size() < 200, qPrintable(line));
    }
    // The form feed is the usual page separator in extracted PDF text; it must not reach the
    // result.
    QVERIFY(!result.text().contains(QLatin1Char('\f')));
}

// A locked document yields a notice in place of its text. It is still an ordinary result, as
// throughWorker checks again from outside.
void TestPdfExtractor::passwordProtected()
{
    const QString path = fixture(QStringLiteral("pdf/protected.pdf"));
    SimpleExtractionResult result(path, pdfType, allFlags);
    m_plugin->extract(&result);
    QCOMPARE(result.text().trimmed(), QStringLiteral("Document PDF protégé par un mot de passe"));
    // Nothing of the document is readable: its information neither.
    QVERIFY(result.properties().isEmpty());

    // The notice counts as text, so it must not appear when metadata alone was asked for.
    SimpleExtractionResult metadataOnly(path, pdfType, ExtractionResult::ExtractMetaData);
    m_plugin->extract(&metadataOnly);
    QVERIFY(metadataOnly.text().isEmpty());
}

void TestPdfExtractor::damaged()
{
    // Cut in the middle: whatever poppler recovers, the plugin neither crashes nor
    // gives more than the KF6 one.
    const QString path = QStringLiteral(QUORLEX_TEST_DATA_DIR "/extractor/truncated.pdf");
    SimpleExtractionResult ours(path, pdfType, allFlags);
    m_plugin->extract(&ours);
    SimpleExtractionResult theirs(path, pdfType, allFlags);
    m_system->extract(&theirs);
    QVERIFY(WordBag(theirs.text(), WordBag::JoinHyphenated).differenceFrom(WordBag(ours.text(), WordBag::JoinHyphenated))
            <= 0.01);

    // Random bytes passed off as a PDF: the type comes from the caller, so the plugin itself has
    // to find out. Unlike a protected file, this one gets no notice, just an empty result.
    SimpleExtractionResult notPdf(QStringLiteral(QUORLEX_TEST_DATA_DIR "/extractor/random.bin"), pdfType, allFlags);
    m_plugin->extract(&notPdf);
    QVERIFY(notPdf.text().isEmpty());
    QVERIFY(notPdf.properties().isEmpty());
}

// before and after are passages that must stand on either side of the added text. An empty after
// turns that half of the check off, as for additions near the end of the text.
void TestPdfExtractor::readersAdditions_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("added");
    QTest::addColumn<QString>("after");

    // Each where a reader finds it: a note after its page's text, before the next page's.
    QTest::addRow("note") << QStringLiteral("sections have been digested") << QStringLiteral("Ask the typesetter about the marmalade colophon")
                          << QStringLiteral("1.1 The R environment");
    // Free text is part of the page's drawing and so is already in the page text; the count of one
    // in readersAdditions fails if the annotation is listed again.
    QTest::addRow("free text, drawn and not repeated")
        << QStringLiteral("classical and modern statistical") << QStringLiteral("Proofread by the quartermaster")
        << QStringLiteral("To quit the R program");
    QTest::addRow("bookmark, last of the outline")
        << QStringLiteral("Using R interactively\n") << QStringLiteral("Glossary of the harbour pilots") << QString();
    // Without the worker's registry the attachment is named, not read.
    QTest::addRow("attachment, after the outline") << QStringLiteral("harbour pilots") << QStringLiteral("--- reference.txt") << QString();
}

// Finds the added text, then looks backwards and forwards from it for its neighbours, so the order
// is tested and not just the presence.
void TestPdfExtractor::readersAdditions()
{
    QFETCH(QString, before);
    QFETCH(QString, added);
    QFETCH(QString, after);

    SimpleExtractionResult result(fixture(QStringLiteral("pdf/annotated.pdf")), pdfType, ExtractionResult::ExtractPlainText);
    m_plugin->extract(&result);
    const QString text = result.text();
    const qsizetype at = text.indexOf(added);
    QVERIFY2(at >= 0, qPrintable(text));
    QCOMPARE(text.count(added), 1);
    // Searches backwards from the addition, so a match further down cannot stand in for one that
    // should come before it.
    const qsizetype beforeAt = text.lastIndexOf(before, at);
    QVERIFY2(beforeAt >= 0 && beforeAt < at, qPrintable(before));
    if (!after.isEmpty()) {
        QVERIFY2(text.indexOf(after, at) > at, qPrintable(after));
    }
}

// The value goes into QUORLEX_PDF_THREADS; an empty one means the variable is removed. The file
// has 48 sheets, so three ranges take 48 / 3 = 16 pages each.
void TestPdfExtractor::ranges_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addRow("one range") << QByteArray("1");
    QTest::addRow("three ranges of 16 pages") << QByteArray("3");
    QTest::addRow("as many as the cores allow") << QByteArray();
}

// Extracts once with a single thread as the reference, then again with the row's setting, and
// expects identical text.
void TestPdfExtractor::ranges()
{
    QFETCH(QByteArray, threads);
    const QString path = fixture(QStringLiteral("pdf/sheets.pdf"));
    // The setting reaches the plugin through this process's environment, so it has to be in place
    // before extract() is called.
    qputenv("QUORLEX_PDF_THREADS", "1");
    SimpleExtractionResult single(path, pdfType, ExtractionResult::ExtractPlainText);
    m_plugin->extract(&single);
    if (threads.isEmpty()) {
        qunsetenv("QUORLEX_PDF_THREADS");
    } else {
        qputenv("QUORLEX_PDF_THREADS", threads);
    }
    SimpleExtractionResult result(path, pdfType, ExtractionResult::ExtractPlainText);
    m_plugin->extract(&result);
    // Cleared before the first check, because a failing QCOMPARE leaves the function at once and
    // the setting would then carry over into later tests.
    qunsetenv("QUORLEX_PDF_THREADS");

    // The same text whatever the ranges, each page's note after its own page and before the next one's.
    QCOMPARE(result.text(), single.text());
    // The search for each sheet starts where the previous one was found. A sheet that is missing
    // or out of order gives -1, which is below at, and fails with its number.
    qsizetype at = 0;
    for (int sheet = 1; sheet <= 48; ++sheet) {
        const qsizetype found = result.text().indexOf(QStringLiteral("Sheet %1 of 48\n").arg(sheet), at);
        QVERIFY2(found >= at, qPrintable(QString::number(sheet)));
        at = found;
    }
    // An exact count: a note lost where two ranges meet, or one given by both, would change the
    // 16.
    QCOMPARE(result.text().count(QStringLiteral("need not wait until all the preceding")), 16);
}

// The same documents through TextExtractor, which runs the worker named in the environment. The
// variable is set before the extractor is made, and each worker test sets it again so that it can
// run alone.
void TestPdfExtractor::throughWorker()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    const TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromFile(fixture(QStringLiteral("pdf/manual.pdf")), true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, pdfType);
    // Ours alone ran: its line breaks are there, and every property once.
    QVERIFY(result.text.count(QLatin1Char('\n')) > 60);
    QVERIFY(WordBag(result.text).count(QStringLiteral("session")) > 0);
    const std::pair<QString, QString> title{QStringLiteral("Title"), QStringLiteral("An Introduction to R")};
    // Properties arrive as pairs of label and text, so the page count is the string "3". A count
    // of one shows that no second plugin added its own copy.
    QCOMPARE(result.properties.count(title), 1);
    QCOMPARE(result.properties.count({QStringLiteral("Page Count"), QStringLiteral("3")}), 1);

    // A protected document is a success carrying the notice as text, not an extraction error.
    const ExtractingResult locked = extractor.extractFromFile(fixture(QStringLiteral("pdf/protected.pdf")), true);
    QVERIFY2(locked.success, qPrintable(locked.error));
    QCOMPARE(locked.text.trimmed(), QStringLiteral("Document PDF protégé par un mot de passe"));
}

// Through the worker the attachment's heading is followed by its contents; readersAdditions,
// calling the plugin directly, expects just the heading.
void TestPdfExtractor::attachmentThroughWorker()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    const TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromFile(fixture(QStringLiteral("pdf/annotated.pdf")), true);
    QVERIFY2(result.success, qPrintable(result.error));
    // The attached file is read by its own plugin, as a container's member is, after the document's own text.
    const qsizetype member = result.text.indexOf(QStringLiteral("\n--- reference.txt\n"));
    // A missing heading gives -1, which cannot be greater than the other position, so this check
    // covers both presence and order.
    QVERIFY2(member > result.text.indexOf(QStringLiteral("harbour pilots")), qPrintable(result.text));
    // Searched from the heading onwards: the passage has to come from the attached file and not
    // from the document before it.
    QVERIFY2(result.text.indexOf(QStringLiteral("Copyright © 2013-2021 Osamu Aoki"), member) > member, qPrintable(result.text.mid(member)));
    // The document's information stays its own, not the member's.
    QCOMPARE(result.properties.count({QStringLiteral("Page Count"), QStringLiteral("3")}), 1);
}

// ranges removes QUORLEX_PDF_THREADS when it is done, so the plugin picks the number of threads
// itself here. The order of the 48 sheets shows that the ranges were put back together correctly.
void TestPdfExtractor::rangesThroughWorker()
{
    // The worker's confinement lets the ranges' threads run.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    const TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromFile(fixture(QStringLiteral("pdf/sheets.pdf")), true);
    QVERIFY2(result.success, qPrintable(result.error));
    qsizetype at = 0;
    for (int sheet = 1; sheet <= 48; ++sheet) {
        const qsizetype found = result.text.indexOf(QStringLiteral("Sheet %1 of 48\n").arg(sheet), at);
        QVERIFY2(found >= at, qPrintable(QString::number(sheet)));
        at = found;
    }
}

// Starts a QCoreApplication, so no display is needed. The moc file is included below because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestPdfExtractor)
#include "tst_pdfextractor.moc"
