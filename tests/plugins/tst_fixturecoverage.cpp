// SPDX-License-Identifier: GPL-3.0-or-later
// Every type a plugin of ours declares is read through that plugin from at
// least one fixture of tests/data: the worker's dispatch types the file so
// (by name and content, or by its content alone, as an attachment whose name
// says nothing), its registry chooses that plugin for the type, and the
// plugin gives a text or properties. A plugin, or a type, added without a
// fixture fails here.
//
// The last test holds the service to what the worker runs: the plugins
// TextExtractor lists are the ones the worker's registry loads.

#include <Dispatch.h>
#include <ExtractorRegistry.h>
#include <OcrEngine.h>
#include <OwnExtractorPlugin.h>
#include <TextExtractor.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractorPlugin>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <set>

using namespace Qt::StringLiterals;

namespace
{
// Types no fixture shows yet, each to be given one: while listed, its row is
// expected to fail, and a row that passes fails until it is taken off here.
const std::set<QString> awaitingFixtures = {
    u"quorlex_archiveextractor.so application/vnd.rar"_s,
    u"quorlex_ocrextractor.so image/bmp"_s,
    u"quorlex_ocrextractor.so image/webp"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.chart"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.graphics-template"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.presentation-template"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.spreadsheet-template"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.text-master"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.text-template"_s,
    u"quorlex_opendocumentextractor.so application/vnd.oasis.opendocument.text-web"_s,
    u"quorlex_tagextractor.so audio/mp4"_s,
    u"quorlex_tagextractor.so audio/ogg"_s,
    u"quorlex_tagextractor.so audio/x-ape"_s,
    u"quorlex_tagextractor.so audio/x-wav"_s,
    u"quorlex_tagextractor.so video/mp4"_s,
    u"quorlex_xpsextractor.so application/oxps"_s,
};
} // namespace

class TestFixtureCoverage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyDeclaredTypeHasAFixture_data();
    void everyDeclaredTypeHasAFixture();
    void serviceListsTheWorkersPlugins();

private:
    /// Empty when a fixture of @p type is read through @p plugin, else why not.
    QString coverage(const QString &plugin, const QString &type);

    std::unique_ptr<ExtractorRegistry> m_registry;
    std::unique_ptr<Dispatch> m_dispatch;
    std::multimap<QString, QString> m_fixtures;
    QMimeDatabase m_mimeDatabase;
    QTemporaryDir m_jobFolder;
    std::unique_ptr<OcrEngine> m_ocr;
};

void TestFixtureCoverage::initTestCase()
{
    // Text recognition on: the plugins that only recognise text serve their types too.
    m_registry = std::make_unique<ExtractorRegistry>(QStringLiteral(QUORLEX_PLUGIN_DIR), true);
    m_dispatch = std::make_unique<Dispatch>(*m_registry);
    QDirIterator files(QStringLiteral(QUORLEX_TEST_DATA_DIR), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.endsWith(u".sh"_s)) {
            continue;
        }
        const QString content = m_mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchContent).name();
        const std::set<QString> types{m_dispatch->typeOf(path), m_dispatch->detectedType(path), content,
                                      m_dispatch->refinedType(path, content)};
        for (const QString &type : types) {
            m_fixtures.emplace(type, path);
        }
    }
    QVERIFY(!m_fixtures.empty());
    QVERIFY(m_jobFolder.isValid());
    OcrSettings ocr;
    ocr.languages = QStringList{u"eng"_s};
    ocr.maxPages = 1;
    m_ocr = std::make_unique<OcrEngine>(ocr);
}

void TestFixtureCoverage::everyDeclaredTypeHasAFixture_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("type");
    const QDir folder(QStringLiteral(QUORLEX_PLUGIN_DIR));
    const QStringList plugins = folder.entryList({u"*.so"_s}, QDir::Files, QDir::Name);
    QVERIFY(!plugins.isEmpty());
    for (const QString &file : plugins) {
        const QPluginLoader loader(folder.absoluteFilePath(file));
        for (const QString &type : OwnExtractorPlugin::declaredTypes(loader.metaData())) {
            QTest::addRow("%s %s", qPrintable(file), qPrintable(type)) << folder.absoluteFilePath(file) << type;
        }
    }
}

void TestFixtureCoverage::everyDeclaredTypeHasAFixture()
{
    QFETCH(QString, plugin);
    QFETCH(QString, type);
    const QString missing = coverage(plugin, type);
    if (awaitingFixtures.count(QFileInfo(plugin).fileName() + u' ' + type)) {
        QEXPECT_FAIL("", "no fixture for this type yet", Abort);
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

QString TestFixtureCoverage::coverage(const QString &plugin, const QString &declared)
{
    QPluginLoader loader(plugin);
    auto *own = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!own) {
        return loader.errorString();
    }
    // A declared alias ("text/rtf") is read under the type's own name.
    const QMimeType mimeType = m_mimeDatabase.mimeTypeForName(declared);
    const QString type = mimeType.isValid() ? mimeType.name() : declared;
    const QList<ExtractorRegistry::Entry> chosen = m_registry->extractorsFor(type);
    if (std::none_of(chosen.cbegin(), chosen.cend(), [own](const ExtractorRegistry::Entry &entry) { return entry.ownPlugin() == own; })) {
        return u"the registry does not choose the plugin for %1"_s.arg(type);
    }
    const auto [first, last] = m_fixtures.equal_range(type);
    if (first == last) {
        return u"no fixture in tests/data is read as %1"_s.arg(type);
    }
    QStringList empty;
    for (auto it = first; it != last; ++it) {
        ContainerWalk::Settings settings;
        settings.host = m_dispatch.get();
        settings.jobFolder = m_jobFolder.path();
        settings.ocr = m_ocr.get();
        WalkResult result(it->second, type,
                          KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData, settings);
        own->extract(&result);
        if (!result.text().trimmed().isEmpty() || !result.properties().isEmpty()) {
            return {};
        }
        empty << QFileInfo(it->second).fileName();
    }
    return u"the plugin reads nothing of %1"_s.arg(empty.join(u", "_s));
}

void TestFixtureCoverage::serviceListsTheWorkersPlugins()
{
    // The worker lists what it loads under the settings it is given: OCR on, as here.
    qputenv("QUORLEX_OCR_LANGUAGES", "eng");
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    const TextExtractor extractor;
    const QList<TextExtractor::Extractor> listed = extractor.extractors();
    const QList<ExtractorRegistry::Listed> loaded = m_registry->listing();
    QCOMPARE(listed.size(), loaded.size());
    for (qsizetype i = 0; i < listed.size(); ++i) {
        QCOMPARE(listed.at(i).name, loaded.at(i).name);
        QCOMPARE(listed.at(i).types, loaded.at(i).types);
        QCOMPARE(listed.at(i).own, loaded.at(i).own);
    }
    QVERIFY(extractor.availablePlugins());
}

QTEST_GUILESS_MAIN(TestFixtureCoverage)
#include "tst_fixturecoverage.moc"
