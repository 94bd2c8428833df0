// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestFiles.h"
#include "Dispatch.h"
#include "LocalExtraction.h"

#include <ExtractorRegistry.h>
#include "TextExtractor.h"

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

using namespace Qt::StringLiterals;

using Pairs = QList<std::pair<QString, QString>>;

namespace
{
// The worker's walk settings, with its dispatch and the default limits.
ContainerWalk::Settings walkOf(const Dispatch &dispatch)
{
    ContainerWalk::Settings walk;
    walk.host = &dispatch;
    return walk;
}

// The name under which the service hands every attachment over.
const QString serviceName = QStringLiteral("quorlex.$$$");

QString fixturePath(const QString &name)
{
    return QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + name;
}

QByteArray fixture(const QString &name)
{
    return testFile(fixturePath(name));
}

QString noExtractor(const QString &mimeType)
{
    return QStringLiteral("Aucun extracteur pour le type %1").arg(mimeType);
}

QString writeFailure(const QString &reason)
{
    return QStringLiteral("Écriture du fichier temporaire impossible : %1").arg(reason);
}
} // namespace

class TestTextExtractor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void extractsDocuments_data();
    void extractsDocuments();
    void oddInput_data();
    void oddInput();
    void fileNameRules_data();
    void fileNameRules();
    void unusableFileName_data();
    void unusableFileName();
    void missingOrNotAFile_data();
    void missingOrNotAFile();
    void propertiesOfEveryExtractor_data();
    void propertiesOfEveryExtractor();
    void absoluteDates_data();
    void absoluteDates();
    void recentDatesStayTrue();
    void noTemporaryDirectory();
    void sameAsInProcess_data();
    void sameAsInProcess();

private:
    // Parent of the temporary folder, so that a name escaping it would show.
    QTemporaryDir m_root;
    QString m_tmp;
    std::unique_ptr<TextExtractor> m_extractor;
};

void TestTextExtractor::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_tmp = m_root.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(m_tmp));
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    m_extractor = std::make_unique<TextExtractor>();
    QVERIFY2(m_extractor->availablePlugins(), "no KFileMetaData plugin serves text/plain");
}

void TestTextExtractor::init()
{
    qputenv("TMPDIR", QFile::encodeName(m_tmp));
}

void TestTextExtractor::cleanup()
{
    // Whatever the outcome, a call leaves nothing behind, neither in the
    // temporary folder nor beside it. Leftovers are cleared before the
    // verdict so that one fault does not fail every later case.
    const auto filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    const QStringList inTmp = QDir(m_tmp).entryList(filter);
    const QStringList inRoot = QDir(m_root.path()).entryList(filter);
    QDir(m_tmp).removeRecursively();
    QDir().mkpath(m_tmp);
    for (const QString &entry : inRoot) {
        if (entry != u"tmp"_s) {
            QDir(m_root.filePath(entry)).removeRecursively();
            QFile::remove(m_root.filePath(entry));
        }
    }
    QVERIFY2(inTmp.isEmpty(), qPrintable(inTmp.join(u' ')));
    QCOMPARE(inRoot, QStringList{u"tmp"_s});
}

void TestTextExtractor::extractsDocuments_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<Pairs>("pairs");

    const auto pair = [](const char *name, const char *value) {
        return std::pair{QString::fromUtf8(name), QString::fromUtf8(value)};
    };

    QTest::addRow("PDF with title and author")
        << u"document.pdf"_s << serviceName << u"application/pdf"_s << QStringList{u"orchard"_s, u"ninety pear trees"_s}
        << Pairs{pair("Title", "Annual Orchard Census"), pair("Author", "Grace Hopper"), pair("Page Count", "1")};
    QTest::addRow("OpenDocument text")
        << u"document.odt"_s << serviceName << u"application/vnd.oasis.opendocument.text"_s
        << QStringList{u"glacier retreating eleven metres"_s} << Pairs{pair("Title", "Glacier Survey Notes")};
    QTest::addRow("OpenDocument presentation")
        << u"presentation.odp"_s << serviceName << u"application/vnd.oasis.opendocument.presentation"_s
        << QStringList{u"Volcano slides"_s} << Pairs{pair("Title", "Volcano Lecture")};
    QTest::addRow("EPUB")
        << u"book.epub"_s << serviceName << u"application/epub+zip"_s << QStringList{u"Curlews waded"_s, u"twilight"_s}
        << Pairs{pair("Title", "Tales of the Salt Marsh"), pair("Author", "Mary Shelley")};
    QTest::addRow("Word 97 document")
        << u"document.doc"_s << serviceName << u"application/msword"_s << QStringList{u"glacier retreating"_s} << Pairs{};
    QTest::addRow("Word 2007 document named .docx")
        << u"document.docx"_s << u"report.docx"_s << u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_s
        << QStringList{u"glacier retreating"_s} << Pairs{pair("Title", "Glacier Survey Notes"), pair("Author", "Marie Curie")};
    QTest::addRow("Excel 2007 workbook named .xlsx")
        << u"spreadsheet.xlsx"_s << u"report.xlsx"_s << u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"_s
        << QStringList{u"Quince"_s, u"Apricot"_s} << Pairs{};
    QTest::addRow("Excel 97 workbook named .xls")
        << u"spreadsheet.xls"_s << u"report.xls"_s << u"application/vnd.ms-excel"_s << QStringList{u"Quince"_s, u"Apricot"_s, u"42"_s}
        << Pairs{};
    // Typed by content alone, an OLE2 file that holds no message is handed to the Office plugin of its streams.
    QTest::addRow("Excel 97 workbook without a telling name")
        << u"spreadsheet.xls"_s << serviceName << u"application/x-ole-storage"_s << QStringList{u"Quince"_s, u"Apricot"_s, u"42"_s}
        << Pairs{};
    QTest::addRow("PowerPoint 2007 presentation named .pptx")
        << u"presentation.pptx"_s << u"slides.pptx"_s << u"application/vnd.openxmlformats-officedocument.presentationml.presentation"_s
        << QStringList{u"Volcano slides"_s} << Pairs{pair("Title", "Volcano Lecture"), pair("Author", "Alfred Wegener")};
    QTest::addRow("HTML")
        << u"document.html"_s << serviceName << u"text/html"_s << QStringList{u"seventeen herons"_s}
        << Pairs{pair("Title", "Quarterly Lighthouse Report"), pair("Author", "Ada Lovelace")};
    QTest::addRow("SVG")
        << u"drawing.svg"_s << serviceName << u"image/svg+xml"_s << QStringList{u"Windmill blades"_s} << Pairs{};
    QTest::addRow("UTF-8 text")
        << u"utf8.txt"_s << serviceName << u"text/plain"_s << QStringList{u"Les élèves étudient la forêt en été."_s}
        << Pairs{pair("Line Count", "2")};
    // Not UTF-8: read in its detected charset, not cut at the first such byte.
    QTest::addRow("Latin-1 text")
        << u"latin1.txt"_s << serviceName << u"text/plain"_s
        << QStringList{u"Le garçon mangea une crêpe à Noël. Latin text from an older mailer."_s} << Pairs{pair("Line Count", "2")};
    // A compressed file is read as an archive of one member.
    QTest::addRow("gzip file")
        << u"notes.gz"_s << serviceName << u"application/gzip"_s << QStringList{u"compressed notes"_s} << Pairs{};
    QTest::addRow("JPEG with EXIF")
        << u"photo.jpg"_s << serviceName << u"image/jpeg"_s << QStringList{}
        << Pairs{pair("Artist", "Dorothea Lange"), pair("Description", "Migrant camp at noon"), pair("Model", "FixtureCam")};
    QTest::addRow("PNG with text chunks")
        << u"picture.png"_s << serviceName << u"image/png"_s << QStringList{}
        << Pairs{pair("Title", "Harbour at Dusk"), pair("Author", "Claude Monet"), pair("Width", "4")};
    QTest::addRow("MP3 with ID3 tags")
        << u"song.mp3"_s << serviceName << u"audio/mpeg"_s << QStringList{}
        << Pairs{pair("Artist", "Nina Simone"), pair("Title", "Harbour Song"), pair("Album", "Sea Shanties")};
    QTest::addRow("Ogg Vorbis with comments")
        << u"song.ogg"_s << serviceName << u"audio/x-vorbis+ogg"_s << QStringList{}
        << Pairs{pair("Artist", "Billie Holiday"), pair("Title", "Night Ferry")};
}

void TestTextExtractor::extractsDocuments()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(Pairs, pairs);

    const QByteArray content = fixture(file);
    const ExtractingResult result = m_extractor->extractFromBuffer(content, fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.error, QString());
    QCOMPARE(result.mimeType, mimeType);
    // Plugins differ in how they join lines; words are compared with single blanks.
    const QString text = result.text.simplified();
    for (const QString &word : words) {
        QVERIFY2(text.contains(word), qPrintable(u"\"%1\" not in \"%2\""_s.arg(word, text)));
    }
    for (const auto &pair : pairs) {
        QVERIFY2(result.properties.contains(pair), qPrintable(u"%1 = %2"_s.arg(pair.first, pair.second)));
    }

    // Without metadata the same text comes back, and nothing else.
    const ExtractingResult textOnly = m_extractor->extractFromBuffer(content, fileName, false);
    QVERIFY(textOnly.success);
    QCOMPARE(textOnly.mimeType, mimeType);
    QCOMPARE(textOnly.text, result.text);
    QCOMPARE(textOnly.properties, Pairs{});
}

void TestTextExtractor::oddInput_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("mimeType");

    // An empty attachment is still written and examined, not taken for a missing file; its text is empty.
    QTest::addRow("empty buffer") << QByteArray() << true << QString() << u"application/x-zerosize"_s;
    QTest::addRow("random bytes") << fixture(u"random.bin"_s) << false << noExtractor(u"application/octet-stream"_s)
                                  << u"application/octet-stream"_s;
    // The plugin ran and found nothing: that is no failure.
    QTest::addRow("truncated PDF") << fixture(u"truncated.pdf"_s) << true << QString() << u"application/pdf"_s;
}

void TestTextExtractor::oddInput()
{
    QFETCH(QByteArray, buffer);
    QFETCH(bool, success);
    QFETCH(QString, error);
    QFETCH(QString, mimeType);

    const ExtractingResult result = m_extractor->extractFromBuffer(buffer, serviceName, true);
    QCOMPARE(result.success, success);
    QCOMPARE(result.error, error);
    QCOMPARE(result.mimeType, mimeType);
    QCOMPARE(result.text, QString());
    if (!success) {
        QCOMPARE(result.properties, Pairs{});
    }
}

void TestTextExtractor::fileNameRules_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("word");

    const QString zip = u"application/zip"_s;
    const QString docx = u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_s;
    const QString xlsx = u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"_s;

    // These archives sniff as plain zip: only the name tells their format.
    // Typed as zip, they are still read as the documents their members show.
    QTest::addRow("docx under the service name") << u"zip-only.docx"_s << serviceName << zip << u"lagoon islands"_s;
    QTest::addRow("docx named x.docx") << u"zip-only.docx"_s << u"x.docx"_s << docx << u"lagoon islands"_s;
    QTest::addRow("xlsx under the service name") << u"zip-only.xlsx"_s << serviceName << zip << u"Mandolin"_s;
    QTest::addRow("xlsx named x.xlsx") << u"zip-only.xlsx"_s << u"x.xlsx"_s << xlsx << u"Mandolin"_s;

    // Content decides over a name that contradicts it.
    QTest::addRow("PDF named .txt") << u"document.pdf"_s << u"invoice.txt"_s << u"application/pdf"_s << u"ninety pear trees"_s;
    QTest::addRow("last component of a/b/c.docx") << u"zip-only.docx"_s << u"a/b/c.docx"_s << docx << u"lagoon islands"_s;
    QTest::addRow("last component of an absolute path") << u"zip-only.docx"_s << u"/etc/c.docx"_s << docx << u"lagoon islands"_s;
    QTest::addRow("parent components are dropped") << u"zip-only.docx"_s << u"../../c.docx"_s << docx << u"lagoon islands"_s;
    QTest::addRow("extension of a directory is not the name's") << u"zip-only.docx"_s << u"a.docx/c"_s << zip << u"lagoon islands"_s;
    QTest::addRow("empty name") << u"zip-only.docx"_s << QString() << zip << u"lagoon islands"_s;
    QTest::addRow("name ending in a slash") << u"zip-only.docx"_s << u"mail/x.docx/"_s << zip << u"lagoon islands"_s;
}

void TestTextExtractor::fileNameRules()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);
    QFETCH(QString, word);

    const ExtractingResult result = m_extractor->extractFromBuffer(fixture(file), fileName, true);
    QCOMPARE(result.mimeType, mimeType);
    if (word.isEmpty()) {
        QCOMPARE(result.success, false);
        QCOMPARE(result.error, noExtractor(mimeType));
        QCOMPARE(result.text, QString());
    } else {
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(result.error, QString());
        QVERIFY2(result.text.simplified().contains(word), qPrintable(result.text));
    }
}

void TestTextExtractor::unusableFileName_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("reason");

    // A name that points back at a folder must fail, not write outside the temporary folder.
    QTest::addRow("dot dot") << u".."_s << u"Is a directory"_s;
    QTest::addRow("ending in dot dot") << u"mail/.."_s << u"Is a directory"_s;
    QTest::addRow("dot") << u"."_s << u"Is a directory"_s;
    QTest::addRow("longer than a file name may be") << QString(300, u'n') << u"File name too long"_s;
}

void TestTextExtractor::unusableFileName()
{
    QFETCH(QString, fileName);
    QFETCH(QString, reason);

    const ExtractingResult result = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), fileName, true);
    QCOMPARE(result.success, false);
    QCOMPARE(result.error, writeFailure(reason));
    QCOMPARE(result.mimeType, QString());
    QCOMPARE(result.text, QString());
    QCOMPARE(result.properties, Pairs{});
}

void TestTextExtractor::missingOrNotAFile_data()
{
    QTest::addColumn<QString>("path");

    QTest::addRow("missing relative path") << u"no-such-folder/report.pdf"_s;
    QTest::addRow("missing absolute path") << m_root.filePath(u"report.pdf"_s);
    QTest::addRow("directory") << QStringLiteral(QUORLEX_EXTRACTOR_DATA);
    QTest::addRow("directory with a trailing slash") << QStringLiteral(QUORLEX_EXTRACTOR_DATA "/");
    QTest::addRow("relative directory") << u"."_s;
    QTest::addRow("empty path") << QString();
}

void TestTextExtractor::missingOrNotAFile()
{
    QFETCH(QString, path);

    const ExtractingResult result = m_extractor->extractFromFile(path, true);
    QCOMPARE(result.success, false);
    QCOMPARE(result.error, u"Fichier introuvable ou illisible : %1"_s.arg(path));
    QCOMPARE(result.mimeType, QString());
    QCOMPARE(result.text, QString());
    QCOMPARE(result.properties, Pairs{});
}

void TestTextExtractor::propertiesOfEveryExtractor_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Pairs>("properties");
    QTest::addColumn<QString>("text");

    // PNG is read by two plugins, each with properties of its own: its text
    // chunks, then its size.
    QTest::addRow("PNG") << u"picture.png"_s
                         << Pairs{{u"Comment"_s, u"Painted from the pier"_s},
                                  {u"Author"_s, u"Claude Monet"_s},
                                  {u"Title"_s, u"Harbour at Dusk"_s},
                                  {u"Width"_s, u"4"_s},
                                  {u"Height"_s, u"4"_s}}
                         << QString();
    QTest::addRow("PDF") << u"document.pdf"_s
                         << Pairs{{u"Author"_s, u"Grace Hopper"_s},
                                  {u"Title"_s, u"Annual Orchard Census"_s},
                                  {u"Document Generated By"_s, u"GPL Ghostscript 10.00.0"_s},
                                  {u"Page Count"_s, u"1"_s},
                                  {u"Creation Date"_s, u"Tuesday 15 December 2026 03:36:39"_s}}
                         << u"The orchard holds ninety pear trees."_s;
    QTest::addRow("MP3") << u"song.mp3"_s
                         << Pairs{{u"Bitrate"_s, u"8.00 kbit/s"_s},
                                  {u"Channels"_s, u"1"_s},
                                  {u"Sample Rate"_s, u"8.00 kHz"_s},
                                  {u"Release Year"_s, u"2024"_s},
                                  {u"Artist"_s, u"Nina Simone"_s},
                                  {u"Album"_s, u"Sea Shanties"_s},
                                  {u"Title"_s, u"Harbour Song"_s}}
                         << QString();
}

void TestTextExtractor::propertiesOfEveryExtractor()
{
    QFETCH(QString, file);
    QFETCH(Pairs, properties);
    QFETCH(QString, text);

    // The plugins run one by one on the same file: the result holds all
    // their properties, one plugin after the other, with nothing merged,
    // and dates written out in full.
    const ExtractingResult result = m_extractor->extractFromFile(fixturePath(file), true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.properties, properties);
    QCOMPARE(result.text.simplified(), text);
}

void TestTextExtractor::absoluteDates_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    const QDateTime someDay(QDate(2023, 2, 10), QTime(9, 27, 35), QTimeZone::LocalTime);
    QTest::addRow("English") << QVariant(someDay) << u"en_US"_s << u"Friday 10 February 2023 09:27:35"_s;
    QTest::addRow("French") << QVariant(someDay) << u"fr_FR"_s << u"vendredi 10 février 2023 09:27:35"_s;
    QTest::addRow("UTC shown in local time")
        << QVariant(someDay.toUTC()) << u"en_US"_s << u"Friday 10 February 2023 09:27:35"_s;
    QTest::addRow("date alone") << QVariant(QDate(2021, 12, 31)) << u"fr_FR"_s << u"vendredi 31 décembre 2021"_s;
}

void TestTextExtractor::absoluteDates()
{
    QFETCH(QVariant, value);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(storedPropertyValue(KFileMetaData::Property::CreationDate, value, QLocale(locale)), expected);
}

void TestTextExtractor::recentDatesStayTrue()
{
    // "Just now" and "Today at ..." are false the day after: a stored date never reads so.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QDateTime &when : {now, now.addSecs(-120), now.addDays(-1)}) {
        const QString shown = storedPropertyValue(KFileMetaData::Property::CreationDate, when, QLocale(u"en_US"_s));
        QVERIFY2(shown.contains(QString::number(when.date().year())), qPrintable(shown));
        QVERIFY2(!shown.contains(u"now"_s, Qt::CaseInsensitive) && !shown.contains(u"today"_s, Qt::CaseInsensitive)
                     && !shown.contains(u"yesterday"_s, Qt::CaseInsensitive),
                 qPrintable(shown));
    }
}

void TestTextExtractor::noTemporaryDirectory()
{
    // A regular file where the temporary folder should be: no folder can be made in it, even as root.
    const QString notADirectory = m_root.filePath(u"tmp/file"_s);
    QFile file(notADirectory);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("TMPDIR", QFile::encodeName(notADirectory));

    const ExtractingResult result = m_extractor->extractFromBuffer(fixture(u"utf8.txt"_s), serviceName, true);
    QVERIFY(file.remove());
    QCOMPARE(result.success, false);
    QCOMPARE(result.error, u"Impossible de créer un dossier temporaire"_s);
    QCOMPARE(result.mimeType, QString());
    QCOMPARE(result.text, QString());
    QCOMPARE(result.properties, Pairs{});
}

void TestTextExtractor::sameAsInProcess_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("metadata");

    const QDir folder(QStringLiteral(QUORLEX_EXTRACTOR_DATA));
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name)) {
        if (!name.endsWith(u".sh"_s)) {
            QTest::addRow("%s with metadata", qPrintable(name)) << name << true;
            QTest::addRow("%s, text only", qPrintable(name)) << name << false;
        }
    }
}

void TestTextExtractor::sameAsInProcess()
{
    QFETCH(QString, file);
    QFETCH(bool, metadata);

    // Crossing into the worker and back must not change a single field.
    const QString path = QFileInfo(fixturePath(file)).absoluteFilePath();
    const ExtractorRegistry registry(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    // As in the worker, containers have their members read by the same dispatch.
    const Dispatch dispatch(registry);
    const ExtractingResult local = extractLocally(walkOf(dispatch), path, metadata);
    const ExtractingResult isolated = m_extractor->extractFromFile(path, metadata);

    QCOMPARE(isolated.success, local.success);
    QCOMPARE(isolated.error, local.error);
    QCOMPARE(isolated.mimeType, local.mimeType);
    QCOMPARE(isolated.text, local.text);
    QCOMPARE(isolated.properties, local.properties);
}

QTEST_GUILESS_MAIN(TestTextExtractor)

#include "tst_textextractor.moc"
