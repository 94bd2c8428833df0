// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

class TestOoxml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void parts_data();
    void parts();
    void throughWorker_data();
    void throughWorker();

private:
    KFileMetaData::ExtractorPlugin *m_plugin = nullptr;
    std::unique_ptr<TextExtractor> m_extractor;
};

void TestOoxml::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    m_extractor = std::make_unique<TextExtractor>();
    m_plugin = plugin(u"quorlex_ooxmlextractor"_s);
    QVERIFY(m_plugin);
}

void TestOoxml::parts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");

    using P = KFileMetaData::Property::Property;
    const QString docx = u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_s;
    const QString pptx = u"application/vnd.openxmlformats-officedocument.presentationml.presentation"_s;
    const QString xlsx = u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"_s;

    // Header, body, footnote, comment with its author: in reading order, each once.
    QTest::addRow("Word: header, body, footnote, comment")
        << u"office/notes.docx"_s << docx
        << QStringList{u"Marshland Gazette quarterly"_s, u"The survey counted the avocets on the northern lagoon."_s,
                       u"Avocets return to the saltings every April."_s, u"Gilbert White: The reeds hide the bittern well."_s}
        << QStringList{u"<w:"_s, u"xml"_s} << Properties{{P::Title, u"Salt Marsh Survey"_s}, {P::Author, u"Rachel Carson"_s}};
    QTest::addRow("PowerPoint: each slide followed by its speaker notes")
        << u"office/speaker-notes.pptx"_s << pptx
        << QStringList{u"The lamp"_s, u"Trim the wick at dusk."_s, u"Mention the storm of September 1838 and the rowing boat."_s,
                       u"The log"_s, u"Write the weather every four hours."_s}
        << QStringList{} << Properties{{P::Title, u"Lighthouse Keeping"_s}, {P::Author, u"Grace Darling"_s}};
    // Written by writexl: no shared strings at all.
    QTest::addRow("Excel: inline strings")
        << u"office/inline-strings.xlsx"_s << xlsx
        << QStringList{u"Sheet1"_s, u"this it"_s, u"is an xlsx file cannot be read"_s, u"written with writexl::write_xlsx"_s}
        << QStringList{} << Properties{};
    QTest::addRow("Excel: every sheet with its name, numbers")
        << u"office/two-sheets.xlsx"_s << xlsx << QStringList{u"Sheet 1"_s, u"Sheet 2"_s} << QStringList{} << Properties{};
    QTest::addRow("Excel: a cell comment with its author")
        << u"office/comment.xlsx"_s << xlsx << QStringList{u"Sheet1 comment"_s, u"Jean-Marie Pivette: New comment"_s} << QStringList{u"Threaded comment"_s} << Properties{};
    // LibreOffice's documents, read before by KF6's plugin.
    QTest::addRow("Word by LibreOffice")
        << u"../extractor/document.docx"_s << docx << QStringList{u"Surveyors measured the glacier retreating eleven metres."_s}
        << QStringList{} << Properties{{P::Title, u"Glacier Survey Notes"_s}, {P::Author, u"Marie Curie"_s}};
    QTest::addRow("Excel by LibreOffice: shared strings and numbers")
        << u"../extractor/spreadsheet.xlsx"_s << xlsx << QStringList{u"Fruit Crates"_s, u"Quince 42"_s, u"Apricot 17"_s}
        << QStringList{} << Properties{};
    QTest::addRow("PowerPoint by LibreOffice")
        << u"../extractor/presentation.pptx"_s << pptx << QStringList{u"Volcano slides for the geology class"_s} << QStringList{}
        << Properties{{P::Title, u"Volcano Lecture"_s}, {P::Author, u"Alfred Wegener"_s}};
}

void TestOoxml::parts()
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
    for (const auto &[property, value] : std::as_const(properties)) {
        QCOMPARE(found.value(property).toString(), value);
    }
}

void TestOoxml::throughWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("words");

    QTest::addRow("footnote and header") << u"office/notes.docx"_s << u"survey.docx"_s
                                         << QStringList{u"Marshland Gazette"_s, u"every April"_s, u"Gilbert White"_s};
    QTest::addRow("speaker note") << u"office/speaker-notes.pptx"_s << u"keeping.pptx"_s << QStringList{u"storm of September 1838"_s};
    // Typed by content alone: a zip whose members say it is a workbook.
    QTest::addRow("inline strings, no telling name") << u"office/inline-strings.xlsx"_s << u"attachment"_s
                                                     << QStringList{u"cannot be read"_s};
    // An embedded file is a member of the document, read by its own plugin after the document's text.
    QTest::addRow("embedded workbook") << u"office/embedded.docx"_s << u"survey.docx"_s
                                       << QStringList{u"every April"_s, u"--- word/embeddings/Microsoft_Excel_Worksheet.xlsx"_s,
                                                      u"cannot be read"_s};
    QTest::addRow("second sheet's name") << u"office/two-sheets.xlsx"_s << u"clone.xlsx"_s << QStringList{u"Sheet 2"_s};
}

void TestOoxml::throughWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QStringList, words);

    const ExtractingResult result = m_extractor->extractFromBuffer(contents(fixture(file)), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QString why;
    QVERIFY2(wordsInOrder(result.text, words, {}, &why), qPrintable(why));
    QCOMPARE(result.text.contains(u"--- "_s), file.contains(u"embedded"_s));
}

QTEST_GUILESS_MAIN(TestOoxml)
#include "tst_ooxml.moc"
