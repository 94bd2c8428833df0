// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

class TestEpub : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void chapters_data();
    void chapters();
    void throughWorker_data();
    void throughWorker();

private:
    KFileMetaData::ExtractorPlugin *m_plugin = nullptr;
};

void TestEpub::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    m_plugin = plugin(u"quorlex_epubextractor"_s);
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

QTEST_GUILESS_MAIN(TestEpub)
#include "tst_epub.moc"
