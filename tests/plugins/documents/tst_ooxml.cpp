// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Tests text extraction from Word, PowerPoint and Excel files. parts() calls the plugin directly
// on fixture files and checks text and metadata; throughWorker() runs fixtures through a
// TextExtractor, embedded files included; crafted() does the same with packages built in memory,
// whose XML is hostile to a parser or tests one precise rule. The helpers in the unnamed namespace
// assemble those packages. initTestCase() must come first, as it sets the worker's path and
// creates the plugin pointer and the extractor that the rows share.
class TestOoxml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void parts_data();
    void parts();
    void throughWorker_data();
    void throughWorker();
    void crafted_data();
    void crafted();

private:
    KFileMetaData::ExtractorPlugin *m_plugin = nullptr;
    // One extractor serves the rows of both throughWorker() and crafted(), so a document that
    // upset it would show in the rows after it as well.
    std::unique_ptr<TextExtractor> m_extractor;
};

void TestOoxml::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    // Created after the environment variable is set, so the path is there whether the extractor
    // reads it on construction or later.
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

    // Header, body, footnote, comment with its author, footer: in reading order, each once.
    QTest::addRow("Word: header, body, footnote, comment, footer")
        << u"office/notes.docx"_s << docx
        << QStringList{u"Marshland Gazette quarterly"_s, u"The survey counted the avocets on the northern lagoon."_s,
                       u"Avocets return to the saltings every April."_s, u"Gilbert White: The reeds hide the bittern well."_s,
                       u"Printed for the parish naturalists"_s}
        << QStringList{u"<w:"_s, u"xml"_s} << Properties{{P::Title, u"Salt Marsh Survey"_s}, {P::Author, u"Rachel Carson"_s}};
    // The order of the words is the point: the note about the storm has to come after the first
    // slide's text and before the second slide's title, not in a block of notes at the end.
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
    // "Quince 42" is a single expected string, so the label, the number and the one space between
    // them must come out together.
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

    // The plugin has to announce each type it is tested with, or the right document could pass
    // here and still never be routed to it.
    QVERIFY(m_plugin->mimetypes().contains(mimeType));
    KFileMetaData::PropertyMultiMap found;
    const QString text = extract(m_plugin, fixture(file), mimeType, &found);
    QString why;
    QVERIFY2(wordsInOrder(text, words, absent, &why), qPrintable(why));
    // Rows without expected properties skip this loop. A missing property reads as an empty string
    // and fails the comparison.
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
    // Both sheet names come from the workbook, and the second proves that reading doesn't stop
    // after the first sheet.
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
    // Checks both directions: the row whose path contains "embedded" must have a member heading,
    // and the others must have none, so a document's own parts are never listed as if they were
    // files in an archive.
    QCOMPARE(result.text.contains(u"--- "_s), file.contains(u"embedded"_s));
}

namespace
{
// These hold whole xmlns attributes, prefix included, and can be dropped straight into a start
// tag.
const QByteArray wordNs = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const QByteArray relNs = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// Wraps the output of relationship(), one or many joined together, into a complete .rels part.
QByteArray rels(const QByteArray &relationships)
{
    return "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + relationships
        + "</Relationships>";
}

// The type is only the last segment of the relationship's URI, such as "slide". The target is
// relative to the folder of the part that owns the .rels file: "slides/slide1.xml" under
// ppt/presentation.xml means ppt/slides/slide1.xml.
QByteArray relationship(const QByteArray &id, const QByteArray &type, const QByteArray &target)
{
    return "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type
        + "\" Target=\"" + target + "\"/>";
}

// Builds the smallest Word package the tests need: a root relationship and the main part it names.
// The prolog lands between the XML declaration and the root element, the only place a document
// type is allowed. The body is inserted as it stands, so a caller can pass XML that is not well
// formed.
QByteArray wordDocument(const QByteArray &prolog, const QByteArray &body)
{
    return DocumentTest::zipOf({
        {"_rels/.rels", rels(relationship("rId1", "officeDocument", "word/document.xml"))},
        {"word/document.xml", "<?xml version=\"1.0\"?>" + prolog + "<w:document " + wordNs + "><w:body>" + body + "</w:body></w:document>"},
    });
}
} // namespace

// In the last row, a cell's s picks an entry of cellXfs, counted from 0, and that entry names the
// number format. So s="5" leads to format 165, hh:mm, and 0.75 of a day shows as 18:00; s="1"
// leads to the built-in date format 14, and day 44967 shows as 2023-02-10; s="4" leads to 0.000,
// and 3.14159 shows as 3.142. The last cell has no style, and its 0.30000000000000004 is expected
// as 0.3.
void TestOoxml::crafted_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");

    // The marker paragraph that must survive. In the deep row it stands before the nesting,
    // because 20,000 pairs make 40,000 elements that are never closed, and nothing after them can
    // be counted on.
    const QByteArray plain = "<w:p><w:r><w:t>Plain words stay.</w:t></w:r></w:p>";
    // Entities grow nothing and read nothing: the declarations are never parsed.
    QByteArray laughs = "<!DOCTYPE w:document [<!ENTITY lol0 \"lol\">";
    // Each entity refers ten times to the one before, so lol9 would expand to a billion copies of
    // "lol", about 3 GB.
    for (int i = 1; i < 10; ++i) {
        const QByteArray previous = "&lol" + QByteArray::number(i - 1) + ";";
        laughs += "<!ENTITY lol" + QByteArray::number(i) + " \"" + previous.repeated(10) + "\">";
    }
    // Two external entities: local is referenced in the body, while the parameter entity remote is
    // referenced inside the document type itself and would be fetched merely by parsing the
    // declarations.
    laughs += "<!ENTITY local SYSTEM \"file:///etc/passwd\"><!ENTITY % remote SYSTEM \"http://127.0.0.1:9/x.dtd\"> %remote;]>";
    // "root:" would show that the local file had been read, and "lol" that an entity had been
    // expanded. The paragraph after the references has to come through all the same.
    QTest::addRow("entity bomb, a local file, a remote DTD")
        << wordDocument(laughs, "<w:p><w:r><w:t>&lol9;&local;</w:t></w:r></w:p>" + plain) << u"bomb.docx"_s
        << QStringList{u"Plain words stay."_s} << QStringList{u"lol"_s, u"root:"_s, u"ENTITY"_s};
    // Past libxml2's depth the part ends; what came before stays.
    QTest::addRow("elements nested 20,000 deep")
        << wordDocument({}, plain + QByteArray("<w:sdt><w:sdtContent>").repeated(20000) + "<w:p><w:r><w:t>deep</w:t></w:r></w:p>")
        << u"deep.docx"_s << QStringList{u"Plain words stay."_s} << QStringList{};
    // One slide listed 50,000 times under as many relationships: read once.
    QByteArray slideIds;
    QByteArray slideRels;
    for (int i = 0; i < 50000; ++i) {
        // Each entry has its own relationship id, rId10 to rId50009, but they all lead to
        // slide1.xml. Remembering the ids already seen would not help; the slide has to be
        // recognised by the part it points to.
        const QByteArray id = "rId" + QByteArray::number(i + 10);
        // Slide ids start at 256, the lowest value the format allows, so the sheer number of
        // entries is the only unusual thing about this list.
        slideIds += "<p:sldId id=\"" + QByteArray::number(256 + i) + "\" r:id=\"" + id + "\"/>";
        slideRels += relationship(id, "slide", "slides/slide1.xml");
    }
    // relNs is part of it because the slide list uses r:id, whose prefix must be declared.
    const QByteArray presentationNs = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                                      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        + relNs;
    QTest::addRow("one slide listed 50,000 times")
        << DocumentTest::zipOf({
               {"_rels/.rels", rels(relationship("rId1", "officeDocument", "ppt/presentation.xml"))},
               {"ppt/presentation.xml", "<p:presentation " + presentationNs + "><p:sldIdLst>" + slideIds + "</p:sldIdLst></p:presentation>"},
               {"ppt/_rels/presentation.xml.rels", rels(slideRels)},
               {"ppt/slides/slide1.xml", "<p:sld " + presentationNs + "><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Only once</a:t></a:r></a:p>"
                                         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"},
           })
        << u"slides.pptx"_s << QStringList{u"Only once"_s} << QStringList{};
    // Indexes into the shared strings and the styles that point past them.
    const QByteArray sheetNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" " + relNs;
    // Only index 0 exists in the shared strings. 7 and -1 miss the table and 99999999999999999999
    // does not fit in 64 bits, so these cells must add nothing, not even a space: the line reads
    // "Ebb 4.5 12". The package has no styles part, so the style indexes 2147483647 and -3 point
    // at nothing either, and their numbers come out plain.
    QTest::addRow("indexes past their tables")
        << DocumentTest::zipOf({
               {"_rels/.rels", rels(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
               {"xl/workbook.xml", "<workbook " + sheetNs + "><sheets><sheet name=\"Tides\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
               {"xl/_rels/workbook.xml.rels", rels(relationship("rId1", "worksheet", "worksheets/sheet1.xml")
                                                   + relationship("rId2", "sharedStrings", "sharedStrings.xml"))},
               {"xl/sharedStrings.xml", "<sst " + sheetNs + "><si><t>Ebb</t></si></sst>"},
               {"xl/worksheets/sheet1.xml", "<worksheet " + sheetNs + "><sheetData><row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"s\"><v>7</v></c>"
                                            "<c t=\"s\"><v>-1</v></c><c t=\"s\"><v>99999999999999999999</v></c><c s=\"2147483647\"><v>4.5</v></c>"
                                            "<c s=\"-3\"><v>12</v></c></row></sheetData></worksheet>"},
           })
        << u"tides.xlsx"_s << QStringList{u"Tides"_s, u"Ebb 4.5 12"_s} << QStringList{};
    // Numbers as their format shows them: a date, a time, a percentage, thousands, a format's decimals, a boolean.
    QTest::addRow("numbers as shown")
        << DocumentTest::zipOf({
               {"_rels/.rels", rels(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
               {"xl/workbook.xml", "<workbook " + sheetNs + "><sheets><sheet name=\"Log\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
               {"xl/_rels/workbook.xml.rels", rels(relationship("rId1", "worksheet", "worksheets/sheet1.xml")
                                                   + relationship("rId2", "styles", "styles.xml"))},
               {"xl/styles.xml", "<styleSheet " + sheetNs + "><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.000\"/>"
                                 "<numFmt numFmtId=\"165\" formatCode=\"hh:mm\"/></numFmts><cellXfs><xf numFmtId=\"0\"/>"
                                 "<xf numFmtId=\"14\"/><xf numFmtId=\"10\"/><xf numFmtId=\"4\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
                                 "</cellXfs></styleSheet>"},
               {"xl/worksheets/sheet1.xml", "<worksheet " + sheetNs + "><sheetData><row r=\"1\"><c s=\"1\"><v>44967</v></c><c s=\"5\"><v>0.75</v></c>"
                                            "<c s=\"2\"><v>0.125</v></c><c s=\"3\"><v>1234.5</v></c><c s=\"4\"><v>3.14159</v></c>"
                                            "<c t=\"b\"><v>1</v></c><c><v>0.30000000000000004</v></c></row></sheetData></worksheet>"},
           })
        << u"log.xlsx"_s << QStringList{u"2023-02-10 18:00 12.50% 1,234.50 3.142 TRUE 0.3"_s} << QStringList{u"44967"_s};
}

void TestOoxml::crafted()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, fileName);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);

    // Through the worker with its default limits: an answer, and the readable words in it.
    const ExtractingResult result = m_extractor->extractFromBuffer(document, fileName, true);
    // Damaged or oversized input still has to count as a success: the rows expect the readable
    // part of a document, not an error.
    QVERIFY2(result.success, qPrintable(result.error));
    QString why;
    QVERIFY2(wordsInOrder(result.text, words, absent, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestOoxml)
#include "tst_ooxml.moc"
