// SPDX-License-Identifier: GPL-3.0-or-later
//
// Text recognition of scanned pages, in English and in French: as images and
// as PDF pages without a text layer, directly and through the worker. Run
// twice by ctest: with QUORLEX_OCR_LANGUAGES set (and a page cap of 1), and
// without it, where nothing may be recognised and the images keep their KF6
// metadata alone. The plugins are given the settings of the environment as
// the worker reads them, through the walk of their result.

#include "WordBag.h"

#include <ExtractorRegistry.h>
#include <OcrEngine.h>
#include <WalkResult.h>
#include "TextExtractor.h"

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QPluginLoader>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace KFileMetaData;
using namespace Qt::StringLiterals;

namespace
{
constexpr auto allFlags = ExtractionResult::ExtractPlainText | ExtractionResult::ExtractMetaData;

QString fixture(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA_DIR "/ocr/") + name;
}

// The words of the page's own text layer, saved when the scan was made.
WordBag expectedWords(const QString &name)
{
    QFile file(fixture(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return WordBag(QString());
    }
    return WordBag(QString::fromUtf8(file.readAll()), WordBag::JoinHyphenated);
}

QString recallMessage(double recall)
{
    return QStringLiteral("%1 % of the page's words recognised").arg(100 * recall, 0, 'f', 1);
}
}

class TestOcr : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recall_data();
    void recall();
    void pageCap();
    void registryChoice();
    void throughWorker_data();
    void throughWorker();
    void imageWords_data();
    void imageWords();

private:
    KFileMetaData::ExtractorPlugin *load(const QString &name);
    // A result whose walk has the engine of the environment's settings, as the worker gives.
    ContainerWalk::Settings walkSettings() const;

    bool m_on = false;
    OcrSettings m_settings;
    std::unique_ptr<OcrEngine> m_engine;
    std::vector<std::unique_ptr<QPluginLoader>> m_loaders;
    ExtractorPlugin *m_ocr = nullptr;
    ExtractorPlugin *m_pdf = nullptr;
};

ExtractorPlugin *TestOcr::load(const QString &name)
{
    m_loaders.push_back(std::make_unique<QPluginLoader>(QStringLiteral(QUORLEX_PLUGIN_DIR "/") + name));
    auto *plugin = qobject_cast<ExtractorPlugin *>(m_loaders.back()->instance());
    if (!plugin) {
        qWarning("%s", qPrintable(m_loaders.back()->errorString()));
    }
    return plugin;
}

ContainerWalk::Settings TestOcr::walkSettings() const
{
    ContainerWalk::Settings settings;
    settings.ocr = m_engine.get();
    return settings;
}

void TestOcr::initTestCase()
{
    m_on = !qEnvironmentVariableIsEmpty("QUORLEX_OCR_LANGUAGES");
    m_settings = OcrSettings::fromSettings([](const char *variable) { return qEnvironmentVariable(variable); });
    QCOMPARE(m_settings.isOn(), m_on);
    if (m_on) {
        m_engine = std::make_unique<OcrEngine>(m_settings);
    }
    m_ocr = load(QStringLiteral("quorlex_ocrextractor.so"));
    m_pdf = load(QStringLiteral("quorlex_pdfextractor.so"));
    QVERIFY(m_ocr);
    QVERIFY(m_pdf);
    // Off, the registry chooses the image plugin for none of its types, so that the images are extracted as without it.
    const QStringList types = m_ocr->mimetypes();
    QVERIFY(types.contains(QStringLiteral("image/png")));
    const ExtractorRegistry registry(QStringLiteral(QUORLEX_PLUGIN_DIR), m_settings.isOn());
    for (const QString &type : types) {
        const QList<ExtractorRegistry::Entry> chosen = registry.extractorsFor(type);
        const bool ours = std::any_of(chosen.cbegin(), chosen.cend(),
                                      [this](const ExtractorRegistry::Entry &e) { return e.ownPlugin() == m_ocr; });
        QVERIFY2(ours == m_on, qPrintable(type));
    }
}

void TestOcr::recall_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("expected");

    QTest::addRow("English scan, PNG") << QStringLiteral("page-en.png") << QStringLiteral("image/png")
                                       << QStringLiteral("page-en.txt");
    QTest::addRow("English photo, JPEG") << QStringLiteral("photo-en.jpg") << QStringLiteral("image/jpeg")
                                         << QStringLiteral("page-en.txt");
    QTest::addRow("English scan, image-only PDF") << QStringLiteral("page-en.pdf") << QStringLiteral("application/pdf")
                                                  << QStringLiteral("page-en.txt");
    QTest::addRow("French scan, PNG") << QStringLiteral("page-fr.png") << QStringLiteral("image/png")
                                      << QStringLiteral("page-fr.txt");
    QTest::addRow("French scan, image-only PDF") << QStringLiteral("page-fr.pdf") << QStringLiteral("application/pdf")
                                                 << QStringLiteral("page-fr.txt");
}

void TestOcr::recall()
{
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QString, expected);

    WalkResult result(fixture(file), mimeType, allFlags, walkSettings());
    ExtractorPlugin *plugin = mimeType == QLatin1String("application/pdf") ? m_pdf : m_ocr;
    plugin->extract(&result);
    // A plain result, without a walk, recognises nothing.
    SimpleExtractionResult plain(fixture(file), mimeType, allFlags);
    plugin->extract(&plain);
    QVERIFY2(plain.text().trimmed().isEmpty(), qPrintable(plain.text().left(200)));
    if (!m_on) {
        QVERIFY2(result.text().trimmed().isEmpty(), qPrintable(result.text().left(200)));
        return;
    }
    const WordBag wanted = expectedWords(expected);
    QVERIFY(wanted.total() > 300);
    const double recall = wanted.recallIn(WordBag(result.text(), WordBag::JoinHyphenated));
    QVERIFY2(recall >= 0.9, qPrintable(recallMessage(recall)));
    qInfo("%s", qPrintable(recallMessage(recall)));

    // Metadata only: nothing is recognised.
    WalkResult metadataOnly(fixture(file), mimeType, ExtractionResult::ExtractMetaData, walkSettings());
    plugin->extract(&metadataOnly);
    QVERIFY(metadataOnly.text().isEmpty());
}

void TestOcr::pageCap()
{
    // A text page, then the English scan, then the French one; the cap is one page.
    QCOMPARE(qEnvironmentVariable("QUORLEX_OCR_MAX_PAGES"), m_on ? QStringLiteral("1") : QString());
    if (m_on) {
        QCOMPARE(m_engine->maxPages(), 1);
    }
    WalkResult result(fixture(QStringLiteral("mixed.pdf")), QStringLiteral("application/pdf"), allFlags, walkSettings());
    m_pdf->extract(&result);
    const WordBag found(result.text(), WordBag::JoinHyphenated);

    // The text page is read from its text layer, whatever OCR does.
    QVERIFY(found.count(QStringLiteral("session")) > 0);
    const double english = expectedWords(QStringLiteral("page-en.txt")).recallIn(found);
    const double french = expectedWords(QStringLiteral("page-fr.txt")).recallIn(found);
    if (m_on) {
        QVERIFY2(english >= 0.9, qPrintable(recallMessage(english)));
    } else {
        QVERIFY2(english < 0.3, qPrintable(recallMessage(english)));
    }
    // Past the cap: not recognised. Common words still match, hence not zero.
    QVERIFY2(french < 0.3, qPrintable(recallMessage(french)));
    QVERIFY(found.count(QStringLiteral("répertoire")) == 0);
}

void TestOcr::registryChoice()
{
    // As the worker makes it: knowing whether OCR is on.
    const ExtractorRegistry registry(QStringLiteral(QUORLEX_PLUGIN_DIR), m_settings.isOn());
    const QList<ExtractorRegistry::Entry> jpeg = registry.extractorsFor(QStringLiteral("image/jpeg"));
    QVERIFY(!jpeg.isEmpty());
    // On, ours comes first, so its text is taken, and the KF6 plugins still run for their metadata.
    QCOMPARE(jpeg.first().isOwn(), m_on);
    QVERIFY(!jpeg.last().isOwn());
    QCOMPARE(std::count_if(jpeg.cbegin(), jpeg.cend(), [](const ExtractorRegistry::Entry &e) { return e.isOwn(); }),
             m_on ? 1 : 0);
    // PNG and GIF metadata are ours too: text recognition runs beside them when on.
    for (const QString &type : {QStringLiteral("image/png"), QStringLiteral("image/gif")}) {
        const QList<ExtractorRegistry::Entry> chosen = registry.extractorsFor(type);
        QCOMPARE(chosen.size(), m_on ? 2 : 1);
        QVERIFY(std::all_of(chosen.cbegin(), chosen.cend(), [](const ExtractorRegistry::Entry &e) { return e.isOwn(); }));
        QCOMPARE(std::any_of(chosen.cbegin(), chosen.cend(), [this](const ExtractorRegistry::Entry &e) { return e.ownPlugin() == m_ocr; }),
                 m_on);
    }
    // The PDF plugin still replaces the KF6 one.
    const QList<ExtractorRegistry::Entry> pdf = registry.extractorsFor(QStringLiteral("application/pdf"));
    QCOMPARE(pdf.size(), 1);
    QVERIFY(pdf.first().isOwn());
}

void TestOcr::throughWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("hasMetadata");
    // A text of its own beside the recognised one (a message's header lines and body).
    QTest::addColumn<bool>("ownText");
    // The page cap handed to the worker; empty: the environment's.
    QTest::addColumn<QString>("maxPages");
    QTest::addRow("French scan, PNG") << QStringLiteral("page-fr.png") << QStringLiteral("page-fr.txt") << true << false << QString();
    QTest::addRow("English scan, image-only PDF") << QStringLiteral("page-en.pdf") << QStringLiteral("page-en.txt") << true << false
                                                  << QString();
    // The scan pasted in line into a message is one of its members.
    QTest::addRow("English scan in line in a message")
        << QStringLiteral("../mail/inline-image.eml") << QStringLiteral("page-en.txt") << true << true << QString();
    // The scan, then a page that claims 256 megapixels in a few kilobytes:
    // sized from its header and left out, never decoded.
    QTest::addRow("TIFF whose second page is too large")
        << QStringLiteral("pages-en.tiff") << QStringLiteral("page-en.txt") << true << false << QStringLiteral("2");
}

void TestOcr::throughWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, expected);
    QFETCH(bool, hasMetadata);
    QFETCH(bool, ownText);
    QFETCH(QString, maxPages);

    // The service hands the OCR settings of its configuration to its worker.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    TextExtractor extractor;
    if (m_on) {
        extractor.setWorkerSettings({{u"QUORLEX_OCR_LANGUAGES"_s, qEnvironmentVariable("QUORLEX_OCR_LANGUAGES")},
                                     {u"QUORLEX_OCR_MAX_PAGES"_s, maxPages.isEmpty() ? qEnvironmentVariable("QUORLEX_OCR_MAX_PAGES") : maxPages},
                                     {u"OMP_THREAD_LIMIT"_s, u"1"_s}});
    }
    const ExtractingResult result = extractor.extractFromFile(fixture(file), true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(!result.properties.isEmpty(), hasMetadata);
    const double recall = expectedWords(expected).recallIn(WordBag(result.text, WordBag::JoinHyphenated));
    if (m_on) {
        QVERIFY2(recall >= 0.9, qPrintable(recallMessage(recall)));
    } else if (ownText) {
        QVERIFY2(recall < 0.5, qPrintable(recallMessage(recall)));
    } else {
        QVERIFY2(result.text.trimmed().isEmpty(), qPrintable(result.text.left(200)));
    }
}

void TestOcr::imageWords_data()
{
    QTest::addColumn<QString>("file");
    // Found in this order in the text, with OCR on.
    QTest::addColumn<QStringList>("words");
    QTest::addRow("animated GIF, a word of each frame")
        << u"animated.gif"_s << QStringList{u"Writing your own functions"_s, u"formal parameters"_s};
    QTest::addRow("GIF cut in its frame") << u"truncated.gif"_s << QStringList{u"the actual function arguments"_s, u"values are determined"_s};
    QTest::addRow("small image, letters six pixels high")
        << u"small-lines.png"_s << QStringList{u"evaluation of expressions"_s, u"Variables which are not formal parameters"_s};
}

void TestOcr::imageWords()
{
    QFETCH(QString, file);
    QFETCH(QStringList, words);

    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    TextExtractor extractor;
    if (m_on) {
        // The default page cap: an animation's frames are its pages.
        extractor.setWorkerSettings({{u"QUORLEX_OCR_LANGUAGES"_s, qEnvironmentVariable("QUORLEX_OCR_LANGUAGES")}, {u"OMP_THREAD_LIMIT"_s, u"1"_s}});
    }
    const ExtractingResult result = extractor.extractFromFile(fixture(file), true);
    QVERIFY2(result.success, qPrintable(result.error));
    QVERIFY(!result.properties.isEmpty());
    if (!m_on) {
        QVERIFY2(result.text.trimmed().isEmpty(), qPrintable(result.text.left(200)));
        return;
    }
    const QString text = result.text.simplified();
    qsizetype from = 0;
    for (const QString &word : std::as_const(words)) {
        const qsizetype at = text.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in: %2"_s.arg(word, text)));
        from = at + word.size();
    }
}

QTEST_GUILESS_MAIN(TestOcr)
#include "tst_ocr.moc"
