// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

#include <StoredNotices.h>

#include <QElapsedTimer>
#include <QTemporaryDir>


using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Tests text extraction from EPUB books by two routes. chapters() calls the plugin directly and
// checks both text and metadata, while throughWorker() and craftedBooks() hand a book's bytes to a
// TextExtractor and check its result. Each of the three runs once per row of its _data twin, whose
// columns must match the QFETCH calls in name and type. initTestCase() runs before them all and
// prepares both routes: the worker's path in the environment and the shared m_plugin.
class TestEpub : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void chapters_data();
    void chapters();
    void throughWorker_data();
    void throughWorker();
    void craftedBooks_data();
    void craftedBooks();

private:
    // Looked up once in initTestCase() and used by chapters() alone; the tests that go through
    // TextExtractor don't touch it.
    KFileMetaData::ExtractorPlugin *m_plugin = nullptr;
};

void TestEpub::initTestCase()
{
    // Set before any test constructs a TextExtractor, so the path is in place whenever the
    // extractor reads it.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    m_plugin = plugin(u"quorlex_epubextractor"_s);
    // A failure here makes Qt Test skip the test functions, so chapters() never dereferences a
    // null plugin.
    QVERIFY(m_plugin);
}

void TestEpub::chapters_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");

    using P = KFileMetaData::Property::Property;
    // The navigation document and the table of contents name each chapter again: read once, in the spine's order.
    QTest::addRow("book by pandoc")
        << u"epub/book.epub"_s
        << QStringList{u"Mudflats"_s, u"Redshanks probe the mudflats when the tide turns."_s, u"Saltings"_s,
                       u"Samphire grows thick along the saltings in August."_s}
        << QStringList{u"stylesheet"_s, u"code{"_s, u"ch001"_s}
        << Properties{{P::Title, u"Tides of the Estuary"_s}, {P::Author, u"Gilbert White"_s}, {P::Language, u"en"_s}};
    // A spine that names a chapter three times; an internal subset and HTML's references in that chapter.
    QTest::addRow("chapter named thrice, document type with an internal subset")
        << u"epub/repeated-chapter.epub"_s << QStringList{u"Redshanks probe… the café and the mudflats"_s, u"Samphire grows"_s}
        << QStringList{u"Doctype leftovers"_s, u"ENTITY"_s, u"ATTLIST"_s, u"]>"_s, u"xhtml11.dtd"_s, u"&"_s} << Properties{};
    QTest::addRow("table of contents and spine list the chapter")
        << u"../extractor/book.epub"_s << QStringList{u"Curlews waded through the marsh at twilight."_s} << QStringList{u"One"_s}
        << Properties{{P::Title, u"Tales of the Salt Marsh"_s}, {P::Author, u"Mary Shelley"_s}};
}

void TestEpub::chapters()
{
    QFETCH(QString, file);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    QFETCH(Properties, properties);

    QVERIFY(m_plugin->mimetypes().contains(u"application/epub+zip"_s));
    KFileMetaData::PropertyMultiMap found;
    const QString text = extract(m_plugin, fixture(file), u"application/epub+zip"_s, &found);
    QString why;
    QVERIFY2(wordsInOrder(text, words, absent, &why), qPrintable(why));
    // A row with empty Properties checks no metadata. A property the plugin did not report gives
    // an invalid QVariant, whose string is empty, so it fails against the expected value instead
    // of passing unnoticed.
    for (const auto &[property, value] : std::as_const(properties)) {
        QCOMPARE(found.value(property).toString(), value);
    }
}

void TestEpub::throughWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("sentence");

    QTest::addRow("named .epub") << u"epub/repeated-chapter.epub"_s << u"estuary.epub"_s << u"Redshanks"_s;
    // "attachment" has no suffix, so the type compared in throughWorker() has to come from the
    // bytes.
    QTest::addRow("typed by content") << u"../extractor/book.epub"_s << u"attachment"_s << u"Curlews waded"_s;
}

void TestEpub::throughWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, sentence);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(file)), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, u"application/epub+zip"_s);
    QString why;
    QVERIFY2(wordsInOrder(result.text, {sentence}, {u"Doctype leftovers"_s}, &why), qPrintable(why));
}

namespace
{
// A book of @p chapters, its spine naming each @p repeats times in a row, as a zip written by libarchive.
QByteArray craftedBook(const QStringList &chapters, int repeats)
{
    // Three XML fragments grow together: the manifest lists each chapter once, the spine and the
    // table of contents list it repeats times. One chapter with 20,000 repeats gives one item,
    // 20,000 itemrefs and 20,000 navPoints.
    QByteArray manifest;
    QByteArray spine;
    QByteArray navPoints;
    for (qsizetype i = 0; i < chapters.size(); ++i) {
        // The id doubles as the file name: c0 is declared here as c0.xhtml, relative to the
        // package file in OEBPS, and must match the OEBPS/c0.xhtml entry appended below.
        const QByteArray id = "c" + QByteArray::number(i);
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        for (int r = 0; r < repeats; ++r) {
            spine += "<itemref idref=\"" + id + "\"/>";
            navPoints += "<navPoint id=\"n" + QByteArray::number(i * repeats + r) + "\"><navLabel><text>Entry</text></navLabel><content src=\"" + id
                + ".xhtml\"/></navPoint>";
        }
    }
    // The list keeps the order of the zip's entries, and the EPUB container format wants mimetype
    // first. From there a reader goes from container.xml to content.opf, and from its manifest to
    // the chapters and toc.ncx.
    QList<std::pair<QByteArray, QByteArray>> entries{
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
                                   "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
        {"OEBPS/content.opf", "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><metadata/><manifest>" + manifest
                                  + "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/></manifest><spine toc=\"ncx\">" + spine
                                  + "</spine></package>"},
        {"OEBPS/toc.ncx", "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><navMap>" + navPoints
                              + "</navMap></ncx>"},
    };
    for (qsizetype i = 0; i < chapters.size(); ++i) {
        // Chapter text goes in unescaped, so callers must pass none with & or < in it.
        entries.append({"OEBPS/c" + QByteArray::number(i) + ".xhtml",
                        "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>" + chapters.at(i).toUtf8()
                            + "</p></body></html>"});
    }
    return zipOf(entries);
}
} // namespace

void TestEpub::craftedBooks_data()
{
    QTest::addColumn<QByteArray>("book");
    QTest::addColumn<int>("maxTextMB");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");

    // 20,000 entries of the spine and the table of contents, one chapter of 600 KB: read once.
    const QString chapter = u"Dunlins wheel over the estuary. "_s.repeated(19200);
    // The sentence has 32 characters, so 19,200 of them make 614,400. Read at each of the 20,000
    // mentions, the chapter would give some 12 billion characters; read once, it stays far below
    // 64 MiB, hence the truncation notice among the absent words.
    QTest::addRow("one chapter named 20,000 times")
        << craftedBook({u"First words. "_s + chapter + u"Last words."_s}, 20000) << 64 << QStringList{u"First words."_s, u"Last words."_s}
        << QStringList{StoredNotices::truncated(64)};
    // Three chapters of 600 KB against a cap of 1 MiB: the third is never read, and the text ends with the cap's line.
    // Numbers, which compress as little as prose does: the expansion ratio is not what stops these.
    QStringList chapters;
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same digits on every
    // run; the first number is 1103527590 % 100000 = 27590. The seed carries on from chapter to
    // chapter, so their numbers differ.
    quint32 seed = 1;
    for (const char *name : {"Alpha", "Beta", "Gamma"}) {
        QString numbers;
        while (numbers.size() < 600 * 1024) {
            seed = seed * 1103515245u + 12345u;
            numbers += QString::number(seed % 100000) + QLatin1Char(' ');
        }
        chapters.append(QString::fromLatin1(name) + u" begins. "_s + numbers);
    }
    // Alpha and Beta together pass 1,228,800 characters, more than the 1,048,576 of the cap. Beta
    // starts below it and is cut midway, so its opening words are still expected.
    QTest::addRow("chapters beyond the text cap")
        << craftedBook(chapters, 1) << 1 << QStringList{u"Alpha begins."_s, u"Beta begins."_s, StoredNotices::truncated(1)}
        << QStringList{u"Gamma begins."_s};
}

void TestEpub::craftedBooks()
{
    QFETCH(QByteArray, book);
    QFETCH(int, maxTextMB);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);

    TextExtractor extractor;
    extractor.setMaxTextMB(maxTextMB);
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult result = extractor.extractFromBuffer(book, u"book.epub"_s, true);
    qInfo("%lld ms, %lld characters", qint64(timer.elapsed()), qint64(result.text.size()));
    QVERIFY2(result.success, qPrintable(result.error));
    // The extra 1024 leaves room for the notice after the cut. The cast keeps the product in 64
    // bits, as an int would overflow from 2048 MB on.
    QVERIFY(result.text.size() <= qint64(maxTextMB) * 1024 * 1024 + 1024);
    for (const QString &word : std::as_const(words)) {
        // Exactly one occurrence: a chapter read twice would fail here even if the text stayed
        // under the cap.
        QCOMPARE(result.text.count(word), 1);
    }
    for (const QString &word : std::as_const(absent)) {
        QVERIFY2(!result.text.contains(word), qPrintable(word));
    }
}

QTEST_GUILESS_MAIN(TestEpub)
#include "tst_epub.moc"
